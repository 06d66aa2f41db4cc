/*
 * Declares five streaming readers that each own an Xml::XmlParser and act as its client, turning
 * element start, end and text callbacks into a fixed record. It also declares a conference-info
 * reader built on Rfc4575::Parser that hands out a caller-owned document. The caller gives body
 * bytes to processData piece by piece, marking the last piece final, then asks the getter
 * (parseSucceeded for relay credentials) for a copy of the record. The getter refuses while the
 * document is unfinished or was refused. For the five XML readers a refusal lasts until
 * resetParser, which must also come before a reader takes another document. The SipStack some
 * readers take supplies the logger for their messages and may be null.
 */
#pragma once
// Streaming readers of the XML bodies that arrive inside dialogs and in the
// answers to SERVICE requests. Each holds one XML parser whose client it is,
// and a state machine over element starts, ends and character data; names are
// compared case-sensitively and whole, by local name. The first structural
// error fails the reader until resetParser.

#include "common/xml/xml_parser.h"
#include "protocols/sip/conference_control/rfc4575_parser.h"
#include "protocols/sip/sip_message/sip_body_data.h"

#include <cstddef>
#include <cstdint>

class LoggingInterface;

// Trace switch of the batch-subscription reader; off, nothing sets it.
extern bool sip_batchsub_trace;

namespace Sip
{

class SipStack;

// application/media_control+xml: a picture fast update or freeze request.
class MediaControlParser : public Xml::XmlParserClient
{
public:
    MediaControlParser();
    ~MediaControlParser() override;

    // Feeds one piece of the body, with final set on the last. After a refusal it returns false
    // without parsing until resetParser.
    bool processData(const char* data, size_t length, bool final);
    void resetParser();
    // Copies the flags only after the final piece has closed the document without an XML error.
    bool getMediaControlData(MediaControlData* out) const;

    // Called by m_xmlParser during processData, not by callers.
    void elementStart(const char* ns, size_t nsLength, const char* name, size_t nameLength,
                      const ElementAttribute* attributes, uint32_t count) override;
    void payloadComplete() override;
    void payloadAborted() override;

private:
    // The state is Reading until the document ends. Complete and Failed are end states, and only
    // resetParser clears Failed.
    enum : uint32_t
    {
        Reading = 0,
        Complete = 1,
        Failed = 2,
    };

    Xml::XmlParser m_xmlParser;
    uint32_t m_state;
    MediaControlData m_data;
};

// application/ms-conf-invite+xml: an invitation to a conference.
class MsConfInviteParser : public Xml::XmlParserClient
{
public:
    explicit MsConfInviteParser(SipStack* stack);
    ~MsConfInviteParser() override;

    bool processData(const char* data, size_t length, bool final);
    void resetParser();
    bool getMsConfInviteData(MsConfInviteData* out) const;

    void elementStart(const char* ns, size_t nsLength, const char* name, size_t nameLength,
                      const ElementAttribute* attributes, uint32_t count) override;
    void bodyData(const char* data, size_t length) override;
    void elementEnd(const char* ns, size_t nsLength, const char* name, size_t nameLength) override;
    void payloadComplete() override;
    void payloadAborted() override;

    // Where the reader stands in the document. Failed is sticky, and Complete is reached only from
    // InConferencing when the document ends.
    enum State : uint32_t
    {
        Start,
        InConferencing,
        InFocusUri,
        InSubject,
        InConversationId,
        InAudio,
        InVideo,
        InIm,
        InFirstIm,
        Complete,
        Failed,
    };
    State state() const { return m_state; }

private:
    // A counted view of one fixed array: bytes are appended at length, never past size, and no
    // terminator is stored.
    struct Text
    {
        char* buffer;
        uint32_t size;
        uint32_t length;
    };
    void clearValues();
    bool append(Text* text, const char* data, size_t length);

    Xml::XmlParser m_xmlParser;
    SipStack* m_stack;
    State m_state;
    // These capacities bound each text: a 513-byte focus-uri is refused, while 512 bytes fit.
    char m_focusUri[512];
    char m_firstIm[1024];
    char m_subject[256];
    char m_conversationId[1024];
    // The index order focus-uri, first-im, subject, conversation-id is the one bodyData and
    // getMsConfInviteData assume.
    Text m_texts[4];
    // 0 element absent, 1 available="true", 2 any other value.
    uint32_t m_audio;
    uint32_t m_video;
    uint32_t m_applicationSharing;
    uint32_t m_im;
};

// application/msrtc-adrl-categorylist+xml: a batch subscription.
class BatchSubParser : public Xml::XmlParserClient
{
public:
    explicit BatchSubParser(SipStack* stack);
    ~BatchSubParser() override;

    bool processData(const char* data, size_t length, bool final);
    void resetParser();
    bool getSubscriptionData(BatchSubscriptionData* out) const;
    // Prints only while sip_batchsub_trace is on, to the stack's logger or else to stdout.
    void traceMessage(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    void elementStart(const char* ns, size_t nsLength, const char* name, size_t nameLength,
                      const ElementAttribute* attributes, uint32_t count) override;
    void elementEnd(const char* ns, size_t nsLength, const char* name, size_t nameLength) override;
    void payloadComplete() override;
    void payloadAborted() override;

    // Done is set when </batchSub> closes the top level. Failed comes from a root with neither uri
    // nor name, or from an XML error.
    enum State : uint32_t
    {
        Start,
        InBatchSub,
        InAction,
        InAdhocList,
        InResource,
        InCategoryList,
        InCategory,
        Done,
        Failed,
    };

private:
    // Sets the state and traces it together with the caller's line.
    void moveTo(State next, unsigned line);

    Xml::XmlParser m_xmlParser;
    State m_state;
    BatchSubscriptionData m_data;
    // Taken from the stack once, at construction. When it is null, traces go to stdout.
    LoggingInterface* m_logger;
};

// application/msrtc-media-relay-auth+xml: media relay credentials.
class MsrtcMediaRelayAuthParser : public Xml::XmlParserClient
{
public:
    explicit MsrtcMediaRelayAuthParser(SipStack* stack);
    ~MsrtcMediaRelayAuthParser() override;

    bool processData(const char* data, size_t length, bool final);
    void resetParser();
    bool parseSucceeded(MrasResponseData* out) const;
    // Per the tests, a relay with a location and a host name but neither port is refused, and
    // adding a TCP port makes it valid.
    static bool mediaRelayDataValid(const MrasMediaRelayData* relay);
    SipStack* stack() const { return m_stack; }
    void trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    void elementStart(const char* ns, size_t nsLength, const char* name, size_t nameLength,
                      const ElementAttribute* attributes, uint32_t count) override;
    void bodyData(const char* data, size_t length) override;
    void elementEnd(const char* ns, size_t nsLength, const char* name, size_t nameLength) override;
    void payloadComplete() override;
    void payloadAborted() override;

    enum State : uint32_t
    {
        Start,
        InResponse,
        InCredentialsResponse,
        InCredentials,
        InUsername,
        InPassword,
        InDuration,
        InRelayList,
        InRelay,
        InLocation,
        InHostName,
        InUdpPort,
        InTcpPort,
        SkippingRelay,
        Complete,
        Failed,
    };

private:
    Xml::XmlParser m_xmlParser;
    SipStack* m_stack;
    State m_state;
    // Holds one element's text. The tests refuse a 600-digit duration that does not fit.
    char m_scratch[512];
    uint32_t m_scratchLength;
    MrasResponseData m_data;
    MrasMediaRelayData m_relay;
};

// application/vnd-microsoft-roaming-provisioning-v2+xml: provisioning data.
class VndMsRoamingProvisioningV2Parser : public Xml::XmlParserClient
{
public:
    explicit VndMsRoamingProvisioningV2Parser(SipStack* stack);
    ~VndMsRoamingProvisioningV2Parser() override;

    bool processData(const char* data, size_t length, bool final);
    void resetParser();
    bool getResponseData(MicrosoftProvisioningV2ResponseData* out) const;
    bool writeToScratchBuffer(const char* data, size_t length);

    void elementStart(const char* ns, size_t nsLength, const char* name, size_t nameLength,
                      const ElementAttribute* attributes, uint32_t count) override;
    void bodyData(const char* data, size_t length) override;
    void elementEnd(const char* ns, size_t nsLength, const char* name, size_t nameLength) override;
    void payloadComplete() override;
    void payloadAborted() override;

    enum State : uint32_t
    {
        Start,
        InMeetingPolicy,
        InInstance,
        InMeetingSize,
        InMrasUri,
        InFocusFactoryUri,
        InPoolUri,
        Failed,
    };

private:
    void fail();
    LoggingInterface* logger() const;

    Xml::XmlParser m_xmlParser;
    SipStack* m_stack;
    // mrasUri has 256 bytes, so the tests' 257-byte value is refused. The two 512-byte URIs refuse
    // 513 bytes.
    char m_mrasUri[256];
    uint32_t m_mrasUriLength;
    char m_focusFactoryUri[512];
    uint32_t m_focusFactoryUriLength;
    char m_poolUri[512];
    uint32_t m_poolUriLength;
    // -1 when no MeetingSize was read or its text was not a number, as the tests expect.
    int32_t m_meetingSize;
    bool m_meetingSizeRead;
    // Collects the MeetingSize text. Text over 512 bytes fails the reader with an error log.
    char m_scratch[512];
    uint32_t m_scratchLength;
    State m_state;
};

// application/conference-info+xml read for the stack.
class SipRfc4575Parser : public Rfc4575::Parser
{
public:
    explicit SipRfc4575Parser(SipStack* stack);
    ~SipRfc4575Parser() override;

    // The finished document (the caller owns it), or null.
    Rfc4575::ConferenceInfoData* extractConferenceInfoData();
    SipStack* stack() const { return m_stack; }

private:
    SipStack* m_stack;
};

} // namespace Sip
