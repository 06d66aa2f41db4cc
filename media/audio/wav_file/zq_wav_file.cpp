/*
 * Parses RIFF/WAVE byte images of 16-bit PCM into a wav_file_info, plays a parsed file block by
 * block into two audio outputs from media-clock callbacks, writes incoming frames to a WAV file
 * through an audio input, and keeps a lock-guarded list of debug dump writers. The reader loads
 * the whole file into one buffer and parses it once at creation. After that, reader_callback
 * reschedules itself on the clock, cuts one block per call with wav_file_read_frame and advances
 * position until the end or a stop. Teardown is shared: wav_reader_destroy frees at once when the
 * reader is not running, otherwise it sets destroy_requested and the next callback frees it. The
 * writer takes its format from the first frame and patches the header sizes after every append.
 */
#include "media/audio/wav_file/zq_wav_file.h"

#include <atomic>
#include <cstring>
#include <sys/stat.h>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audio_util/audio_util.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Log channel and level passed to each zq_media_logf call in this file.
const int kAudioLog = 6;
const int kWarning = 2;

// Little-endian field readers and writers, independent of host byte order and alignment; put16
// keeps only the low 16 bits of v.
inline uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

// Walks the chunk list after the 12-byte RIFF header, recording the fmt fields and the data
// chunk's location, then checks them in order: format, rate, channels, bits, data, with the first
// failure setting error. info is zeroed first, so on any error valid stays false. info->data
// points into the caller's buffer, which must outlive info.
void wav_file_parse(const uint8_t* data, int length, wav_file_info* info)
{
    memset(info, 0, sizeof(*info));
    // 44 bytes is the canonical minimum: RIFF descriptor, a 16-byte fmt chunk and a data chunk
    // header.
    if (data == nullptr || length < 44) {
        info->error = WAV_ERROR_SHORT;
        return;
    }
    if (memcmp(data, "RIFF", 4) != 0) {
        info->error = WAV_ERROR_NOT_RIFF;
        return;
    }
    if (memcmp(data + 8, "WAVE", 4) != 0) {
        info->error = WAV_ERROR_NOT_WAVE;
        return;
    }
    // Positions are 64-bit so payload + size cannot wrap. Example: length 100, a chunk at 12
    // declaring size 0xFFFFFFF0 gives payload 20, and 20 + size exceeds 100, so the walk stops.
    const uint64_t end = uint64_t(length);
    uint64_t pos = 12;
    while (pos + 8 <= end) {
        const uint8_t* chunk = data + pos;
        const uint32_t size = le32(chunk + 4);
        const uint64_t payload = pos + 8;
        // A chunk running past the buffer ends the walk; fields already found are kept and still
        // checked below.
        if (payload + size > end) {
            zq_media_logf(kAudioLog, kWarning, "wav_file_parse: Bad WAV chunk length %d (%d)\n", int(size), length);
            break;
        }
        if (memcmp(chunk, "LIST", 4) == 0) {
            // skipped
        } else if (memcmp(chunk, "data", 4) == 0) {
            // The samples are not copied; a later data chunk replaces an earlier one.
            info->data = data + payload;
            info->data_length = size;
        } else if (memcmp(chunk, "fmt ", 4) == 0) {
            // With size under 16 no field is set, format_tag stays 0, and the file fails as
            // WAV_ERROR_COMPRESSION; breaking also leaves any later data chunk unfound.
            if (size < 16)
                break;
            const uint8_t* f = data + payload;
            info->format_tag = le16(f);
            info->num_channels = le16(f + 2);
            info->sample_rate = le32(f + 4);
            info->bits_per_sample = le16(f + 14);
            if (info->bits_per_sample != 16)
                break;
            // An fmt chunk of 18 bytes or more carries a cbSize field; only 0 or 22 lets the walk
            // continue.
            if (size >= 18) {
                const uint16_t extension = le16(f + 16);
                if (extension != 0 && extension != 22)
                    break;
            }
        } else {
            // Non-printable id bytes become '?' so the log line stays readable; the raw id is also
            // logged as a little-endian number.
            char id[5];
            memcpy(id, chunk, 4);
            for (char& c : id)
                c = (c >= 32 && c < 127) ? c : '?';
            id[4] = 0;
            zq_media_logf(kAudioLog, kWarning, "wav_reader: unsupported WAV chunk %s [0x%x] length %d\n", id,
                          le32(chunk), int(size));
        }
        // RIFF pads an odd-sized chunk to an even length.
        pos = payload + size + (size & 1u);
    }
    if (info->format_tag != 1) {
        zq_media_logf(kAudioLog, kWarning, "wav_file_parse: Bad WAV file compression type %d\n", int(info->format_tag));
        info->error = WAV_ERROR_COMPRESSION;
        return;
    }
    const uint32_t rate = info->sample_rate;
    // Listed rates play unchanged; any other rate from 2000 to 96000 is accepted but marked for
    // conversion to 16000. Example: 22050 passes with resample_rate 16000, while 1000 fails.
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 44100 && rate != 48000) {
        if (rate < 2000 || rate > 96000) {
            zq_media_logf(kAudioLog, kWarning, "wav_file_parse: unsupported sample_rate %d\n", int(rate));
            info->error = WAV_ERROR_SAMPLE_RATE;
            return;
        }
        info->resample_rate = 16000;
    }
    if (info->num_channels != 1 && info->num_channels != 2) {
        zq_media_logf(kAudioLog, kWarning, "wav_file_parse: unsupported number of channels %d\n",
                      int(info->num_channels));
        info->error = WAV_ERROR_CHANNELS;
        return;
    }
    if (info->bits_per_sample != 16) {
        zq_media_logf(kAudioLog, kWarning, "wav_file_parse: unsupported bits per sample %d\n",
                      int(info->bits_per_sample));
        info->error = WAV_ERROR_BITS;
        return;
    }
    if (info->data == nullptr) {
        zq_media_logf(kAudioLog, kWarning, "wav_file_parse: Bad WAV did not find DATA chunk\n");
        info->error = WAV_ERROR_NO_DATA;
        return;
    }
    // Reached only when every check passed.
    info->valid = true;
    info->error = 0;
}

// Copies one block from byte position of the data chunk into a new interleaved S16 frame. A block
// is sample_rate/50 frames when block_ms is 20, else sample_rate/100, cut to the whole frames
// left. Example: 44100 Hz stereo at 10 ms wants 441 frames of 4 bytes; with 1000 bytes left,
// remaining is 250, so n is 250. Returns null at or past the end; reader_callback destroys the
// frame it gets.
audioframe_t* wav_file_read_frame(audioframe_context_t* afc, const wav_file_info* info, int block_ms,
                                  uint32_t position)
{
    if (info->num_channels != 1 && info->num_channels != 2)
        return nullptr;
    if (position >= info->data_length)
        return nullptr;
    const uint32_t want = block_ms == 20 ? info->sample_rate / 50 : info->sample_rate / 100;
    const uint32_t frame_bytes = 2u * info->num_channels;
    // Trailing bytes that do not fill a whole frame are not counted.
    const uint32_t remaining = (info->data_length - position) / frame_bytes;
    const uint32_t n = want < remaining ? want : remaining;
    audioframe_t* f = audioframe_create(afc, info->num_channels == 2 ? AS_S16_STEREO : AS_S16, int32_t(n), nullptr);
    // The data may sit at an odd offset of the image: copy bytes.
    memcpy(f->samples, info->data + position, size_t(n) * frame_bytes);
    f->metadata.sample_rate = info->sample_rate;
    return f;
}

// ---- reader ----

namespace {

// Releases everything the reader holds, then the struct. Called on parse failure in
// wav_reader_create, from wav_reader_destroy when no callback is pending, and from reader_callback
// after a destroy request.
void free_reader(wav_reader_t* r)
{
    for (audio_output_t& o : r->outputs)
        audio_output_destroy(&o);
    zq_lock_destroy(&r->lock);
    audioframe_resampler_destroy(r->resampler);
    zq_buffer_destroy(r->file);
    zq_free(r);
}

// Takes the output's own lock; in reader_callback this nests inside the reader lock.
bool output_connected(audio_output_t* o)
{
    zq_lock(&o->lock);
    const bool c = o->connected_to != nullptr;
    zq_unlock(&o->lock);
    return c;
}

// One clock tick of playback, run entirely under the reader lock: frees the reader if destroy was
// requested, idles while no output is connected, otherwise reads, scales and pushes one block,
// advances position and time, reports, and reschedules or stops.
void reader_callback(void* context, uint64_t due_us)
{
    auto* r = static_cast<wav_reader_t*>(context);
    zq_lock(&r->lock);
    if (r->destroy_requested) {
        zq_unlock(&r->lock);
        free_reader(r);
        return;
    }
    media_clock* clock = r->environment->clock;
    // With nothing connected the file does not advance; the tick retries 5 ms later.
    if (!output_connected(&r->outputs[0]) && !output_connected(&r->outputs[1])) {
        media_clock_register_callback(clock, due_us + 5000, r, reader_callback, "wav reader callback");
        zq_unlock(&r->lock);
        return;
    }
    audioframe_t* block = wav_file_read_frame(r->afc, &r->info, int(r->block_ms), r->position);
    uint32_t samples = 0;
    if (block != nullptr) {
        samples = uint32_t(block->num_samples);
        // Both the scaled frame and block are destroyed at the end of this branch.
        audioframe_t* scaled = audioframe_scale(block, r->volume);
        // Zero gain flags the frame as silent and fills its level fields, so the level travels
        // with the frame.
        if (r->volume == 0.0f) {
            scaled->metadata.flags |= AF_LEVEL_SILENT | AF_ENERGY_BITS;
            scaled->metadata.energy = -44.0f;
            scaled->metadata.mean_square = 0.0f;
        }
        const uint32_t full = r->block_ms == 20.0f ? r->info.sample_rate / 50 : r->info.sample_rate / 100;
        // A short final block is not sent to the outputs but still advances position and time.
        // Example: at 44100 Hz, 10 ms, a last block of 250 of 441 frames is dropped.
        if (samples == full) {
            scaled->metadata.duration_ms = r->block_ms;
            scaled->metadata.flags |= AF_DURATION_SET;
            // Resampled once; both outputs get the same frame.
            audioframe_t* out = r->info.resample_rate != 0
                                    ? audioframe_resample(r->resampler, scaled, r->info.resample_rate, nullptr)
                                    : audioframe_reference(scaled);
            // The same frame is added to both outputs, then destroyed here.
            if (out != nullptr) {
                for (audio_output_t& o : r->outputs)
                    audio_output_add_frame_locked(&o, out);
                audioframe_destroy(out);
            }
        }
        audioframe_destroy(scaled);
        audioframe_destroy(block);
    }
    // Example: 441 samples at 44100 Hz give 10000 us; zero samples add nothing.
    const uint64_t played_us = samples == 0 ? 0 : uint64_t(samples) * 1000000u / r->info.sample_rate;
    const uint32_t bytes = samples * r->info.num_channels * 2u;
    r->position += bytes;
    r->total_played_us += played_us;
    // The end is reached once the block just read was the file's last.
    const bool end = uint64_t(r->position) >= r->info.data_length;
    if (r->data_added != nullptr)
        r->data_added(r->data_added_user, uint32_t(r->total_played_us / 1000), end);
    // Stops at the end unless looping. Otherwise more_block, when set, is asked after each block
    // and ends playback by returning false.
    bool stop = end && !r->loop;
    bool veto = false;
    if (!stop && r->more_block != nullptr)
        veto = !r->more_block(r->more_block_user, end);
    stop = stop || veto;
    // Position rewinds at every end, so a looping reader replays from the start.
    if (end)
        r->position = 0;
    if (stop) {
        // running false means no tick is pending, so wav_reader_destroy frees directly.
        r->running = false;
    } else {
        // Without more_block the next tick falls one block's duration later, or 5 ms if nothing
        // was read; with more_block it polls every 5 ms.
        const uint64_t next = r->more_block != nullptr ? due_us + 5000 : due_us + (played_us != 0 ? played_us : 5000);
        media_clock_register_callback(clock, next, r, reader_callback, "wav reader callback");
    }
    zq_unlock(&r->lock);
}

// Returns the file's contents, or a zeroed buffer when path is null, the file cannot be opened, is
// not regular, or is 0x7fffffff bytes or more. The zeroed buffer has null data, so parsing reports
// WAV_ERROR_SHORT.
zq_buffer_t* load_or_empty(const char* path)
{
    struct stat st;
    FILE* probe = path != nullptr ? zq_open_file_for_reading(path) : nullptr;
    if (probe != nullptr) {
        // The size limit keeps the length within the int that wav_file_parse takes.
        const bool regular = fstat(fileno(probe), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 0x7fffffff;
        fclose(probe);
        if (regular)
            return zq_load_file(path);
    }
    zq_media_logf(kAudioLog, kWarning, "Could not open file %s\n", path != nullptr ? path : "(null)");
    auto* empty = static_cast<zq_buffer_t*>(zq_calloc(sizeof(zq_buffer_t), "zq wav file empty image"));
    return empty;
}

} // namespace

// Loads and parses the file, then schedules the first tick at the current clock time. Defaults:
// looping on, gain 1, 10 ms blocks. On a parse failure the reader is freed at once and null is
// returned, so no tick ever sees it.
wav_reader_t* wav_reader_create(media_environment* env, const char* path, wav_reader_data_added_callback_t added,
                                void* added_user, wav_reader_more_block_callback_t more, void* more_user)
{
    ensure_media_environment(&env);
    auto* r = static_cast<wav_reader_t*>(zq_calloc(sizeof(wav_reader_t), "zq wav file reader"));
    zq_media_assertf(r != 0, "wr!=0");
    zq_lock_init(&r->lock, "wav reader");
    r->environment = env;
    r->afc = env->afc != nullptr ? env->afc : audioframe_default_context();
    r->file = load_or_empty(path);
    r->loop = true;
    r->volume = 1.0f;
    r->resampler = audioframe_resampler_create(env, "wav reader resampler");
    for (audio_output_t& o : r->outputs)
        audio_output_init(&o);
    r->data_added = added;
    r->data_added_user = added_user;
    r->more_block = more;
    r->more_block_user = more_user;
    r->block_ms = 10.0f;
    wav_file_parse(r->file->data, int(r->file->length), &r->info);
    if (!r->info.valid) {
        zq_media_logf(kAudioLog, kWarning, "Bad WAV reader file: error %d\n", int(r->info.error));
        r->destroy_requested = true;
        free_reader(r);
        return nullptr;
    }
    r->running = true;
    r->start_us = media_clock_microsecond(env->clock);
    media_clock_register_callback(env->clock, r->start_us, r, reader_callback, "wav reader callback");
    return r;
}

// If a tick is pending, freeing is left to reader_callback at its next run; either way r must not
// be used after this call.
void wav_reader_destroy(wav_reader_t* r)
{
    if (r == nullptr)
        return;
    zq_lock(&r->lock);
    r->destroy_requested = true;
    const bool pending = r->running;
    zq_unlock(&r->lock);
    if (!pending)
        free_reader(r);
}

void wav_reader_set_loop(wav_reader_t* r, bool loop)
{
    if (r == nullptr)
        return;
    zq_lock(&r->lock);
    r->loop = loop;
    zq_unlock(&r->lock);
}

void wav_reader_adjust_volume(wav_reader_t* r, float linear_gain)
{
    if (r == nullptr)
        return;
    zq_lock(&r->lock);
    r->volume = linear_gain;
    zq_unlock(&r->lock);
}

// index must be below WAV_READER_MAX_OUTPUTS; the output stays owned by the reader.
audio_output_t* wav_reader_get_output(wav_reader_t* r, uint16_t index)
{
    zq_media_assertf(index < WAV_READER_MAX_OUTPUTS, "index<WAV_READER_MAX_OUTPUTS");
    return &r->outputs[index];
}

zq_buffer* wav_reader_get_buf(wav_reader_t* r)
{
    return r->file;
}

audioframe_context_t* wav_reader_get_afc(wav_reader_t* r)
{
    return r->afc;
}

// Byte offset in the data chunk of the next block to read; it returns to 0 at each end of file.
uint32_t wav_reader_get_data_through(wav_reader_t* r)
{
    zq_lock(&r->lock);
    const uint32_t p = r->position;
    zq_unlock(&r->lock);
    return p;
}

// Matches the 10 ms block_ms set at creation.
float wav_reader_get_output_frame_size_ms(wav_reader_t*)
{
    return 10.0f;
}

// ---- writer ----

namespace {

// Reports a fixed 20 ms for both space left and fullness.
float writer_ms(void*)
{
    return 20.0f;
}

void writer_notify(void*, audio_connection_notification) {}

// Wraps a FILE, possibly null, in a writer whose input routes frames to
// wav_writer_input_add_frame; with a null file every frame is refused.
wav_writer_t* writer_for(FILE* file)
{
    auto* w = static_cast<wav_writer_t*>(zq_calloc(sizeof(wav_writer_t), "zq wav file writer"));
    w->file = file;
    audio_input_init(&w->input);
    w->input.user_data = w;
    w->input.get_space_left_ms = writer_ms;
    w->input.get_fullness_ms = writer_ms;
    w->input.add_frame = wav_writer_input_add_frame;
    w->input.notify = writer_notify;
    return w;
}

// A zero-byte write succeeds without calling fwrite.
bool write_all(FILE* f, const void* p, size_t n)
{
    return n == 0 || fwrite(p, 1, n, f) == n;
}

// Builds the 44-byte header from the writer's format and current data_bytes and writes it at
// offset 0. Float samples get tag 3 and 32 bits, others tag 1 and 16 bits. Example: 48000 Hz
// stereo S16 gives byte rate 192000 and block align 4.
bool write_header(wav_writer_t* w)
{
    const bool is_float = audio_sample_is_float_type(w->sample_type);
    const uint32_t bytes = is_float ? 4 : 2;
    uint8_t h[44];
    memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + w->data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, is_float ? 3 : 1);
    put16(h + 22, w->channels);
    put32(h + 24, w->sample_rate);
    put32(h + 28, w->sample_rate * w->channels * bytes);
    put16(h + 32, w->channels * bytes);
    put16(h + 34, bytes * 8);
    memcpy(h + 36, "data", 4);
    put32(h + 40, w->data_bytes);
    return fseek(w->file, 0, SEEK_SET) == 0 && write_all(w->file, h, sizeof(h));
}

} // namespace

wav_writer_t* wav_writer_create(const char* path)
{
    return writer_for(path != nullptr ? fopen(path, "wb") : nullptr);
}

audio_input_t* wav_writer_get_input(wav_writer_t* w)
{
    return &w->input;
}

void wav_writer_destroy(wav_writer_t* w)
{
    if (w == nullptr)
        return;
    if (w->file != nullptr)
        fclose(w->file);
    audio_input_destroy(&w->input);
    audioframe_resampler_destroy(w->resampler);
    zq_free(w);
}

// Appends one frame. The first frame fixes rate, channels and sample type and writes the header;
// later frames are converted to that type and rate. After each write both size fields are patched
// and the position is left at the end of data, so the file is complete after every call. Any I/O
// failure sets failed, refusing all later frames.
bool wav_writer_input_add_frame(void* writer, audioframe_t* frame)
{
    auto* w = static_cast<wav_writer_t*>(writer);
    if (w->file == nullptr || w->failed || frame == nullptr)
        return false;
    if (!w->header_written) {
        // Such a frame is refused, and the next frame is again treated as the first.
        if (frame->metadata.sample_rate == 0 || frame->sample_type == AS_ENCODED)
            return false;
        w->sample_rate = frame->metadata.sample_rate;
        w->channels = uint32_t(audio_sample_num_channels(frame->sample_type));
        w->sample_type = frame->sample_type;
        w->data_bytes = 0;
        if (!write_header(w) || fflush(w->file) != 0) {
            w->failed = true;
            return false;
        }
        w->header_written = true;
    }
    audioframe_t* converted = audioframe_convert(frame, w->sample_type, nullptr);
    audioframe_t* out = converted;
    // A frame with rate 0 has no rate to convert from and is written unconverted.
    if (converted->metadata.sample_rate != w->sample_rate && converted->metadata.sample_rate != 0) {
        // Written at the file's rate, never as it came.
        if (w->resampler == nullptr)
            w->resampler = audioframe_resampler_create(nullptr, "wav writer resampler");
        out = w->resampler != nullptr ? audioframe_resample(w->resampler, converted, w->sample_rate, nullptr) : nullptr;
        audioframe_destroy(converted);
        if (out == nullptr)
            return false;
    }
    const size_t bytes = size_t(out->num_samples) * size_t(audio_sample_size_bytes(out->sample_type));
    // The RIFF size field holds 36 + data_bytes in 32 bits, so an append that would overflow it is
    // refused without setting failed.
    if (uint64_t(w->data_bytes) + bytes > 0xFFFFFFFFull - 36) {
        audioframe_destroy(out);
        return false;
    }
    // Seeking to 44 + data_bytes, not trusting the current position, keeps appends in place after
    // the header patches.
    bool ok = fseek(w->file, long(44 + w->data_bytes), SEEK_SET) == 0 && write_all(w->file, out->samples, bytes);
    audioframe_destroy(out);
    if (ok) {
        w->data_bytes += uint32_t(bytes);
        uint8_t size[4];
        put32(size, 36 + w->data_bytes);
        ok = fseek(w->file, 4, SEEK_SET) == 0 && write_all(w->file, size, 4);
        put32(size, w->data_bytes);
        ok = ok && fseek(w->file, 40, SEEK_SET) == 0 && write_all(w->file, size, 4);
        ok = ok && fseek(w->file, long(44 + w->data_bytes), SEEK_SET) == 0 && fflush(w->file) == 0;
    }
    if (!ok)
        w->failed = true;
    return ok;
}

// ---- debug dumps ----

namespace {

// One dump stream: frames with the same owner, name, sample type and rate share one writer. name
// is kept as the caller's pointer, so it must stay valid while the entry exists.
struct dump_entry
{
    dump_entry* next;
    void* owner;
    const char* name;
    audio_sample_type_t type;
    uint32_t rate;
    wav_writer_t* writer;
};

// g_dumps is a singly linked list guarded by g_dump_lock; entries are added at the head and not
// removed here. g_dump_counter keeps generated file names distinct.
zq_lock_t g_dump_lock;
std::atomic<int> g_dump_claim{0};
std::atomic<int> g_dump_ready{0};
dump_entry* g_dumps = nullptr;
uint32_t g_dump_counter = 0;

// One-time init of g_dump_lock: the thread winning the claim initializes it and publishes ready;
// the others sleep-poll until ready. The release store pairs with the acquire loads, so the lock
// is initialized before any use.
void dump_lock_ready()
{
    if (g_dump_ready.load(std::memory_order_acquire) != 0)
        return;
    int expected = 0;
    if (g_dump_claim.compare_exchange_strong(expected, 1)) {
        zq_lock_init(&g_dump_lock, "wav dumps");
        g_dump_ready.store(1, std::memory_order_release);
        return;
    }
    while (g_dump_ready.load(std::memory_order_acquire) == 0)
        zq_sleep(1);
}

} // namespace

// Finds or creates the entry for this owner, name, sample type and rate, then appends the frame
// through its writer. Without exact_name the file name adds type, rate, a counter and the owner
// pointer, e.g. "mic_<type>_16000_0_<owner>.wav".
void wav_writer_free_write(void* owner, const char* name, audioframe_t* frame, bool exact_name)
{
    if (name == nullptr || frame == nullptr)
        return;
    dump_lock_ready();
    zq_lock(&g_dump_lock);
    dump_entry* e = g_dumps;
    while (e != nullptr && !(e->owner == owner && strcmp(e->name, name) == 0 && e->type == frame->sample_type &&
                             e->rate == frame->metadata.sample_rate))
        e = e->next;
    if (e == nullptr) {
        e = static_cast<dump_entry*>(zq_calloc(sizeof(dump_entry), "zq_calloc"));
        e->owner = owner;
        e->name = name;
        e->type = frame->sample_type;
        e->rate = frame->metadata.sample_rate;
        char path[256];
        if (exact_name)
            zq_sprintf(path, sizeof(path), "%s", name);
        else
            zq_sprintf(path, sizeof(path), "%s_%d_%d_%d_%p.wav", name, int(frame->sample_type),
                       int(frame->metadata.sample_rate), int(g_dump_counter++), owner);
        // Only a base name, created anew inside the media debug directory.
        FILE* file = zq_media_debug_file_create_supplied(path);
        // A failed create still records an entry with a null-file writer, so later frames for it
        // are refused instead of retried.
        e->writer = writer_for(file);
        if (file != nullptr)
            printf("Creating wav file %s sample_rate=%d sample_type=%d\n", path, int(frame->metadata.sample_rate),
                   int(frame->sample_type));
        e->next = g_dumps;
        g_dumps = e;
    }
    wav_writer_t* w = e->writer;
    zq_unlock(&g_dump_lock);
    // Runs after the lock is released, so only the list lookup is serialized.
    wav_writer_input_add_frame(w, frame);
}
