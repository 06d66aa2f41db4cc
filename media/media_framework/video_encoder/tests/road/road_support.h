#pragma once
// Helpers of the encoder's road tests: commands, files, loopback ports,
// child processes (tshark, ffmpeg) and the one framework test driver.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/media_framework/testing/mf_test_driver.h"

namespace mf_video_encoder_road {

using Bytes = std::vector<uint8_t>;

bool run(const std::string& command);
bool have(const char* tool);
std::string output_of(const std::string& command);
Bytes read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text);
std::string base64_of(const Bytes& in);
// A scratch directory removed when the program ends.
std::string scratch(const char* name);
// An even loopback UDP port whose odd neighbour is free too.
uint16_t free_port_pair();
// Whether something has a UDP socket bound to the port.
bool udp_port_bound(uint16_t port);
// Starts a command through /bin/sh in its own process group; its output to the files given.
pid_t spawn(const std::string& command, const std::string& out_path, const std::string& err_path);
// SIGINT to the child's process group, then waits; its exit status (-1 when it did not end in 20 s).
int interrupt_and_wait(pid_t child);

// Starts tshark on lo for UDP datagrams to the port and waits until it captures.
pid_t start_capture(const std::string& pcap, uint16_t port, const std::string& dir);
// tshark's fields of every datagram to the port, one line each.
std::vector<std::string> capture_fields(const std::string& pcap, const std::string& decode_as,
                                        const std::string& fields);

mf_testing::ZqMfTestDriver* driver();
// Reports of one object whose first line is the name.
std::vector<std::string> reports_of(mf_object_handle_t object, const std::string& name);
long long report_value(const std::string& report, const std::string& key);
bool wait_for(const std::function<bool()>& condition, int timeout_ms);

// A 30 fps H.264 stream (baseline, key frame every 30) of `frames` testsrc
// pictures of `size` ("1280x720") that change at the rate `changes` (per
// second, "1/3"), as an Annex B file.
bool make_stream(const std::string& dir, const std::string& size, int frames, const std::string& changes,
                 std::string* path);
// ffmpeg sending the stream as RTP (payload type 96) to the port, in real time.
pid_t send_stream(const std::string& stream, uint16_t port, const std::string& dir);

} // namespace mf_video_encoder_road
