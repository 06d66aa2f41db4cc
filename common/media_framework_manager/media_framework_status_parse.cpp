// Framework-level status texts ("Register", "Report", "KeepAlive",
// "PingResponse") into the entity's records. Word by word, in place; every
// problem is one line on standard error and the parse goes on.
#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/media_framework_manager/media_framework_manager_entity.h"
#include "common/text_utils/zq_string_utils.h"

namespace {

// Each kind decides how report_value, register_value or ping_value parse the value word that
// follows a key and where the result goes.
enum value_kind
{
    // Parsed by parseToUnsignedFixedPoint with three fractional digits into a uint32_t in the
    // status record.
    V_THOUSANDTHS,
    V_POLL_TIME,
    V_U32,
    // A negative value is rejected with a message and the field keeps its old content.
    V_I32_NONNEG,
    // Added to the field rather than stored, so the total grows with each occurrence;
    // LowPrioObjectAddFailures 2 then 3 raises the field by 5, and nothing in this file resets it
    // between calls.
    V_I32_SUM,
    V_U64,
    // Takes "a/b" or "a": "7/3" stores 7 and 3 in num_objects[0] and [1], "7" stores only
    // num_objects[0].
    V_NUM_OBJECTS,
    // The key is followed by a run of numbers rather than one value word, handled in state
    // S_SCHEDULINGS.
    V_SCHEDULINGS,
    // Written to the characteristics record instead of the status record, and marks the result as
    // updated.
    V_GPU_CAPS,
    // The key takes one value word and throws it away.
    V_SKIP,
    // Selects which buffer-stats channel the following channel keys write to.
    V_CHANNEL_TYPE,
    V_CHANNEL_U32,
    V_CHANNEL_U64,
    // Register
    V_REG_I32,
    V_REG_YES_NO,
    // Every remaining word of the line is joined with single spaces into a text field.
    V_REG_CODECS,
    V_REG_PIPE_TYPE,
    V_REG_CPU_U32,
    V_REG_CPU_I32,
    V_REG_CPU_VIRT,
    V_REG_VM_VENDOR,
    // The rest of the line after the key is ignored.
    V_REG_SKIP_LINE,
    // Ping
    V_PING_U32,
    V_PING_U64
};

struct key_def
{
    const char* key;
    value_kind kind;
    // The record depends on kind: status for most report keys, characteristics for GPUCaps and
    // register keys, a buffer channel for channel keys, ping data for ping keys.
    size_t offset;       // into the record the kind names
    size_t size;         // text fields
    const char* name;    // message name of register numbers, or CPU key
};

// The four macros give offsets in four different structs; an entry's offset is only meaningful
// with the base its kind uses, and pairing it with another struct writes to the wrong bytes.
#define ST(f) offsetof(MediaFrameworkManagerEntityStatus, f)
#define CH(f) offsetof(MediaFrameworkManagerEntityCharacteristics, f)
#define BC(f) offsetof(MediaFrameworkManagerReportBufferChannel, f)
#define PD(f) offsetof(MediaFrameworkManagerEntityPingData, f)

// Searched front to back by find_key, matching whole words case-insensitively; the entry with a
// null key ends the search. V_SKIP entries still consume the single word after them.
const key_def kReportKeys[] = {
    {"ProcessCPU", V_THOUSANDTHS, ST(process_cpu), 0, nullptr},
    {"AudioObjectCPU", V_THOUSANDTHS, ST(audio_object_cpu), 0, nullptr},
    {"VideoObjectCPU", V_THOUSANDTHS, ST(video_object_cpu), 0, nullptr},
    {"AsyncObjectCPU", V_THOUSANDTHS, ST(async_object_cpu), 0, nullptr},
    {"TulnObjectCPU", V_THOUSANDTHS, ST(tuln_object_cpu), 0, nullptr},
    {"ContentAudioObjectCPU", V_THOUSANDTHS, ST(content_audio_object_cpu), 0, nullptr},
    {"ContentVideoObjectCPU", V_THOUSANDTHS, ST(content_video_object_cpu), 0, nullptr},
    {"ContentTulnObjectCPU", V_THOUSANDTHS, ST(content_tuln_object_cpu), 0, nullptr},
    {"ThrottleLevel", V_U32, ST(throttle_level), 0, nullptr},
    {"GPULoad", V_THOUSANDTHS, ST(gpu_load), 0, nullptr},
    {"GPUDecLoad", V_THOUSANDTHS, ST(gpu_dec_load), 0, nullptr},
    {"GPUEncLoad", V_THOUSANDTHS, ST(gpu_enc_load), 0, nullptr},
    {"NumObjects", V_NUM_OBJECTS, ST(num_objects), 0, nullptr},
    {"BlobsInUse", V_I32_NONNEG, ST(blobs_in_use), 0, nullptr},
    {"MaxBlobsInUse", V_I32_NONNEG, ST(max_blobs_in_use), 0, nullptr},
    {"BlobCreateFailCount", V_I32_NONNEG, ST(blob_create_fail_count), 0, nullptr},
    {"RtpPacketsInUse", V_I32_NONNEG, ST(rtp_packets_in_use), 0, nullptr},
    {"MaxRtpPacketsInUse", V_I32_NONNEG, ST(max_rtp_packets_in_use), 0, nullptr},
    {"VideoSurfacesInUse", V_I32_NONNEG, ST(video_surfaces_in_use), 0, nullptr},
    {"MaxVideoSurfacesInUse", V_I32_NONNEG, ST(max_video_surfaces_in_use), 0, nullptr},
    {"VideoSurfaceMemoryInUse", V_U64, ST(video_surface_memory_in_use), 0, nullptr},
    {"MaxVideoSurfaceMemoryInUse", V_U64, ST(max_video_surface_memory_in_use), 0, nullptr},
    {"GPUVideoSurfacesInUse", V_I32_NONNEG, ST(gpu_video_surfaces_in_use), 0, nullptr},
    {"GPUMaxVideoSurfacesInUse", V_I32_NONNEG, ST(gpu_max_video_surfaces_in_use), 0, nullptr},
    {"GPUVideoSurfaceMemoryInUse", V_U64, ST(gpu_video_surface_memory_in_use), 0, nullptr},
    {"GPUMaxVideoSurfaceMemoryInUse", V_U64, ST(gpu_max_video_surface_memory_in_use), 0, nullptr},
    {"LowPrioObjectAddFailures", V_I32_SUM, ST(low_prio_object_add_failures), 0, nullptr},
    {"HighPrioObjectAddFailures", V_I32_SUM, ST(high_prio_object_add_failures), 0, nullptr},
    {"NumPipeSourceObjects", V_U64, ST(num_pipe_source_objects), 0, nullptr},
    {"PipeSourceBytesPerSecond", V_U64, ST(pipe_source_bytes_per_second), 0, nullptr},
    {"PipeSourceSurfacesPerSecondSent", V_U64, ST(pipe_source_surfaces_per_second_sent), 0, nullptr},
    {"PipeSourceSurfacesPerSecondDropped", V_U64, ST(pipe_source_surfaces_per_second_dropped), 0, nullptr},
    {"NumPipeSinkObjects", V_U64, ST(num_pipe_sink_objects), 0, nullptr},
    {"PipeSinkBytesPerSecond", V_U64, ST(pipe_sink_bytes_per_second), 0, nullptr},
    {"PipeSinkSurfacesPerSecondReceived", V_U64, ST(pipe_sink_surfaces_per_second_received), 0, nullptr},
    {"PipeSinkSurfacesPerSecondDropped", V_U64, ST(pipe_sink_surfaces_per_second_dropped), 0, nullptr},
    {"AudioFramesInUse", V_U64, ST(audio_frames_in_use), 0, nullptr},
    {"MaxAudioFramesInUse", V_U64, ST(max_audio_frames_in_use), 0, nullptr},
    {"GlobalAllocatorDynamicBytesAllocated", V_U64, ST(global_allocator_dynamic_bytes_allocated), 0, nullptr},
    {"GlobalAllocatorDynamicBytesFreed", V_U64, ST(global_allocator_dynamic_bytes_freed), 0, nullptr},
    {"GlobalAllocatorDynamicAllocs", V_U64, ST(global_allocator_dynamic_allocs), 0, nullptr},
    {"GlobalAllocatorDynamicFrees", V_U64, ST(global_allocator_dynamic_frees), 0, nullptr},
    {"RxPollTime", V_POLL_TIME, ST(rx_poll_time), 0, nullptr},
    {"PipeRxPollTime", V_POLL_TIME, ST(pipe_rx_poll_time), 0, nullptr},
    {"TurboRxPollTime", V_POLL_TIME, ST(turbo_rx_poll_time), 0, nullptr},
    {"PipeTxTime", V_POLL_TIME, ST(pipe_tx_time), 0, nullptr},
    {"MfObjectSchedulings", V_SCHEDULINGS, ST(mf_object_schedulings), 0, nullptr},
    {"GPUCaps", V_GPU_CAPS, CH(gpu_caps), sizeof(MediaFrameworkManagerEntityCharacteristics::gpu_caps), nullptr},
    {"ReportPeriod", V_SKIP, 0, 0, nullptr},
    {"Thread", V_SKIP, 0, 0, nullptr},
    {"MessagesProcessed", V_SKIP, 0, 0, nullptr},
    {"NumMfMessages", V_SKIP, 0, 0, nullptr},
    {"ObjectRuns", V_SKIP, 0, 0, nullptr},
    {"Utilization", V_SKIP, 0, 0, nullptr},
    {"VideoCodecMemoryInUse", V_SKIP, 0, 0, nullptr},
    {"BufferStatsChannelType", V_CHANNEL_TYPE, 0, 0, nullptr},
    {"HostId", V_CHANNEL_U32, BC(host_id), 0, nullptr},
    {"TxBufBusy", V_CHANNEL_U32, BC(tx_buf_busy), 0, nullptr},
    {"TxBufBusyMax", V_CHANNEL_U32, BC(tx_buf_busy_max), 0, nullptr},
    {"TxDataPackets", V_CHANNEL_U64, BC(tx_data_packets), 0, nullptr},
    {"TxDataDrops", V_CHANNEL_U64, BC(tx_data_drops), 0, nullptr},
    {"TxCtrlPackets", V_CHANNEL_U64, BC(tx_ctrl_packets), 0, nullptr},
    {"TxCtrlDrops", V_CHANNEL_U64, BC(tx_ctrl_drops), 0, nullptr},
    {"RxPackets", V_CHANNEL_U64, BC(rx_packets), 0, nullptr},
    {nullptr, V_SKIP, 0, 0, nullptr}};

// Matching is on whole words, so the "Cpu" entry does not swallow "CpuThreads" or "CpuFeatures";
// those two skip-line entries drop the rest of their line.
const key_def kRegisterKeys[] = {
    {"NumberOfThreads", V_REG_I32, CH(number_of_threads), 0, "RegisterNumberOfThreads"},
    {"MaxObjects", V_REG_I32, CH(max_objects), 0, "RegisterMaxObjects"},
    {"MaxBlobs", V_REG_I32, CH(max_blobs), 0, "RegisterMaxBlobs"},
    {"MaxApplicationDataLength", V_REG_I32, CH(max_application_data_length), 0, "RegisterMaxApplicationDataLength"},
    {"MaxMessageLength", V_REG_I32, CH(max_message_length), 0, "RegisterMaxMessageLength"},
    {"MaxStatusLength", V_REG_I32, CH(max_status_length), 0, "TextState_RegisterMaxStatusLength"},
    {"MaxZqMediaControlLength", V_REG_I32, CH(max_media_control_length), 0, "RegisterMaxZqMediaControlLength"},
    {"UseIPP", V_REG_YES_NO, CH(use_ipp), 0, nullptr},
    {"UseGPU", V_REG_YES_NO, CH(use_gpu), 0, nullptr},
    {"RDPSupported", V_REG_YES_NO, CH(rdp_supported), 0, nullptr},
    {"AudioDecoders", V_REG_CODECS, CH(audio_decoders), sizeof(MediaFrameworkManagerEntityCharacteristics::audio_decoders), nullptr},
    {"AudioEncoders", V_REG_CODECS, CH(audio_encoders), sizeof(MediaFrameworkManagerEntityCharacteristics::audio_encoders), nullptr},
    {"VideoDecoders", V_REG_CODECS, CH(video_decoders), sizeof(MediaFrameworkManagerEntityCharacteristics::video_decoders), nullptr},
    {"VideoEncoders", V_REG_CODECS, CH(video_encoders), sizeof(MediaFrameworkManagerEntityCharacteristics::video_encoders), nullptr},
    {"PipeType", V_REG_PIPE_TYPE, CH(pipe_type), sizeof(MediaFrameworkManagerEntityCharacteristics::pipe_type), nullptr},
    {"CpuProcessors", V_REG_CPU_U32, CH(cpu_processors), 0, "CpuProcessors"},
    {"CpuThreads", V_REG_CPU_U32, CH(cpu_threads), 0, "CpuThreads"},
    {"CpuFrequency", V_REG_CPU_U32, CH(cpu_frequency), 0, "CpuFrequency"},
    {"CpuRating", V_REG_CPU_I32, CH(cpu_rating), 0, "CpuRating"},
    {"CpuVirtualized", V_REG_CPU_VIRT, CH(cpu_virtualized), 0, nullptr},
    {"VMVendor", V_REG_VM_VENDOR, CH(vm_vendor), sizeof(MediaFrameworkManagerEntityCharacteristics::vm_vendor), nullptr},
    {"Cpu", V_REG_SKIP_LINE, 0, 0, nullptr},
    {"CpuFeatures", V_REG_SKIP_LINE, 0, 0, nullptr},
    {nullptr, V_SKIP, 0, 0, nullptr}};

// Both timestamp entries share V_PING_U64; ping_value tells them apart by offset.
const key_def kPingKeys[] = {{"SequenceNumber", V_PING_U32, PD(sequence_number), 0, nullptr},
                             {"TimestampLast", V_PING_U64, PD(timestamp_last), 0, nullptr},
                             {"TimestampNow", V_PING_U64, PD(timestamp_now), 0, nullptr},
                             {nullptr, V_SKIP, 0, 0, nullptr}};

enum text_kind
{
    T_INITIAL = 0,
    T_REPORT = 1,
    T_REGISTER = 2,
    T_PING = 3
};

// Numbering of the states printed in messages.
enum parse_state
{
    S_INITIAL = 0,
    S_REPORT_KEY = 1,
    S_REPORT_VALUE = 2,
    // Stays here for as long as the words are numbers.
    S_SCHEDULINGS = 3,
    S_REGISTER_KEY = 4,
    S_REGISTER_VALUE = 5,
    // Left only at end of line, through end_of_line.
    S_REGISTER_TEXT = 6,
    S_REGISTER_SKIP_LINE = 7,
    S_PING_KEY = 8,
    S_PING_VALUE = 9
};

// Built fresh for each call, so parse state never carries over from one text to the next; only the
// entity's records persist.
struct parser
{
    MediaFrameworkManagerEntity* entity;
    parse_state state = S_INITIAL;
    // Set by a key state and read by the following value state; it points into one of the three
    // static tables.
    const key_def* key = nullptr;
    // The text field being filled word by word.
    char* field = nullptr;
    // Size of the field in bytes, terminator included.
    uint32_t field_size = 0;
    uint32_t field_pos = 0;
    // Characters the text tried to add, separators and dropped characters included, so
    // end_text_field can tell whether anything was cut.
    uint32_t offered = 0;
    bool field_overflow_message = false;
    // Numbers seen after MfObjectSchedulings; it keeps counting past the five that are stored.
    uint32_t schedulings = 0;
    // Null until a BufferStatsChannelType word names a known channel; channel values read while it
    // is null are parsed and dropped.
    MediaFrameworkManagerReportBufferChannel* channel = nullptr;
    // Flags that this call changed characteristics, reset buffer stats, or saw a ping response.
    MediaFrameworkStatusParseResult result = {false, false, false};
};

// The word is not terminated, so the lengths are compared first and strncasecmp is limited to n;
// "report" matches "Report", "Reports" does not.
bool word_is(const char* w, uint32_t n, const char* key)
{
    return strlen(key) == n && strncasecmp(w, key, n) == 0;
}

// Returns the first matching entry, or nullptr when the sentinel is reached.
const key_def* find_key(const key_def* table, const char* w, uint32_t n)
{
    for (const key_def* k = table; k->key != nullptr; ++k)
        if (word_is(w, n, k->key))
            return k;
    return nullptr;
}

// Plain byte offset from base; the caller must pair each offset with the struct it was taken from.
template <typename T>
T* at(void* base, size_t offset)
{
    return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

// Only codec lists ask for the overflow message; offered >= field_size means text and terminator
// did not fit. An 8-byte field given "H264 VP8" offers 8 characters, keeps "H264 VP" and prints
// the message.
void end_text_field(parser& p)
{
    if (p.field != nullptr && p.field_overflow_message && p.offered >= p.field_size)
        fprintf(stderr, "unable to handle media framework codecs list; %u >= %u\n", p.offered, p.field_size);
    p.field = nullptr;
}

// The field is emptied at once, so a key with nothing after it on the line leaves an empty string.
void start_text_field(parser& p, char* field, uint32_t size, bool overflow_message)
{
    p.field = field;
    p.field_size = size;
    p.field_pos = 0;
    p.offered = 0;
    p.field_overflow_message = overflow_message;
    field[0] = '\0';
}

// A space goes before every word except the first; both the space and the characters are counted
// in offered even when there is no room to store them.
void append_text_word(parser& p, const char* w, uint32_t n)
{
    if (p.field_pos > 0 || p.offered > 0) {
        p.offered++;
        if (p.field_pos + 1 < p.field_size)
            p.field[p.field_pos++] = ' ';
    }
    p.offered += n;
    // Stops one short of the end so the terminator written next always has a slot.
    for (uint32_t i = 0; i < n && p.field_pos + 1 < p.field_size; i++)
        p.field[p.field_pos++] = w[i];
    p.field[p.field_pos] = '\0';
}

// Truncates to size - 1 characters; a 20-character word in a 16-byte field keeps its first 15.
void copy_bounded(char* out, uint32_t size, const char* w, uint32_t n)
{
    const uint32_t c = n < size - 1 ? n : size - 1;
    memcpy(out, w, c);
    out[c] = '\0';
}

// Zeroes every counter, then sets both host ids to all ones, so a channel the text never names
// keeps host_id 0xFFFFFFFF rather than 0.
void reset_channels(MediaFrameworkManagerReportBufferStats* s)
{
    memset(s, 0, sizeof(*s));
    s->channel[0].host_id = s->channel[1].host_id = 0xFFFFFFFFu;
}

void report_key(parser& p, const char* w, uint32_t n);

// The state goes back to S_REPORT_KEY before parsing, so each value word is consumed exactly once
// whether it parses or not; on failure the field keeps its old value.
void report_value(parser& p, const char* w, uint32_t n)
{
    MediaFrameworkManagerEntity* e = p.entity;
    void* status = &e->m_status;
    const key_def* k = p.key;
    p.state = S_REPORT_KEY;
    switch (k->kind) {
    // The two kinds parse the same way and differ only in the message printed on failure.
    case V_THOUSANDTHS:
    case V_POLL_TIME: {
        uint32_t v = 0;
        if (parseToUnsignedFixedPoint(&v, w, n, 3))
            *at<uint32_t>(status, k->offset) = v;
        else if (k->kind == V_POLL_TIME)
            fprintf(stderr, "unable to parse poll time value \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_REPORT_VALUE));
        else
            fprintf(stderr, "unable to parse_entity_status_word \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_REPORT_VALUE));
        break;
    }
    case V_U32: {
        uint32_t v = 0;
        if (parseToUnsigned(&v, w, n, 10))
            *at<uint32_t>(status, k->offset) = v;
        else
            fprintf(stderr, "unable to parse_entity_status_word \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_REPORT_VALUE));
        break;
    }
    case V_I32_NONNEG:
    case V_I32_SUM: {
        int32_t v = 0;
        if (!parseToSigned(&v, w, n))
            fprintf(stderr, "unable to parse_entity_status_word \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_REPORT_VALUE));
        else if (v < 0)
            fprintf(stderr, "invalid parse_entity_status_word value %d in state %u\n", v, unsigned(S_REPORT_VALUE));
        else if (k->kind == V_I32_SUM)
            *at<int32_t>(status, k->offset) += v;
        else
            *at<int32_t>(status, k->offset) = v;
        break;
    }
    case V_U64: {
        uint64_t v = 0;
        if (parseToUnsigned(&v, w, n, 10))
            *at<uint64_t>(status, k->offset) = v;
        else
            fprintf(stderr, "unable to parse_entity_status_word \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_REPORT_VALUE));
        break;
    }
    // Each part is checked on its own: "7/x" stores 7 in num_objects[0] and prints a message for
    // part 1. The message shows the part index in the place of a state.
    case V_NUM_OBJECTS: {
        const char* slash = static_cast<const char*>(memchr(w, '/', n));
        const uint32_t parts = slash != nullptr ? 2 : 1;
        const char* starts[2] = {w, slash != nullptr ? slash + 1 : nullptr};
        const uint32_t lengths[2] = {slash != nullptr ? uint32_t(slash - w) : n,
                                     slash != nullptr ? uint32_t(w + n - slash - 1) : 0};
        for (uint32_t i = 0; i < parts; i++) {
            int32_t v = 0;
            if (!parseToSigned(&v, starts[i], lengths[i]))
                fprintf(stderr, "unable to parse_entity_status_num_objects state %u, \"%*.*s\"\n", i, int(lengths[i]),
                        int(lengths[i]), starts[i]);
            else if (v < 0)
                fprintf(stderr, "invalid parse_entity_status_num_objects state %u value %d\n", i, v);
            else
                e->m_status.num_objects[i] = uint32_t(v);
        }
        break;
    }
    // GPUCaps is the only report key that marks the result as updated.
    case V_GPU_CAPS:
        copy_bounded(e->m_characteristics.gpu_caps, sizeof(e->m_characteristics.gpu_caps), w, n);
        p.result.updated = true;
        break;
    case V_SKIP:
        break;
    // The first channel type in a text resets all buffer stats; later ones in the same text only
    // switch channel, keeping values already read. "Ctrl" and "Multi" both select channel 0.
    case V_CHANNEL_TYPE:
        if (!p.result.buffer_stats) {
            reset_channels(&e->m_buffer_stats);
            p.result.buffer_stats = true;
        }
        if (word_is(w, n, "Ctrl") || word_is(w, n, "Multi"))
            p.channel = &e->m_buffer_stats.channel[0];
        else if (word_is(w, n, "Data"))
            p.channel = &e->m_buffer_stats.channel[1];
        else {
            p.channel = nullptr;
            fprintf(stderr, "unable to parse StatsChannelType \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_REPORT_VALUE));
        }
        break;
    case V_CHANNEL_U32:
    case V_CHANNEL_U64: {
        uint64_t v = 0;
        // Parsed as 64 bits, then range-checked for the 32-bit fields: 4294967296 is rejected
        // while 4294967295 is stored.
        if (!parseToUnsigned(&v, w, n, 10) || (k->kind == V_CHANNEL_U32 && v > 0xFFFFFFFFull)) {
            fprintf(stderr, "unable to parse_entity_status_word \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_REPORT_VALUE));
        } else if (p.channel != nullptr) {
            if (k->kind == V_CHANNEL_U32)
                *at<uint32_t>(p.channel, k->offset) = uint32_t(v);
            else
                *at<uint64_t>(p.channel, k->offset) = v;
        }
        break;
    }
    default:
        fprintf(stderr, "unhandled parse_entity_status_word state %u\n", unsigned(p.state));
        break;
    }
}

// An unknown key leaves the state at S_REPORT_KEY, so its value word is tried as a key too; "Foo
// 12" prints two warnings.
void report_key(parser& p, const char* w, uint32_t n)
{
    const key_def* k = find_key(kReportKeys, w, n);
    if (k == nullptr) {
        fprintf(stderr, "warning: unhandled status report initial \"%*.*s\"\n", int(n), int(n), w);
        return;
    }
    p.key = k;
    // The schedulings run starts again from slot 0 each time the key appears.
    if (k->kind == V_SCHEDULINGS) {
        p.state = S_SCHEDULINGS;
        p.schedulings = 0;
        return;
    }
    p.state = S_REPORT_VALUE;
}

// As in report_value, the state returns to S_REGISTER_KEY first so exactly one word is consumed.
void register_value(parser& p, const char* w, uint32_t n)
{
    MediaFrameworkManagerEntity* e = p.entity;
    void* ch = &e->m_characteristics;
    const key_def* k = p.key;
    p.state = S_REGISTER_KEY;
    switch (k->kind) {
    case V_REG_I32: {
        int32_t v = 0;
        // Set before parsing, so even a rejected number reports the characteristics as updated.
        p.result.updated = true;
        if (!parseToSigned(&v, w, n))
            fprintf(stderr, "unable to parse %s \"%*.*s\"\n", k->name, int(n), int(n), w);
        else if (v < 0)
            fprintf(stderr, "invalid %s value %d\n", k->name, v);
        else
            *at<int32_t>(ch, k->offset) = v;
        break;
    }
    case V_REG_YES_NO:
        if (word_is(w, n, "Yes") || word_is(w, n, "No")) {
            *at<bool>(ch, k->offset) = word_is(w, n, "Yes");
            p.result.updated = true;
        } else {
            fprintf(stderr, "invalid Yes / No value %*.*s in state %u\n", int(n), int(n), w,
                    unsigned(S_REGISTER_VALUE));
        }
        break;
    // The CPU numbers and the VM vendor do not mark the result as updated.
    case V_REG_CPU_U32: {
        uint32_t v = 0;
        if (parseToUnsigned(&v, w, n, 10))
            *at<uint32_t>(ch, k->offset) = v;
        else
            fprintf(stderr, "unable to parse %s \"%*.*s\"\n", k->name, int(n), int(n), w);
        break;
    }
    case V_REG_CPU_I32: {
        int32_t v = 0;
        if (parseToSigned(&v, w, n))
            *at<int32_t>(ch, k->offset) = v;
        else
            fprintf(stderr, "unable to parse %s \"%*.*s\"\n", k->name, int(n), int(n), w);
        break;
    }
    // A word other than Yes or No is ignored without a message and the flag keeps its value.
    case V_REG_CPU_VIRT:
        if (word_is(w, n, "Yes"))
            e->m_characteristics.cpu_virtualized = true;
        else if (word_is(w, n, "No"))
            e->m_characteristics.cpu_virtualized = false;
        break;
    case V_REG_VM_VENDOR:
        copy_bounded(e->m_characteristics.vm_vendor, sizeof(e->m_characteristics.vm_vendor), w, n);
        break;
    default:
        fprintf(stderr, "unhandled parse_entity_status_word state %u\n", unsigned(S_REGISTER_VALUE));
        break;
    }
}

// An unknown key prints a message and stays in S_REGISTER_KEY, so the next word is tried as a key.
void register_key(parser& p, const char* w, uint32_t n)
{
    const key_def* k = find_key(kRegisterKeys, w, n);
    if (k == nullptr) {
        fprintf(stderr, "unhandled TextState_RegisterInitial word \"%*.*s\"\n", int(n), int(n), w);
        return;
    }
    p.key = k;
    switch (k->kind) {
    // Codec lists and the pipe type take the rest of the line; only codec lists report truncation.
    case V_REG_CODECS:
    case V_REG_PIPE_TYPE:
        start_text_field(p, at<char>(&p.entity->m_characteristics, k->offset), uint32_t(k->size),
                         k->kind == V_REG_CODECS);
        p.result.updated = true;
        p.state = S_REGISTER_TEXT;
        break;
    case V_REG_SKIP_LINE:
        p.state = S_REGISTER_SKIP_LINE;
        break;
    default:
        p.state = S_REGISTER_VALUE;
        break;
    }
}

// Sequence number or timestamp; a word that fails to parse leaves the stored value alone.
void ping_value(parser& p, const char* w, uint32_t n)
{
    MediaFrameworkManagerEntityPingData* d = &p.entity->m_ping_data;
    p.state = S_PING_KEY;
    if (p.key->kind == V_PING_U32) {
        uint32_t v = 0;
        if (parseToUnsigned(&v, w, n, 10))
            d->sequence_number = v;
        else
            fprintf(stderr, "unable to parse ping response sequence \"%*.*s\" in state %u\n", int(n), int(n), w,
                    unsigned(S_PING_VALUE));
        return;
    }
    uint64_t v = 0;
    // Both timestamps share V_PING_U64, so the table offset decides which field is written.
    const bool last = p.key->offset == PD(timestamp_last);
    if (!parseToUnsigned(&v, w, n, 10))
        fprintf(stderr, last ? "unable to parse ping response time last \"%*.*s\" in state %u\n"
                             : "unable to parse ping response time now \"%*.*s\" in state %u\n",
                int(n), int(n), w, unsigned(S_PING_VALUE));
    else if (last)
        d->timestamp_last = v;
    else
        d->timestamp_now = v;
}

// Routes each word by the current state; the first word of a text selects the kind.
void word(parser& p, const char* w, uint32_t n)
{
    switch (p.state) {
    case S_INITIAL:
        if (word_is(w, n, "Report"))
            p.state = S_REPORT_KEY;
        else if (word_is(w, n, "Register"))
            p.state = S_REGISTER_KEY;
        else if (word_is(w, n, "PingResponse"))
            p.state = S_PING_KEY;
        else if (!word_is(w, n, "KeepAlive"))
            fprintf(stderr, "warning: unhandled status initial \"%*.*s\"\n", int(n), int(n), w);
        break;
    case S_REPORT_KEY:
        report_key(p, w, n);
        break;
    case S_REPORT_VALUE:
        report_value(p, w, n);
        break;
    case S_SCHEDULINGS: {
        uint32_t v = 0;
        // Up to five numbers are stored and any further ones only counted; an empty word ends the
        // run.
        if (n > 0 && parseToUnsigned(&v, w, n, 10)) {
            if (p.schedulings < 5)
                p.entity->m_status.mf_object_schedulings[p.schedulings] = v;
            p.schedulings++;
        } else {
            // The word that ends the run is handled as the next key, so none is lost:
            // "MfObjectSchedulings 3 4 ProcessCPU 1.5" stores two values, then reads ProcessCPU.
            p.state = S_REPORT_KEY;
            report_key(p, w, n);
        }
        break;
    }
    case S_REGISTER_KEY:
        register_key(p, w, n);
        break;
    case S_REGISTER_VALUE:
        register_value(p, w, n);
        break;
    case S_REGISTER_TEXT:
        append_text_word(p, w, n);
        break;
    case S_REGISTER_SKIP_LINE:
        break;
    case S_PING_KEY: {
        // Set on any word after PingResponse, including unknown keys.
        p.result.ping_response = true;
        const key_def* k = find_key(kPingKeys, w, n);
        if (k == nullptr) {
            fprintf(stderr, "warning: unhandled ping response initial \"%*.*s\"\n", int(n), int(n), w);
        } else {
            p.key = k;
            p.state = S_PING_VALUE;
        }
        break;
    }
    case S_PING_VALUE:
        p.result.ping_response = true;
        ping_value(p, w, n);
        break;
    }
}

// Only register text and skipped lines end at a newline; report and ping pairs may continue across
// lines, and a key left waiting for its value picks it up from the next line.
void end_of_line(parser& p)
{
    if (p.state == S_REGISTER_TEXT) {
        end_text_field(p);
        p.state = S_REGISTER_KEY;
    } else if (p.state == S_REGISTER_SKIP_LINE) {
        p.state = S_REGISTER_KEY;
    }
}

} // namespace

MediaFrameworkStatusParseResult media_framework_manager_parse_status(MediaFrameworkManagerEntity* entity,
                                                                     const char* text)
{
    parser p;
    p.entity = entity;
    // A null text returns the all-false result and changes nothing.
    if (text == nullptr)
        return p.result;
    const char* s = text;
    while (*s != '\0') {
        const char* line_end = strchr(s, '\n');
        if (line_end == nullptr)
            line_end = s + strlen(s);
        const char* q = s;
        while (q < line_end) {
            // Only the space character separates words; a tab or carriage return stays inside a
            // word, so "Yes\r" does not match "Yes".
            while (q < line_end && *q == ' ')
                ++q;
            if (q >= line_end)
                break;
            // A word in double quotes runs to its closing quote, spaces included.
            const char* close = *q == '"' ? static_cast<const char*>(memchr(q + 1, '"', size_t(line_end - q - 1)))
                                          : nullptr;
            if (close != nullptr) {
                // Quotes are stripped; "" gives an empty word of length 0.
                word(p, q + 1, uint32_t(close - q - 1));
                q = close + 1;
                continue;
            }
            const char* start = q;
            while (q < line_end && *q != ' ')
                ++q;
            word(p, start, uint32_t(q - start));
        }
        end_of_line(p);
        // Steps past the newline, or stops on the terminator when the last line has none.
        s = *line_end == '\n' ? line_end + 1 : line_end;
    }
    // Closes a text field still open when the text does not end in a newline; otherwise the state
    // is already S_REGISTER_KEY and nothing changes.
    end_of_line(p);
    return p.result;
}
