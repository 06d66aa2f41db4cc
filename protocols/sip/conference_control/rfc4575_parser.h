#pragma once
// Reads an application/conference-info+xml body, fed in chunks of any size,
// into a new Rfc4575::ConferenceInfoData. A flat state machine over element
// starts, character data and element ends; names are matched by local name.
// Elements it does not know are skipped with their content.

#include <cstddef>
#include <cstdint>

#include "common/xml/xml_parser.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"

class LoggingInterface;

// Trace switch of the parser; off, and nothing in the system sets it.
extern bool rfc4575_logging_enabled;

namespace Rfc4575
{

class Parser : public Xml::XmlParserClient
{
public:
    static constexpr uint32_t kStateComplete = 55;
    static constexpr uint32_t kStateFailed = 56;
    static constexpr uint32_t kScratchSize = 1024;

    explicit Parser(LoggingInterface* logger);
    ~Parser() override;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // False once the XML itself is broken.
    bool processData(const char* data, unsigned length, bool last);
    // Hands over the finished document (the caller destroys it), or null.
    ConferenceInfoData* extractConferenceData();
    bool parseComplete();
    // The code of the first content failure, when parsing failed.
    bool getFailureLine(unsigned* code) const;
    // Ready for a new document; destroys one that was not extracted.
    void resetParser();
    void traceMessage(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    bool writeToScratchBuffer(const char* data, unsigned length);
    void elementStartUserHelper(const char* name, size_t length, const ElementAttribute* attributes, uint32_t count,
                                LinkedList<UserData>* list);

    void elementStart(const char* ns, size_t ns_length, const char* name, size_t name_length,
                      const ElementAttribute* attributes, uint32_t count) override;
    void bodyData(const char* data, size_t length) override;
    void elementEnd(const char* ns, size_t ns_length, const char* name, size_t name_length) override;
    void payloadComplete() override;
    void payloadAborted() override;

private:
    void fail(uint32_t code);
    void startElement(const char* name, size_t length, const ElementAttribute* attributes, uint32_t count);
    void endElement(const char* name, size_t length);
    void readRootAttributes(const ElementAttribute* attributes, uint32_t count);
    void readEndpointAttributes(const ElementAttribute* attributes, uint32_t count);
    void readViewEntityAttributes(const ElementAttribute* attributes, uint32_t count);
    void scratchText(const char* data, size_t length, uint32_t overflowFailure);
    void appendText(char* field, unsigned size, const char* data, size_t length, uint32_t overflowFailure);
    void endConfUriEntry();
    void endServiceUriEntry();

    Xml::XmlParser m_xmlParser;
    uint32_t m_parserState = 0;
    LoggingInterface* m_logger;
    uint32_t m_failureLine = 0;
    bool m_payloadComplete = false;
    bool m_xmlFailed = false;
    char m_scratch[kScratchSize + 1];
    uint32_t m_scratchUsed = 0;
    bool m_scratchOverflow = false;
    uint32_t m_depth = 0;
    // Depth of an unknown element being skipped with its content; 0 when none.
    uint32_t m_skipDepth = 0;
    uint32_t m_userListType = 0;
    ConferenceInfoData* m_document = nullptr;
    UserData* m_user = nullptr;
    EndpointData* m_endpoint = nullptr;
    EndpointDataMedia* m_media = nullptr;
    ConferenceViewEntityData* m_viewEntity = nullptr;
    ConferenceViewEntityData* m_avView = nullptr;
    ConferenceViewMediaEntry* m_viewMedia = nullptr;
    MediaFiltersRules* m_filtersRules = nullptr;
    UriAndPurpose* m_uriEntry = nullptr;
    UriAndPurpose m_spareUri;
};

} // namespace Rfc4575
