#pragma once
// A framework of this process whose statuses and data are recorded, and a
// video encoder object made directly over the recording engine stand-in.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_framework/fixtures/mf_engine_fixture.h"
#include "media/media_framework/video_encoder/mf_video_encoder.h"
#include "media/media_framework/video_encoder/tests/double/video_encoder_double.h"

namespace mf_video_encoder_double_test {

using mf_fixture::data_item;
using mf_fixture::data_items;
using mf_fixture::record_mutex;
using mf_fixture::status_line;
using mf_fixture::statuses;

inline mf_global_context* framework()
{
    return mf_fixture::engine_framework("video encoder double test", 0xBEEF0162);
}

// Statuses of one kind for one object since the last take.
inline std::vector<std::string> take_statuses(mf_object_handle_t object, mf_status_t type)
{
    std::lock_guard<std::mutex> lock(record_mutex());
    std::vector<std::string> out;
    std::vector<status_line> rest;
    for (status_line& s : statuses()) {
        if (s.object == object && s.type == type)
            out.push_back(s.text);
        else
            rest.push_back(s);
    }
    statuses().swap(rest);
    return out;
}

inline std::vector<data_item> take_data(mf_object_handle_t object)
{
    std::lock_guard<std::mutex> lock(record_mutex());
    std::vector<data_item> out;
    std::vector<data_item> rest;
    for (data_item& d : data_items())
        (d.object == object ? out : rest).push_back(d);
    data_items().swap(rest);
    return out;
}

// The value of one "Key value" line of a report text; -1 when absent.
inline long long report_value(const std::string& report, const std::string& key)
{
    const std::string needle = "\n" + key + " ";
    const size_t at = report.find(needle);
    if (at == std::string::npos)
        return -1;
    return std::stoll(report.substr(at + needle.size()), nullptr, 0);
}

// One object made by calling the type's create directly, outside the scheduler.
struct encoder_object
{
    explicit encoder_object(mf_object_handle_t handle) : o(std::make_unique<mf_object_t>())
    {
        ctx = framework();
        o->handle = handle;
        snprintf(o->tag, sizeof(o->tag), "ve_%llx", static_cast<unsigned long long>(handle));
        mf_video_encoder_create(ctx, o.get());
        video_encoder_double::take();
        video_encoder_double::take_output_packets();
        take_statuses(handle, MF_STATUS_ERROR);
    }
    ~encoder_object() { mf_video_encoder_destroy(ctx, o.get()); }
    mf_video_encoder_context_t* c() const { return static_cast<mf_video_encoder_context_t*>(o->state); }
    rtp_packet_builder_t* builder() const { return rtp_tx_get_packet_builder(c()->rtp_tx); }

    void send(const std::string& text, const std::vector<uint8_t>& block = {})
    {
        std::string copy = text;
        mf_data_block_t b{};
        std::vector<uint8_t> bytes = block;
        b.data = bytes.data();
        b.length = uint32_t(bytes.size());
        mf_video_encoder_process_message(ctx, o.get(), copy.data(), uint32_t(copy.size()),
                                         block.empty() ? nullptr : &b);
    }
    std::vector<std::string> errors() const { return take_statuses(o->handle, MF_STATUS_ERROR); }

    mf_global_context* ctx;
    std::unique_ptr<mf_object_t> o;
};

} // namespace mf_video_encoder_double_test
