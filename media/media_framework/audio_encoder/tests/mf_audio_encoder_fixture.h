#pragma once
// One test driver per process, a scratch directory, helpers to send texts
// and read an object's statuses, and a recording stand-in for the engine
// and sender calls that control messages make.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_framework/audio_encoder/mf_audio_encoder.h"
#include "media/media_framework/fixtures/mf_driver_fixture.h"

namespace mf_audio_encoder_test {

using mf_fixture::output_of;
using mf_fixture::report_value;
using mf_fixture::run;
using mf_fixture::wait_until;
using mf_testing::ZqMfTestDriver;

// Created on the first call and kept for the process; driver() calls it first, so the directory
// exists before the driver is made.
inline const std::string& scratch()
{
    static const std::string dir = mf_fixture::make_scratch_removed_at_exit("mf_audio_encoder");
    return dir;
}

// One driver per process, created on first use and never deleted here.
inline ZqMfTestDriver* driver()
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("audio encoder test", scratch());
    return d;
}

inline std::vector<std::string> texts(mf_object_handle_t object, mf_status_t type)
{
    return mf_fixture::texts_of(driver(), object, type);
}

inline std::vector<std::string> reports(mf_object_handle_t object, const std::string& name)
{
    return mf_fixture::named(texts(object, MF_STATUS_REPORT), name);
}

// Keeps this object's entries whose tag starts with the prefix; an empty prefix keeps them all.
inline std::vector<mf_testing::data_entry> data_of(mf_object_handle_t object, const std::string& tag_prefix)
{
    std::vector<mf_testing::data_entry> out;
    for (const mf_testing::data_entry& d : driver()->data())
        if (d.object == object && d.tag.compare(0, tag_prefix.size(), tag_prefix) == 0)
            out.push_back(d);
    return out;
}

// Null when no object has the handle, as after destruction.
inline mf_object_t* object_of(mf_object_handle_t handle)
{
    return mf_lookup_object(driver()->framework(), handle);
}

// Casts the object's state to the encoder context without checking its type, so the result is only
// meaningful for audio_encoder handles.
inline mf_audio_encoder_context_t* context_of(mf_object_handle_t handle)
{
    mf_object_t* o = object_of(handle);
    return o != nullptr ? static_cast<mf_audio_encoder_context_t*>(o->state) : nullptr;
}

// Errors of an object other than the markers that send() uses.
inline std::vector<std::string> errors(mf_object_handle_t object)
{
    // Marker texts are dropped wherever zz_applied_ occurs, but the two unrecognised-message texts
    // only when they open the text. A test that needs the latter reads texts() directly.
    std::vector<std::string> out;
    for (const std::string& t : texts(object, MF_STATUS_ERROR))
        if (t.find("zz_applied_") == std::string::npos && t.find("Unrecognised audio encoder message.") != 0 &&
            t.find("Unrecognised audio decoder message.") != 0)
            out.push_back(t);
    return out;
}

// Sends a control text and waits until the object has applied it.
inline void send(mf_object_handle_t handle, const std::string& text, const std::vector<uint8_t>& block = {},
                 const std::string& type = "audio_encoder")
{
    mf_fixture::send_applied(driver(), handle, text, block, type);
}

// One object of a type, destroyed at the end of the test.
struct scoped_object
{
    // Creation is asynchronous, so the constructor waits until the object is found with its state
    // attached before a test touches its context.
    scoped_object(mf_object_handle_t h, const char* type) : handle(h)
    {
        EXPECT_TRUE(driver()->create(handle, type));
        EXPECT_TRUE(wait_until([&] {
            mf_object_t* o = object_of(handle);
            return o != nullptr && o->state != nullptr;
        }));
    }
    ~scoped_object()
    {
        // Waits until lookup fails, so the next object starts without this one still present.
        driver()->destroy(handle);
        wait_until([&] { return object_of(handle) == nullptr; });
    }
    mf_object_handle_t handle;
};

// ---- the recording stand-in for the engine and sender calls ----

inline std::mutex& calls_mutex()
{
    // Allocated once and never freed, so it stays usable while other statics are destroyed at
    // exit.
    static std::mutex* m = new std::mutex();
    return *m;
}
inline std::vector<std::string>& call_log()
{
    static std::vector<std::string>* log = new std::vector<std::string>();
    return *log;
}
inline bool& double_has_codec()
{
    static bool has = true;
    return has;
}

// Lets the compiler check each format string against its arguments.
inline void record_call(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void record_call(const char* format, ...)
{
    // vsnprintf cuts texts past 511 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The lock is held only around the push, because the object's thread records calls while the
    // test thread takes them.
    std::lock_guard<std::mutex> lock(calls_mutex());
    call_log().push_back(text);
}

// Swapping under the lock returns the log and leaves it empty in one step, so no call is lost or
// returned twice.
inline std::vector<std::string> take_calls()
{
    std::lock_guard<std::mutex> lock(calls_mutex());
    std::vector<std::string> out;
    out.swap(call_log());
    return out;
}

// Writes two lowercase hex digits per byte, so {1, 2, 0xff} gives 0102ff; b holds two digits and a
// terminator. Empty data gives -.
inline std::string hex_bytes(const uint8_t* data, uint32_t length)
{
    std::string out;
    char b[4];
    for (uint32_t i = 0; i < length; i++) {
        snprintf(b, sizeof(b), "%02x", unsigned(data[i]));
        out += b;
    }
    return out.empty() ? "-" : out;
}

// Entries bind by position, so their order must match the fields of mf_audio_encoder_calls_t. The
// lambdas capture nothing and convert to plain function pointers. The table is static, so its
// address stays valid while it is installed in a context.
inline const mf_audio_encoder_calls_t& recording_calls()
{
    static const mf_audio_encoder_calls_t calls = {
        [](audio_encoder_t*, uint8_t pt, const audio_codec_info_t* i) {
            record_call("configure %u %s rate=%u bit_rate=%u frame_ms=%g frames=%u vad=%d channels=%u", unsigned(pt),
                        i->name, i->sample_rate, i->bit_rate, double(i->frame_size_ms),
                        unsigned(i->frames_per_rtp_packet), int(i->vad_enabled), unsigned(i->max_channels));
        },
        [](audio_encoder_t*, const audio_codec_info_t*) { return double_has_codec(); },
        [](audio_encoder_t*, uint8_t pt, uint32_t rate) { record_call("configure_rfc2833 %u %u", unsigned(pt), rate); },
        [](audio_encoder_t*, bool on, bool over, uint8_t v) {
            record_call("rud_configure %d %d %u", int(on), int(over), unsigned(v));
        },
        [](audio_encoder_t*, bool on) { record_call("enable_mean_square_pow %d", int(on)); },
        [](audio_encoder_t*, uint16_t id) { record_call("set_rfc6464_id %u", unsigned(id)); },
        [](audio_encoder_t*, bool on) { record_call("set_send_csrc %d", int(on)); },
        [](audio_encoder_t*, const char* digits, int length, int duration, int gap, int pause, bool inband,
           int rfc2833, int repeats, int peak_a, int peak_b, int fa, int fb, audio_subchannel_t channel) {
            record_call("dtmf_string %.*s %d %d %d inband=%d rfc2833=%d repeats=%d peaks=%d,%d freq=%d,%d channel=%d",
                        length, digits, duration, gap, pause, int(inband), rfc2833, repeats, peak_a, peak_b, fa, fb,
                        int(channel));
        },
        [](audio_encoder_t*, unsigned loss) { record_call("set_packet_loss_hint %u", loss); },
        [](audio_encoder_t*, uint32_t t) { record_call("set_timestamp %x", t); },
        [](rtp_packet_builder_t*, int pt) { record_call("set_payload_type %d", pt); },
        [](rtp_packet_builder_t*, uint32_t count, const uint32_t* list) {
            // Appends each listed CSRC in decimal, so a count of 0 prints just set_csrc 0.
            std::string values;
            for (uint32_t i = 0; i < count; i++)
                values += " " + std::to_string(list[i]);
            record_call("set_csrc %u%s", count, values.c_str());
        },
        [](rtp_packet_builder_t*, uint32_t seq) { record_call("set_sequence_number %u", seq); },
        [](rtp_packet_builder_t*, uint32_t bps) { record_call("set_pacing_bandwidth %u", bps); },
        [](rtp_packet_builder_t*, bool on, uint64_t id) {
            record_call("set_flow_id %d %llx", int(on), static_cast<unsigned long long>(id));
        },
        [](rtp_tx_t*, uint16_t id, const uint8_t* data, uint32_t length) {
            // Null data prints none; the temporary string from hex_bytes lives until record_call
            // returns.
            record_call("configure_rfc5285 %u %s", unsigned(id), data != nullptr ? hex_bytes(data, length).c_str() : "none");
        },
        [](rtp_tx_t*, uint16_t id, uint16_t version) {
            record_call("configure_tuln %u %u", unsigned(id), unsigned(version));
        },
        [](rtp_tx_t*, uint32_t ssrc) { record_call("set_ssrc %x", ssrc); },
        [](rtp_tx_t*, uint32_t ssrc, bool any, zq_srtp_profile_t profile, const uint8_t*, uint32_t length) {
            // Only the key length is logged, not the key bytes.
            record_call("set_srtp %x any=%d profile=%d key=%u", ssrc, int(any), int(profile), length);
        },
        [](rtp_tx_t*, uint32_t ssrc, uint32_t roc) {
            record_call("set_srtp_roc %x %u", ssrc, roc);
            // Reports success, so the object carries on as if the roc was accepted.
            return true;
        },
        [](rtp_tx_t*) { record_call("clear_srtp"); },
        [](rtp_tx_t*, const char* path) {
            record_call("record_rtp %s", path != nullptr ? path : "none");
            return true;
        },
        [](rtp_tx_t*, uint16_t channel) { record_call("set_turn_channel_number %u", unsigned(channel)); },
    };
    return calls;
}

} // namespace mf_audio_encoder_test
