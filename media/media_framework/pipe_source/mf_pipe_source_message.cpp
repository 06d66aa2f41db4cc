// Parser of the pipe source's control texts ("add_dest", "remove_dest").
// Works on a counted text without writing into it; every problem becomes an
// error status and the parse goes on with the next line.
#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "media/media_framework/pipe_source/mf_pipe_source.h"

namespace {

// The text is counted rather than NUL-terminated, so up to 127 bytes are copied into a terminated
// buffer, and longer pieces are cut short. With a null framework nothing is logged.
void report(mf_global_context* framework, mf_object_handle_t handle, const char* format, const char* p, size_t n)
{
    char piece[128];
    const size_t k = n < sizeof(piece) - 1 ? n : sizeof(piece) - 1;
    if (k > 0)
        memcpy(piece, p, k);
    piece[k] = '\0';
    if (framework != nullptr)
        mf_errorf(framework, handle, format, piece);
}

} // namespace

// The message is zeroed first, so mf_handle_present is false unless a value parses. The first line
// must be exactly the name. For example, "add_dest\nmf_handle 42" returns ADD_DEST with handle 42.
// An unknown name returns NONE without reading any parameters.
int mf_process_pipe_source_message(mf_global_context* framework, mf_object_handle_t handle,
                                   mf_pipe_source_message_t* message, const char* text, uint32_t length)
{
    memset(message, 0, sizeof(*message));
    const char* end = text + length;
    const char* nl = length > 0 ? static_cast<const char*>(memchr(text, '\n', length)) : nullptr;
    const char* name_end = nl != nullptr ? nl : end;
    const size_t name_length = size_t(name_end - text);
    int kind = MF_PIPE_SOURCE_MESSAGE_NONE;
    if (name_length == 8 && memcmp(text, "add_dest", 8) == 0) {
        kind = MF_PIPE_SOURCE_MESSAGE_ADD_DEST;
    } else if (name_length == 11 && memcmp(text, "remove_dest", 11) == 0) {
        kind = MF_PIPE_SOURCE_MESSAGE_REMOVE_DEST;
    } else {
        report(framework, handle, "Unrecognised message %s to pipe_source.", text, name_length);
        return MF_PIPE_SOURCE_MESSAGE_NONE;
    }
    const char* p = nl != nullptr ? nl + 1 : end;
    while (p < end) {
        const char* line_end = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        if (line_end == nullptr)
            line_end = end;
        // Empty lines are skipped. On each other line, the key runs up to the first space and the
        // value is the rest. A later mf_handle overwrites an earlier one, while one that fails to
        // parse keeps the earlier value.
        if (line_end > p) {
            const char* space = static_cast<const char*>(memchr(p, ' ', size_t(line_end - p)));
            const char* key_end = space != nullptr ? space : line_end;
            const char* value = space != nullptr ? space + 1 : line_end;
            const size_t key_length = size_t(key_end - p);
            if (key_length == 9 && memcmp(p, "mf_handle", 9) == 0) {
                uint64_t v = 0;
                if (value < line_end && parseToUnsigned(&v, value, size_t(line_end - value), 10)) {
                    message->mf_handle = v;
                    message->mf_handle_present = true;
                } else {
                    report(framework, handle,
                           kind == MF_PIPE_SOURCE_MESSAGE_ADD_DEST
                               ? "Unable to parse %s for parameter add_dest.mf_handle"
                               : "Unable to parse %s for parameter remove_dest.mf_handle",
                           value, size_t(line_end - value));
                }
            } else {
                report(framework, handle,
                       kind == MF_PIPE_SOURCE_MESSAGE_ADD_DEST ? "Unrecognised parameter %s in add_dest to pipe_source."
                                                               : "Unrecognised parameter %s in remove_dest to pipe_source.",
                       p, key_length);
            }
        }
        // When the last line has no newline, p moves past end and the loop stops.
        p = line_end + 1;
    }
    return kind;
}
