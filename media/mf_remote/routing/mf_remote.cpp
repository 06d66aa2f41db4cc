// Set-up of a framework and the routing of its control texts and data posts.
#include "media/mf_remote/routing/mf_remote.h"

#include <cstdio>
#include <cstdlib>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_pipe_manager.h"

namespace {

mf_remote_init_output_t g_default_output = {};

// The stored configuration before any set-up that stores one.
mf_remote_config_t g_config = {nullptr, nullptr, nullptr, nullptr, nullptr, 0,     false, 0,
                               "127.0.0.1:2829", 1,      true,    false,   false};
bool g_quick_exit = true;
uint64_t g_instance_counter = 0;  // atomic
mf_handle_t g_host_table[MF_MAX_HOSTS];
mf_remote_death_callback_t g_death_callback = nullptr;
mf_remote_debug_callback_t g_debug_callback = nullptr;  // atomic

mf_instance_id_t take_instance_id(const mf_remote_config_t* config)
{
    if (config->instance_specified)
        return config->instance_id;
    return mf_instance_id_t(__atomic_fetch_add(&g_instance_counter, 1, __ATOMIC_ACQ_REL) & 0xFF);
}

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

void mf_remote_exit(int status)
{
    fflush(stdout);
    if (g_quick_exit)
        quick_exit(status);
    exit(status);
}

mf_handle_t mf_remote_init(mf_remote_mode_t mode, const mf_remote_config_t* config,
                           const mf_remote_init_output_t* output)
{
    if (output == nullptr)
        output = &g_default_output;
    (void)output;
    g_quick_exit = config->quick_exit;
    for (mf_handle_t& h : g_host_table)
        h = 0;
    if (mode != MF_REMOTE_MODE_LOCAL) {
        // The transport that the other modes need is not part of this build.
        mf_remote_log("mode %d is not available", int(mode));
        return 0;
    }
    mf_pipe_manager_init();
    const mf_instance_id_t instance = take_instance_id(config);
    const mf_handle_t handle = mf_handle_compose(mf_host_id_t(mf_remote_my_host()), instance);
    mf_init(config->allocator, config->status_callback, config->data_callback, config->name, handle,
            config->options, nullptr);
    return handle;
}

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
    const int64_t len = int64_t(length) + int64_t(attachment_length);
    ZQ_FATAL_ASSERT(len >= 0 && len <= MF_MAX_MESSAGE_LENGTH);
    mf_pipe_manager_remote_control(framework, object, text, length, attachment, attachment_length, manager);
}

void mf_remote_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                       mf_pipe_manager_t*)
{
    mf_remote_control(framework, object, text, length, nullptr, 0, nullptr);
}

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

void mf_remote_data(mf_handle_t framework, mf_object_handle_t object, const uint8_t* data, uint32_t length,
                    bool is_rtp)
{
    mf_host_id_t host;
    mf_instance_id_t instance;
    mf_handle_decompose(framework, &host, &instance);
    ZQ_FATAL_ASSERT(length <= MF_MAX_MESSAGE_LENGTH);
    if (host == 0)
        mf_data(framework, object, data, length, is_rtp);
    // Other hosts are reached only through the transport, which this build lacks: dropped.
}
