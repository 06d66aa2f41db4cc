// Parser of the RTP muxer's control texts. Works on a counted text without
// writing into it; keys are compared exactly.
#include "media/media_framework/rtp_muxer/mf_rtp_muxer_message.h"

#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_string_utils.h"

namespace {

// A counted view into the message text; it is not NUL-terminated, so it is always passed with its
// length.
struct span
{
    const char* p;
    uint32_t n;
};

// Returns null for a zero length instead of searching, so a null text with length 0 is never
// handed to memchr.
const char* find(const char* p, char c, size_t n) { return n == 0 ? nullptr : static_cast<const char*>(memchr(p, c, n)); }

bool equals(span s, const char* word)
{
    const size_t n = strlen(word);
    // Matches only on equal length and equal bytes, so "Yes" does not equal "yes" and an empty
    // word matches only an empty span.
    return s.n == n && (n == 0 || memcmp(s.p, word, n) == 0);
}

struct parser
{
    mf_global_context* framework;
    mf_object_handle_t handle;
    const char* name;  // for the error texts

    // Copies at most 127 bytes of the span into a NUL-terminated buffer for the single %s in
    // format; with no framework the text is dropped.
    void report(const char* format, span what) const
    {
        char piece[128];
        const uint32_t n = what.n < sizeof(piece) - 1 ? what.n : uint32_t(sizeof(piece) - 1);
        if (n > 0)
            memcpy(piece, what.p, n);
        piece[n] = '\0';
        if (framework != nullptr)
            mf_errorf(framework, handle, format, piece);
    }
    void bad_value(span key, span value) const
    {
        char format[160];
        // The doubled %% leaves one %s in the result for report to fill with the value, and the
        // key goes in through %.*s because it has no terminator; for trace and key mask this gives
        // "Unable to parse %s for parameter trace.mask".
        snprintf(format, sizeof(format), "Unable to parse %%s for parameter %s.%.*s", name, int(key.n), key.p);
        report(format, value);
    }
    void unknown_key(span key) const
    {
        char format[160];
        snprintf(format, sizeof(format), "Unrecognised parameter %%s in %s to rtp_muxer.", name);
        report(format, key);
    }
    // On a failed parse the field and its present flag keep their zeroed values and only an error
    // is reported, so the caller's loop carries on with the next line.
    template <typename T>
    void number(span key, span value, uint8_t base, T* field, uint8_t* present) const
    {
        T v = 0;
        if (!parseToUnsigned(&v, value.p, value.n, base)) {
            bad_value(key, value);
            return;
        }
        *field = v;
        *present = 1;
    }
    void signed_number(span key, span value, int32_t* field, uint8_t* present) const
    {
        int32_t v = 0;
        if (!parseToSigned(&v, value.p, value.n)) {
            bad_value(key, value);
            return;
        }
        *field = v;
        *present = 1;
    }
};

// Words are compared exactly, so "YES" or "true" give 3, not 1.
uint8_t tri_state(span value)
{
    if (value.n == 0)
        return 0;
    if (equals(value, "yes"))
        return 1;
    if (equals(value, "no"))
        return 2;
    return 3;
}

// The index of a word in this list plus one is its enum value, so the list order must follow the
// enum; "SRTP_AES_128_CM_SHA1_80" is at index 1 and gives 2.
mf_rtp_muxer_srtp_configure_profile_t profile_of(span value)
{
    static const char* const words[] = {"SRTP_NONE",          "SRTP_AES_128_CM_SHA1_80", "SRTP_AES_128_CM_SHA1_32",
                                        "SRTP_AES_256_CM_SHA1_80", "SRTP_AES_256_CM_SHA1_32", "SRTP_AES_NULL_SHA1_80",
                                        "SRTP_AES_NULL_SHA1_32",   "SRTP_AEAD_AES_128_GCM",   "SRTP_AEAD_AES_256_GCM"};
    if (value.n == 0)
        return MF_RTP_MUXER_SRTP_NO_VALUE;
    for (uint32_t i = 0; i < sizeof(words) / sizeof(words[0]); i++)
        if (equals(value, words[i]))
            return mf_rtp_muxer_srtp_configure_profile_t(i + 1);
    return MF_RTP_MUXER_SRTP_OTHER;
}

struct message_name
{
    const char* word;
    int kind;
};

// Every entry is checked against the first word of the text; the last match would win, so the
// words must stay unique.
const message_name kNames[] = {
    {"add_substream", MF_RTP_MUXER_MESSAGE_ADD_SUBSTREAM},
    {"remove_substream", MF_RTP_MUXER_MESSAGE_REMOVE_SUBSTREAM},
    {"packet_reordering", MF_RTP_MUXER_MESSAGE_PACKET_REORDERING},
    {"packet_pacing", MF_RTP_MUXER_MESSAGE_PACKET_PACING},
    {"record_output_rtp", MF_RTP_MUXER_MESSAGE_RECORD_OUTPUT_RTP},
    {"encoder_hint", MF_RTP_MUXER_MESSAGE_ENCODER_HINT},
    {"trace", MF_RTP_MUXER_MESSAGE_TRACE},
    {"srtp_configure", MF_RTP_MUXER_MESSAGE_SRTP_CONFIGURE},
    {"srtp_reset", MF_RTP_MUXER_MESSAGE_SRTP_RESET},
    {"turn_data", MF_RTP_MUXER_MESSAGE_TURN_DATA},
};

// One "key value" line of a message that has keys.
void parse_line(const parser& ps, int kind, span key, span value, mf_rtp_muxer_message_t* m)
{
    // Each accepted key returns from here; a key not valid for this kind falls out of the switch
    // and is reported as unknown. A repeated key overwrites the earlier value.
    switch (kind) {
    case MF_RTP_MUXER_MESSAGE_ADD_SUBSTREAM:
    case MF_RTP_MUXER_MESSAGE_REMOVE_SUBSTREAM:
        // SSRCs, flow_id and the trace mask are read as hexadecimal, the other counts as decimal.
        if (equals(key, "ssrc"))
            return ps.number(key, value, 16, &m->ssrc, &m->ssrc_present);
        break;
    case MF_RTP_MUXER_MESSAGE_PACKET_REORDERING:
        if (equals(key, "enabled")) {
            m->enabled = tri_state(value);
            return;
        }
        if (equals(key, "max_delay_ms"))
            return ps.signed_number(key, value, &m->max_delay_ms, &m->max_delay_ms_present);
        if (equals(key, "stream_timeout_ms"))
            return ps.signed_number(key, value, &m->stream_timeout_ms, &m->stream_timeout_ms_present);
        break;
    case MF_RTP_MUXER_MESSAGE_PACKET_PACING:
        if (equals(key, "bit_rate"))
            return ps.number(key, value, 10, &m->bit_rate, &m->bit_rate_present);
        if (equals(key, "auto_tune")) {
            m->auto_tune = tri_state(value);
            return;
        }
        if (equals(key, "max_bit_rate"))
            return ps.number(key, value, 10, &m->max_bit_rate, &m->max_bit_rate_present);
        if (equals(key, "flow_id"))
            return ps.number(key, value, 16, &m->flow_id, &m->flow_id_present);
        // Only the key matters here; any value after it is ignored.
        if (equals(key, "clear_flow_id")) {
            m->clear_flow_id = 1;
            return;
        }
        break;
    case MF_RTP_MUXER_MESSAGE_ENCODER_HINT:
        if (equals(key, "packet_loss"))
            return ps.number(key, value, 10, &m->packet_loss, &m->packet_loss_present);
        if (equals(key, "extra_inter_frame_spacing"))
            return ps.number(key, value, 10, &m->extra_inter_frame_spacing, &m->extra_inter_frame_spacing_present);
        break;
    case MF_RTP_MUXER_MESSAGE_TRACE:
        if (equals(key, "enabled")) {
            m->enabled = tri_state(value);
            return;
        }
        if (equals(key, "mask"))
            return ps.number(key, value, 16, &m->mask, &m->mask_present);
        break;
    case MF_RTP_MUXER_MESSAGE_SRTP_CONFIGURE:
        if (equals(key, "ssrc"))
            return ps.number(key, value, 16, &m->ssrc, &m->ssrc_present);
        if (equals(key, "profile")) {
            m->profile = profile_of(value);
            return;
        }
        if (equals(key, "roc"))
            return ps.number(key, value, 10, &m->roc, &m->roc_present);
        if (equals(key, "packet_index"))
            return ps.number(key, value, 10, &m->packet_index, &m->packet_index_present);
        break;
    case MF_RTP_MUXER_MESSAGE_TURN_DATA:
        if (equals(key, "channel_number"))
            return ps.number(key, value, 10, &m->channel_number, &m->channel_number_present);
        break;
    // Kinds without keyed lines ignore the line silently.
    default:
        return;
    }
    ps.unknown_key(key);
}

} // namespace

// Returns the message kind, or MF_RTP_MUXER_MESSAGE_UNKNOWN after reporting an unrecognised name.
int mf_process_rtp_muxer_message(mf_global_context* framework, mf_object_handle_t handle,
                                 mf_rtp_muxer_message_t* message, const char* text, uint32_t length)
{
    // Zeroing first makes every present flag, tri-state and profile read as "no value" unless a
    // line sets it.
    memset(static_cast<void*>(message), 0, sizeof(*message));
    if (text == nullptr)
        length = 0;
    // The text ends at the first NUL or at length, whichever comes first.
    const char* nul = find(text, '\0', length);
    const char* end = nul != nullptr ? nul : text + length;
    const char* line_end = find(text, '\n', size_t(end - text));
    if (line_end == nullptr)
        line_end = end;
    // The message name runs up to the first space of the first line, or the whole line when there
    // is no space.
    const char* name_end = find(text, ' ', size_t(line_end - text));
    if (name_end == nullptr)
        name_end = line_end;
    const span name{text, uint32_t(name_end - text)};

    parser ps{framework, handle, nullptr};
    int kind = MF_RTP_MUXER_MESSAGE_UNKNOWN;
    for (const message_name& n : kNames)
        if (equals(name, n.word)) {
            kind = n.kind;
            // Kept so error texts can name the message the bad key came in.
            ps.name = n.word;
        }
    if (kind == MF_RTP_MUXER_MESSAGE_UNKNOWN) {
        ps.report("Unrecognised message %s to rtp_muxer.", name);
        return kind;
    }
    if (kind == MF_RTP_MUXER_MESSAGE_RECORD_OUTPUT_RTP) {
        // The path is the rest of the first line after the space and points into text, so text
        // must outlive the use of message; "record_output_rtp out.rtp" gives path_length 7, and no
        // space leaves path null.
        if (name_end < line_end) {
            message->path = name_end + 1;
            message->path_length = uint32_t(line_end - (name_end + 1));
        }
        return kind;
    }
    // srtp_reset carries no keys, so nothing after the name is read.
    if (kind == MF_RTP_MUXER_MESSAGE_SRTP_RESET)
        return kind;

    // Keyed lines start after the first line; anything after the name on the first line is ignored
    // for these kinds.
    const char* p = line_end < end ? line_end + 1 : end;
    while (p < end) {
        const char* e = find(p, '\n', size_t(end - p));
        if (e == nullptr)
            e = end;
        const char* next = e < end ? e + 1 : end;
        // Empty lines, such as a trailing newline or two newlines in a row, are skipped.
        if (e > p) {
            const char* key_end = find(p, ' ', size_t(e - p));
            const span key{p, uint32_t((key_end != nullptr ? key_end : e) - p)};
            // A line without a space is all key with an empty value; "mask 1f" splits into key
            // "mask" and value "1f".
            span value{e, 0};
            if (key_end != nullptr)
                value = span{key_end + 1, uint32_t(e - (key_end + 1))};
            parse_line(ps, kind, key, value, message);
        }
        p = next;
    }
    return kind;
}
