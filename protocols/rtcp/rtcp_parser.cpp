// The receive side: SRTCP removal, the compound-packet walk and the events
// of every packet kind. Received bytes are never trusted: every read is
// bounded by the packet it belongs to.
#include "common/logging/logging_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"

#include <cstring>
#include <unistd.h>

namespace Rtcp
{

namespace
{
constexpr int SRTP_STATUS_AUTH_FAIL = 7;
constexpr int SRTP_STATUS_REPLAY_FAIL = 9;
// Shortest message that can carry an SRTCP index and tag.
constexpr size_t MIN_PROTECTED_LENGTH = 12;
}  // namespace

bool RtcpSession::decryptRtcpMessage(uint8_t* data, int* length)
{
    const srtp_err_status_t status = srtp_unprotect_rtcp(m_rxSession, data, length);
    if (status == srtp_err_status_ok)
        return true;
    const char* text;
    if (int(status) == SRTP_STATUS_AUTH_FAIL)
    {
        m_authFailures.fetch_add(1);
        text = "RTCP unprotect authentication failure";
    }
    else if (int(status) == SRTP_STATUS_REPLAY_FAIL)
    {
        m_replayFailures.fetch_add(1);
        text = "RTCP unprotect replay failure";
    }
    else
    {
        m_cryptoFailures.fetch_add(1);
        text = "RTCP unprotect cryptography failure";
    }
    if (m_decryptionFailureOutput)
        logWarning("%s", text);
    return false;
}

// With a receive context only authentic messages are parsed: whatever fails
// to unprotect is counted and dropped.
bool RtcpSession::receiveProtected(uint8_t* buffer, size_t length)
{
    // When rtcp_sleep_on_rx is nonzero, each protected receive is held up by 100 ms before
    // anything is checked.
    if (rtcp_sleep_on_rx != 0)
        usleep(100 * 1000);
    // Anything shorter than MIN_PROTECTED_LENGTH is dropped without calling the SRTP library, so
    // it is not counted as a decryption failure.
    if (length < MIN_PROTECTED_LENGTH)
        return false;
    // srtp_unprotect_rtcp shrinks this length in place, so after a successful call plainLength
    // covers only the plaintext RTCP, without the index or the tag.
    int plainLength = int(length);
    if (!decryptRtcpMessage(buffer, &plainLength))
        return false;
    if (m_dumpReceived && logger != nullptr)
    {
        logger->messageInfo("Received RTCP message - after decrypt:");
        logger->hexDump(LOG_LEVEL_INFO, buffer, unsigned(plainLength), 16);
    }
    parseRtcpMessage(buffer, size_t(plainLength));
    return true;
}

bool RtcpSession::handleRtcpMessage(const uint8_t* data, size_t length, uint64_t receiveTime)
{
    // The probe timing in parseRtcpMessage reads this stored time, so it must be set before any
    // parsing. The overload below never sets it.
    m_currentReceiveTime = receiveTime;
    if (m_rxRefused)
        return false;
    // With no receive SRTP context, the caller's bytes are parsed directly and never copied.
    if (m_rxSession == nullptr)
    {
        if (m_dumpReceived && logger != nullptr)
        {
            logger->messageInfo("Received RTCP message:");
            logger->hexDump(LOG_LEVEL_INFO, data, length, 16);
        }
        parseRtcpMessage(data, length);
        return true;
    }
    // The caller's buffer is const and srtp_unprotect_rtcp decrypts in place, so the message is
    // first copied into m_decryptionBuffer. Anything larger than that buffer is refused.
    if (length > DECRYPTION_BUFFER_SIZE)
    {
        logWarning("Oversize RTCP message received; can't fit in decryption buffer");
        return false;
    }
    std::memcpy(m_decryptionBuffer, data, length);
    // The result is ignored: a message that fails to unprotect still returns true, because the
    // failure has already been counted in decryptRtcpMessage.
    receiveProtected(m_decryptionBuffer, length);
    return true;
}

bool RtcpSession::handleRtcpMessage(uint8_t* data, size_t length)
{
    // This overload decrypts in the caller's writable buffer and returns true on every path,
    // including a refused receive.
    if (m_rxRefused)
        return true;
    if (m_rxSession == nullptr)
    {
        if (rtcp_sleep_on_rx != 0)
            usleep(100 * 1000);
        parseRtcpMessage(data, length);
        return true;
    }
    receiveProtected(data, length);
    return true;
}

void RtcpSession::mirrorRtcpMessage(const uint8_t* data, size_t length, bool (*fn)(uint8_t*, size_t))
{
    if (m_rxRefused || length > DECRYPTION_BUFFER_SIZE)
        return;
    // The copy starts PREFIX_ROOM bytes into the buffer so that sendMessage has headroom in front
    // of the message, like the report buffers in the sender.
    std::memcpy(m_decryptionBuffer + PREFIX_ROOM, data, length);
    uint8_t* message = m_decryptionBuffer + PREFIX_ROOM;
    int plainLength = int(length);
    // With a receive context, the message must be long enough and must unprotect. Without one, it
    // passes through as plaintext.
    if (m_rxSession != nullptr && (length < MIN_PROTECTED_LENGTH || !decryptRtcpMessage(message, &plainLength)))
        return;
    // The decryption buffer keeps PREFIX_ROOM in front and TRAILER_ROOM behind.
    if (size_t(plainLength) + PREFIX_ROOM > DECRYPTION_BUFFER_SIZE)
        return;
    // fn may rewrite the plaintext in place. Only a true return sends it back out through
    // sendMessage, which applies the session's own transmit path.
    if (fn(message, size_t(plainLength)))
        sendMessage(message, size_t(plainLength));
}

void RtcpSession::parseRtcpMessage(const uint8_t* data, size_t length)
{
    // Probe timing: an SR with a report count of zero records a first time. The next SR or RR
    // records a second time and the byte length of the whole compound message, and marks an
    // estimate pending. The estimate is delivered by deliverPendingEstimate when a later SR or
    // report block matches a known stream.
    if (length >= 2)
    {
        const bool bareSr = data[1] == 200 && (data[0] & 0x1f) == 0;
        if (bareSr && m_processLyncRtcp)
        {
            m_firstProbeSeen = true;
            m_estimatePending = false;
            m_firstProbeTime = m_currentReceiveTime;
        }
        else if (m_firstProbeSeen && (data[1] == 200 || data[1] == 201))
        {
            m_secondProbeTime = m_currentReceiveTime;
            m_secondProbeBytes = length;
            m_firstProbeSeen = false;
            m_estimatePending = true;
        }
    }

    size_t offset = 0;
    // The walk stops once fewer than 4 bytes, a full common header, remain. Because packetLength
    // is checked against the remaining bytes, offset never passes length.
    while (length - offset >= 4)
    {
        const uint8_t* packet = data + offset;
        const uint8_t type = packet[1];
        // The length field counts 32-bit words minus one. For example, a field of 6 gives (6 + 1)
        // * 4 = 28 bytes.
        const size_t packetLength = (size_t(get16(packet + 2)) + 1) * 4;
        // A version other than 2, a type outside the RTCP range 200 to 206, or a packet running
        // past the end stops the whole walk. The packets after it in the compound are not parsed
        // either.
        if ((packet[0] >> 6) != 2 || type < 200 || type > 206 || packetLength > length - offset)
            break;
        switch (type)
        {
        case 200:
            // An SR needs its 28 bytes of header and sender info before any report block. An RR
            // needs 8 bytes of header and reporter SSRC.
            if (packetLength > 27)
                senderReportReceived(packet, packetLength);
            break;
        case 201:
            if (packetLength > 7)
                receiverReportReceived(packet, packetLength);
            break;
        case 202:
            sdesReceived(packet, packetLength);
            break;
        case 203:
            byeReceived(packet, packetLength);
            break;
        case 204:
            appReceived(packet, packetLength);
            break;
        case 205:
            rtpfbReceived(packet, packetLength);
            break;
        case 206:
            // PSFB needs its common header plus the sender and media SSRCs, 12 bytes, before any
            // FCI is read.
            if (packetLength >= 12)
                psfbReceived(packet, packetLength);
            break;
        default:
            break;
        }
        offset += packetLength;
    }
}

void RtcpSession::sdesReceived(const uint8_t*, size_t) {}
void RtcpSession::byeReceived(const uint8_t*, size_t) {}

void RtcpSession::deliverPendingEstimate(uint64_t id)
{
    if (!m_estimatePending)
        return;
    // The flag is cleared before the handler runs, so one probe pair produces at most one
    // estimate, reported against the first stream that triggers delivery.
    m_estimatePending = false;
    if (m_handler != nullptr)
        m_handler->newBandwidthEstimate(id, m_secondProbeTime - m_firstProbeTime, m_secondProbeBytes);
}

// Each block is 24 bytes, and the caller guarantees all 24 are inside the packet.
void RtcpSession::receiverReportBlockReceived(ReceiverReport* report, const uint8_t* block)
{
    *report = ReceiverReport();
    report->ssrc = get32(block);
    report->fractionLost = block[4];
    // The top byte of this word is fractionLost, so only the low 24 bits are the cumulative count.
    report->cumulativeLost = get32(block + 4) & 0xffffff;
    report->extendedHighestSequence = get32(block + 8);
    report->jitter = get32(block + 12);
    report->lsr = get32(block + 16);
    report->dlsr = get32(block + 20);
    report->roundTripTime = 0;
    // The round-trip time stays 0 when LSR is zero or the low 16 bits of DLSR are zero.
    if (report->lsr == 0 || (report->dlsr & 0xffff) == 0)
        return;
    const EncoderState* encoder = findEncoderStateBySsrc(report->ssrc);
    if (encoder == nullptr)
        return;
    const SendSlot* slot = nullptr;
    // LSR is matched against both NTP forms stored when a sender report went out. Only the two
    // slots kept by sendPendingReports can match.
    for (const SendSlot& candidate : encoder->slots)
    {
        if (candidate.compactNtp == report->lsr || candidate.alternativeNtp == report->lsr)
        {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr)
        return;
    // DLSR is in units of 1/65536 s, so dividing by 65.536 gives milliseconds. For example, 65536
    // gives 1000 ms, which is taken from the time since the matching SR was sent.
    const double elapsed = double(zq_timer_now()) - double(slot->time) - double(report->dlsr) / 65.536;
    // The result is clamped to the range from 1 to INT32_MAX, so a matched block never reports 0,
    // which would mean no measurement.
    int32_t rtt = 1;
    if (elapsed >= 2147483647.0)
        rtt = 2147483647;
    else if (elapsed >= 1.0)
        rtt = int32_t(elapsed);
    report->roundTripTime = rtt;
}

void RtcpSession::notifyReceiverReports(const ReceiverReport* reports, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
    {
        EncoderState* encoder = findEncoderStateBySsrc(reports[i].ssrc);
        if (encoder == nullptr)
            continue;
        // Only blocks that name one of this session's encoders are delivered. Blocks about other
        // SSRCs are dropped here.
        encoder->lastRrTime = zq_timer_now();
        if (m_handler != nullptr)
            m_handler->receiverReportReceived(encoder->id, &reports[i]);
        deliverPendingEstimate(encoder->id);
    }
}

namespace
{
// The report blocks after `first` and the bytes that follow the last of them.
unsigned parseBlocks(RtcpSession* session, const uint8_t* packet, size_t length, size_t first,
                     ReceiverReport* reports, size_t* rest)
{
    // The report count comes from the low 5 bits, at most 31, which matches the size of the
    // callers' arrays. It is clipped to the whole 24-byte blocks present. For example, a 60-byte
    // SR with blocks from 28 fits (60 - 28) / 24 = 1 block, and rest becomes 52.
    unsigned count = packet[0] & 0x1f;
    const size_t whole = (length - first) / 24;
    if (count > whole)
        count = unsigned(whole);
    for (unsigned i = 0; i < count; ++i)
        session->receiverReportBlockReceived(&reports[i], packet + first + 24 * i);
    *rest = first + 24 * size_t(count);
    return count;
}
}  // namespace

void RtcpSession::senderReportReceived(const uint8_t* data, size_t length)
{
    SenderReport sr;
    sr.ssrc = get32(data + 4);
    sr.ntpSeconds = get32(data + 8);
    sr.ntpFraction = get32(data + 12);
    sr.rtpTimestamp = get32(data + 16);
    sr.packetCount = get32(data + 20);
    sr.octetCount = get32(data + 24);
    if (DecoderState* decoder = findDecoderStateBySsrc(sr.ssrc))
    {
        decoder->srReceiveTime = zq_timer_now();
        // The middle 32 bits of the NTP time are kept as the LSR echoed in the next outgoing
        // report block.
        decoder->lastSr = (sr.ntpSeconds << 16) | (sr.ntpFraction >> 16);
        if (m_handler != nullptr)
            m_handler->senderReportReceived(decoder->id, &sr);
        deliverPendingEstimate(decoder->id);
    }
    // This holds 31 entries, the most a 5-bit report count can name.
    ReceiverReport reports[31];
    size_t rest = 0;
    const unsigned count = parseBlocks(this, data, length, 28, reports, &rest);
    notifyReceiverReports(reports, count);
    // The bytes after the last whole block are handed on as the profile-specific extension, and
    // they may be empty.
    if (m_handler != nullptr)
        m_handler->senderReportProfileSpecificExtension(sr.ssrc, data + rest, length - rest);
}

void RtcpSession::receiverReportReceived(const uint8_t* data, size_t length)
{
    const uint32_t ssrc = get32(data + 4);
    ReceiverReport reports[31];
    size_t rest = 0;
    const unsigned count = parseBlocks(this, data, length, 8, reports, &rest);
    notifyReceiverReports(reports, count);
    if (m_handler != nullptr)
        m_handler->receiverReportProfileSpecificExtension(ssrc, data + rest, length - rest);
}

void RtcpSession::appReceived(const uint8_t* data, size_t length)
{
    if (length < 12 || m_handler == nullptr)
        return;
    // The APP packet's subtype is taken from the low 5 bits, the name is the 4 bytes at offset 8,
    // and the payload starts at 12.
    m_handler->applicationDefinedReceived(get32(data + 4), get32(data + 8), data[0] & 0x1f, data + 12, length - 12);
}

void RtcpSession::rtpfbReceived(const uint8_t* data, size_t length)
{
    if (length < 12 || m_handler == nullptr)
        return;
    const uint8_t format = data[0] & 0x1f;
    if (format == 3)
    {
        const uint16_t lengthField = get16(data + 2);
        // The length field counts words minus one. The 3 header words leave (field - 2) / 2
        // two-word FCI entries. For example, a field of 4 gives 1 entry, clipped again to the
        // 8-byte entries that really fit.
        size_t entries = lengthField >= 2 ? (size_t(lengthField) - 2) / 2 : 0;
        if (entries > (length - 12) / 8)
            entries = (length - 12) / 8;
        for (size_t i = 0; i < entries; ++i)
        {
            const uint8_t* p = data + 12 + 8 * i;
            FciData entry;
            entry.ssrc = get32(p);
            const uint32_t word = get32(p + 4);
            // The second word packs a 6-bit exponent, a 17-bit mantissa and a 9-bit overhead.
            entry.exponent = uint8_t(word >> 26);
            entry.mantissa = (word >> 9) & 0x1ffff;
            entry.overhead = uint16_t(word & 0x1ff);
            if (const EncoderState* encoder = findEncoderStateBySsrc(entry.ssrc))
                m_handler->tmmbrReceived(encoder->id, &entry, 1);
            else if (!m_handler->rtpFeedbackForUnknownEncoder(3, entry.ssrc))
                logWarning("Rx RTPFB for unknown encoder 0x%08x", entry.ssrc);
        }
        return;
    }
    const uint32_t mediaSsrc = get32(data + 8);
    const EncoderState* encoder = findEncoderStateBySsrc(mediaSsrc);
    // For format 30 only, an unknown media SSRC gets a second lookup by the value in its bits 4 to
    // 7.
    if (encoder == nullptr && format == 30)
        encoder = findEncoderStateByRudTxPosition((mediaSsrc >> 4) & 0xf);
    if (encoder == nullptr)
    {
        if (!m_handler->rtpFeedbackForUnknownEncoder(format, mediaSsrc))
            logWarning("Rx RTPFB for unknown encoder 0x%08x", mediaSsrc);
        return;
    }
    if (format == 1)
        m_handler->genericNack(encoder->id, data + 12, uint32_t((length - 12) / 4));
    else
        m_handler->unknownRtpFeedback(encoder->id, format, data + 12, length - 12);
}

void RtcpSession::psfbReceived(const uint8_t* data, size_t length)
{
    if (length < 12 || m_handler == nullptr)
        return;
    const uint8_t format = data[0] & 0x1f;
    const uint32_t mediaSsrc = get32(data + 8);
    switch (format)
    {
    case 1:
    {
        // A media SSRC of zero is taken to mean FIRST_ENCODER_SSRC. If no encoder is found, the
        // request is still raised, against id 0.
        const EncoderState* encoder = findEncoderStateBySsrc(mediaSsrc == 0 ? FIRST_ENCODER_SSRC : mediaSsrc);
        const uint64_t id = encoder != nullptr ? encoder->id : 0;
        // With at least 24 bytes, the extended FCI is offered to xPliRequested first. Returning
        // true there suppresses the plain pliRequested.
        if (length >= 24)
        {
            LyncPliFci fci;
            fci.requestId = get16(data + 12);
            std::memcpy(fci.data, data + 16, sizeof(fci.data));
            if (m_handler->xPliRequested(id, &fci, mediaSsrc))
                return;
        }
        m_handler->pliRequested(id);
        return;
    }
    case 2:
    {
        if (const EncoderState* encoder = findEncoderStateBySsrc(mediaSsrc))
        {
            // The SLI FCI is not read: the handler receives a default-constructed SliData.
            SliData sli;
            m_handler->sliRequested(encoder->id, &sli);
        }
        else if (!m_handler->psFeedbackForUnknownEncoder(2, mediaSsrc))
            logWarning("Rx PSFB SLI for unknown encoder 0x%08x", mediaSsrc);
        return;
    }
    case 4:
    {
        if (length < 20)
            return;
        bool unmatched = false;
        // Every 8-byte FIR entry that names a known encoder raises its own request. All unknown
        // entries together raise a single firRequested(0).
        for (size_t offset = 12; offset + 8 <= length; offset += 8)
        {
            if (const EncoderState* encoder = findEncoderStateBySsrc(get32(data + offset)))
                m_handler->firRequested(encoder->id);
            else
                unmatched = true;
        }
        if (unmatched)
            m_handler->firRequested(0);
        return;
    }
    case 15:
        break;
    default:
        return;
    }

    // Application-layer feedback
    if (length >= 20 && std::memcmp(data + 12, "REMB", 4) == 0)
    {
        // A REMB too short to name an SSRC carries nothing to act on.
        if (length < 24)
            return;
        // The 18-bit mantissa and the 6-bit exponent in byte 17 give the rate. For example, a
        // mantissa of 1000 with an exponent of 3 gives 8000. A zero rate is ignored.
        const uint32_t mantissa = get32(data + 16) & 0x3ffff;
        const uint32_t exponent = (data[17] >> 2) % 32;
        const uint32_t rate = mantissa << exponent;
        if (rate == 0)
            return;
        // REMB names its target in the first listed SSRC at offset 20, not in the media SSRC
        // field. Any further listed SSRCs are not read.
        const uint32_t ssrc = get32(data + 20);
        if (const EncoderState* encoder = findEncoderStateBySsrc(ssrc))
            m_handler->bandwidthEstimation(encoder->id, rate);
        else if (!m_handler->psFeedbackForUnknownEncoder(15, ssrc))
            logWarning("Bandwidth estimation for unknown encoder 0x%08x", ssrc);
        return;
    }
    // TULN is matched only when the low 6 bits of byte 16 equal 5. Bit 7 of byte 17 becomes the
    // boolean passed to msyncRequested.
    if (length >= 24 && std::memcmp(data + 12, "TULN", 4) == 0 && (data[16] & 0x3f) == 5)
    {
        if (const EncoderState* encoder = findEncoderStateBySsrc(mediaSsrc))
            m_handler->msyncRequested(encoder->id, get32(data + 20), (data[17] & 0x80) != 0);
        else if (!m_handler->psFeedbackForUnknownEncoder(15, mediaSsrc))
            logWarning("TULN Sync Request for unknown encoder 0x%08x", mediaSsrc);
        return;
    }
    if (length >= 22 && m_processLyncRtcp)
    {
        const uint16_t elementType = get16(data + 12);
        const uint16_t elementLength = get16(data + 14);
        // The element must fill the packet exactly: its length field plus the 12-byte header must
        // equal the packet length. Sources are read 4 bytes at a time from offset 20, up to
        // MAX_SOURCES.
        if (elementType == 3 && length == size_t(elementLength) + 12 && length >= 20)
        {
            LyncDshData dsh;
            dsh.mediaSourceId = get32(data + 16);
            for (size_t offset = 20; offset + 4 <= length && dsh.count < LyncDshData::MAX_SOURCES; offset += 4)
                dsh.sources[dsh.count++] = get32(data + offset);
            // The DSH is delivered only to the first encoder in m_encoders, whatever media SSRC it
            // names.
            if (EncoderState* first = m_encoders.getStart())
                m_handler->lyncDshReceived(first->id, &dsh);
            else if (!m_handler->psFeedbackForUnknownEncoder(15, mediaSsrc))
                logWarning("Rx Lync DSH for unknown media source 0x%08x", mediaSsrc);
            return;
        }
        if (elementType == 1 && length == size_t(elementLength) + 12)
        {
            if (length < 32)
                return;
            const uint8_t count = data[26];
            const uint8_t entryLength = data[27];
            // The entry count is capped at MAX_ENTRIES, and the element length must match exactly
            // the capped count of 68-byte entries. For example, one entry needs an element length
            // of 88, which makes a 100-byte packet.
            const size_t used = count < LyncVsrData::MAX_ENTRIES ? count : LyncVsrData::MAX_ENTRIES;
            if (entryLength != 68 || elementLength != 20 + 68 * used)
                return;
            LyncVsrData vsr;
            vsr.requestedMediaSourceId = get32(data + 16);
            vsr.requestId = get16(data + 20);
            vsr.keyFrame = data[25] & 1;
            vsr.numEntries = uint8_t(used);
            for (size_t i = 0; i < used; ++i)
            {
                // Entries start at offset 32. Only the fields copied here are read from each
                // 68-byte entry.
                const uint8_t* p = data + 32 + 68 * i;
                LyncVsrEntry& e = vsr.entries[i];
                e.payloadType = p[0];
                e.mode = p[1];
                e.flags = p[2];
                e.aspectRatioMask = p[3];
                e.maxWidth = get16(p + 4);
                e.maxHeight = get16(p + 6);
                e.minBitRate = get32(p + 8);
                e.frameRateMask = get32(p + 40);
                e.mustInstances = get16(p + 44);
                e.mayInstances = get16(p + 46);
                e.maxPixels = get32(p + 64);
            }
            if (m_encoders.getLength() == 0)
            {
                if (!m_handler->psFeedbackForUnknownEncoder(15, mediaSsrc))
                    logWarning("Rx Lync VSR for unknown media source 0x%08x", mediaSsrc);
                return;
            }
            // A VSR is not addressed to one SSRC: every encoder receives the same request.
            for (EncoderState* encoder : m_encoders)
                m_handler->lyncVsrReceived(encoder->id, &vsr);
            return;
        }
    }
    // Application feedback that matches none of the forms above falls through here, against id 0
    // when the media SSRC is unknown.
    const EncoderState* encoder = findEncoderStateBySsrc(mediaSsrc);
    m_handler->appFeedbackReceived(encoder != nullptr ? encoder->id : 0, data + 12, length - 12);
}

}  // namespace Rtcp
