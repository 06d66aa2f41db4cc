#pragma once
// A recording stand-in for the resilience decoder operations: every call
// the object makes is kept as a text line, and the test can make the
// stand-in call the object back (packets, reports, JSON events) on the
// object's own worker, at its next tuln_decoder_process.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tuln_double {

std::vector<std::string> calls();
void clear_calls();
// Queued callbacks run inside the next tuln_decoder_process.
void queue(const std::function<void()>& replay);
// What the text form of tuln_decoder_get_report writes.
void set_report_text(const std::string& text);

// The callbacks the object gave the stand-in (null until set).
struct given
{
    void* context;
    void (*rtp)(void*, const uint8_t*, int32_t, bool, int32_t);
    void (*report)(void*, const char*, const char*, int32_t);
    void (*json)(void*, const std::string&, const nlohmann::json&);
};
given callbacks();

} // namespace tuln_double
