#pragma once
// The test driver's framework shared by this program's tests, the statuses
// it recorded, and producers and consumers of RTP connection records.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_common/include/rtp_connection.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/fixtures/mf_driver_fixture.h"
#include "media/media_framework/video_channel/mf_video_channel.h"

namespace mf_video_channel_test {

using mf_fixture::wait_until;

inline mf_testing::ZqMfTestDriver* driver()
{
    static mf_testing::ZqMfTestDriver* d = mf_testing::ZqMfTestDriver::Create("video channel test", "");
    return d;
}

inline mf_global_context* framework()
{
    return driver() != nullptr ? mf_get_global_context(driver()->framework()) : nullptr;
}

inline std::vector<std::string> errors_for(mf_object_handle_t object)
{
    return mf_fixture::texts_of(driver(), object, MF_STATUS_ERROR);
}

// The JSON reports of the object, in order, with the given event name.
inline std::vector<nlohmann::json> json_reports(mf_object_handle_t object, const std::string& event)
{
    std::vector<nlohmann::json> out;
    for (const mf_testing::status_entry& s : driver()->statuses()) {
        if (s.object != object || s.type != MF_STATUS_JSON_REPORT)
            continue;
        nlohmann::json j = nlohmann::json::parse(s.text, nullptr, false);
        if (j.is_object() && j.value("event", "") == event)
            out.push_back(j);
    }
    return out;
}

// A producer's end: answers the side channel with its session and the mark id.
struct producer
{
    rtp_output out;
    rtp_sidechannel_data answer{};
    producer(uint64_t session, uint8_t vid, uint8_t mark_id = 5)
    {
        rtp_output_init(&out);
        out.user_data = this;
        out.sidechannel = [](void* u, rtp_sidechannel_data& d) { d = static_cast<producer*>(u)->answer; };
        answer.valid = true;
        answer.session_object_id = session;
        answer.session_vid = vid;
        answer.switch_mark_extension_id = mark_id;
    }
    ~producer()
    {
        if (out.connected_to != nullptr)
            rtp_disconnect(&out);
        rtp_output_destroy(&out);
    }
};

// A consumer's end: keeps the SSRC and sequence number of each packet.
struct consumer
{
    rtp_input in;
    std::vector<std::pair<uint32_t, uint16_t>> got;
    consumer()
    {
        rtp_input_init(&in);
        in.user_data = this;
        in.packet = [](void* u, const rtp_packet* p) {
            const uint8_t* d = p->data;
            static_cast<consumer*>(u)->got.emplace_back(uint32_t(d[8]) << 24 | d[9] << 16 | d[10] << 8 | d[11],
                                                        uint16_t(d[2] << 8 | d[3]));
        };
    }
    ~consumer() { rtp_input_destroy(&in); }
};

// RTP bytes with a one-byte header extension holding the switch mark when marked.
inline rtp_packet_t* make_packet(uint32_t ssrc, uint16_t seq, bool marked = false, uint32_t csrc = 0,
                                 uint8_t mark_id = 5)
{
    std::vector<uint8_t> b = {uint8_t(0x80 | (marked ? 0x10 : 0) | (csrc != 0 ? 1 : 0)), 96, uint8_t(seq >> 8),
                              uint8_t(seq), 0, 0, 0, 0, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                              uint8_t(ssrc)};
    if (csrc != 0)
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(csrc >> (24 - 8 * i)));
    if (marked)
        for (int x : {0xBE, 0xDE, 0x00, 0x01, mark_id << 4, 0x40, 0x00, 0x00})
            b.push_back(uint8_t(x));
    for (int i = 0; i < 30; i++)
        b.push_back(uint8_t(i));
    return rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "test", false);
}

inline void send(producer& p, rtp_packet_t* packet)
{
    rtp_output_send(&p.out, packet);
    rtp_packet_destroy(packet);
}

} // namespace mf_video_channel_test
