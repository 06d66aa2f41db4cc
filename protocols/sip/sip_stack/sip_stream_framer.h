#pragma once
// Cuts a SIP byte stream (TCP or TLS, chunks of any size) into complete
// messages: the head through Sip::SipParser, the body by Content-Length, fed
// piece by piece to the parser of its content type. Malformed input is
// dropped one byte at a time until a head parses again; the stream stays
// usable. One thread at a time drives a framer (the connection's receive
// path), so it takes no lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/conference_control/c3p_parser.h"
#include "protocols/sip/sip_message/multipart_parser.h"
#include "protocols/sip/sip_message/sip_message_data.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_message/xml_body_parsers.h"

namespace Sip
{

class SipStack;

// What the framer tells its owner.
class FramedMessageReceiver
{
public:
    // A complete message with its body results; the receiver stamps the
    // transport fields and hands it on. The session description in it
    // belongs to whoever handles the message.
    virtual void framedMessageComplete(MessageData* message) = 0;
    // A message was handled or discarded and the framing state is clear
    // again: the bytes counted since the last message start over.
    virtual void framedMessageEnded() = 0;
    // The peer and transport for log lines ("192.0.2.1:5060 over TLS"); empty when unknown.
    virtual void framedPeer(char* out, size_t size)
    {
        if (size > 0)
            out[0] = '\0';
    }

protected:
    ~FramedMessageReceiver() = default;
};

class StreamFramer : public MultipartStateOwner
{
public:
    static constexpr size_t kScratchSize = 4096;
    static constexpr size_t kMaxPlainText = 8000;

    StreamFramer(SipStack* stack, FramedMessageReceiver* receiver);
    ~StreamFramer() override;
    StreamFramer(const StreamFramer&) = delete;
    StreamFramer& operator=(const StreamFramer&) = delete;

    // Frames one received chunk; every message it completes is handed to the
    // receiver before this returns. Returns whether the chunk held bytes that
    // did not parse (the caller has already been told through the log).
    bool receive(const char* data, size_t length);

    // Between messages: nothing of a message is pending.
    bool headerComplete() const { return m_headerComplete; }
    uint64_t bodyBytesRead() const { return m_bodyBytesRead; }
    uint32_t contentLength() const { return m_headerComplete ? m_message.contentLength : 0; }

    SdpParser* multipartStateOwner_getSdpParser() override { return &m_sdpParser; }

private:
    void feedBody(const char* data, size_t length, bool last);
    void completeBody();
    void completeText();
    void finishMessage();

    SipStack* m_stack;
    FramedMessageReceiver* m_receiver;
    char m_scratch[kScratchSize];
    MessageData m_message;
    SipParser m_sipParser;
    bool m_headerComplete = false;
    uint64_t m_bodyBytesRead = 0;
    bool m_bodyStarted = false;
    bool m_sdpFailed = false;

    SdpParser m_sdpParser;
    SdpFragParser m_sdpFragParser;
    MediaControlParser m_mediaControlParser;
    MsConfInviteParser m_msConfInviteParser;
    C3p::Parser m_c3pParser;
    BatchSubParser m_batchSubParser;
    MsrtcMediaRelayAuthParser m_mediaRelayAuthParser;
    VndMsRoamingProvisioningV2Parser m_provisioningParser;
    SipRfc4575Parser m_conferenceInfoParser;
    MultipartParser m_multipartParser;
    MultipartAlternativeState m_alternativeState;
    MultipartMixedState m_mixedState;

    std::string m_text;
    bool m_textTruncated = false;
};

} // namespace Sip
