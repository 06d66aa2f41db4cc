// Entry of every complete received message, and the datagram receive path.
#include <cstdio>
#include <memory>

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_message/xml_body_parsers.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace Sip
{

namespace
{
constexpr size_t kDatagramScratchSize = 512;
} // namespace

void SipStack::handleCompleteMessage(MessageData* message)
{
    if (m_messageObserver != nullptr)
        m_messageObserver(m_messageObserverContext, message);
    // Routing to calls and the answers without a call come with the dispatch
    // code; until then the message ends here and the description it carries
    // (which belongs to its handler) is freed.
    SessionDescription::free(message->sessionDescription);
    message->sessionDescription = nullptr;
}

void SipStack::dataReceived(NetworkDatagramProvider* provider, const IpAddress* remote, unsigned short remotePort,
                            const IpAddress* local, unsigned short localPort, const char* data, unsigned long length)
{
    // The record is large: one per datagram from the heap rather than the stack frame.
    std::unique_ptr<MessageData> message(new (std::nothrow) MessageData());
    if (!message)
        return;
    char scratch[kDatagramScratchSize];
    SipParser parser(this, scratch, sizeof(scratch), message.get());
    size_t consumed = 0;
    bool complete = false;
    bool parsed = parser.parse(data, length, &consumed, &complete);
    if (!parsed || !complete || message->callId[0] == '\0') {
        printf("Rx datagram parsing failed\n");
        return;
    }

    const char* body = data + consumed;
    size_t held = length - consumed;
    uint32_t contentLength = message->contentLength;
    if (message->bodyType == BODY_SDP && contentLength > 0) {
        if (held < contentLength) {
            if (m_logger)
                m_logger->messageError("truncated SDP received in UDP SIP message (%u+%u > %u)",
                                       static_cast<unsigned>(consumed), contentLength,
                                       static_cast<unsigned>(length));
            message->bodyTruncated = true;
        } else {
            char sdpScratch[kDatagramScratchSize];
            SdpParser sdp(sdpScratch, sizeof(sdpScratch), m_sdpParserLogger);
            if (sdp.writeData(body, contentLength))
                message->sessionDescription = sdp.getSessionDescription();
            else if (m_logger)
                m_logger->messageError("failed to parse SDP received in UDP SIP message");
        }
    } else if (message->bodyType == BODY_MEDIA_CONTROL && contentLength > 0) {
        MediaControlParser mediaControl;
        bool whole = held >= contentLength;
        mediaControl.processData(body, whole ? contentLength : held, whole);
        if (whole)
            message->mediaControlValid = mediaControl.getMediaControlData(&message->mediaControl);
    }

    message->provider = provider;
    message->connection = nullptr;
    if (local)
        message->localAddress = *local;
    message->localPort = localPort;
    if (remote)
        message->remoteAddress = *remote;
    message->remotePort = remotePort;
    handleCompleteMessage(message.get());
    // Whatever the handler left attached goes with the record.
    SessionDescription::free(message->sessionDescription);
    message->sessionDescription = nullptr;
}

} // namespace Sip
