// Object status texts: the word machine that turns report texts into the
// proxy's report records, merged until the next delivery, and the owner
// operations that must run at once on the framework thread.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/media_framework_object_owner_calls.h"
#include "common/media_framework_manager/media_framework_object_report_vocabulary.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_timer/zq_timer.h"

using namespace media_framework_report_vocabulary;

// One status text's parse; lives on the framework thread's stack.
struct MediaFrameworkObjectStatusParseState
{
    // The proxy whose records the parsed values go into: its m_reports, its compose state and its
    // mixer arrays.
    MediaFrameworkObjectImplementation* object;
    // Set by mark and by the mixer and input helpers. statusMessage returns it and calls
    // ensurePending when it is true.
    bool queue;
    // Set by parse_error. It makes statusMessage log a warning and print the whole text to stdout.
    bool print;
    // Together with receiver_pending, this stamps receiver.update_time once the text has been
    // fully parsed.
    bool decoder_report_seen;
    // The loss mask, frame and lost packets values are not queued. They are gathered here and
    // passed straight to the owner at the end of statusMessage.
    bool loss_mask_seen;
    uint32_t loss[3];
    bool frame_seen;
    uint32_t frame[3];
    bool lost_seen;
    uint32_t lost_ssrc;
    // Counts only the sequences that were stored, so it never goes above the 8 slots of
    // lost_sequences.
    uint32_t lost_count;
    uint32_t lost_sequences[8];
    // These indices stay -1 until an index key in the text sets them, and the helpers treat -1 as
    // "no current entry".
    int32_t mixer_index;
    int32_t cell_index;
    int32_t location_index;
    int32_t text_index;
    int32_t input_index;
    bool peer_seen;
    // Both write directly into the sender and receiver media_control_features buffers. on_multi
    // appends words to them with single spaces in between.
    TextBuffer<char> sender_features;
    TextBuffer<char> receiver_features;
    // The current mixer entry's values as gathered from this text. close_mixer_entry compares them
    // with the slot state's stored report.
    MediaFrameworkManagerMixerReport collected_mixer;
    MediaFrameworkManagerMixerInputStatus collected_input;
    // Added to the shared unknown-token counter once, at the end of statusMessage.
    uint32_t unknown_tokens;
    // Where the machine is; state_number() gives it as one number for messages.
    uint8_t mode;
    // An index into kReports. A report name sets it, and parse_error puts it back to RP_NONE.
    uint8_t report;
    // The index, within the current report's keys, of the key whose value is expected next.
    uint8_t key;
    // Counts the words of a value that spans several words: PAR, fixup, decoder link, delay
    // adjust, and the first RFifo word.
    uint8_t step;
    // Values of a compose report without a compose state go here and are dropped.
    MediaFrameworkManagerComposeReport scratch_compose;
    // Receives the marks for values that have no real record to go into. It is kept apart from the
    // proxy's own flags.
    bool scratch_pending;

    // The machine starts in M_NAME, so the first word of a text has to be a report name.
    explicit MediaFrameworkObjectStatusParseState(MediaFrameworkObjectImplementation* o)
        : object(o),
          queue(false),
          print(false),
          decoder_report_seen(false),
          loss_mask_seen(false),
          loss{},
          frame_seen(false),
          frame{},
          lost_seen(false),
          lost_ssrc(0),
          lost_count(0),
          lost_sequences{},
          mixer_index(-1),
          cell_index(-1),
          location_index(-1),
          text_index(-1),
          input_index(-1),
          peer_seen(false),
          sender_features(o->m_reports.sender.media_control_features,
                          sizeof(o->m_reports.sender.media_control_features)),
          receiver_features(o->m_reports.receiver.media_control_features,
                            sizeof(o->m_reports.receiver.media_control_features)),
          collected_mixer{},
          collected_input{},
          unknown_tokens(0),
          mode(M_NAME),
          report(RP_NONE),
          key(0),
          step(0),
          scratch_compose{},
          scratch_pending(false)
    {
    }
};

namespace {

using PS = MediaFrameworkObjectStatusParseState;

LoggingInterface* log_of()
{
    return media_framework_manager_logger();
}

// Mode goes in bits 16 to 23, report in bits 8 to 15 and key in bits 0 to 7; step is not included.
// For example, mode 2, report 3 and key 5 give 0x020305, which is 131845.
uint32_t state_number(const PS& ps)
{
    return (uint32_t(ps.mode) << 16) | (uint32_t(ps.report) << 8) | ps.key;
}

// The lengths must be equal before the case-insensitive compare runs, so "Index" does not match
// "Indexes".
bool same_word(const char* w, uint32_t n, const char* name, uint32_t length)
{
    return n == length && zq_string_compare_case_insensitive(w, n, name, length) == 0;
}

// Logs the word and state, then returns to M_NAME, so the words that follow are skipped as unknown
// names until a report name appears. It also sets print so that the whole text gets dumped.
void parse_error(PS& ps, const char* w, uint32_t n)
{
    if (LoggingInterface* log = log_of())
        log->messageInfo("unexpected media framework status token \"%*.*s\" in state %u for %L64u", int(n), int(n), w,
                         state_number(ps), ps.object->m_handle);
    ps.mode = M_NAME;
    ps.report = RP_NONE;
    ps.key = 0;
    ps.print = true;
}

// Resetting step here means every multi-word value starts its count at 0.
void to_keys(PS& ps)
{
    ps.mode = M_KEYS;
    ps.step = 0;
}

// In M_SKIP, run_word drops every word, and end_line returns the machine to keys at the end of the
// line.
void skip_line(PS& ps)
{
    ps.mode = M_SKIP;
}

// Numbers of every form; false when the word is not one.
bool parse_u32(uint8_t form, const char* w, uint32_t n, uint32_t* out)
{
    // An empty word fails without calling any parser. An unknown form also fails.
    if (n == 0)
        return false;
    switch (form) {
    case F_DEC:
        return parseToUnsigned(out, w, n, 10);
    case F_HEX:
        return parseToUnsigned(out, w, n, 16);
    case F_FIX1:
        return parseToUnsignedFixedPoint(out, w, n, 1);
    case F_FIX2:
        return parseToUnsignedFixedPoint(out, w, n, 2);
    case F_DEC8: {
        uint8_t v = 0;
        // The value is parsed at 8-bit width before it is widened into *out.
        if (!parseToUnsigned(&v, w, n, 10))
            return false;
        *out = v;
        return true;
    }
    default:
        return false;
    }
}

bool parse_i32(const char* w, uint32_t n, int32_t* out)
{
    if (n == 0)
        return false;
    // A lone "-" is accepted as 0 rather than failing.
    if (n == 1 && w[0] == '-') {
        *out = 0;
        return true;
    }
    return parseToSigned(out, w, n);
}

bool parse_i64(const char* w, uint32_t n, int64_t* out)
{
    if (n == 0)
        return false;
    if (n == 1 && w[0] == '-') {
        *out = 0;
        return true;
    }
    return parseToSigned(out, w, n);
}

bool parse_u64(uint8_t form, const char* w, uint32_t n, uint64_t* out)
{
    // F_HEX64 uses base 16; every other form uses base 10.
    return n != 0 && parseToUnsigned(out, w, n, form == F_HEX64 ? 16 : 10);
}

// Returns the base that a key's offset counts from, and points *pending at the flag to mark. For
// FIR, RFC 2833, DTMF and audio streamer keys the base is the whole reports record. A compose
// report with no compose state goes to the scratch copy.
uint8_t* report_base(PS& ps, bool** pending)
{
    MediaFrameworkObjectReports& r = ps.object->m_reports;
    switch (ps.report) {
    case RP_FIR:
        *pending = &r.fir_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_ENCODER:
        *pending = &r.sender_pending;
        return reinterpret_cast<uint8_t*>(&r.sender);
    case RP_DECODER:
        *pending = &r.receiver_pending;
        return reinterpret_cast<uint8_t*>(&r.receiver);
    case RP_COMPOSE:
        if (MediaFrameworkObjectComposeState* c = ps.object->m_compose_state) {
            *pending = &c->m_report_pending;
            return reinterpret_cast<uint8_t*>(c->m_report);
        }
        *pending = &ps.scratch_pending;
        return reinterpret_cast<uint8_t*>(&ps.scratch_compose);
    case RP_RFC2833:
        *pending = &r.rfc2833_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_DTMF:
        *pending = &r.dtmf_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_USAGE:
        *pending = &r.decoder_usage_pending;
        return reinterpret_cast<uint8_t*>(&r.decoder_usage);
    case RP_MUXER:
        *pending = &r.rtp_muxer_pending;
        return reinterpret_cast<uint8_t*>(&r.rtp_muxer);
    case RP_SYNC_PIPE:
        *pending = &r.sync_pipe_pending;
        return reinterpret_cast<uint8_t*>(&r.sync_pipe);
    case RP_AUDIO_STREAMER:
        *pending = &r.audio_streamer_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_RDP_RECEIVER:
        *pending = &r.rdp_receiver_pending;
        return reinterpret_cast<uint8_t*>(&r.rdp_receiver);
    case RP_RDP_ENCODER:
        *pending = &r.rdp_encoder_pending;
        return reinterpret_cast<uint8_t*>(&r.rdp_encoder);
    case RP_WB_DECODER:
        *pending = &r.whiteboard_decoder_pending;
        return reinterpret_cast<uint8_t*>(&r.whiteboard_decoder);
    case RP_WB_ENCODER:
        *pending = &r.whiteboard_encoder_pending;
        return reinterpret_cast<uint8_t*>(&r.whiteboard_encoder);
    case RP_TULN_ENCODER:
        *pending = &r.tuln_encoder_pending;
        return reinterpret_cast<uint8_t*>(&r.tuln_encoder);
    case RP_TULN_DECODER:
        *pending = &r.tuln_decoder_pending;
        return reinterpret_cast<uint8_t*>(&r.tuln_decoder);
    case RP_COMMON:
        *pending = &r.common_receiver_pending;
        return reinterpret_cast<uint8_t*>(&r.common_receiver);
    default:
        *pending = &ps.scratch_pending;  // checked values that only queue the proxy
        // With a null base, store_number only checks the word and marks, which sets ps.queue.
        return nullptr;
    }
}

void mark(PS& ps, bool* pending)
{
    *pending = true;
    // Any mark queues the proxy at the end of statusMessage, even when the flag it sets is only
    // the scratch flag.
    ps.queue = true;
}

bool is_signed(uint8_t form)
{
    return form == F_SIGNED;
}

void log_negative(PS& ps, int32_t v)
{
    // Only encoder and decoder reports log the value; for other reports a rejected negative is
    // dropped without a message.
    LoggingInterface* log = log_of();
    if (log == nullptr)
        return;
    if (ps.report == RP_ENCODER)
        log->messageInfo("MediaFrameworkObject EncoderReport latency %d for %L64u (state %u)", v, ps.object->m_handle,
                         state_number(ps));
    else if (ps.report == RP_DECODER)
        log->messageInfo("MediaFrameworkObject DecoderReport value %d for %L64u (state %u)", v, ps.object->m_handle,
                         state_number(ps));
}

// A number under one of the common rules; false when the word is not a number.
bool store_number(PS& ps, const KeyDef& k, const char* w, uint32_t n)
{
    // The 64-bit forms store 8 bytes no matter what the rule is. The 32-bit forms go through the
    // key's rule, and the presence byte and the mark are set only when the field changed.
    bool* pending = nullptr;
    uint8_t* base = report_base(ps, &pending);
    if (k.form == F_DEC64 || k.form == F_HEX64 || k.form == F_SIGNED64) {
        uint64_t v = 0;
        if (k.form == F_SIGNED64) {
            int64_t s = 0;
            if (!parse_i64(w, n, &s))
                return false;
            v = uint64_t(s);
        } else if (!parse_u64(k.form, w, n, &v)) {
            return false;
        }
        if (base != nullptr)
            memcpy(base + k.offset, &v, sizeof(v));
        mark(ps, pending);
        return true;
    }
    uint32_t v = 0;
    // A negative number is stored as its two's-complement bits. Under R_SUM, a field holding 10
    // that gets "-3" wraps to 7.
    if (is_signed(k.form)) {
        int32_t s = 0;
        if (!parse_i32(w, n, &s))
            return false;
        v = uint32_t(s);
    } else if (!parse_u32(k.form, w, n, &v)) {
        return false;
    }
    // R_CHECK keys, and reports with no record, only check the word and mark.
    if (k.rule == R_CHECK || base == nullptr) {
        mark(ps, pending);
        return true;
    }
    const bool negative = is_signed(k.form) && int32_t(v) < 0;
    // An 8-bit value is written as one byte and always counts as a change.
    if (k.form == F_DEC8) {
        const uint8_t b = uint8_t(v);
        memcpy(base + k.offset, &b, 1);
    } else {
        uint32_t field = 0;
        memcpy(&field, base + k.offset, sizeof(field));
        bool changed = true;
        switch (k.rule) {
        case R_SET:
            field = v;
            break;
        case R_SUM:
            field += v;
            break;
        // Negative values are logged and dropped. A zero adds nothing and does not mark.
        case R_SUMNZ:
            if (negative) {
                log_negative(ps, int32_t(v));
                return true;
            }
            changed = v != 0;
            field += v;
            break;
        case R_CHANGE:
            if (negative && k.special == S_NEG_IGNORED) {
                log_negative(ps, int32_t(v));
                return true;
            }
            changed = field != v;
            field = v;
            break;
        // For example, with the field at 7, "5" leaves it at 7 and returns true without marking,
        // while "9" stores 9 and marks.
        case R_MAX:
            changed = v > field;
            if (changed)
                field = v;
            break;
        default:
            break;
        }
        memcpy(base + k.offset, &field, sizeof(field));
        // An unchanged value still counts as parsed: the word is consumed, but nothing is marked.
        if (!changed)
            return true;
    }
    if (k.present >= 0)
        base[k.present] = 1;
    mark(ps, pending);
    return true;
}

// A linear search that returns the first key whose name matches exactly.
const KeyDef* find_key(uint8_t report, const char* w, uint32_t n, uint8_t* index)
{
    const ReportDef& r = kReports[report];
    for (uint8_t i = 0; i < r.key_count; i++)
        if (same_word(w, n, r.keys[i].name, r.keys[i].length)) {
            *index = i;
            return &r.keys[i];
        }
    return nullptr;
}

// Enters M_KEYS and resets whatever this text collects afresh. The encoder report is stamped with
// the current NTP time, which a LipsyncNTP key can overwrite later.
void start_report(PS& ps, uint8_t report)
{
    MediaFrameworkObjectReports& r = ps.object->m_reports;
    ps.report = report;
    to_keys(ps);
    switch (report) {
    case RP_PROFILE:
        media_framework_manager_diagnostics.profile_reports++;
        break;
    case RP_ENCODER: {
        media_framework_manager_diagnostics.encoder_reports++;
        ZqRealTime now;
        ZqRealTime::generate(now);
        now.getTimestampNTP(r.sender.ntp_high, r.sender.ntp_low);
        break;
    }
    case RP_DECODER:
        media_framework_manager_diagnostics.decoder_reports++;
        ps.decoder_report_seen = true;
        break;
    case RP_MIXER_INPUT:
        // Clearing the updated flags lets S_INPUT_END find the inputs this text did not mention.
        if (ps.object->m_mixer_input_updated != nullptr)
            memset(ps.object->m_mixer_input_updated, 0, ps.object->m_mixer_input_count);
        break;
    case RP_LOSS_MASK:
        ps.loss_mask_seen = true;
        memset(ps.loss, 0, sizeof(ps.loss));
        break;
    case RP_FRAME:
        ps.frame_seen = true;
        memset(ps.frame, 0, sizeof(ps.frame));
        break;
    case RP_LOST:
        ps.lost_seen = true;
        ps.lost_ssrc = 0;
        ps.lost_count = 0;
        break;
    case RP_PEER:
        // Each decoder peer report replaces the whole peer list instead of adding to it.
        for (MediaFrameworkManagerDecoderPeer& p : r.decoder_peers.peers)
            media_framework_decoder_peer_reset(&p);
        r.decoder_peers.peer_count = 0;
        ps.peer_seen = true;
        break;
    case RP_MUXER:
        // Substreams are rebuilt from the start by the ssrc keys of this report.
        r.rtp_muxer.substream_count = 0;
        break;
    default:
        break;
    }
}

void report_name(PS& ps, const char* w, uint32_t n)
{
    // The loop starts at 1, so entry 0 of kReports never matches a name.
    for (uint32_t i = 1; i < kReportCount; i++)
        if (same_word(w, n, kReports[i].name, kReports[i].length)) {
            start_report(ps, uint8_t(i));
            return;
        }
    // An unknown report name is both counted and treated as a parse error.
    ps.unknown_tokens++;
    parse_error(ps, w, n);
}

// U_MESSAGE logs the word and stays on keys. U_COUNTED only counts. Every other kind, U_SKIP
// included, drops the rest of the line, and only U_SKIP goes uncounted.
void unknown_key(PS& ps, const char* w, uint32_t n)
{
    const ReportDef& r = kReports[ps.report];
    if (r.unknown != U_SKIP)
        ps.unknown_tokens++;
    switch (r.unknown) {
    case U_MESSAGE:
        if (LoggingInterface* log = log_of())
            log->messageInfo(r.unknown_message, int(n), int(n), w);
        break;
    case U_COUNTED:
        break;
    default:
        skip_line(ps);
        break;
    }
}

// Mixer entries close into the mixer slot state of the same index.
void close_mixer_entry(PS& ps)
{
    if (ps.mixer_index == -1)
        return;
    MediaFrameworkMixerSlotStateImplementation* s = media_framework_manager_resolve_mixer_slot_state_index(ps.mixer_index);
    if (s == nullptr)
        return;
    const MediaFrameworkManagerMixerReport& a = s->m_report;
    const MediaFrameworkManagerMixerReport& b = ps.collected_mixer;
    const bool same = a.average_delay == b.average_delay && a.minimum_delay == b.minimum_delay &&
                      a.maximum_delay == b.maximum_delay && a.underruns == b.underruns &&
                      a.delay_adjustments_up == b.delay_adjustments_up &&
                      a.delay_adjustments_down == b.delay_adjustments_down && strcmp(a.rfifo, b.rfifo) == 0;
    if (same)
        return;
    s->m_report = b;
    s->m_report_pending = true;
    if (s->m_pending_link.getList() == nullptr && media_framework_manager_mixer_slot_state_pending_list != nullptr)
        s->m_pending_link.addToEnd(media_framework_manager_mixer_slot_state_pending_list);
    ps.queue = true;
}

// Follows the same pattern as the mixer entries, but compares only the muted, speaking, mixed and
// bad_audio flags.
void offer_input_status(PS& ps, int32_t index, const MediaFrameworkManagerMixerInputStatus& status)
{
    if (index == -1)
        return;
    MediaFrameworkMixerSlotStateImplementation* s = media_framework_manager_resolve_mixer_slot_state_index(index);
    if (s == nullptr)
        return;
    const MediaFrameworkManagerMixerInputStatus& a = s->m_input_status;
    if (a.muted == status.muted && a.speaking == status.speaking && a.mixed == status.mixed &&
        a.bad_audio == status.bad_audio)
        return;
    s->m_input_status = status;
    s->m_input_status_pending = true;
    if (s->m_pending_link.getList() == nullptr && media_framework_manager_mixer_slot_state_pending_list != nullptr)
        s->m_pending_link.addToEnd(media_framework_manager_mixer_slot_state_pending_list);
    ps.queue = true;
}

MediaFrameworkManagerMixerReport* current_mixer_entry(PS& ps)
{
    MediaFrameworkObjectImplementation* o = ps.object;
    // The index has to lie within 0 up to m_mixer_report_count minus one, otherwise no entry is
    // returned.
    if (o->m_mixer_reports == nullptr || ps.mixer_index < 0 || uint32_t(ps.mixer_index) >= o->m_mixer_report_count)
        return nullptr;
    return &o->m_mixer_reports[ps.mixer_index];
}

MediaFrameworkManagerComposeCellReport* current_cell(PS& ps)
{
    MediaFrameworkObjectComposeState* c = ps.object->m_compose_state;
    if (c == nullptr || ps.cell_index < 0 || uint32_t(ps.cell_index) >= c->m_num_cells)
        return nullptr;
    return &c->m_cells[ps.cell_index];
}

void append_word(TextBuffer<char>& t, const char* w, uint32_t n)
{
    // A space goes between words, but not before the first one.
    if (t.getUsed() > 0)
        t.newText(" ", 1);
    t.newText(w, n);
}

// A key word of the current report.
void on_key(PS& ps, const char* w, uint32_t n)
{
    uint8_t index = 0;
    const KeyDef* k = find_key(ps.report, w, n, &index);
    if (ps.report == RP_COMMON)
        ps.unknown_tokens++;  // every word of this report counts
    if (k == nullptr) {
        unknown_key(ps, w, n);
        return;
    }
    ps.key = index;
    ps.step = 0;
    MediaFrameworkObjectImplementation* o = ps.object;
    switch (k->special) {
    case S_SKIPLINE:
    case S_BMF:
        skip_line(ps);
        return;
    case S_FEATURES:
    case S_RFIFO:
    case S_LOST_SEQS:
        ps.mode = M_MULTI;
        if (k->special == S_RFIFO)
            ps.step = 0;
        return;
    case S_NOTHING:
        return;
    case S_FLAG:
        return;
    case S_INPUT_FLAG:
        if (o->m_mixer_input_status != nullptr && ps.input_index >= 0 &&
            uint32_t(ps.input_index) < o->m_mixer_input_count) {
            // Here k.offset counts bools from the start of the status entry of the current input.
            reinterpret_cast<bool*>(&o->m_mixer_input_status[ps.input_index])[k->offset] = true;
            // The highest index is remembered so that S_INPUT_END clears entries only up to it.
            if (ps.input_index > o->m_mixer_input_highest)
                o->m_mixer_input_highest = ps.input_index;
            o->m_mixer_input_pending = true;
            ps.queue = true;
        }
        return;
    // Clears every input up to the limit that this text did not update, and offers each one to its
    // slot state. The limit is the smaller of the count and highest plus one; for example, a count
    // of 8 with highest at 2 covers indices 0 to 2.
    case S_INPUT_END: {
        ps.collected_input = {};
        if (o->m_mixer_input_status != nullptr) {
            uint32_t limit = o->m_mixer_input_count;
            if (o->m_mixer_input_highest >= 0 && uint32_t(o->m_mixer_input_highest) + 1 < limit)
                limit = uint32_t(o->m_mixer_input_highest) + 1;
            for (uint32_t i = 0; i < limit; i++)
                if (!o->m_mixer_input_updated[i]) {
                    o->m_mixer_input_status[i] = {};
                    offer_input_status(ps, int32_t(i), o->m_mixer_input_status[i]);
                }
        }
        ps.input_index = -1;
        return;
    }
    // Only an index within m_num_locations is marked blanked and valid.
    case S_BLANKED: {
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        if (c != nullptr && ps.location_index >= 0 && uint32_t(ps.location_index) < c->m_num_locations) {
            c->m_locations[ps.location_index].blanked = true;
            c->m_locations[ps.location_index].valid = true;
            c->m_locations_pending = true;
            ps.queue = true;
        }
        return;
    }
    default:
        // The next word goes to on_value with this key.
        ps.mode = M_VALUE;
        return;
    }
}

// Writes 4 bytes at the key's offset into the most recently started peer. Here k.present selects
// one of the five messages used for a word that fails to parse.
void store_peer_field(PS& ps, const KeyDef& k, const char* w, uint32_t n)
{
    static const char* const kMessages[] = {
        "DecoderPeerReport TimeSince '%*.*s' not parsed",    "DecoderPeerReport FlagsLocalIdeal '%*.*s' not parsed",
        "DecoderPeerReport LpuFlags '%*.*s' not parsed",     "DecoderPeerReport LpuNumPanes '%*.*s' not parsed",
        "DecoderPeerReport UsageHintBitrate '%*.*s' not parsed"};
    MediaFrameworkManagerDecoderPeerReport& r = ps.object->m_reports.decoder_peers;
    uint32_t v = 0;
    bool ok;
    if (k.form == F_SIGNED) {
        int32_t s = 0;
        ok = parse_i32(w, n, &s);
        v = uint32_t(s);
    } else {
        ok = parse_u32(k.form, w, n, &v);
    }
    if (!ok) {
        if (LoggingInterface* log = log_of())
            log->messageWarning(kMessages[k.present], int(n), int(n), w);
        return;
    }
    // S_PEER_START keeps counting past MFM_DECODER_PEERS. A count above the limit means the peer
    // has no slot, so its fields are dropped instead of landing on the last stored peer.
    if (r.peer_count == 0 || r.peer_count > MFM_DECODER_PEERS)
        return;
    memcpy(reinterpret_cast<uint8_t*>(&r.peers[r.peer_count - 1]) + k.offset, &v, sizeof(v));
}

// Three numbers for the at-once reports of the parse state.
uint32_t* at_once_values(PS& ps)
{
    // k.offset selects one of the three values. For any report other than loss mask and frame, the
    // values start at lost_ssrc.
    switch (ps.report) {
    case RP_LOSS_MASK:
        return ps.loss;
    case RP_FRAME:
        return ps.frame;
    default:
        return &ps.lost_ssrc;
    }
}

// Handles the word that follows a key in M_VALUE, dispatching on the key's special. Most cases
// return to keys afterwards; the multi-word values stay until their last word.
void on_value(PS& ps, const char* w, uint32_t n)
{
    const KeyDef& k = kReports[ps.report].keys[ps.key];
    MediaFrameworkObjectImplementation* o = ps.object;
    MediaFrameworkObjectReports& r = o->m_reports;
    LoggingInterface* log = log_of();
    switch (k.special) {
    case S_NONE:
    case S_NEG_IGNORED: {
        if (ps.report == RP_PROFILE) {
            uint32_t v = 0;
            if (parse_u32(F_FIX2, w, n, &v)) {
                o->m_utilization = v;
                o->m_utilization_valid = true;
                to_keys(ps);
            }
            return;  // a bad value keeps the machine on the value
        }
        // Without a compose state, the scratch copy is emptied before each store so its values do
        // not build up.
        if (ps.report == RP_COMPOSE && ps.object->m_compose_state == nullptr) {
            ps.scratch_compose = {};
        }
        if (store_number(ps, k, w, n)) {
            to_keys(ps);
            return;
        }
        if (ps.report == RP_COMPOSE && log != nullptr)
            log->messageInfo("invalid ComposeReport state %u value \"%*.*s\"", state_number(ps), int(n), int(n), w);
        // B_WAIT stays on the value, so the next word is tried for the same key. B_IGNORE drops
        // the word. Anything else is a parse error.
        if (k.bad == B_WAIT)
            return;
        if (k.bad == B_IGNORE) {
            to_keys(ps);
            return;
        }
        parse_error(ps, w, n);
        return;
    }
    case S_IGNORE_WORD:
        to_keys(ps);
        return;
    // The 64-bit hex value is split into high and low halves: "0000000100000002" gives ntp_high 1
    // and ntp_low 2.
    case S_LIPSYNC_NTP: {
        uint64_t v = 0;
        if (!parse_u64(F_HEX64, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        r.sender.ntp_high = uint32_t(v >> 32);
        r.sender.ntp_low = uint32_t(v);
        mark(ps, &r.sender_pending);
        to_keys(ps);
        return;
    }
    case S_LAST_NOISY: {
        uint64_t v = 0;
        if (!parse_u64(F_DEC64, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        // Stores the elapsed time only when the timestamp is in the past. A later timestamp leaves
        // the field as it was, but still marks.
        const uint64_t now = zq_timer_now();
        if (v < now)
            r.sender.time_since_last_noisy = now - v;
        mark(ps, &r.sender_pending);
        to_keys(ps);
        return;
    }
    case S_ENERGY:
    case S_AGC: {
        bool negative = false;
        uint32_t i = 0;
        // Each '-' flips the sign, so "--3" is positive. S_AGC also skips '+' signs.
        while (i < n && (w[i] == '-' || (k.special == S_AGC && w[i] == '+'))) {
            if (w[i] == '-')
                negative = !negative;
            i++;
        }
        uint32_t v = 0;
        // The limit of 0x7FFFFFFF keeps the negation within int32. A bad energy word is simply
        // skipped, while a bad AGC word is logged by k.present and treated as a parse error.
        if (!parse_u32(F_FIX1, w + i, n - i, &v) || v > 0x7FFFFFFFu) {
            if (k.special == S_ENERGY) {
                to_keys(ps);
                return;
            }
            static const char* const kAgc[] = {"unexpected decoder gain applied value \"%*.*s\"",
                                               "unexpected decoder AGC ASL value \"%*.*s\"",
                                               "unexpected decoder AGC activity factor value \"%*.*s\""};
            if (log != nullptr)
                log->messageInfo(kAgc[k.present], int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        const int32_t s = negative ? -int32_t(v) : int32_t(v);
        uint8_t* base = k.special == S_ENERGY ? reinterpret_cast<uint8_t*>(&r.sender)
                                              : reinterpret_cast<uint8_t*>(&r.receiver);
        memcpy(base + k.offset, &s, sizeof(s));
        mark(ps, k.special == S_ENERGY ? &r.sender_pending : &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_TEXT:
        // For text keys, k.present holds the size of the destination rather than a presence byte.
        zq_string_copy(reinterpret_cast<char*>(&r.sender) + k.offset, uint32_t(k.present), w, n);
        mark(ps, &r.sender_pending);
        to_keys(ps);
        return;
    case S_CSRC: {
        uint32_t v = 0;
        if (!parse_u32(F_HEX, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        // CSRCs beyond MFM_RECEIVER_REPORT_CSRCS are dropped, but the report is still marked.
        if (r.receiver.csrc_count < MFM_RECEIVER_REPORT_CSRCS)
            r.receiver.csrcs[r.receiver.csrc_count++] = v;
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_INBAND_FEC: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        // A negative value is logged and not stored, and the report is marked anyway.
        if (v < 0) {
            if (log != nullptr)
                log->messageWarning("unexpected InBandFEC... state %u value %d", state_number(ps), v);
        } else {
            memcpy(reinterpret_cast<uint8_t*>(&r.receiver) + k.offset, &v, sizeof(v));
        }
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_CODEC_FRAMES: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        // The value is only checked, and logged when negative; it is not stored, though the
        // receiver report is still marked.
        if (v < 0 && log != nullptr)
            log->messageWarning("unexpected CodecFrames... state %u value %d", state_number(ps), v);
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_FLAG_WORD:
        reinterpret_cast<uint8_t*>(&r.receiver)[k.offset] = 1;
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    // Takes three words: numerator, denominator and an optional "*". For the decoder, both numbers
    // are always stored and the flag is cleared at the denominator. For compose, a mark happens
    // only when a value changes.
    case S_DECODED_PAR:
    case S_COMPOSE_PAR: {
        const bool compose = k.special == S_COMPOSE_PAR;
        MediaFrameworkManagerComposeReport* c =
            o->m_compose_state != nullptr ? o->m_compose_state->m_report : &ps.scratch_compose;
        bool* pending = o->m_compose_state != nullptr ? &o->m_compose_state->m_report_pending : &ps.scratch_pending;
        if (ps.step < 2) {
            uint32_t v = 0;
            if (!parse_u32(F_DEC, w, n, &v)) {
                if (compose && log != nullptr)
                    log->messageInfo("invalid ComposeReport state %u value \"%*.*s\"", state_number(ps), int(n),
                                     int(n), w);
                parse_error(ps, w, n);
                return;
            }
            if (!compose) {
                (ps.step == 0 ? r.receiver.decoded_par_numerator : r.receiver.decoded_par_denominator) = v;
                if (ps.step == 1)
                    r.receiver.decoded_par_flag = false;
                mark(ps, &r.receiver_pending);
            } else {
                uint32_t& field = ps.step == 0 ? c->par_numerator : c->par_denominator;
                if (field != v) {
                    field = v;
                    mark(ps, pending);
                }
            }
            ps.step++;
            return;
        }
        // Third word: an optional "*".
        if (n == 1 && w[0] == '*') {
            if (!compose) {
                r.receiver.decoded_par_flag = true;
                mark(ps, &r.receiver_pending);
            } else if (!c->par_flag) {
                c->par_flag = true;
                mark(ps, pending);
            }
            to_keys(ps);
            return;
        }
        // When the third word is not "*", the compose flag is cleared. A one-character word is
        // counted as unknown. A longer word is taken as the next key, so in "16 9 Width" the word
        // Width is handled as a key.
        if (compose && c->par_flag) {
            c->par_flag = false;
            mark(ps, pending);
        }
        if (n == 1) {
            ps.unknown_tokens++;
            if (compose) {
                if (log != nullptr)
                    log->messageInfo(kReports[ps.report].unknown_message, int(n), int(n), w);
                to_keys(ps);
            } else {
                skip_line(ps);
            }
            return;
        }
        to_keys(ps);
        on_key(ps, w, n);
        return;
    }
    case S_FIXUP: {
        uint32_t v = 0;
        if (!parse_u32(F_DEC, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        // The three words fill elements 0 to 2 of the fixup, and the present flag is set at the
        // second one.
        r.receiver.rtp_timestamp_fixup[ps.step] = v;
        if (ps.step == 1)
            r.receiver.rtp_timestamp_fixup_present = true;
        mark(ps, &r.receiver_pending);
        if (++ps.step == 3)
            to_keys(ps);
        return;
    }
    // Takes three words in order: the link name, a hex id, and a signed value.
    case S_DECODER_LINK: {
        if (ps.step == 0) {
            zq_string_copy(r.receiver.decoder_link_name, sizeof(r.receiver.decoder_link_name), w, n);
        } else if (ps.step == 1) {
            uint64_t v = 0;
            if (!parse_u64(F_HEX64, w, n, &v)) {
                parse_error(ps, w, n);
                return;
            }
            r.receiver.decoder_link_id = v;
        } else {
            int32_t v = 0;
            if (!parse_i32(w, n, &v)) {
                parse_error(ps, w, n);
                return;
            }
            r.receiver.decoder_link_value = v;
        }
        mark(ps, &r.receiver_pending);
        if (++ps.step == 3)
            to_keys(ps);
        return;
    }
    case S_PEER_START: {
        MediaFrameworkManagerDecoderPeerReport& p = r.decoder_peers;
        to_keys(ps);
        // Past the limit, the peer is only counted and a warning logged; its later fields are
        // dropped by the count checks.
        if (p.peer_count >= MFM_DECODER_PEERS) {
            p.peer_count++;
            if (log != nullptr)
                log->messageWarning("DecoderPeerReport has %u peers, only allow %u", p.peer_count,
                                    uint32_t(MFM_DECODER_PEERS));
            return;
        }
        MediaFrameworkManagerDecoderPeer& e = p.peers[p.peer_count++];
        media_framework_decoder_peer_reset(&e);
        // The id word looks like "first/second", both parts in hex. Without a slash the ids stay
        // at the zero that the reset gave them.
        const char* slash = static_cast<const char*>(memchr(w, '/', n));
        if (slash == nullptr)
            return;
        const uint32_t first = uint32_t(slash - w);
        uint64_t a = 0, b = 0;
        if (!parse_u64(F_HEX64, w, first, &a) || !parse_u64(F_HEX64, slash + 1, n - first - 1, &b)) {
            if (log != nullptr)
                log->messageWarning("DecoderPeerReport slave peer '%*.*s' not parsed", int(n), int(n), w);
            return;
        }
        e.id_first = a;
        e.id_second = b;
        return;
    }
    case S_PEER_FIELD:
        store_peer_field(ps, k, w, n);
        to_keys(ps);
        return;
    case S_PEER_BOOL: {
        MediaFrameworkManagerDecoderPeerReport& p = r.decoder_peers;
        uint32_t v = 0;
        to_keys(ps);
        if (!parse_u32(F_DEC, w, n, &v)) {
            if (log != nullptr)
                log->messageWarning(k.present == 0 ? "DecoderPeerReport ConsumingStream '%*.*s' not parsed"
                                                   : "DecoderPeerReport InSync '%*.*s' not parsed",
                                    int(n), int(n), w);
            return;  // the flag keeps its value
        }
        if (p.peer_count == 0 || p.peer_count > MFM_DECODER_PEERS)
            return;
        // Any non-zero number is stored as 1.
        reinterpret_cast<uint8_t*>(&p.peers[p.peer_count - 1])[k.offset] = v != 0;
        return;
    }
    case S_PEER_SIZE: {
        MediaFrameworkManagerDecoderPeerReport& p = r.decoder_peers;
        to_keys(ps);
        // Takes a word such as "1280x720", giving width 1280 and height 720.
        const char* x = static_cast<const char*>(memchr(w, 'x', n));
        uint32_t width = 0, height = 0;
        if (x == nullptr || !parse_u32(F_DEC, w, uint32_t(x - w), &width) ||
            !parse_u32(F_DEC, x + 1, n - uint32_t(x - w) - 1, &height)) {
            if (log != nullptr)
                log->messageWarning("DecoderPeerReport UsageHintSize '%*.*s' not parsed", int(n), int(n), w);
            return;
        }
        if (p.peer_count == 0 || p.peer_count > MFM_DECODER_PEERS)
            return;
        p.peers[p.peer_count - 1].usage_hint_width = width;
        p.peers[p.peer_count - 1].usage_hint_height = height;
        return;
    }
    case S_MUX_SSRC: {
        MediaFrameworkManagerRtpMuxerReport& m = r.rtp_muxer;
        uint32_t v = 0;
        to_keys(ps);
        // A bad ssrc word is dropped silently.
        if (!parse_u32(F_HEX, w, n, &v))
            return;
        if (m.substream_count < MFM_RTP_MUXER_SUBSTREAMS) {
            m.substreams[m.substream_count] = {};
            m.substreams[m.substream_count].ssrc = v;
        }
        // The count grows even past the limit, so the fields of substreams that have no slot are
        // dropped by S_MUX_FIELD.
        m.substream_count++;
        return;
    }
    case S_MUX_FIELD: {
        MediaFrameworkManagerRtpMuxerReport& m = r.rtp_muxer;
        uint32_t v = 0;
        to_keys(ps);
        if (!parse_u32(k.form, w, n, &v))
            return;
        if (m.substream_count == 0 || m.substream_count > MFM_RTP_MUXER_SUBSTREAMS)
            return;
        memcpy(reinterpret_cast<uint8_t*>(&m.substreams[m.substream_count - 1]) + k.offset, &v, sizeof(v));
        return;
    }
    case S_MUX_ACTIVE: {
        MediaFrameworkManagerRtpMuxerReport& m = r.rtp_muxer;
        to_keys(ps);
        // Yes and No are compared without regard to case. Any other word is logged, and the
        // current substream keeps its value.
        const bool yes = same_word(w, n, "Yes", 3);
        if (!yes && !same_word(w, n, "No", 2)) {
            if (log != nullptr)
                log->messageInfo("invalid RTPMuxerReport Active value \"%*.*s\"", int(n), int(n), w);
            return;
        }
        if (m.substream_count > 0 && m.substream_count <= MFM_RTP_MUXER_SUBSTREAMS)
            m.substreams[m.substream_count - 1].active = yes;
        return;
    }
    case S_RDP_OK: {
        const bool yes = same_word(w, n, "Yes", 3);
        if (!yes && !same_word(w, n, "No", 2)) {
            if (log != nullptr)
                log->messageInfo("invalid RDPReceiverReport ReceiverOk value \"%*.*s\"", int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        r.rdp_receiver.receiver_ok = yes;
        mark(ps, &r.rdp_receiver_pending);
        to_keys(ps);
        return;
    }
    case S_LOSS_VALUE: {
        uint32_t v = 0;
        if (!parse_u32(F_HEX, w, n, &v)) {
            if (log != nullptr) {
                const char* m = ps.report == RP_LOSS_MASK ? "invalid DecoderLossMask value \"%*.*s\" in state %u"
                                : ps.report == RP_FRAME   ? "invalid DecoderFrameReport value \"%*.*s\" in state %u"
                                                          : "invalid LostPacketsReportSsrc value \"%*.*s\" in state %u";
                log->messageInfo(m, int(n), int(n), w, state_number(ps));
            }
            to_keys(ps);
            return;
        }
        // A bad word was logged and skipped above, so the old value stays.
        at_once_values(ps)[k.offset] = v;
        to_keys(ps);
        return;
    }
    case S_MIX_INDEX: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        // The previous entry goes to its slot state before the index moves on.
        close_mixer_entry(ps);
        ps.collected_mixer = {};
        ps.mixer_index = v;
        if (MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps))
            zq_string_copy(e->rfifo, sizeof(e->rfifo), "not supplied");
        to_keys(ps);
        return;
    }
    case S_MIX_DELAY:
    case S_MIX_UNDERRUNS: {
        MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps);
        uint32_t v = 0;
        // A valid number with no current entry still counts as a parse error.
        if (e == nullptr || !parse_u32(F_DEC, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        uint32_t* field = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(e) + k.offset);
        uint32_t* collected = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&ps.collected_mixer) + k.offset);
        // A delay value is set, and marks only when it changed. An underrun value is added, and
        // marks only when it is non-zero. Both are also mirrored into collected_mixer.
        if (k.special == S_MIX_DELAY) {
            const bool changed = *field != v;
            *field = v;
            *collected = v;
            if (changed)
                mark(ps, &o->m_mixer_reports_pending);
        } else {
            *field += v;
            *collected += v;
            if (v != 0)
                mark(ps, &o->m_mixer_reports_pending);
        }
        to_keys(ps);
        return;
    }
    // Reads words such as "up 3 down 1". "up" leads to step 1, 3 is stored, and the step goes back
    // to 0. Then "down" leads to step 2, 1 is stored, and the machine returns to keys.
    case S_DELAY_ADJUST: {
        const bool compose = ps.report == RP_COMPOSE;
        // step 0: "up" or "down" expected; 1: up value; 2: down value.
        if (ps.step == 0) {
            if (same_word(w, n, "up", 2)) {
                ps.step = 1;
            } else if (same_word(w, n, "down", 4)) {
                ps.step = 2;
            } else {
                // An unexpected word at step 0 is counted and logged, and the machine keeps
                // waiting for up or down.
                ps.unknown_tokens++;
                if (log != nullptr)
                    log->messageInfo(compose ? "unhandled ComposeReport cell token \"%*.*s\""
                                             : "unhandled MixerReportDelayAdjust token \"%*.*s\"",
                                     int(n), int(n), w);
            }
            return;
        }
        const bool up = ps.step == 1;
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (compose && log != nullptr)
                log->messageWarning("invalid compose cell %d value token \"%*.*s\" in state %u", ps.cell_index,
                                    int(n), int(n), w, state_number(ps));
            parse_error(ps, w, n);
            return;
        }
        if (compose) {
            if (ps.cell_index == -1) {
                if (log != nullptr)
                    log->messageWarning("unhandled compose cell \"%*.*s\" delay adjust value in state %u", int(n),
                                        int(n), w, state_number(ps));
                to_keys(ps);
                return;
            }
            if (MediaFrameworkManagerComposeCellReport* c = current_cell(ps)) {
                (up ? c->delay_adjustments_up : c->delay_adjustments_down) = v < 0 ? 0 : v;
                mark(ps, &o->m_compose_state->m_report_pending);
            }
        } else {
            (up ? ps.collected_mixer.delay_adjustments_up : ps.collected_mixer.delay_adjustments_down) += v;
            if (MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps)) {
                (up ? e->delay_adjustments_up : e->delay_adjustments_down) += v;
                if (v != 0)
                    mark(ps, &o->m_mixer_reports_pending);
            }
        }
        if (up)
            ps.step = 0;
        else
            to_keys(ps);
        return;
    }
    case S_CHECK_WORD: {
        uint32_t v = 0;
        // The number is checked and then thrown away.
        if (!parse_u32(F_DEC, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        to_keys(ps);
        return;
    }
    case S_INPUT_INDEX: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (log != nullptr)
                log->messageInfo("invalid MixerInputStatusReport value \"%*.*s\"", int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        // The previous input is offered before the index moves on. The new entry is then cleared
        // and flagged as updated, so S_INPUT_END keeps it.
        offer_input_status(ps, ps.input_index, ps.collected_input);
        ps.input_index = v;
        if (o->m_mixer_input_status != nullptr && v >= 0 && uint32_t(v) < o->m_mixer_input_count) {
            o->m_mixer_input_status[v] = {};
            o->m_mixer_input_updated[v] = true;
        }
        to_keys(ps);
        return;
    }
    case S_LOUDEST: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (log != nullptr)
                log->messageInfo("invalid MixerLoudestSpeaker value \"%*.*s\"", int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        // k.offset selects the plain, local or all variant. When k.present is 1 the word is a
        // volume; otherwise it is an index, and the volume goes back to 0.
        const bool extended = k.offset != 0;
        bool* pending = extended ? &r.loudest_extended_pending : &r.loudest_pending;
        uint32_t* index = k.offset == 0 ? &r.loudest_index : k.offset == 1 ? &r.loudest_local_index : &r.loudest_all_index;
        int32_t* volume =
            k.offset == 0 ? &r.loudest_volume : k.offset == 1 ? &r.loudest_local_volume : &r.loudest_all_volume;
        // The mark happens before the value is checked, so a negative index still leaves the flag
        // set.
        mark(ps, pending);
        if (k.present == 1) {
            *volume = v;
        } else if (v >= 0) {
            *index = uint32_t(v);
            *volume = 0;
        } else {
            static const char* const kMessages[] = {"invalid MixerLoudestSpeaker index \"%*.*s\"",
                                                    "invalid MixerLoudestSpeaker local index \"%*.*s\"",
                                                    "invalid MixerLoudestSpeaker all index \"%*.*s\""};
            if (log != nullptr)
                log->messageInfo(kMessages[k.offset], int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        to_keys(ps);
        return;
    }
    case S_CELL_INDEX: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        ps.cell_index = v;
        to_keys(ps);
        return;
    }
    case S_CELL_VALUE:
    case S_CELL_JITTER: {
        if (ps.cell_index == -1) {
            if (log != nullptr)
                log->messageWarning("unhandled compose cell \"%*.*s\" value in state %u", int(n), int(n), w,
                                    state_number(ps));
            to_keys(ps);
            return;
        }
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (log != nullptr)
                log->messageWarning("invalid compose cell %d value token \"%*.*s\" in state %u", ps.cell_index, int(n),
                                    int(n), w, state_number(ps));
            parse_error(ps, w, n);
            return;
        }
        if (MediaFrameworkManagerComposeCellReport* c = current_cell(ps)) {
            // Value keys store the number with negatives clamped to 0. Jitter keys only mark.
            // Nothing is marked when the index has no cell.
            if (k.special == S_CELL_VALUE) {
                const int32_t stored = v < 0 ? 0 : v;
                memcpy(reinterpret_cast<uint8_t*>(c) + k.offset, &stored, sizeof(stored));
            }
            mark(ps, &o->m_compose_state->m_report_pending);
        }
        to_keys(ps);
        return;
    }
    case S_LOCATION_INDEX:
    case S_TEXT_INDEX: {
        int32_t v = 0;
        // A bad word leaves the previous index in place.
        if (parse_i32(w, n, &v))
            (k.special == S_LOCATION_INDEX ? ps.location_index : ps.text_index) = v;
        to_keys(ps);
        return;
    }
    case S_SURFACE_SIZE: {
        uint32_t v = 0;
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        if (c != nullptr && parse_u32(F_DEC, w, n, &v)) {
            (k.offset == 0 ? c->m_surface_width : c->m_surface_height) = v;
            mark(ps, &c->m_locations_pending);
        }
        to_keys(ps);
        return;
    }
    case S_LOCATION_VALUE: {
        int32_t v = 0;
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        to_keys(ps);
        if (!parse_i32(w, n, &v) || c == nullptr || ps.location_index < 0 ||
            uint32_t(ps.location_index) >= c->m_num_locations)
            return;
        MediaFrameworkManagerComposeCellLocation& l = c->m_locations[ps.location_index];
        // Stores a signed 4-byte value at the key's offset and makes the location valid.
        memcpy(reinterpret_cast<uint8_t*>(&l) + k.offset, &v, sizeof(v));
        l.valid = true;
        mark(ps, &c->m_locations_pending);
        return;
    }
    case S_TEXT_VALUE:
    case S_TEXT_LINES: {
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        to_keys(ps);
        if (c == nullptr || ps.text_index < 0 || uint32_t(ps.text_index) >= c->m_num_texts)
            return;
        MediaFrameworkManagerComposeCellText& t = c->m_texts[ps.text_index];
        if (k.special == S_TEXT_VALUE) {
            uint32_t v = 0;
            if (!parse_u32(F_DEC, w, n, &v))
                return;
            memcpy(reinterpret_cast<uint8_t*>(&t) + k.offset, &v, sizeof(v));
        } else {
            // first-number ("n"|"w") second-number "," ... ; at most 8 lines fit.
            uint32_t line = 0, number = 0;
            for (uint32_t i = 0; i < n; i++) {
                const char ch = w[i];
                if (ch >= '0' && ch <= '9') {
                    number = number * 10 + uint32_t(ch - '0');
                } else if (ch == 'n' || ch == 'w') {
                    if (line < MFM_COMPOSE_TEXT_LINES) {
                        t.line_first[line] = number;
                        t.line_flag[line] = ch == 'w';
                    }
                    number = 0;
                } else if (ch == ',') {
                    if (line < MFM_COMPOSE_TEXT_LINES)
                        t.line_second[line] = number;
                    line++;
                    number = 0;
                }
            }
            if (line < MFM_COMPOSE_TEXT_LINES) {
                t.line_second[line] = number;
                t.number_of_lines = line + 1;
            } else {
                // When there are more lines than MFM_COMPOSE_TEXT_LINES, the extra lines are
                // dropped and the count is capped.
                t.number_of_lines = MFM_COMPOSE_TEXT_LINES;
            }
        }
        t.valid = true;
        mark(ps, &c->m_texts_pending);
        return;
    }
    default:
        // A key whose special is not handled above is treated as a parse error.
        if (log != nullptr)
            log->messageInfo("media framework object report parse error");
        parse_error(ps, w, n);
        return;
    }
}

// Words that run to the end of a line (or, for RFifo, to the next "Index").
void on_multi(PS& ps, const char* w, uint32_t n)
{
    // Multi-word values append word after word, and only end_line or an "Index" word brings the
    // machine back to keys.
    const KeyDef& k = kReports[ps.report].keys[ps.key];
    MediaFrameworkObjectReports& r = ps.object->m_reports;
    switch (k.special) {
    case S_FEATURES:
        if (ps.report == RP_ENCODER) {
            append_word(ps.sender_features, w, n);
            mark(ps, &r.sender_pending);
        } else {
            append_word(ps.receiver_features, w, n);
            mark(ps, &r.receiver_pending);
        }
        return;
    case S_LOST_SEQS: {
        uint32_t v = 0;
        // A bad sequence is logged and skipped, and later numbers on the line are still read.
        if (!parse_u32(F_DEC, w, n, &v)) {
            if (LoggingInterface* log = log_of())
                log->messageInfo("invalid LostPacketsReportNackSeqs value \"%*.*s\" in state %u", int(n), int(n), w,
                                 state_number(ps));
            return;
        }
        if (ps.lost_count < 8)
            ps.lost_sequences[ps.lost_count++] = v;
        return;
    }
    case S_RFIFO: {
        // "Index" ends the RFifo text and is handled at once as the next key.
        if (same_word(w, n, "Index", 5)) {
            to_keys(ps);
            on_key(ps, w, n);
            return;
        }
        MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps);
        if (e == nullptr)
            return;
        // The first word wipes the "not supplied" text set by S_MIX_INDEX. Later words are joined
        // to it with single spaces and cut off at the size of rfifo.
        if (ps.step == 0) {
            e->rfifo[0] = '\0';
            ps.step = 1;
        }
        uint32_t used = zq_string_length(e->rfifo);
        if (used > 0 && used < sizeof(e->rfifo) - 1)
            e->rfifo[used++] = ' ';
        e->rfifo[used] = '\0';
        zq_string_copy(e->rfifo + used, uint32_t(sizeof(e->rfifo) - used), w, n);
        return;
    }
    default:
        return;
    }
}

void run_word(PS& ps, const char* w, uint32_t n)
{
    // Empty words are ignored. A mode that is not listed here, such as M_SKIP, drops the word.
    if (n == 0)
        return;
    switch (ps.mode) {
    case M_NAME:
        report_name(ps, w, n);
        return;
    case M_KEYS:
        on_key(ps, w, n);
        return;
    case M_VALUE:
        on_value(ps, w, n);
        return;
    case M_MULTI:
        on_multi(ps, w, n);
        return;
    default:
        return;
    }
}

void end_line(PS& ps)
{
    // A skip lasts only to the end of the line. Features and lost sequences also end there, while
    // RFifo text goes on across lines until "Index".
    if (ps.mode == M_SKIP) {
        to_keys(ps);
        return;
    }
    if (ps.mode == M_MULTI) {
        const uint8_t s = kReports[ps.report].keys[ps.key].special;
        if (s == S_FEATURES || s == S_LOST_SEQS)
            to_keys(ps);
    }
}

} // namespace

// Only INFO, PLEA and REPORT texts are parsed. ERROR texts are logged along with their text, and
// any other type gets a warning. Both of those return false.
bool MediaFrameworkObjectImplementation::statusMessage(mf_status_t type, const char* text)
{
    if (text == nullptr)
        return false;
    LoggingInterface* log = media_framework_manager_logger();
    if (type != MF_STATUS_INFO && type != MF_STATUS_PLEA && type != MF_STATUS_REPORT) {
        if (log != nullptr) {
            if (type == MF_STATUS_ERROR)
                log->messageInfo("media object %L64u (%s) sad: \"%s\"", m_handle, m_type, text);
            else
                log->messageWarning("MediaFrameworkObject::statusMessage(%u) not parsed for %L64u", uint32_t(type),
                                    m_handle);
        }
        return false;
    }
    if (media_framework_object_report_trace_enabled && log != nullptr)
        log->messageInfo("mf %08X %s report: %s", uint32_t(m_handle), m_type, text);

    PS ps(this);  // empties both features texts
    // Lines, then words as the common splitter gives them: quoted words keep
    // their spaces and lose their quotes; empty words are skipped.
    const char* line = text;
    // Each line, split at '\n', goes to the word splitter, and end_line runs after every line,
    // including the last one below.
    for (;;) {
        const char* end = strchr(line, '\n');
        const uint32_t length = end != nullptr ? uint32_t(end - line) : uint32_t(strlen(line));
        zq_string_separate(
            line, length,
            [](void* user, const char* word, uint32_t word_length, bool, bool) {
                run_word(*static_cast<PS*>(user), word, word_length);
            },
            &ps, ' ', false);
        if (end == nullptr)
            break;
        end_line(ps);
        line = end + 1;
    }
    end_line(ps);

    // After parsing, the last mixer entry and input are closed. A peer report marks the peers as
    // pending even when it listed no peer. The unknown count is added atomically, and a decoder
    // report stamps update_time.
    close_mixer_entry(ps);
    offer_input_status(ps, ps.input_index, ps.collected_input);
    if (ps.peer_seen)
        mark(ps, &m_reports.decoder_peers_pending);
    if (ps.unknown_tokens != 0)
        __atomic_add_fetch(&media_framework_mf_status_unknown_tokens, ps.unknown_tokens, __ATOMIC_RELAXED);
    if (ps.decoder_report_seen && m_reports.receiver_pending)
        m_reports.receiver.update_time = zq_timer_now();

    // The loss mask, frame and lost packets values go to the owner at once. When a synchronous
    // operation returns true, the report counts as consumed and is reset, and queue is recomputed
    // from every flag, so earlier pending parts still queue the proxy.
    if (MediaFrameworkObjectOwner* owner = m_owner) {
        if (ps.loss_mask_seen && media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::decoderLossMask))
            owner->decoderLossMask(ps.loss[0], ps.loss[1], ps.loss[2]);
        if (ps.frame_seen && media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::decoderFrameReport))
            owner->decoderFrameReport(ps.frame[0], ps.frame[1], ps.frame[2]);
        if (ps.lost_seen && media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::lostPacketsReport))
            owner->lostPacketsReport(ps.lost_ssrc, ps.lost_count, ps.lost_sequences);
        if (m_reports.sender_pending &&
            media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::senderReportSynchronous) &&
            owner->senderReportSynchronous(&m_reports.sender)) {
            media_framework_sender_report_reset(&m_reports);
            ps.queue = media_framework_object_reports_pending(this);
        }
        if (m_reports.receiver_pending &&
            media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::receiverReportSynchronous) &&
            owner->receiverReportSynchronous(&m_reports.receiver)) {
            media_framework_receiver_report_reset(&m_reports);
            ps.queue = media_framework_object_reports_pending(this);
        }
    }
    if (ps.queue)
        ensurePending();
    if (ps.print && log != nullptr) {
        log->messageWarning("MediaFrameworkObject::statusMessage %u for %L64u:", uint32_t(type), m_handle);
        // The raw text goes to stdout after the warning, so it can be read alongside the state
        // logged by parse_error.
        fputs(text, stdout);
        fflush(stdout);
    }
    return ps.queue;
}
