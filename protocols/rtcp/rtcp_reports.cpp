// The report round: sender reports with their report blocks, receiver reports
// from each SSRC slot that has blocks, and reports of idle SSRCs.
#include "common/logging/logging_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/rtcp/rtcp_assert.h"
#include "protocols/rtcp/rtcp_session.h"

#include <algorithm>

namespace Rtcp
{

namespace
{
// Ordering blocks by decoder slot index, with a stable sort, puts every block of one index side by
// side in decoder order. The per-encoder ranges and the receiver-report grouping below depend on
// this.
bool compareReportBlock(const RtcpSession::ReceiverReportBlock& a, const RtcpSession::ReceiverReportBlock& b)
{
    return a.decoder->index < b.decoder->index;
}

// The middle 32 bits of NTP, the standard LSR form an RR echoes back.
uint32_t compactNtp(const SenderReport& sr) { return (sr.ntpSeconds << 16) | (sr.ntpFraction >> 16); }
// The seconds combined with the low half of the fraction. Both forms are stored per send so an
// RR's LSR matches either one.
uint32_t alternativeNtp(const SenderReport& sr) { return (sr.ntpSeconds << 16) | (sr.ntpFraction & 0xffff); }
}  // namespace

void RtcpSession::sendProbe(uint32_t ssrc, const SenderReport* sr)
{
    uint8_t buffer[PREFIX_ROOM + 28 + TRAILER_ROOM];
    uint8_t* message = buffer + PREFIX_ROOM;
    SenderReport empty;
    // Only a 28-byte SR with no blocks and no extension is written. A null sr sends a
    // default-constructed report.
    size_t length = writeReport(message, 28, ssrc, sr != nullptr ? sr : &empty, nullptr, 0, nullptr, 0);
    sendMessage(message, length);
}

size_t RtcpSession::writeIdleReport(uint8_t* buffer, size_t capacity, const SsrcState* state)
{
    size_t length = writeReport(buffer, capacity, state->ssrc, nullptr, nullptr, 0, state->extension,
                                state->extensionLength);
    length += writeSdes(buffer + length, capacity - length, state->ssrc, state->items);
    return length;
}

void RtcpSession::sendPendingReports(bool force)
{
    const uint64_t now = zq_timer_now();
    const uint64_t interval = m_senderReportAdded ? SENDER_INTERVAL_MS : RECEIVER_INTERVAL_MS;
    // Sender reports use SENDER_INTERVAL_MS. Without them, RECEIVER_INTERVAL_MS is used. Between
    // full rounds, only fast sending or force gets past this point.
    const bool fullRound = now - m_lastReportTime >= interval;
    if (!fullRound && !m_fastSending && !force)
        return;

    ReceiverReportBlock blocks[MAX_REPORT_BLOCKS];
    uint32_t numBlocks = 0;
    for (DecoderState* decoder : m_decoders)
    {
        if (numBlocks == MAX_REPORT_BLOCKS)
            break;
        if (decoder->received == 0)
            continue;
        ReceiverReportBlock& b = blocks[numBlocks++];
        b = ReceiverReportBlock();
        b.decoder = decoder;
        b.ssrc = decoder->ssrc;
        const uint32_t lost = uint32_t(decoder->lost);
        const uint32_t total = lost + uint32_t(decoder->received);
        // Loss is scaled to 0 to 255 over this interval's expected packets. For example, 10 lost
        // out of 100 gives 10 * 255 / 100 = 25.
        b.fractionLost = total != 0 ? uint8_t(lost * 255u / total) : 0;
        b.cumulativeLost = uint32_t(decoder->cumulativeLost);
        b.extendedHighestSequence = decoder->extendedHighestSequence;
        b.jitter = decoder->jitter;
        if (decoder->lastSr != 0)
        {
            b.lsr = decoder->lastSr;
            // Milliseconds since the SR arrived times 65.536 gives DLSR in 1/65536 s units, so
            // 1000 ms gives 65536.
            b.dlsr = uint32_t(double(now - decoder->srReceiveTime) * 65.536);
        }
    }
    std::stable_sort(blocks, blocks + numBlocks, compareReportBlock);

    uint8_t buffer[PREFIX_ROOM + REPORT_CAPACITY + TRAILER_ROOM];
    uint8_t* message = buffer + PREFIX_ROOM;

    for (EncoderState* encoder : m_encoders)
    {
        SsrcState* ssrcState = findSsrcStateByIndex(encoder->index);
        if (ssrcState == nullptr)
        {
            if (logger != nullptr)
                logger->messageError("sendPendingReports could not find SSRC state; encoder index: %u",
                                     unsigned(encoder->index));
            RTCP_ASSERT(ssrcState);
        }
        uint32_t first = 0;
        while (first < numBlocks && blocks[first].decoder->index != encoder->index)
            ++first;
        uint32_t last = first;
        while (last < numBlocks && blocks[last].decoder->index == encoder->index)
            ++last;
        // Without a pending SR, this encoder sends nothing here. Its blocks stay unsent and go out
        // in the receiver reports below.
        if (encoder->srPendingTime == 0)
            continue;
        for (uint32_t i = first; i < last; ++i)
            if (blocks[i].sent && logger != nullptr)
                logger->messageWarning("Processing receiver report twice; probably two encoders with the same "
                                       "index in a single RTCP session");
        size_t length = writeReport(message, REPORT_CAPACITY, ssrcState->ssrc, &encoder->senderReport,
                                    blocks + first, uint8_t(last - first), ssrcState->extension,
                                    ssrcState->extensionLength);
        length += writeSdes(message + length, REPORT_CAPACITY - length, ssrcState->ssrc, ssrcState->items);
        if (length == 0)
            continue;
        if (ssrcState->lyncProbes)
            sendProbe(ssrcState->ssrc, &encoder->senderReport);
        // Blocks, the pending SR and the extension are cleared only when the send succeeds, so a
        // failed message is rebuilt on the next call.
        if (sendMessage(message, length))
        {
            for (uint32_t i = first; i < last; ++i)
                blocks[i].sent = true;
            encoder->srPendingTime = 0;
            freeExtension(ssrcState);
        }
        if (!ssrcState->lyncProbes)
        {
            // The older of the two slots is overwritten with this send's time and NTP forms, so
            // RTT can be matched against either of the last two SRs.
            SendSlot& slot = encoder->slots[0].time <= encoder->slots[1].time ? encoder->slots[0] : encoder->slots[1];
            slot.time = now;
            slot.compactNtp = compactNtp(encoder->senderReport);
            slot.alternativeNtp = alternativeNtp(encoder->senderReport);
        }
    }

    // Receiver reports: the unsent blocks, one message per SSRC slot.
    uint32_t i = 0;
    while (i < numBlocks)
    {
        if (blocks[i].sent)
        {
            ++i;
            continue;
        }
        const uint8_t index = blocks[i].decoder->index;
        // positions remembers where each copied block sits in blocks, so a successful send can
        // mark the originals as sent.
        ReceiverReportBlock group[MAX_REPORT_BLOCKS];
        uint32_t positions[MAX_REPORT_BLOCKS];
        uint32_t count = 0;
        for (uint32_t j = i; j < numBlocks && blocks[j].decoder->index == index; ++j)
        {
            if (blocks[j].sent)
                continue;
            positions[count] = j;
            group[count++] = blocks[j];
        }
        uint32_t next = i;
        while (next < numBlocks && blocks[next].decoder->index == index)
            ++next;
        i = next;

        // All unsent blocks of one slot index travel in a single RR, from the SSRC of that index,
        // which is created if needed.
        SsrcState* state = findOrCreateSsrcState(index);
        if (state == nullptr)
            continue;
        size_t length = writeReport(message, REPORT_CAPACITY, state->ssrc, nullptr, group, uint8_t(count),
                                    state->extension, state->extensionLength);
        length += writeSdes(message + length, REPORT_CAPACITY - length, state->ssrc, state->items);
        if (length == 0)
            continue;
        if (state->lyncProbes)
        {
            SenderReport bare;
            bare.ssrc = state->ssrc;
            sendProbe(state->ssrc, &bare);
        }
        if (sendMessage(message, length))
        {
            for (uint32_t k = 0; k < count; ++k)
                blocks[positions[k]].sent = true;
            freeExtension(state);
            state->sent = true;
        }
    }

    // Only decoders whose blocks actually went out start a fresh interval. cumulativeLost and
    // lastSr carry over.
    for (uint32_t k = 0; k < numBlocks; ++k)
    {
        if (!blocks[k].sent)
            continue;
        DecoderState* decoder = blocks[k].decoder;
        decoder->lost = 0;
        decoder->received = 0;
        decoder->extendedHighestSequence = 0;
        decoder->jitter = 0;
        decoder->maximum = 0;
    }

    for (SsrcState* state : m_ssrcStates)
    {
        // Between full rounds, only states with probes or a pending extension send an idle report.
        if (!state->lyncProbes && state->extension == nullptr && !fullRound)
            continue;
        const size_t length = writeIdleReport(message, REPORT_CAPACITY, state);
        if (length == 0)
            continue;
        if (state->lyncProbes)
        {
            SenderReport bare;
            bare.ssrc = state->ssrc;
            sendProbe(state->ssrc, &bare);
        }
        if (sendMessage(message, length))
        {
            freeExtension(state);
            state->sent = true;
        }
    }

    // The next round's interval starts from this call, and the sender interval applies only if a
    // sender report is added again.
    m_senderReportAdded = false;
    m_lastReportTime = now;
}

}  // namespace Rtcp
