#pragma once
// A recording stand-in for the resilience encoder operations: every call
// the object makes is kept as a text line; queued callbacks run inside the
// object's next tuln_encoder_process, on its worker.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct rtp_packet;

namespace tuln_encoder_double {

std::vector<std::string> calls();
void clear_calls();
void queue(const std::function<void()>& replay);

struct given
{
    void* output_context;
    void (*output)(void*, rtp_packet*);
    void* json_context;
    void (*json)(void*, const std::string&, const nlohmann::json&);
};
given callbacks();

} // namespace tuln_encoder_double
