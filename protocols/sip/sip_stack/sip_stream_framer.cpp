/*
 * Splits a received byte stream into SIP messages and parses each body on the way. receive runs
 * m_sipParser over the head until it reports complete, then counts body bytes against
 * Content-Length and passes each piece to feedBody, which picks a parser by the body type the head
 * declared. When the count is reached, completeBody moves that parser's results into m_message,
 * the receiver gets framedMessageComplete, and finishMessage resets the parsers and calls
 * framedMessageEnded. m_message, m_headerComplete, m_bodyStarted, m_bodyBytesRead and m_text carry
 * one message across any number of receive calls, so those steps always run in that order.
 */
#include "protocols/sip/sip_stack/sip_stream_framer.h"

#include <cstdio>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace Sip
{

namespace
{
// The XML and C3P parsers take 32-bit lengths; larger pieces go in slices.
constexpr size_t kMaxSlice = 0x10000000;
} // namespace

// m_sipParser and m_sdpParser are handed the same m_scratch buffer, and the SIP parser fills
// m_message. Both are declared before the parsers, so they exist at this point. The two multipart
// states get this framer as their owner, which is how they reach m_sdpParser.
StreamFramer::StreamFramer(SipStack* stack, FramedMessageReceiver* receiver)
    : m_stack(stack),
      m_receiver(receiver),
      m_sipParser(stack, m_scratch, sizeof(m_scratch), &m_message),
      m_sdpParser(m_scratch, sizeof(m_scratch), stack ? stack->getSdpParserLogger() : nullptr),
      m_sdpFragParser(stack),
      m_msConfInviteParser(stack),
      m_batchSubParser(stack),
      m_mediaRelayAuthParser(stack),
      m_provisioningParser(stack),
      m_conferenceInfoParser(stack),
      m_alternativeState(this),
      m_mixedState(this)
{
}

StreamFramer::~StreamFramer()
{
    // A message cut off by the closing connection: its body results go too.
    if (m_message.conferenceInfo) {
        m_message.conferenceInfo->destroy();
        m_message.conferenceInfo = nullptr;
    }
}

bool StreamFramer::receive(const char* data, size_t length)
{
    // Only the first failure in a chunk is recorded for the log line; later failures only keep
    // error set.
    bool error = false;
    size_t errorOffset = 0;
    const char* errorPlace = "";
    const bool print = m_stack != nullptr && m_stack->getPrintReceivedData();
    while (length > 0) {
        if (print) {
            // printf takes its field width and precision as int, so a larger remainder is clamped
            // to 0x7fffffff.
            int width = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
            printf("%*.*s", width, width, data);
        }
        if (!m_headerComplete) {
            size_t consumed = 0;
            bool complete = false;
            // When the head is not yet complete, the loop stops and the next receive call
            // continues it; consumed only counts once complete is true.
            if (!m_sipParser.parse(data, length, &consumed, &complete)) {
                // Resynchronise: the head failed, so try again one byte further on.
                if (!error) {
                    errorOffset = m_sipParser.failureOffset();
                    errorPlace = m_sipParser.failurePlace();
                }
                error = true;
                // This resets the head parser, so the next attempt begins a new message at the
                // following byte.
                finishMessage();
                ++data;
                --length;
                continue;
            }
            if (!complete)
                break;
            m_headerComplete = true;
            // consumed covers the head only; whatever follows in the chunk is this message's body
            // or the next message.
            data += consumed;
            length -= consumed;
            // No body: feedBody never runs and m_bodyStarted stays false. completeBody still runs,
            // so a text/plain message gets an empty instant-message block.
            if (m_message.contentLength == 0) {
                completeBody();
                m_receiver->framedMessageComplete(&m_message);
                finishMessage();
            }
            continue;
        }
        // Example: Content-Length 300, 100 bytes read, 500 bytes in hand: take is 200, last is
        // true, and 300 bytes go round the loop as the next head.
        uint64_t remaining = m_message.contentLength - m_bodyBytesRead;
        size_t take = remaining < length ? static_cast<size_t>(remaining) : length;
        bool last = take == remaining;
        feedBody(data, take, last);
        m_bodyBytesRead += take;
        data += take;
        length -= take;
        if (last) {
            completeBody();
            m_receiver->framedMessageComplete(&m_message);
            finishMessage();
        }
    }
    if (error) {
        // One line per receive: the resynchronisation fails again on most of the bytes that follow.
        char peer[96];
        // The default framedPeer writes an empty string, and peer[0] then drops the " from " part.
        m_receiver->framedPeer(peer, sizeof(peer));
        LoggingInterface* logger = m_stack ? m_stack->getLoggingInterface() : nullptr;
        if (logger)
            logger->messageWarning("SIP: parse or data error in previous network receive%s%s: bad byte in %s at "
                                   "offset %zu of a message; bytes dropped up to the next message",
                                   peer[0] ? " from " : "", peer, errorPlace, errorOffset);
        else
            printf("SIP: parse or data error in previous network receive\n");
    }
    return error;
}

void StreamFramer::feedBody(const char* data, size_t length, bool last)
{
    switch (m_message.bodyType) {
    case BODY_SDP:
        // A failed write sets m_sdpFailed, which skips the rest of the body and keeps completeBody
        // from taking a description.
        if (!m_sdpFailed && length > 0 && !m_sdpParser.writeData(data, length))
            m_sdpFailed = true; // the rest of this body is dropped
        return;
    case BODY_SDP_FRAGMENT:
        m_sdpFragParser.handleData(data, length);
        return;
    case BODY_MULTIPART_ALTERNATIVE:
    case BODY_MULTIPART_MIXED:
        // The boundary and owner are set once, on the first piece; m_bodyStarted is set at the end
        // of this method.
        if (!m_bodyStarted) {
            m_multipartParser.setBoundary(m_message.multipartBoundary,
                                          static_cast<size_t>(m_message.multipartBoundaryLength));
            if (m_message.bodyType == BODY_MULTIPART_ALTERNATIVE)
                m_multipartParser.setOwner(&m_alternativeState);
            else
                m_multipartParser.setOwner(&m_mixedState);
        }
        // last lets the multipart parser close its final part.
        m_multipartParser.processData(data, length, last);
        break;
    case BODY_TEXT_PLAIN:
        // Text is capped at kMaxPlainText. Example: with 7990 bytes held and 20 arriving, 10 are
        // kept, the flag is set, and later pieces are ignored.
        if (!m_textTruncated) {
            size_t room = kMaxPlainText - m_text.size();
            if (length > room) {
                m_text.append(data, room);
                m_textTruncated = true;
            } else {
                m_text.append(data, length);
            }
        }
        break;
    case BODY_CONFERENCE_INFO:
        // The offset passed is m_bodyBytesRead from before this piece, since receive adds take
        // only after feedBody returns.
        if (LoggingHelper* helper = m_stack ? m_stack->getLoggingHelper() : nullptr)
            helper->rfc4575DataReceived(data, static_cast<unsigned>(length), static_cast<unsigned>(m_bodyBytesRead),
                                        m_message.contentLength);
        [[fallthrough]];
    case BODY_MEDIA_CONTROL:
    case BODY_C3P:
    case BODY_MS_CONF_INVITE:
    case BODY_ADRL_CATEGORY_LIST:
    case BODY_MEDIA_RELAY_AUTH:
    case BODY_ROAMING_PROVISIONING_V2:
        // XML bodies, sliced for the parsers' 32-bit lengths; an empty final
        // piece still tells a parser that its body is complete.
        do {
            // Example: a final piece of 0x18000000 bytes goes as 0x10000000 with final false, then
            // 0x08000000 with final true.
            size_t slice = length > kMaxSlice ? kMaxSlice : length;
            bool final = last && slice == length;
            switch (m_message.bodyType) {
            case BODY_MEDIA_CONTROL:
                m_mediaControlParser.processData(data, slice, final);
                break;
            case BODY_C3P:
                m_c3pParser.processData(data, static_cast<unsigned>(slice), final);
                break;
            case BODY_MS_CONF_INVITE:
                m_msConfInviteParser.processData(data, slice, final);
                break;
            case BODY_CONFERENCE_INFO:
                m_conferenceInfoParser.processData(data, static_cast<unsigned>(slice), final);
                break;
            case BODY_ADRL_CATEGORY_LIST:
                m_batchSubParser.processData(data, slice, final);
                break;
            case BODY_MEDIA_RELAY_AUTH:
                m_mediaRelayAuthParser.processData(data, slice, final);
                break;
            // The outer cases leave only BODY_ROAMING_PROVISIONING_V2 for this branch.
            default:
                m_provisioningParser.processData(data, slice, final);
                break;
            }
            data += slice;
            length -= slice;
        } while (length > 0);
        break;
    default:
        break; // no reader: the bytes are only counted
    }
    // Set even for bodies without a reader; it tells finishMessage that a parser may hold state.
    m_bodyStarted = true;
}

// The body is complete: its results go into the record.
void StreamFramer::completeBody()
{
    MessageData* m = &m_message;
    switch (m->bodyType) {
    case BODY_SDP:
        if (!m_sdpFailed && m->contentLength > 0)
            m->sessionDescription = m_sdpParser.getSessionDescription();
        break;
    case BODY_MULTIPART_ALTERNATIVE:
    case BODY_MULTIPART_MIXED: {
        // The chosen state keeps its own description until finishMessage resets it, so the record
        // gets a clone.
        const SessionDescription* found = m->bodyType == BODY_MULTIPART_ALTERNATIVE
                                              ? m_alternativeState.sessionDescription()
                                              : m_mixedState.sessionDescription();
        if (found)
            m->sessionDescription = found->clone();
        break;
    }
    case BODY_MEDIA_CONTROL:
        m->mediaControlValid = m_mediaControlParser.getMediaControlData(&m->mediaControl);
        break;
    case BODY_C3P:
        m->c3pMessageValid = m_c3pParser.getMessage(&m->c3pMessage);
        break;
    case BODY_MS_CONF_INVITE:
        m->msConfInviteValid = m_msConfInviteParser.getMsConfInviteData(&m->msConfInvite);
        break;
    case BODY_CONFERENCE_INFO: {
        // The record owns this result; finishMessage destroys it after framedMessageComplete
        // returns unless the receiver has cleared the pointer.
        m->conferenceInfo = m_conferenceInfoParser.extractConferenceInfoData();
        if (m->conferenceInfo == nullptr) {
            LoggingInterface* logger = m_stack ? m_stack->getLoggingInterface() : nullptr;
            unsigned line = 0;
            // The line is in the warning only when the parser can name one.
            bool known = m_conferenceInfoParser.getFailureLine(&line);
            if (logger && known)
                logger->messageWarning("SIP: could not parse application/conference-info+xml at line %u", line);
            else if (logger)
                logger->messageWarning("SIP: could not parse application/conference-info+xml");
        }
        break;
    }
    case BODY_TEXT_PLAIN:
        completeText();
        break;
    case BODY_ADRL_CATEGORY_LIST:
        m->batchSubscriptionValid = m_batchSubParser.getSubscriptionData(&m->batchSubscription);
        break;
    case BODY_MEDIA_RELAY_AUTH:
        m->mrasResponseValid = m_mediaRelayAuthParser.parseSucceeded(&m->mrasResponse);
        break;
    case BODY_ROAMING_PROVISIONING_V2:
        m->provisioningResponseValid = m_provisioningParser.getResponseData(&m->provisioningResponse);
        break;
    default:
        break;
    }
}

// A text/plain body becomes the instant-message block, its sender from Ms-Sender.
void StreamFramer::completeText()
{
    InboundInstantMessageData* im = &m_message.instantMessage;
    im->present = true;
    // The display name is copied with its header length; the URI and EPID are copied as terminated
    // strings.
    zq_string_copy(im->senderDisplayName, sizeof(im->senderDisplayName), m_message.msSenderDisplayName,
                   static_cast<uint32_t>(m_message.msSenderDisplayNameLength));
    zq_string_copy(im->senderUri, sizeof(im->senderUri), m_message.msSenderUri);
    zq_string_copy(im->senderEpid, sizeof(im->senderEpid), m_message.msSenderEpid);
    // m_message is reused from message to message, so text left from an earlier message is
    // released before it is replaced.
    sharedTextRelease(im->text);
    im->text = sharedTextCreate(m_text.data(), m_text.size());
    im->textTruncated = m_textTruncated;
    if (im->text == nullptr)
        return;
    // The extra byte is room for the terminator. When the UTF-8-aware copy takes fewer bytes than
    // were collected, the text counts as truncated.
    uint32_t size = static_cast<uint32_t>(m_text.size() + 1);
    uint32_t copied = zq_string_copy_utf8_safe(im->text, size, m_text.data(), static_cast<uint32_t>(m_text.size()));
    if (copied < m_text.size())
        im->textTruncated = true;
}

// After a complete or discarded message: every parser back to its start.
void StreamFramer::finishMessage()
{
    // This covers a result the receiver did not take and one from a message discarded during
    // resynchronisation.
    if (m_message.conferenceInfo) {
        m_message.conferenceInfo->destroy();
        m_message.conferenceInfo = nullptr;
    }
    // Only the parsers of this message's body kind can hold anything.
    if (m_bodyStarted) {
        switch (m_message.bodyType) {
        case BODY_SDP:
            m_sdpParser.reset();
            break;
        case BODY_SDP_FRAGMENT:
            m_sdpFragParser.resetParser();
            break;
        case BODY_MULTIPART_ALTERNATIVE:
        case BODY_MULTIPART_MIXED:
            // Multipart parts that hold SDP are parsed through m_sdpParser as well, so it is reset
            // here too.
            m_sdpParser.reset();
            m_multipartParser.resetParser();
            m_mixedState.reset();
            m_alternativeState.multipartBoundaryStart(); // drops the description it kept
            break;
        case BODY_MEDIA_CONTROL:
            m_mediaControlParser.resetParser();
            break;
        case BODY_C3P:
            m_c3pParser.resetParser();
            break;
        case BODY_MS_CONF_INVITE:
            m_msConfInviteParser.resetParser();
            break;
        case BODY_CONFERENCE_INFO:
            m_conferenceInfoParser.resetParser();
            break;
        case BODY_TEXT_PLAIN:
            m_text.clear();
            m_textTruncated = false;
            break;
        case BODY_ADRL_CATEGORY_LIST:
            m_batchSubParser.resetParser();
            break;
        case BODY_MEDIA_RELAY_AUTH:
            m_mediaRelayAuthParser.resetParser();
            break;
        case BODY_ROAMING_PROVISIONING_V2:
            m_provisioningParser.resetParser();
            break;
        default:
            break;
        }
    }
    // The framing state is cleared before the receiver is told, so bodyBytesRead and contentLength
    // read zero inside framedMessageEnded.
    m_headerComplete = false;
    m_bodyStarted = false;
    m_sdpFailed = false;
    m_bodyBytesRead = 0;
    m_sipParser.reset();
    m_receiver->framedMessageEnded();
}

} // namespace Sip
