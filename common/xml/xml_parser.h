#pragma once

#include <cstddef>
#include <cstdint>

class LoggingInterface;

// When set, attribute lists cut at kMaxAttributes are reported here as errors.
extern LoggingInterface* XmlErrorLogging;

namespace Xml
{

// Receiver of the parser's events. Names arrive split into namespace URI and
// local name; every string comes with its length and points into the parser's
// buffers, valid only during the call.
class XmlParserClient
{
public:
    struct ElementAttribute
    {
        const char* ns; // null when the attribute has no namespace
        size_t ns_length;
        const char* name;
        size_t name_length;
        const char* value;
        size_t value_length;
    };

    virtual void elementStart(const char* ns, size_t ns_length, const char* name, size_t name_length,
                              const ElementAttribute* attributes, uint32_t count) = 0;
    // Character data, possibly in several pieces per text node.
    virtual void bodyData(const char* data, size_t length);
    virtual void elementEnd(const char* ns, size_t ns_length, const char* name, size_t name_length);
    // After the final chunk, whether it parsed or not.
    virtual void payloadComplete() = 0;
    virtual void payloadAborted() = 0;
    virtual ~XmlParserClient();
};

// One namespace-aware XML parser that serves one document after another:
// feed chunks, the last with final set, then reset() before the next.
class XmlParser
{
public:
    static constexpr uint32_t kMaxAttributes = 500;

    XmlParser();
    ~XmlParser();

    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    void setClient(XmlParserClient* client);

    // False when the chunk is malformed; error_code then receives the parser's
    // error code and error_offset the offset of the error inside this chunk
    // (0 for a later failure of the same document). Either may be null.
    bool parse(const char* data, size_t length, bool final, int* error_code, size_t* error_offset);

    // Parses what earlier chunks left buffered. Expat may hold back a short
    // chunk until more input comes (its defence against re-parsing one long
    // token over and over); a reader that must know now what the bytes so far
    // hold asks for it once. Same result as parse().
    bool flush();

    // Prepares for a new document; from inside a callback it takes effect
    // when the running parse() returns.
    void reset();

private:
    static void elementStartHandler(void* user, const char* name, const char** attributes);
    static void elementEndHandler(void* user, const char* name);
    static void characterDataHandler(void* user, const char* data, int length);
    static void cdataStartHandler(void* user);
    static void cdataEndHandler(void* user);
    void installHandlers();
    void resetNow();

    void* m_parser; // XML_Parser
    XmlParserClient* m_client = nullptr;
    bool m_inParse = false;
    bool m_resetPending = false;
    bool m_errorReported = false;
    bool m_inCdata = false;
    uint64_t m_total = 0;
};

} // namespace Xml
