// Feeds arbitrary bytes whole and one byte at a time; both must agree.
#include "common/rfc822/rfc822.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Records each field as "name:value" plus a newline, with "!" for a cut value, so two runs can be
// compared as one string.
class Collector : public Rfc822Parser
{
public:
    Collector() = default;
    Collector(char* buffer, size_t size) : Rfc822Parser(buffer, size) {}
    void fieldRead(const char* name, size_t name_length, const char* value, size_t value_length,
                   bool truncated) override
    {
        // abort() makes the fuzzer report a crash when either text is not terminated right at its
        // length.
        if (name[name_length] != '\0' || value[value_length] != '\0')
            abort();
        events.append(name, name_length).append(1, ':').append(value, value_length);
        events.append(truncated ? "!\n" : "\n");
    }
    std::string events;
};

struct Result
{
    std::string events;
    bool ok = true;
    bool complete = false;
    size_t consumed = 0;
};

// Feeds the input in pieces of `chunk` bytes and stops at the first failure or once the block is
// complete. Any bytes left after that are never offered.
Result run(Collector& parser, const uint8_t* data, size_t size, size_t chunk)
{
    Result r;
    for (size_t offset = 0; offset < size && !r.complete; offset += chunk)
    {
        const size_t n = size - offset < chunk ? size - offset : chunk;
        size_t consumed = 0;
        bool truncated = false;
        r.ok = parser.parse(reinterpret_cast<const char*>(data) + offset, n, &consumed, &r.complete, &truncated);
        r.consumed += consumed;
        if (!r.ok)
            break;
    }
    r.events = parser.events;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser reports errors with printf, so stdout goes to /dev/null. The static initializer
    // does this on the first input only.
    static bool quiet = (freopen("/dev/null", "w", stdout), true);
    (void)quiet;
    if (size == 0)
        return 0;
    // The first byte picks a small caller buffer or the growable one.
    const size_t buffer_size = data[0] & 0x3f;
    ++data;
    --size;
    std::vector<char> scratch(buffer_size);
    // Each parser gets its own buffer of the same size, so the two runs cannot overwrite each
    // other's fields.
    std::vector<char> scratch2(buffer_size);
    auto make = [&](std::vector<char>& b) {
        return buffer_size ? std::make_unique<Collector>(b.data(), b.size()) : std::make_unique<Collector>();
    };
    auto whole_parser = make(scratch);
    auto byte_parser = make(scratch2);
    // With size 0 the loop never runs. The chunk of 1 just keeps the step nonzero.
    const Result whole = run(*whole_parser, data, size, size ? size : 1);
    const Result bytes = run(*byte_parser, data, size, 1);
    if (whole.ok != bytes.ok || whole.events != bytes.events)
        abort();
    // Completion and byte counts are compared only when both runs succeeded. Events and success
    // are compared in every case.
    if (whole.ok && (whole.complete != bytes.complete || whole.consumed != bytes.consumed))
        abort();
    return 0;
}
