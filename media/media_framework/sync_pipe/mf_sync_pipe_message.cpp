// Parser of the sync pipe's control texts ("pipe_fd", "control"). Works on a
// counted text without writing into it; every problem becomes an error
// status and the parse goes on with the next line.
#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"

namespace {

// A piece of the text as pointer and byte count; it is never NUL-terminated, so every comparison
// and copy goes by n.
struct span
{
    const char* p;
    uint32_t n;
};

// memchr that accepts an empty (possibly null) range.
const char* find(const char* p, char c, size_t n)
{
    // memchr is not called on an empty range, so a null text with length 0 gives nullptr instead
    // of a library call on a null pointer.
    return n == 0 ? nullptr : static_cast<const char*>(memchr(p, c, n));
}

bool equals(span s, const char* word)
{
    const size_t n = strlen(word);
    // Exact, case-sensitive match of the whole piece: "Width" or "widths" do not equal "width".
    // The n == 0 test keeps memcmp off a possibly null pointer.
    return s.n == n && (n == 0 || memcmp(s.p, word, n) == 0);
}

// A NUL-terminated copy of a piece of the text for an error message.
void copy_out(span s, char* out, uint32_t size)
{
    // Keeps room for the terminator: with size 128 a 200-byte piece is cut to its first 127 bytes.
    const uint32_t n = s.n < size - 1 ? s.n : size - 1;
    if (n > 0)
        memcpy(out, s.p, n);
    out[n] = '\0';
}

// Maps an empty value to 0, "yes" to 1, "no" to 2 and any other word to 3, so "maybe" gives 3 and
// a bare key gives 0.
int32_t tri_state(span value)
{
    if (value.n == 0)
        return 0;
    if (equals(value, "yes"))
        return 1;
    if (equals(value, "no"))
        return 2;
    return 3;
}

// The piece is copied out first because the format's %s needs a NUL-terminated string; with no
// framework nothing is reported.
void report(mf_global_context* framework, uint64_t handle, const char* format, span what)
{
    char piece[128];
    copy_out(what, piece, sizeof(piece));
    if (framework != nullptr)
        mf_errorf(framework, handle, format, piece);
}

void parse_signed(mf_global_context* framework, uint64_t handle, span value, const char* format, int32_t* field,
                  uint8_t* present)
{
    int32_t v = 0;
    // On failure the field is cleared and marked absent, so a descriptor that does not parse is
    // never taken as 0.
    if (!parseToSigned(&v, value.p, value.n)) {
        report(framework, handle, format, value);
        *field = 0;
        *present = 0;
        return;
    }
    *field = v;
    *present = 1;
}

void parse_unsigned(mf_global_context* framework, uint64_t handle, span value, const char* format, uint32_t* field,
                    uint8_t* present)
{
    uint32_t v = 0;
    // Unlike parse_signed, a value that fails still marks the field present, with 0 in it.
    if (!parseToUnsigned(&v, value.p, value.n, 10)) {
        report(framework, handle, format, value);
        v = 0;
    }
    *field = v;
    *present = 1;
}

} // namespace

int mf_process_sync_pipe_message(mf_global_context* framework, uint64_t handle, mf_sync_pipe_message_t* message,
                                 const char* text, uint32_t length)
{
    // Zeroing first leaves every field and every presence flag at 0 unless a line sets it, also
    // when the name is not recognised.
    memset(message, 0, sizeof(*message));
    // A null text is read as empty, which ends as an unrecognised empty name.
    if (text == nullptr)
        length = 0;
    const char* nul = find(text, '\0', length);
    // The text ends at its first NUL or at length, whichever comes first: for "control\nwidth
    // 5\0\nheight 9" with length 24 the end is at offset 15, so "height 9" is never read.
    const char* end = nul != nullptr ? nul : text + length;

    // First line: the message name up to its first space.
    const char* line_end = find(text, '\n', size_t(end - text));
    if (line_end == nullptr)
        line_end = end;
    // The name runs to the first space of the first line; further words there are ignored, as in
    // "control extra words".
    const char* name_end = find(text, ' ', size_t(line_end - text));
    if (name_end == nullptr)
        name_end = line_end;
    const span name{text, uint32_t(name_end - text)};

    int kind = MF_SYNC_PIPE_MESSAGE_UNKNOWN;
    if (equals(name, "pipe_fd"))
        kind = MF_SYNC_PIPE_MESSAGE_PIPE_FD;
    else if (equals(name, "control"))
        kind = MF_SYNC_PIPE_MESSAGE_CONTROL;
    else {
        // The parameter lines of an unknown message are not read.
        report(framework, handle, "Unrecognised message %s to sync_pipe.", name);
        return MF_SYNC_PIPE_MESSAGE_UNKNOWN;
    }

    // Parameters start after the first newline; without one there are none.
    const char* p = line_end < end ? line_end + 1 : end;
    while (p < end) {
        const char* e = find(p, '\n', size_t(end - p));
        if (e == nullptr)
            e = end;
        // next steps over the newline, or stays at end on the last line.
        const char* next = e < end ? e + 1 : end;
        // Empty lines are skipped without an error.
        if (e == p) {
            p = next;
            continue;
        }
        const char* key_end = find(p, ' ', size_t(e - p));
        span key{p, uint32_t((key_end != nullptr ? key_end : e) - p)};
        // A key with no space after it gets an empty value, which tri_state turns into 0.
        span value{e, 0};
        if (key_end != nullptr) {
            const char* v = key_end + 1;
            const char* v_end = find(v, ' ', size_t(e - v));
            // The value is only the second word; anything after it is ignored, so "width 20 junk"
            // sets 20.
            value = span{v, uint32_t((v_end != nullptr ? v_end : e) - v)};
        }
        // Lines are read in order and each one assigns again, so a repeated key keeps its last
        // value and a bad line leaves the other fields untouched.
        if (kind == MF_SYNC_PIPE_MESSAGE_PIPE_FD) {
            mf_sync_pipe_pipe_fd_t& m = message->pipe_fd;
            if (equals(key, "audio"))
                parse_signed(framework, handle, value, "Unable to parse %s for parameter pipe_fd.audio", &m.audio,
                             &m.audio_present);
            else if (equals(key, "video"))
                parse_signed(framework, handle, value, "Unable to parse %s for parameter pipe_fd.video", &m.video,
                             &m.video_present);
            else if (equals(key, "take_ownership")) {
                // Present is set even for an empty or unknown word.
                m.take_ownership = tri_state(value);
                m.take_ownership_present = 1;
            } else
                report(framework, handle, "Unrecognised parameter %s in pipe_fd to sync_pipe.", key);
        } else {
            mf_sync_pipe_control_t& m = message->control;
            if (equals(key, "enabled")) {
                m.enabled = tri_state(value);
                m.enabled_present = 1;
            } else if (equals(key, "width"))
                parse_unsigned(framework, handle, value, "Unable to parse %s for parameter control.width", &m.width,
                               &m.width_present);
            else if (equals(key, "height"))
                parse_unsigned(framework, handle, value, "Unable to parse %s for parameter control.height", &m.height,
                               &m.height_present);
            else if (equals(key, "frame_period"))
                parse_unsigned(framework, handle, value, "Unable to parse %s for parameter control.frame_period",
                               &m.frame_period, &m.frame_period_present);
            else if (equals(key, "audio_only")) {
                m.audio_only = tri_state(value);
                m.audio_only_present = 1;
            } else
                report(framework, handle, "Unrecognised parameter %s in control to sync_pipe.", key);
        }
        p = next;
    }
    // The kind is returned even when some lines failed; those went out as error statuses.
    return kind;
}
