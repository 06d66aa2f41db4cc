// Parses arbitrary bytes whole and in two-byte pieces; the outcome and, for
// accepted documents, the events must agree.
#include "common/xml/xml_parser.h"

#include <cstdlib>
#include <string>

namespace
{

class Collector : public Xml::XmlParserClient
{
public:
    void elementStart(const char* ns, size_t ns_length, const char* name, size_t name_length,
                      const ElementAttribute* attributes, uint32_t count) override
    {
        events += "<";
        if (ns)
            events.append(ns, ns_length).append(1, '|');
        events.append(name, name_length);
        for (uint32_t i = 0; i < count; ++i)
        {
            events += " ";
            if (attributes[i].ns)
                events.append(attributes[i].ns, attributes[i].ns_length).append(1, '|');
            events.append(attributes[i].name, attributes[i].name_length).append(1, '=');
            events.append(attributes[i].value, attributes[i].value_length);
        }
        events += ">";
    }
    void bodyData(const char* data, size_t length) override { events.append(data, length); }
    void elementEnd(const char* ns, size_t ns_length, const char* name, size_t name_length) override
    {
        events += "</";
        if (ns)
            events.append(ns, ns_length).append(1, '|');
        events.append(name, name_length).append(1, '>');
    }
    void payloadComplete() override { ++completions; }
    void payloadAborted() override {}
    std::string events;
    int completions = 0;
};

bool run(const uint8_t* data, size_t size, size_t chunk, std::string& events)
{
    Xml::XmlParser parser;
    Collector client;
    parser.setClient(&client);
    bool ok = true;
    size_t offset = 0;
    do
    {
        const size_t n = size - offset < chunk ? size - offset : chunk;
        int code = 0;
        size_t error_offset = 0;
        ok = parser.parse(reinterpret_cast<const char*>(data) + offset, n, offset + n == size, &code, &error_offset);
        if (!ok && error_offset > n)
            abort();
        offset += n;
    } while (ok && offset < size);
    if (ok && client.completions != 1)
        abort();
    events = client.events;
    // The same parser must take a new document after a reset.
    parser.reset();
    client.events.clear();
    if (!parser.parse("<r/>", 4, true, nullptr, nullptr) || client.events != "<r></r>")
        abort();
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string whole_events;
    std::string piece_events;
    const bool whole = run(data, size, size ? size : 1, whole_events);
    const bool pieces = run(data, size, 2, piece_events);
    if (whole != pieces)
        abort();
    if (whole && whole_events != piece_events)
        abort();
    return 0;
}
