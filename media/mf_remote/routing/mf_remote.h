#pragma once
// Framework handles and the routing of control messages and data posts.
//
// A framework handle is 0xBEEF << 16 | host id << 8 | instance id with the
// upper 32 bits zero; host 0 is this process. Every control text and data
// post of the application enters here and goes to the framework of that
// handle: the framework of this process, or, in the remote modes, a payload
// for the TCP transport to the framework's host.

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

// One piece of a payload handed to the transport without copying.
struct mf_remote_iovec_t
{
    const void* base;
    uint64_t length;
};

// Tags of the payloads exchanged between hosts.
enum
{
    MF_REMOTE_TAG_STATUS = 0,
    MF_REMOTE_TAG_DATA = 1,
    MF_REMOTE_TAG_DATA_TO_OBJECT = 2,
    MF_REMOTE_TAG_CONTROL = 3,
    MF_REMOTE_TAG_BACK_CHANNEL = 4
};
#define MF_PIPE_BACKCHANNEL_DATA_SIZE 24u
#define MF_REMOTE_BACKCHANNEL_PAYLOAD_SIZE 60u

// The receiver of back-channel records of pipe sources (installed by the
// pipe source object type): framework, object, sender reference, record.
typedef void (*mf_remote_backchannel_rx_t)(mf_handle_t framework, mf_object_handle_t object, uint64_t sender,
                                           const uint8_t* record);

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

// ---- transport ----
// Delivers one received payload (on a transport thread). Payloads of sender
// 255, of unknown tag, or whose lengths exceed the payload are dropped with
// a log line.
void mf_remote_packet_in(mf_host_id_t sender, uint8_t* payload, uint32_t length);
// The connection to a host failed.
void mf_remote_slave_dead(mf_host_id_t host);
// Hands a payload to the transport; dropped when there is none or the host
// has no connection.
void mf_remote_send(mf_host_id_t host, mf_handle_t framework, mf_remote_iovec_t* parts, int count, bool control,
                    bool data_channel);
void mf_remote_get_comms_callbacks(void (**poll)(void*),
                                   uint32_t (**stats)(void*, char*, uint32_t, uint64_t), void** context);
void mf_remote_set_backchannel_receiver(mf_remote_backchannel_rx_t receiver);
void mf_remote_pipe_backchannel_tx(mf_handle_t framework, mf_object_handle_t object, mf_handle_t sender,
                                   const uint8_t* record);
// The framework handle last seen from a host (0: none).
mf_handle_t mf_remote_host_handle(mf_host_id_t host);
// The callbacks that receive the statuses and data of other hosts; set by
// the remote modes of mf_remote_init (tests set them directly).
void mf_remote_set_received_callbacks(mf_status_callback_t status, mf_data_callback_t data);

// ---- data ----
void mf_remote_data(mf_handle_t framework, mf_object_handle_t object, const uint8_t* data, uint32_t length,
                    bool is_rtp);
