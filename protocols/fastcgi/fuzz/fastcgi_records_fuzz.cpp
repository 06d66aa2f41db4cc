// FastCGI records from the web server, in arbitrary slices, through one
// connection; handlers answer at once, hold, or answer a held request later.
#include <cstddef>
#include <cstdint>

#include "common/zq_environment/zq_environment.h"
#include "protocols/fastcgi/tests/fcgi_test_support.h"

using namespace fcgi_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser runs once per process, so environment and timer setup are shared by
    // every input rather than repeated per call.
    static bool ready = [] {
        if (zq_environment_memory_allocator == nullptr)
            zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
        return true;
    }();
    (void)ready;

    // Each input gets a fresh server and connection with no header verdict and a server request
    // limit of 4096 bytes.
    Harness h(nullptr, 4096);
    std::vector<uint32_t> held;
    h.handler([](const FastCgi::Request& r) { return r.uriPrefixMatches({"hold"}); },
              [&](const FastCgi::Request&, uint32_t id, FastCgi::Response*) {
                  // Returning false leaves the request unanswered; its id waits here for a later
                  // "now" request to answer it.
                  held.push_back(id);
                  return false;
              });
    h.handler([](const FastCgi::Request& r) { return r.uriPrefixMatches({"now"}); },
              [&](const FastCgi::Request& r, uint32_t, FastCgi::Response* response) {
                  // Answering the newest held request from inside another request's handler sends
                  // a reply for a different request while this one is still being processed.
                  if (!held.empty()) {
                      FastCgi::Response later;
                      later.setResponse(200, r.getRequestData().c_str(), r.getRequestContentType().c_str());
                      later.headers.emplace_back(r.getQueryString(), r.getMethod());
                      h.server->sendResponse(held.back(), later);
                      held.pop_back();
                  }
                  response->setJsonResponse(200, r.getFullUri().c_str());
                  return true;
              });
    // The first byte picks whether writes complete at once.
    h.transport->autoWrite = size == 0 || (data[0] & 1) != 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < input.size()) {
        // Slice lengths run from 1 to 97 and come from the input itself, so record boundaries fall
        // anywhere: a byte of 200 gives 1 + 200 % 97 = 7 bytes.
        size_t step = 1 + (uint8_t(input[at]) % 97);
        h.transport->feed(input.substr(at, step));
        at += step;
        // Taking the debug text between slices walks the connection state while requests are half
        // read.
        h.server->getConnectionDebug();
    }
    // Drains the writes left queued when autoWrite is off.
    h.transport->flushWrites();
    (void)parseReplies(h.transport->output);
    // Closing with requests possibly still held exercises teardown of waiting requests.
    h.transport->closed();
    return 0;
}
