// Arbitrary bytes through the AMF0 event parser: it must stay inside the
// message and balance nothing it was not given.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "apps/quenda/protocols/amf/amf_message_parser.h"

using namespace Quenda::Protocols::Amf;

namespace {

class Sink : public MessageParser::Handler
{
public:
    uint64_t sum = 0;
    void amf_handle_string(const uint8_t* d, uint32_t n) override { touch(d, n); }
    void amf_handle_double(double v) override { sum += uint64_t(v != v); }
    void amf_handle_boolean(bool v) override { sum += v; }
    void amf_handle_objectStart() override { ++sum; }
    void amf_handle_objectEnd() override { ++sum; }
    void amf_handle_ecmaStart(uint32_t c) override { sum += c; }
    void amf_handle_valueKey(const uint8_t* d, uint32_t n) override { touch(d, n); }
    void amf_handle_null() override { ++sum; }
    void amf_handle_undefined() override { ++sum; }
    LoggingInterface* getLoggingInterface() const override { return nullptr; }

private:
    // Reads every byte so the sanitizer sees any overrun.
    void touch(const uint8_t* d, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            sum += d[i];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy so reads past the end are caught.
    uint8_t* copy = new uint8_t[size ? size : 1];
    if (size)
        memcpy(copy, data, size);
    Sink sink;
    MessageParser::parse(&sink, copy, uint32_t(size), false);
    delete[] copy;
    return 0;
}
