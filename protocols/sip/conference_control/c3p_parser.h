#pragma once
// Reads an application/cccp+xml body, fed in chunks, into a C3p::Message: the
// requests a conferencing unit receives and the responses a conference client
// receives. The conference-info element of addConference requests and
// getConference responses goes to an embedded Rfc4575::Parser.

#include <cstddef>
#include <cstdint>

#include "common/xml/xml_parser.h"
#include "protocols/sip/conference_control/c3p_message.h"
#include "protocols/sip/conference_control/rfc4575_parser.h"

namespace C3p
{

class Parser : public Xml::XmlParserClient
{
public:
    static constexpr uint32_t kStateFailed = 1;
    static constexpr uint32_t kStateComplete = 34;
    static constexpr uint32_t kScratchSize = 1024;

    Parser();
    ~Parser() override;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // False once the XML itself is broken.
    bool processData(const char* data, unsigned length, bool last);
    // Copies the finished message; a conference-information document moves
    // into it. False when no complete message was read.
    bool getMessage(Message* out);
    void resetParser();
    bool setRequestId(const ElementAttribute* attributes, uint32_t count);
    bool setToAndFrom(const ElementAttribute* attributes, uint32_t count);
    bool writeToScratchBuffer(const char* data, unsigned length);

    void elementStart(const char* ns, size_t ns_length, const char* name, size_t name_length,
                      const ElementAttribute* attributes, uint32_t count) override;
    void bodyData(const char* data, size_t length) override;
    void elementEnd(const char* ns, size_t ns_length, const char* name, size_t name_length) override;
    void payloadComplete() override;
    void payloadAborted() override;

private:
    void fail();
    void startRoot(const char* name, size_t length, const ElementAttribute* attributes, uint32_t count);
    void startRequestMethod(const char* name, size_t length, const ElementAttribute* attributes, uint32_t count);
    void startResponseMethod(const char* name, size_t length, const ElementAttribute* attributes, uint32_t count);
    void startGetConferenceChild(const char* name, size_t length, const ElementAttribute* attributes,
                                 uint32_t count);
    // The end of the embedded conference-info: takes its document.
    void endEmbedded(const char* ns, size_t ns_length, const char* name, size_t name_length, uint32_t next);

    Xml::XmlParser m_xmlParser;
    Type m_type = TYPE_INVALID;
    Method m_method = METHOD_INVALID;
    Code m_code = CODE_NONE;
    uint32_t m_requestId = 0;
    char m_to[kText1023];
    char m_from[kText1023];
    uint32_t m_state = 0;
    Rfc4575::ConferenceInfoData* m_conferenceInfo = nullptr;
    Rfc4575::Parser m_embedded;
    MessageData m_data;
    char m_scratch[kScratchSize + 1];
    uint32_t m_scratchUsed = 0;
    bool m_rolesSeen = false;
    uint32_t m_depth = 0;
    uint32_t m_embeddedDepth = 0; // depth of the embedded conference-info element
    bool m_xmlFailed = false;
};

} // namespace C3p
