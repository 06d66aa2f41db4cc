// Set-up of a framework and the routing of its control texts and data posts.
#include "media/mf_remote/routing/mf_remote.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_pipe_manager.h"
#include "media/mf_remote/mf_remote_control.h"
#include "media/mf_remote/routing/mf_remote_transport.h"

namespace {

// Used by mf_remote_init when the caller passes no output.
mf_remote_init_output_t g_default_output = {};

// The stored configuration before any set-up that stores one.
mf_remote_config_t g_config = {nullptr, nullptr, nullptr, nullptr, nullptr, 0,     false, 0,
                               "127.0.0.1:2829", 1,      true,    false,   false};
// Set from each config in mf_remote_init; mf_remote_exit uses it to choose quick_exit over exit.
bool g_quick_exit = true;
// Supplies instance ids when a config specifies none. Only the low 8 bits are used, so ids repeat
// after 256 set-ups.
uint64_t g_instance_counter = 0;  // atomic
// Per host, the framework handle last seen in an accepted payload from that host; 0 means none or
// dead. Indexed by a sender id below MF_MAX_HOSTS and cleared by every mf_remote_init.
mf_handle_t g_host_table[MF_MAX_HOSTS];
// Called by mf_remote_slave_dead. When it is null, a fatal status goes to the received status
// callback instead.
mf_remote_death_callback_t g_death_callback = nullptr;
mf_remote_debug_callback_t g_debug_callback = nullptr;  // atomic
mf_status_callback_t g_received_status = nullptr;
mf_data_callback_t g_received_data = nullptr;
mf_remote_backchannel_rx_t g_backchannel_receiver = nullptr;  // atomic

// What the framework's start function of a slave needs.
struct start_context_t
{
    // A copy of mode, config and output that outlives mf_remote_init, because start_rx_thread
    // receives only a pointer to g_start_context. Each remote set-up overwrites it.
    mf_remote_mode_t mode;
    mf_remote_config_t config;
    mf_remote_init_output_t output;
};
start_context_t g_start_context;

// Writes least significant byte first, whatever the host's byte order; get_u32 and get_u64 read
// the same order. Example: 0x01020304 becomes 04 03 02 01.
void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
// Tag, framework handle and object handle at the start of every payload.
void put_head(uint8_t* p, uint32_t tag, mf_handle_t framework, mf_object_handle_t object)
{
    put_u32(p, tag);
    put_u64(p + 4, framework);
    put_u64(p + 12, object);
}

// Given to mf_init as comms.start with &g_start_context as its argument.
void start_rx_thread(void* argument)
{
    const start_context_t* rx_thread_ctx = static_cast<const start_context_t*>(argument);
    ZQ_FATAL_ASSERT(rx_thread_ctx);
    mf_remote_start_rx_thread(rx_thread_ctx->mode, &rx_thread_ctx->config, &rx_thread_ctx->output);
}

// Final routing of a control text to another host: a tag-3 payload.
void remote_control_delivery(uint64_t framework, uint64_t object, const char* text, uint32_t length,
                             const uint8_t* attachment, uint32_t attachment_length)
{
    // 28-byte header: the head, text length at 20 and attachment length at 24. Then come the text,
    // one NUL and the attachment, matching the receiver's NUL check at 28+l and attachment at
    // 29+l. Example: "stop" without attachment gives 28+4+1 = 33 bytes.
    uint8_t header[28];
    put_head(header, MF_REMOTE_TAG_CONTROL, framework, object);
    put_u32(header + 20, length);
    put_u32(header + 24, attachment_length);
    // A static NUL so that an iovec can point at it; it also replaces a null text.
    static const char nul = 0;
    mf_remote_iovec_t parts[4] = {{header, sizeof(header)},
                                  {text != nullptr ? text : &nul, length},
                                  {&nul, 1},
                                  {attachment, attachment != nullptr ? attachment_length : 0}};
    // Host is bits 8 to 15 of the handle; the text is sent on the control path.
    mf_remote_send(mf_host_id_t(framework >> 8), framework, parts, 4, true, false);
}

// Status callback of a slave framework. It forwards each status to host 0 with a 24-byte header
// (status type at 20) and the text including its NUL, which the receiver's last-byte check needs.
// Only "Register" texts use the control path.
void mf_slave_status_cb(mf_handle_t framework, mf_object_handle_t object, mf_status_t status, const char* text)
{
    // JSON reports carry a pointer that means nothing in another process.
    if (status == MF_STATUS_JSON_REPORT || text == nullptr)
        return;
    const size_t length = strlen(text);
    // A text longer than MF_MAX_MESSAGE_LENGTH ends the process rather than being cut.
    ZQ_FATAL_ASSERT(length <= MF_MAX_MESSAGE_LENGTH);
    uint8_t header[24];
    put_head(header, MF_REMOTE_TAG_STATUS, framework, object);
    put_u32(header + 20, uint32_t(status));
    mf_remote_iovec_t parts[2] = {{header, sizeof(header)}, {text, length + 1}};
    const bool control = strncmp(text, "Register\n", 9) == 0;
    mf_remote_send(0, framework, parts, 2, control, false);
}

// Data callback of a slave: tag text with its NUL, then the data, sent to host 0 on the data path.
// A null tag is sent as "", so tag_length is at least 1, as the receiver requires.
void mf_slave_data_cb(mf_handle_t framework, mf_object_handle_t object, const char* tag, const uint8_t* data,
                      uint32_t length)
{
    const char* t = tag != nullptr ? tag : "";
    const size_t tag_length = strlen(t) + 1;
    ZQ_FATAL_ASSERT(tag_length + length <= MF_MAX_MESSAGE_LENGTH);
    uint8_t header[28];
    put_head(header, MF_REMOTE_TAG_DATA, framework, object);
    put_u32(header + 20, uint32_t(tag_length));
    put_u32(header + 24, length);
    mf_remote_iovec_t parts[3] = {{header, sizeof(header)}, {t, tag_length}, {data, data != nullptr ? length : 0}};
    mf_remote_send(0, framework, parts, 3, false, true);
}

// The config's id wins; otherwise the counter's low byte is used. Example: counter value 255 gives
// 255, and the next value, 256, gives 0.
mf_instance_id_t take_instance_id(const mf_remote_config_t* config)
{
    if (config->instance_specified)
        return config->instance_id;
    return mf_instance_id_t(__atomic_fetch_add(&g_instance_counter, 1, __ATOMIC_ACQ_REL) & 0xFF);
}

// Called only for its effect: mf_handle_decompose ends the process on an invalid handle.
void check_handle(mf_handle_t handle)
{
    mf_host_id_t host;
    mf_instance_id_t instance;
    mf_handle_decompose(handle, &host, &instance);
}

} // namespace

void mf_remote_log(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    zq_printf("mf_remote: %s\n", text);
}

void mf_handle_decompose(mf_handle_t handle, mf_host_id_t* host, mf_instance_id_t* instance)
{
    // Prints the bad handle as two 32-bit halves and flushes stdout so the line is written before
    // the assert stops the process.
    if (!mf_handle_valid(handle)) {
        mf_remote_log("mf_handle_decompose: bad handle 0x%08x%08x", uint32_t(handle >> 32), uint32_t(handle));
        fflush(stdout);
        ZQ_FATAL_ASSERT(mf_handle_valid(handle));
    }
    *host = mf_host_id_t(handle >> 8);
    *instance = mf_instance_id_t(handle);
}

void mf_remote_set_config(mf_remote_mode_t, const mf_remote_config_t* config)
{
    g_config = *config;
}

mf_remote_config_t mf_remote_get_config()
{
    return g_config;
}

// Uses the stored config, so before any set-up stores one it reads the initial g_config's host id.
uint32_t mf_remote_my_host()
{
    return g_config.host_id & 0xFF;
}

void mf_remote_set_death_callback(mf_remote_death_callback_t callback)
{
    g_death_callback = callback;
}

void mf_remote_control_set_debug_callback(mf_remote_debug_callback_t callback)
{
    __atomic_store_n(&g_debug_callback, callback, __ATOMIC_RELEASE);
}

// stdout is flushed first because quick_exit does not flush stdio buffers.
void mf_remote_exit(int status)
{
    fflush(stdout);
    if (g_quick_exit)
        quick_exit(status);
    exit(status);
}

// In local mode the pipe manager and framework live in this process. Otherwise modes above
// SLAVE_OWN_CALLBACKS return 0, AUTO chooses master for host 0, and a slave's framework gets comms
// whose start runs the receive side. A master has no framework and calls mf_remote_start_rx_thread
// directly.
mf_handle_t mf_remote_init(mf_remote_mode_t mode, const mf_remote_config_t* config,
                           const mf_remote_init_output_t* output)
{
    if (output == nullptr)
        output = &g_default_output;
    (void)output;
    g_quick_exit = config->quick_exit;
    // Forgets the handles of all hosts on every set-up.
    for (mf_handle_t& h : g_host_table)
        __atomic_store_n(&h, mf_handle_t(0), __ATOMIC_RELAXED);
    // Local mode stores no config, so the handle's host comes from the previously stored config
    // rather than from config->host_id.
    if (mode == MF_REMOTE_MODE_LOCAL) {
        mf_pipe_manager_init();
        const mf_instance_id_t instance = take_instance_id(config);
        const mf_handle_t handle = mf_handle_compose(mf_host_id_t(mf_remote_my_host()), instance);
        mf_init(config->allocator, config->status_callback, config->data_callback, config->name, handle,
                config->options, nullptr);
        return handle;
    }
    // Relies on the mode enum's order: any value above SLAVE_OWN_CALLBACKS is refused with handle
    // 0.
    if (mode > MF_REMOTE_MODE_SLAVE_OWN_CALLBACKS) {
        mf_remote_log("mode %d is not available", int(mode));
        return 0;
    }
    // Payloads from other hosts reach the config's callbacks through mf_remote_packet_in.
    mf_remote_set_received_callbacks(config->status_callback, config->data_callback);
    if (mode == MF_REMOTE_MODE_AUTO)
        mode = mf_remote_my_host() == 0 ? MF_REMOTE_MODE_MASTER : MF_REMOTE_MODE_SLAVE;
    if (mode == MF_REMOTE_MODE_MASTER)
        mf_pipe_manager_init();
    mf_remote_set_config(mode, config);
    // From here on, control texts for handles with a nonzero host byte go through
    // remote_control_delivery.
    mf_remote_set_remote_delivery(remote_control_delivery);
    const mf_instance_id_t instance = take_instance_id(config);
    const mf_handle_t handle = mf_handle_compose(mf_host_id_t(config->host_id), instance);
    // Copied into g_start_context because comms.start gets only a pointer to it.
    g_start_context.mode = mode;
    g_start_context.config = *config;
    g_start_context.output = *output;
    mf_comms_config_t comms = {};
    comms.start = start_rx_thread;
    comms.start_argument = &g_start_context;
    switch (mode) {
    // A plain slave's framework reports through mf_slave_status_cb and mf_slave_data_cb to host 0;
    // SLAVE_OWN_CALLBACKS keeps the application's callbacks.
    case MF_REMOTE_MODE_SLAVE:
        mf_remote_get_comms_callbacks(&comms.poll, &comms.report, &comms.user_data);
        mf_init(config->allocator, mf_slave_status_cb, mf_slave_data_cb, config->name, handle, config->options,
                &comms);
        break;
    case MF_REMOTE_MODE_SLAVE_OWN_CALLBACKS:
        mf_init(config->allocator, config->status_callback, config->data_callback, config->name, handle,
                config->options, &comms);
        break;
    default:  // master: no framework of its own
        mf_remote_start_rx_thread(mode, config, output);
        break;
    }
    return handle;
}

// Short form: default config with no options and an instance id taken from the counter.
mf_handle_t mf_remote_init(mf_remote_mode_t mode, MemoryAllocator* allocator, mf_status_callback_t status,
                           mf_data_callback_t data, const char* name, int host_id, const char* media_address)
{
    mf_remote_config_t config = {};
    config.allocator = allocator;
    config.status_callback = status;
    config.data_callback = data;
    config.name = name;
    config.options = nullptr;
    config.host_id = uint32_t(host_id);
    config.instance_specified = false;
    config.media_address = media_address;
    config.data_threads = 1;
    config.quick_exit = true;
    config.secure = false;
    config.multiplexed = false;
    return mf_remote_init(mode, &config, nullptr);
}

void mf_remote_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                       const uint8_t* attachment, uint32_t attachment_length, mf_pipe_manager_t* manager)
{
    check_handle(framework);
    // Sums in 64 bits so two large 32-bit lengths cannot wrap past the limit.
    const int64_t len = int64_t(length) + int64_t(attachment_length);
    ZQ_FATAL_ASSERT(len >= 0 && len <= MF_MAX_MESSAGE_LENGTH);
    mf_pipe_manager_remote_control(framework, object, text, length, attachment, attachment_length, manager);
}

void mf_remote_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                       mf_pipe_manager_t*)
{
    mf_remote_control(framework, object, text, length, nullptr, 0, nullptr);
}

// Equal handles fall back to single-framework control. Otherwise the object must be 0, and only
// the text goes to mf_pipe_manager_control.
void mf_remote_control(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object, const char* text,
                       uint32_t length, const uint8_t* attachment, uint32_t attachment_length, mf_pipe_manager_t*)
{
    if (framework1 == framework2) {
        mf_remote_control(framework1, object, text, length, attachment, attachment_length, nullptr);
        return;
    }
    const mf_object_handle_t object_handle = object;
    ZQ_FATAL_ASSERT(object_handle == 0);
    check_handle(framework1);
    check_handle(framework2);
    mf_pipe_manager_control(framework1, framework2, text, length, nullptr);
}

void mf_remote_control(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object, const char* text,
                       uint32_t length, mf_pipe_manager_t* manager)
{
    mf_remote_control(framework1, framework2, object, text, length, nullptr, 0, manager);
}

void mf_remote_vcontrolf(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object,
                         const uint8_t* attachment, uint32_t attachment_length, const char* format, va_list arguments)
{
    char text[MF_REMOTE_CONTROLF_SIZE];
    const uint32_t length = zq_vsprintf(text, sizeof(text), format, arguments);
    mf_remote_debug_callback_t debug = __atomic_load_n(&g_debug_callback, __ATOMIC_ACQUIRE);
    if (debug != nullptr)
        debug(framework1, framework2, object, text, length < sizeof(text) ? length : uint32_t(sizeof(text) - 1));
    // A length of MF_REMOTE_CONTROLF_SIZE or more ends the process.
    if (length >= MF_REMOTE_CONTROLF_SIZE) {
        zq_printf("mf_remote_controlf: message too long, not sent.");
        fflush(stdout);
        ZQ_FATAL_ASSERT(length < MF_REMOTE_CONTROLF_SIZE);
    }
    mf_remote_control(framework1, framework2, object, text, length, attachment, attachment_length, nullptr);
}

void mf_remote_controlf(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object,
                        const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    mf_remote_vcontrolf(framework1, framework2, object, nullptr, 0, format, arguments);
    va_end(arguments);
}

void mf_remote_controlf(mf_handle_t framework, mf_object_handle_t object, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    mf_remote_vcontrolf(framework, framework, object, nullptr, 0, format, arguments);
    va_end(arguments);
}

void mf_remote_controlf(mf_handle_t framework, mf_object_handle_t object, const uint8_t* attachment,
                        uint32_t attachment_length, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    mf_remote_vcontrolf(framework, framework, object, attachment, attachment_length, format, arguments);
    va_end(arguments);
}

void mf_remote_connect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                       mf_object_handle_t consumer)
{
    // Object 0, as the two-framework path requires.
    mf_remote_controlf(framework1, framework2, 0, "connect\nproducer_handle %L64u\nconsumer_handle %L64u", producer,
                       consumer);
}

void mf_remote_disconnect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                          mf_object_handle_t consumer)
{
    mf_remote_controlf(framework1, framework2, 0, "disconnect\nproducer_handle %L64u\nconsumer_handle %L64u", producer,
                       consumer);
}

void mf_remote_connect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                       uint8_t producer_index, mf_object_handle_t consumer, uint8_t consumer_index)
{
    mf_remote_controlf(framework1, framework2, 0,
                       "connect\nproducer_handle %L64u\nproducer_index %L8u\nconsumer_handle %L64u\nconsumer_index %L8u",
                       producer, producer_index, consumer, consumer_index);
}

void mf_remote_disconnect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                          uint8_t producer_index, mf_object_handle_t consumer, uint8_t consumer_index)
{
    mf_remote_controlf(
        framework1, framework2, 0,
        "disconnect\nproducer_handle %L64u\nproducer_index %L8u\nconsumer_handle %L64u\nconsumer_index %L8u", producer,
        producer_index, consumer, consumer_index);
}

// Host 0 is delivered in this process with mf_data. Other hosts get a 25-byte header: the head,
// data length at 20 and the RTP flag byte at 24, then the data. Example: 100 bytes give a 125-byte
// payload.
void mf_remote_data(mf_handle_t framework, mf_object_handle_t object, const uint8_t* data, uint32_t length,
                    bool is_rtp)
{
    mf_host_id_t host;
    mf_instance_id_t instance;
    mf_handle_decompose(framework, &host, &instance);
    ZQ_FATAL_ASSERT(length <= MF_MAX_MESSAGE_LENGTH);
    if (host == 0) {
        mf_data(framework, object, data, length, is_rtp);
        return;
    }
    uint8_t header[25];
    put_head(header, MF_REMOTE_TAG_DATA_TO_OBJECT, framework, object);
    put_u32(header + 20, length);
    header[24] = is_rtp ? 1 : 0;
    mf_remote_iovec_t parts[2] = {{header, sizeof(header)}, {data, data != nullptr ? length : 0}};
    // RTP on the data channel; anything else travels with the control texts.
    mf_remote_send(host, framework, parts, 2, !is_rtp, is_rtp);
}

void mf_remote_set_received_callbacks(mf_status_callback_t status, mf_data_callback_t data)
{
    g_received_status = status;
    g_received_data = data;
}

// An out-of-range host gives 0, the same as an unknown one.
mf_handle_t mf_remote_host_handle(mf_host_id_t host)
{
    return host < MF_MAX_HOSTS ? __atomic_load_n(&g_host_table[host], __ATOMIC_RELAXED) : 0;
}

// Only the statistics function is supplied; poll and context are null.
void mf_remote_get_comms_callbacks(void (**poll)(void*), uint32_t (**stats)(void*, char*, uint32_t, uint64_t),
                                   void** context)
{
    *poll = nullptr;
    *stats = mf_remote_buffer_stats;
    *context = nullptr;
}

void mf_remote_set_backchannel_receiver(mf_remote_backchannel_rx_t receiver)
{
    __atomic_store_n(&g_backchannel_receiver, receiver, __ATOMIC_RELEASE);
}

// Layout: the head, the framework again at 20, the sender at 28, and the fixed-size record at 36,
// sent to the framework's host. The receiver reads the same offsets.
void mf_remote_pipe_backchannel_tx(mf_handle_t framework, mf_object_handle_t object, mf_handle_t sender,
                                   const uint8_t* record)
{
    mf_host_id_t host;
    mf_instance_id_t instance;
    mf_handle_decompose(framework, &host, &instance);
    uint8_t payload[MF_REMOTE_BACKCHANNEL_PAYLOAD_SIZE];
    put_head(payload, MF_REMOTE_TAG_BACK_CHANNEL, framework, object);
    put_u64(payload + 20, framework);
    put_u64(payload + 28, sender);
    memcpy(payload + 36, record, MF_PIPE_BACKCHANNEL_DATA_SIZE);
    mf_remote_iovec_t part = {payload, sizeof(payload)};
    mf_remote_send(host, framework, &part, 1, false, false);
}

// Reports about this host are ignored, and a dead master ends the process. Otherwise the death
// callback or a fatal status is reported, then the table entry is cleared so a second report for
// that host is only logged.
void mf_remote_slave_dead(mf_host_id_t host)
{
    if (host == mf_remote_my_host())
        return;
    if (host == 0) {
        mf_remote_log("master host has died: terminating");
        mf_remote_exit(1);
    }
    const mf_handle_t handle = mf_remote_host_handle(host);
    if (handle == 0) {
        mf_remote_log("unknown host %d died", int(host));
        return;
    }
    if (g_death_callback != nullptr)
        g_death_callback(handle);
    else if (g_received_status != nullptr)
        g_received_status(handle, 0, MF_STATUS_FATAL, "mf_remote: slave dead");
    __atomic_store_n(&g_host_table[host], mf_handle_t(0), __ATOMIC_RELAXED);
}

namespace {
// Least significant byte first, matching put_u32.
uint32_t get_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64(const uint8_t* p)
{
    return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32;
}
void dropped(const char* why, mf_host_id_t sender, uint32_t length)
{
    mf_remote_log("mf_remote_packet_in: dropped payload from host %d (%s, %u bytes)", int(sender), why, length);
}
} // namespace

// Checks run before any callback: sender range, 20-byte head, tag range and handle validity, then
// per-tag lengths. Each accepted payload records its framework handle for the sender in
// g_host_table, which mf_remote_slave_dead later uses.
void mf_remote_packet_in(mf_host_id_t sender, uint8_t* payload, uint32_t length)
{
    if (sender >= MF_MAX_HOSTS) {
        dropped("sender not identified", sender, length);
        return;
    }
    if (length < 20) {
        dropped("short header", sender, length);
        return;
    }
    const uint32_t tag = get_u32(payload);
    const mf_handle_t framework = get_u64(payload + 4);
    const mf_object_handle_t object = get_u64(payload + 12);
    // Unknown tags are only logged, without going through dropped.
    if (tag > MF_REMOTE_TAG_BACK_CHANNEL) {
        mf_remote_log("%s tag=%d", "mf_remote_packet_in", int(tag));
        return;
    }
    if (!mf_handle_valid(framework)) {
        dropped("bad framework handle", sender, length);
        return;
    }
    // 64-bit size so that sums with 32-bit lengths read from the payload cannot wrap. Example: t =
    // 0xFFFFFFFF makes 28 + t + d exceed any 32-bit length, so the payload is dropped.
    const uint64_t size = length;
    switch (tag) {
    case MF_REMOTE_TAG_STATUS: {
        // The text must end with its NUL inside the payload.
        if (size < 25 || payload[length - 1] != 0) {
            dropped("bad status", sender, length);
            return;
        }
        const uint32_t type = get_u32(payload + 20);
        // JSON reports are dropped, as the sending side also does.
        if (type == MF_STATUS_JSON_REPORT) {
            dropped("JSON report", sender, length);
            return;
        }
        __atomic_store_n(&g_host_table[sender], framework, __ATOMIC_RELAXED);
        if (g_received_status != nullptr)
            g_received_status(framework, object, mf_status_t(type), reinterpret_cast<const char*>(payload + 24));
        return;
    }
    case MF_REMOTE_TAG_DATA: {
        if (size < 28) {
            dropped("short data header", sender, length);
            return;
        }
        const uint64_t t = get_u32(payload + 20);
        const uint64_t d = get_u32(payload + 24);
        // t counts the tag with its NUL, so 0 is refused and byte 28+t-1 must be NUL. Example: tag
        // "RTP" (t = 4) with 100 data bytes needs size 132 or more and a NUL at byte 31.
        if (t == 0 || 28 + t + d > size || payload[28 + t - 1] != 0) {
            dropped("bad data lengths", sender, length);
            return;
        }
        __atomic_store_n(&g_host_table[sender], framework, __ATOMIC_RELAXED);
        if (g_received_data != nullptr)
            g_received_data(framework, object, reinterpret_cast<const char*>(payload + 28), payload + 28 + t,
                            uint32_t(d));
        return;
    }
    case MF_REMOTE_TAG_DATA_TO_OBJECT: {
        if (size < 25) {
            dropped("short data header", sender, length);
            return;
        }
        const uint64_t d = get_u32(payload + 20);
        // Byte 24 is the RTP flag and the data starts at 25.
        if (25 + d > size) {
            dropped("bad data length", sender, length);
            return;
        }
        __atomic_store_n(&g_host_table[sender], framework, __ATOMIC_RELAXED);
        mf_data(framework, object, payload + 25, uint32_t(d), payload[24] != 0);
        return;
    }
    case MF_REMOTE_TAG_CONTROL: {
        if (size < 29) {
            dropped("short control header", sender, length);
            return;
        }
        const uint64_t l = get_u32(payload + 20);
        const uint64_t b = get_u32(payload + 24);
        // l excludes the NUL at 28+l, and the attachment follows at 29+l. Example: l = 4 and b = 0
        // need 33 bytes with a NUL at byte 32.
        if (29 + l + b > size || payload[28 + l] != 0) {
            dropped("bad control lengths", sender, length);
            return;
        }
        __atomic_store_n(&g_host_table[sender], framework, __ATOMIC_RELAXED);
        // The attachment is null when b is 0.
        mf_control(framework, object, reinterpret_cast<const char*>(payload + 28), uint32_t(l),
                   b != 0 ? payload + 29 + l : nullptr, uint32_t(b), nullptr);
        return;
    }
    default: {  // back channel
        // Fixed-size record with fields at 20, 28 and 36, as written by
        // mf_remote_pipe_backchannel_tx.
        if (size < MF_REMOTE_BACKCHANNEL_PAYLOAD_SIZE) {
            dropped("short back-channel record", sender, length);
            return;
        }
        __atomic_store_n(&g_host_table[sender], framework, __ATOMIC_RELAXED);
        mf_remote_backchannel_rx_t receiver = __atomic_load_n(&g_backchannel_receiver, __ATOMIC_ACQUIRE);
        if (receiver == nullptr) {
            dropped("no pipe sources", sender, length);
            return;
        }
        // The receiver gets the framework from offset 20, not the one in the head.
        receiver(get_u64(payload + 20), object, get_u64(payload + 28), payload + 36);
        return;
    }
    }
}
