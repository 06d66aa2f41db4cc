// Feedback and application messages sent on request: each is one compound
// message of an empty RR and the slot's SDES, then the feedback packet.
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"

#include <cstring>

namespace Rtcp
{

namespace
{
// message() starts after PREFIX_ROOM, and capacity counts neither that room nor TRAILER_ROOM, so
// writers given capacity stay out of both.
template <size_t Capacity>
struct MessageBuffer
{
    uint8_t bytes[RtcpSession::PREFIX_ROOM + Capacity + RtcpSession::TRAILER_ROOM];
    uint8_t* message() { return bytes + RtcpSession::PREFIX_ROOM; }
    static constexpr size_t capacity = Capacity;
};
}  // namespace

// In reduced-size mode the feedback packet goes alone. Otherwise the slot's SSRC, or
// PLACEHOLDER_SSRC when the index has no slot, heads the report and the SDES.
size_t RtcpSession::writeFeedbackPrefix(uint8_t* buffer, size_t capacity, const SsrcState* state)
{
    if (m_reducedSize)
        return 0;
    const uint32_t ssrc = state != nullptr ? state->ssrc : PLACEHOLDER_SSRC;
    size_t length = writeReport(buffer, capacity, ssrc, nullptr, nullptr, 0, nullptr, 0);
    // The SDES follows the report in the room left, with no items when there is no slot.
    length += writeSdes(buffer + length, capacity - length, ssrc, state != nullptr ? state->items : nullptr);
    return length;
}

// The slot is marked sent only when sendMessage reports success.
void RtcpSession::sendFeedback(uint8_t* message, size_t length, SsrcState* state)
{
    if (sendMessage(message, length) && state != nullptr)
        state->sent = true;
}

void RtcpSession::requestFir(const uint32_t* ssrcs, const uint8_t* seqs, uint8_t count, uint8_t index)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t length = writeFeedbackPrefix(b.message(), b.capacity, state);
    length += writeFir(b.message() + length, b.capacity - length, state != nullptr ? state->ssrc : PLACEHOLDER_SSRC,
                       ssrcs, seqs, count);
    sendFeedback(b.message(), length, state);
}

// A single request is passed as arrays of one entry.
void RtcpSession::requestFir(uint32_t ssrc, uint8_t seq, uint8_t index) { requestFir(&ssrc, &seq, 1, index); }

void RtcpSession::requestPli(uint32_t mediaSsrc, uint8_t index)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t length = writeFeedbackPrefix(b.message(), b.capacity, state);
    length += writePli(b.message() + length, b.capacity - length, state != nullptr ? state->ssrc : PLACEHOLDER_SSRC,
                       mediaSsrc);
    sendFeedback(b.message(), length, state);
}

void RtcpSession::requestLyncPli(uint32_t mediaSsrc, uint8_t index, const LyncPliFci* fci)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t length = writeFeedbackPrefix(b.message(), b.capacity, state);
    // The Lync PLI needs 24 bytes: a 12-byte PLI and a 12-byte FCI. With less room, only the
    // prefix is sent.
    if (b.capacity - length >= 24)
    {
        uint8_t* pli = b.message() + length;
        length += writePli(pli, 12, state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, mediaSsrc);
        length += writeLyncPliFci(pli + 12, 12, fci);
        // RTCP counts length in 32-bit words minus one, so 24 bytes give 5, replacing the PLI's
        // own length.
        put16(pli + 2, 5);  // the FCI lies inside the PLI
    }
    sendFeedback(b.message(), length, state);
}

void RtcpSession::requestMsync(uint32_t mediaSsrc, uint32_t value, bool flag, uint8_t index)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t length = writeFeedbackPrefix(b.message(), b.capacity, state);
    length += writeMsync(b.message() + length, b.capacity - length,
                         state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, mediaSsrc, value, flag);
    sendFeedback(b.message(), length, state);
}

void RtcpSession::sendGenericNack(uint32_t mediaSsrc, uint8_t index, const GenericNack* nacks, unsigned count)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t length = writeFeedbackPrefix(b.message(), b.capacity, state);
    length += writeGenericNack(b.message() + length, b.capacity - length,
                               state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, mediaSsrc, nacks, count);
    sendFeedback(b.message(), length, state);
}

void RtcpSession::sendAppFeedback(uint32_t mediaSsrc, uint8_t index, const uint8_t* data, size_t length)
{
    MessageBuffer<LARGE_FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t total = writeFeedbackPrefix(b.message(), b.capacity, state);
    total += writeAppFeedback(b.message() + total, b.capacity - total,
                              state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, mediaSsrc, data, length);
    // Nothing is sent when the prefix and the feedback together come to zero bytes.
    if (total != 0)
        sendFeedback(b.message(), total, state);
}

void RtcpSession::sendRtpFeedback(uint32_t mediaSsrc, uint8_t index, uint8_t fmt, const uint8_t* data,
                                  size_t length)
{
    MessageBuffer<LARGE_FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t total = writeFeedbackPrefix(b.message(), b.capacity, state);
    total += writeRtpFeedback(b.message() + total, b.capacity - total,
                              state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, mediaSsrc, fmt, data, length);
    sendFeedback(b.message(), total, state);
}

void RtcpSession::sendApplicationDefined(uint8_t index, uint32_t name, uint8_t subtype, const uint8_t* data,
                                         size_t length)
{
    MessageBuffer<LARGE_FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t total = writeFeedbackPrefix(b.message(), b.capacity, state);
    total += writeAppDefined(b.message() + total, b.capacity - total,
                             state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, name, subtype, data, length);
    sendFeedback(b.message(), total, state);
}

void RtcpSession::sendApplicationDefined(EncoderState* encoder, uint32_t name, uint8_t subtype, const uint8_t* data,
                                         size_t length)
{
    // encoder is dereferenced, so it must not be null.
    sendApplicationDefined(encoder->index, name, subtype, data, length);
}

void RtcpSession::sendBandwidthEstimate(uint32_t bitsPerSecond, uint8_t index,
                                        const std::set<uint32_t>& decoderIndices)
{
    // An 8-byte REMB header plus room for at most four SSRCs.
    uint8_t remb[8 + 4 * 4];
    uint8_t numSsrcs = 0;
    // Decoders are taken in m_decoders order, and only the first four whose index is in the set.
    for (DecoderState* decoder : m_decoders)
    {
        if (numSsrcs == 4)
            break;
        if (decoderIndices.count(decoder->index) != 0)
            put32(remb + 8 + 4 * numSsrcs++, decoder->ssrc);
    }
    // The exponent starts at 5 and grows while the mantissa exceeds 18 bits. For example,
    // 10,000,000 bps gives 312500, halved once to 156250 with exponent 6, and 156250 × 64 =
    // 10,000,000.
    uint32_t mantissa = bitsPerSecond >> 5;
    uint32_t exponent = 5;
    while (mantissa > 0x3ffff)
    {
        mantissa >>= 1;
        ++exponent;
    }
    std::memcpy(remb, "REMB", 4);
    remb[4] = numSsrcs;
    // Six exponent bits sit above the mantissa's top two bits. For 156250 (0x2625A) this byte is
    // (6 << 2) | 2 = 0x1A, and bytes 6 and 7 hold 0x625A.
    remb[5] = uint8_t(((exponent & 0x3f) << 2) | ((mantissa >> 16) & 0x3));
    put16(remb + 6, mantissa & 0xffff);

    MessageBuffer<FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    size_t length = writeFeedbackPrefix(b.message(), b.capacity, state);
    length += writeAppFeedback(b.message() + length, b.capacity - length,
                               state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, 0, remb, 8 + 4 * size_t(numSsrcs));
    sendFeedback(b.message(), length, state);
}

// The given SSRC heads the report and the SDES instead of a slot's. The message goes out only when
// the TMMBR wrote bytes, and no sent flag is set.
void RtcpSession::requestTmmbr(uint32_t ssrc, const FciData* entries, size_t count)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    size_t length = 0;
    if (!m_reducedSize)
    {
        length += writeReport(b.message(), b.capacity, ssrc, nullptr, nullptr, 0, nullptr, 0);
        length += writeSdes(b.message() + length, b.capacity - length, ssrc, nullptr);
    }
    const size_t tmmbr = writeTmmbr(b.message() + length, b.capacity - length, ssrc, entries, count);
    if (tmmbr != 0)
        sendMessage(b.message(), length + tmmbr);
}

void RtcpSession::sendLyncVSR(uint8_t index, const LyncVsrData* vsr)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    SsrcState* state = findSsrcStateByIndex(index);
    const size_t length =
        writeLyncVSR(b.message(), b.capacity, state != nullptr ? state->ssrc : PLACEHOLDER_SSRC, vsr);
    if (length != 0)
        sendFeedback(b.message(), length, state);
}

void RtcpSession::sendLyncVSRbySsrc(uint32_t ssrc, const LyncVsrData* vsr)
{
    MessageBuffer<FEEDBACK_CAPACITY> b;
    // No slot is involved, so no sent flag is set.
    const size_t length = writeLyncVSR(b.message(), b.capacity, ssrc, vsr);
    if (length != 0)
        sendMessage(b.message(), length);
}

void RtcpSession::sendTulnFeedback(const uint8_t* data, size_t length)
{
    // The media SSRC is read from bytes 8 to 11 of data; shorter data gives 0.
    const uint32_t mediaSsrc = length >= 12 ? get32(data + 8) : 0;
    const DecoderState* decoder = findDecoderStateBySsrc(mediaSsrc);
    // The slot is found through the decoder with that SSRC; when there is none, the prefix uses
    // PLACEHOLDER_SSRC.
    const SsrcState* state = decoder != nullptr ? findSsrcStateByIndex(decoder->index) : nullptr;
    MessageBuffer<FEEDBACK_CAPACITY> b;
    size_t total = writeFeedbackPrefix(b.message(), b.capacity, state);
    total += writeAppFeedback(b.message() + total, b.capacity - total, 0, mediaSsrc, data, length);
    // Sent whatever its length, with a sender SSRC of 0 in the feedback, and no slot is marked
    // sent.
    sendMessage(b.message(), total);
}

}  // namespace Rtcp
