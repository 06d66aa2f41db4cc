#pragma once
// Test support for the control plane: one framework instance started the way
// the process starts it (pipe manager first, then the instance), a recorder
// of its status and data callbacks, and test object types with audio, video
// and RTP connection ends.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/audio/include/audio_connection.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_framework/control/mf_control.h"
#include "media/video/include/video_connection.h"

namespace mf_control_test {

constexpr mf_handle_t kFramework = 0xBEEF0007;

struct status_line
{
    mf_object_handle_t object;
    mf_status_t type;
    std::string text;
};

struct data_item
{
    mf_object_handle_t object;
    std::string tag;
    std::vector<uint8_t> bytes;
};

mf_global_context* instance();

// Everything the callbacks said since the last clear.
std::vector<status_line> statuses();
std::vector<data_item> data_items();
void clear_records();
size_t count_status(mf_status_t type, const std::string& text);
bool has_status(mf_status_t type, const std::string& text);
bool has_status_prefix(mf_status_t type, const std::string& prefix);

bool wait_until(const std::function<bool()>& pred, int timeout_ms = 20000);

// Sends a text through the default pipe manager, as a controller does.
void send(mf_object_handle_t object, const std::string& text);
void send_with_payload(mf_object_handle_t object, const std::string& text, const std::vector<uint8_t>& payload);

// Per-object state of the test types, reachable by handle.
struct test_object
{
    std::mutex mutex;
    audio_output_t audio_out;
    audio_input_t audio_in;
    video_output_t video_out;
    video_input_t video_in;
    rtp_output rtp_out;
    rtp_input rtp_in;
    std::vector<std::string> messages;
    std::vector<std::string> events;  // connection changes and deliveries, in order
    int data = 0;
    int surfaces = 0;
    int rtp_packets = 0;
    int runs = 0;
};
test_object* object_state(mf_object_handle_t handle);

// Types: "test_producer" (audio, video and RTP outputs at index 0),
// "test_consumer" (the three inputs at index 0), "test_video_producer"
// (video output only), "test_audio_consumer", "test_video_consumer" and
// "test_rtp_consumer" (that one input only). A
// "hold" control text makes a test object's worker wait until release_hold().
void hold(mf_object_handle_t handle);  // sends "hold" and waits until the worker stands in it
void release_hold();
extern std::atomic<int> g_holding;

// Creates an object by control text and waits until its worker created it.
void create(mf_object_handle_t handle, const char* type);
// Destroys an object by control text and waits until its slot is free.
void destroy(mf_object_handle_t handle);
// Waits until every message queued for the object has been handled.
bool drained(mf_object_handle_t handle, int timeout_ms = 20000);

std::string connect_text(bool connect, mf_object_handle_t producer, mf_object_handle_t consumer,
                         uint16_t producer_index = 0, uint16_t consumer_index = 0, bool speculative = false);

} // namespace mf_control_test
