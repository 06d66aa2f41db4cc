#pragma once
// Framework handles and the routing of control messages and data posts.
//
// A framework handle is 0xBEEF << 16 | host id << 8 | instance id with the
// upper 32 bits zero; host 0 is this process. Every control text and data
// post of the application enters here and goes to the framework of that
// handle. Only the local mode (0) is available in this build: a framework in
// this process, no transport; texts for other hosts go nowhere.

#include <cstdarg>
#include <cstdint>

#include "media/media_framework/engine/media_framework.h"

class MemoryAllocator;
struct mf_pipe_manager_t;

typedef uint8_t mf_host_id_t;
typedef uint8_t mf_instance_id_t;

#define MF_MAX_MESSAGE_LENGTH 0x10000000u
#define MF_MAX_HOSTS 255
#define MF_REMOTE_CONTROLF_SIZE 512
#define MF_HANDLE_MARKER 0xBEEFu

typedef enum
{
    MF_REMOTE_MODE_LOCAL = 0,
    MF_REMOTE_MODE_MASTER = 1,
    MF_REMOTE_MODE_SLAVE = 2,
    MF_REMOTE_MODE_AUTO = 3,
    MF_REMOTE_MODE_SLAVE_OWN_CALLBACKS = 4
} mf_remote_mode_t;

struct mf_remote_config_t
{
    MemoryAllocator* allocator;
    mf_status_callback_t status_callback;
    mf_data_callback_t data_callback;
    const char* name;
    const char* options;
    uint32_t host_id;
    bool instance_specified;
    uint8_t instance_id;
    const char* media_address;
    uint32_t data_threads;
    bool quick_exit;
    bool secure;
    bool multiplexed;
};

// Passed through to the transport's start; otherwise reserved.
struct mf_remote_init_output_t
{
    uint64_t reserved;
};

typedef void (*mf_remote_death_callback_t)(mf_handle_t framework);
typedef void (*mf_remote_debug_callback_t)(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object,
                                           const char* text, uint32_t length);

// ---- handles ----
inline mf_handle_t mf_handle_compose(mf_host_id_t host, mf_instance_id_t instance)
{
    return (mf_handle_t(MF_HANDLE_MARKER) << 16) | (mf_handle_t(host) << 8) | instance;
}
inline bool mf_handle_valid(mf_handle_t handle)
{
    return (handle >> 16) == MF_HANDLE_MARKER;
}
// Host and instance of a handle; a bad handle is a programming error that
// stops the process after a log line.
void mf_handle_decompose(mf_handle_t handle, mf_host_id_t* host, mf_instance_id_t* instance);

// ---- set-up ----
// Creates the framework as the mode says and returns its handle; 0 when the
// mode is not available here (with a log line).
mf_handle_t mf_remote_init(mf_remote_mode_t mode, const mf_remote_config_t* config,
                           const mf_remote_init_output_t* output);
mf_handle_t mf_remote_init(mf_remote_mode_t mode, MemoryAllocator* allocator, mf_status_callback_t status,
                           mf_data_callback_t data, const char* name, int host_id, const char* media_address);
void mf_remote_set_config(mf_remote_mode_t mode, const mf_remote_config_t* config);
uint32_t mf_remote_my_host();
void mf_remote_set_death_callback(mf_remote_death_callback_t callback);
void mf_remote_control_set_debug_callback(mf_remote_debug_callback_t callback);
[[noreturn]] void mf_remote_exit(int status);
// "mf_remote: %s\n" on standard output, the text cut at 256 characters.
void mf_remote_log(const char* format, ...);
// The process-wide configuration as stored (for diagnostics and tests).
mf_remote_config_t mf_remote_get_config();

// ---- control ----
void mf_remote_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                       const uint8_t* attachment, uint32_t attachment_length, mf_pipe_manager_t* manager);
void mf_remote_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                       mf_pipe_manager_t* manager = nullptr);
void mf_remote_control(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object, const char* text,
                       uint32_t length, const uint8_t* attachment, uint32_t attachment_length,
                       mf_pipe_manager_t* manager);
void mf_remote_control(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object, const char* text,
                       uint32_t length, mf_pipe_manager_t* manager);
void mf_remote_vcontrolf(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object,
                         const uint8_t* attachment, uint32_t attachment_length, const char* format, va_list arguments);
void mf_remote_controlf(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object,
                        const char* format, ...);
void mf_remote_controlf(mf_handle_t framework, mf_object_handle_t object, const char* format, ...);
void mf_remote_controlf(mf_handle_t framework, mf_object_handle_t object, const uint8_t* attachment,
                        uint32_t attachment_length, const char* format, ...);
void mf_remote_connect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                       mf_object_handle_t consumer);
void mf_remote_disconnect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                          mf_object_handle_t consumer);
void mf_remote_connect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                       uint8_t producer_index, mf_object_handle_t consumer, uint8_t consumer_index);
void mf_remote_disconnect(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t producer,
                          uint8_t producer_index, mf_object_handle_t consumer, uint8_t consumer_index);

// ---- data ----
void mf_remote_data(mf_handle_t framework, mf_object_handle_t object, const uint8_t* data, uint32_t length,
                    bool is_rtp);
