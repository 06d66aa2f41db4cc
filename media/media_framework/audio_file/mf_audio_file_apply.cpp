// The "audio_file" control messages applied to the object's writer and reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "media/audio/audio_util/audio_util.h"
#include "media/media_framework/audio_file/mf_audio_file.h"
#include "media/media_framework/audio_file/mf_audio_file_message.h"

namespace {

bool output_connected(audio_output_t* o)
{
    zq_lock(&o->lock);
    const bool connected = o->connected_to != nullptr;
    zq_unlock(&o->lock);
    return connected;
}

// A writer for the controller's path. The file is opened without following
// a final link, created private, and kept only when it is a regular file, so
// a control text can neither truncate a device nor write through a link.
// Null (with an error status) when the path is refused for those reasons; a
// path that merely cannot be created gives a writer that drops its frames.
wav_writer_t* open_writer(mf_global_context* ctx, uint64_t handle, const char* path)
{
    if (path == nullptr)
        return wav_writer_create(nullptr);
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            mf_errorf(ctx, handle, "audio_file: output %s is a link, refused", path);
            return nullptr;
        }
        if (errno == EISDIR) {
            mf_errorf(ctx, handle, "audio_file: output %s is not a regular file, refused", path);
            return nullptr;
        }
        return wav_writer_create(nullptr);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        mf_errorf(ctx, handle, "audio_file: output %s is not a regular file, refused", path);
        return nullptr;
    }
    FILE* file = nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && ftruncate(fd, 0) == 0)
        file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        return wav_writer_create(nullptr);
    }
    wav_writer_t* w = wav_writer_create(nullptr);
    w->file = file;
    return w;
}

void apply_output(mf_audio_file_context_t* c, const mf_audio_file_message_t& m)
{
    wav_writer_t* w = open_writer(c->framework, c->object->handle, m.output.path);
    if (w == nullptr)
        return;
    mf_audio_file_replace_writer(c, w);
}

void apply_output_adjust(mf_audio_file_context_t* c, const mf_audio_file_message_t& m)
{
    if (m.output_adjust.volume_db_present) {
        if (c->reader == nullptr)
            return;
        wav_reader_adjust_volume(c->reader, dB_to_linear_gain_amplitude(float(m.output_adjust.volume_db)));
    }
    if (m.output_adjust.mute_present && c->reader != nullptr)
        wav_reader_adjust_volume(c->reader, 0.0f);
}

void apply_input(mf_audio_file_context_t* c, const mf_audio_file_message_t& m)
{
    // The reader may go only once its consumers are disconnected.
    if (c->reader != nullptr) {
        for (uint16_t i = 0; i < WAV_READER_MAX_OUTPUTS; i++) {
            if (output_connected(wav_reader_get_output(c->reader, i))) {
                mf_errorf(c->framework, c->object->handle,
                          "audio_file: input refused while the current file's output %u is connected", unsigned(i));
                return;
            }
        }
    }
    wav_reader_destroy(c->reader);
    c->reader = nullptr;
    __atomic_store_n(&c->played_ms, 0u, __ATOMIC_RELEASE);
    if (m.input.path == nullptr)
        return;
    c->reader = wav_reader_create(mf_get_media_environment(c->framework), m.input.path,
                                  mf_audio_file_data_added_callback, c, nullptr, nullptr);
    if (c->reader != nullptr && m.input.loop_present)
        wav_reader_set_loop(c->reader, m.input.loop == MF_AUDIO_FILE_LOOP_YES);
}

} // namespace

void mf_audio_file_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                   mf_data_block_t*)
{
    auto* c = static_cast<mf_audio_file_context_t*>(object->state);
    if (c == nullptr)
        return;
    mf_audio_file_message_t m;
    switch (mf_process_audio_file_message(ctx, object->handle, &m, text, length)) {
    case MF_AUDIO_FILE_OUTPUT:
        apply_output(c, m);
        break;
    case MF_AUDIO_FILE_OUTPUT_ADJUST:
        apply_output_adjust(c, m);
        break;
    case MF_AUDIO_FILE_INPUT:
        apply_input(c, m);
        break;
    default:
        mf_errorf(ctx, object->handle, "Unrecognised audio file message.");
        break;
    }
}
