// The packet writers: one RTCP packet into the caller's buffer, or nothing
// when it does not fit.
#include "common/logging/logging_interface.h"
#include "protocols/rtcp/rtcp_assert.h"
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"

#include <cstring>

namespace Rtcp
{

// writeSdes falls back to this name when the caller's item list holds no CNAME item, so every SDES
// chunk it writes carries one.
const char* const RtcpSession::DEFAULT_CNAME = "Tallowmere";

namespace
{
// Fills the first word shared by all RTCP packets: 0x80 is version 2 with padding clear, the count
// or format is cut to five bits, and the length is in 32-bit words minus one. For example,
// totalBytes 28 gives a length field of 6. totalBytes is expected to be a whole number of words,
// since the division drops any remainder.
void header(uint8_t* p, uint8_t countOrFormat, uint8_t type, size_t totalBytes)
{
    p[0] = uint8_t(0x80 | (countOrFormat & 0x1f));
    p[1] = type;
    put16(p + 2, uint32_t(totalBytes / 4 - 1));
}

// The size of an SDES chunk with `used` bytes of header and items, after the
// terminating null octet and the padding to a whole word.
size_t paddedChunk(size_t used) { return (used + 1 + 3) & ~size_t(3); }
}  // namespace

// Writes a sender report (type 200) when sr is given, otherwise a receiver report (type 201),
// followed by count report blocks and then the raw extension bytes. For example, an SR with two
// blocks and no extension takes 28 + 48 = 76 bytes, and its length field is 18. The buffer is left
// untouched and 0 is returned when capacity is short.
size_t RtcpSession::writeReport(uint8_t* buffer, size_t capacity, uint32_t ssrc, const SenderReport* sr,
                                const ReceiverReportBlock* blocks, uint8_t count, const uint8_t* extension,
                                size_t extensionLength)
{
    // 28 bytes is the header word, the sender SSRC and 20 bytes of sender information; a receiver
    // report has only the first 8.
    const size_t fixed = sr != nullptr ? 28 : 8;
    const size_t requiredLength = fixed + 24 * size_t(count) + extensionLength;
    if (capacity < requiredLength)
        return 0;
    // The header carries five bits of count: more blocks cannot be described.
    const uint8_t written = count & 0x1f;
    size_t bytesWritten = fixed + 24 * size_t(written) + extensionLength;
    // This differs only when count is above 31. Such a count is logged and asserted, and the
    // header is then written with the five-bit value.
    if (bytesWritten != requiredLength)
    {
        if (logger != nullptr)
            logger->messageError("writeReport bytesWritten = %ul requiredLength = %ul", (unsigned)bytesWritten,
                                 (unsigned)requiredLength);
        RTCP_ASSERT(bytesWritten == requiredLength);
    }
    header(buffer, written, sr != nullptr ? 200 : 201, bytesWritten);
    put32(buffer + 4, ssrc);
    uint8_t* p = buffer + 8;
    if (sr != nullptr)
    {
        // The sender information comes in this order: NTP seconds, NTP fraction, RTP timestamp,
        // packet count and octet count, 20 bytes in all.
        put32(p, sr->ntpSeconds);
        put32(p + 4, sr->ntpFraction);
        put32(p + 8, sr->rtpTimestamp);
        put32(p + 12, sr->packetCount);
        put32(p + 16, sr->octetCount);
        p += 20;
    }
    for (uint8_t i = 0; i < written; ++i)
    {
        const ReceiverReportBlock& b = blocks[i];
        put32(p, b.ssrc);
        // Fraction lost takes the top byte and cumulative lost the low 24 bits. For example, 64
        // and 7 give 0x40000007, which is the block the parser test reads back from aiortc.
        put32(p + 4, (uint32_t(b.fractionLost) << 24) | (b.cumulativeLost & 0xffffff));
        put32(p + 8, b.extendedHighestSequence);
        put32(p + 12, b.jitter);
        put32(p + 16, b.lsr);
        put32(p + 20, b.dlsr);
        p += 24;
    }
    if (extensionLength > 0)
        std::memcpy(p, extension, extensionLength);
    return bytesWritten;
}

// Writes a single SDES chunk for ssrc, made of each item in the linked list as type, length and
// data, then a null octet and padding to a word. When no item is a CNAME, the default name is
// added. The length field is written last, because the size is only known once every item is in.
// On a short buffer it returns 0, but bytes already written stay in the buffer.
size_t RtcpSession::writeSdes(uint8_t* buffer, size_t capacity, uint32_t ssrc, const SsrcState::SdesItem* items)
{
    if (capacity < 8)
        return 0;
    // 0x81 is version 2 with a source count of one: exactly one chunk is written.
    buffer[0] = 0x81;
    buffer[1] = 202;
    put32(buffer + 4, ssrc);
    size_t used = 8;
    bool cnameWritten = false;
    for (const SsrcState::SdesItem* item = items; item != nullptr; item = item->next)
    {
        // The check counts the terminator and the padding as well, so the memset at the end cannot
        // run past capacity. For example, with used 8 and an item of 10 bytes, 8 + 2 + 10 = 20,
        // which pads to (21 + 3) & ~3 = 24.
        if (paddedChunk(used + 2 + item->length) > capacity)
            return 0;
        buffer[used] = item->type;
        buffer[used + 1] = item->length;
        if (item->length > 0)
            std::memcpy(buffer + used + 2, item->data, item->length);
        used += 2 + item->length;
        cnameWritten = cnameWritten || item->type == SDES_CNAME;
    }
    if (!cnameWritten)
    {
        const size_t length = std::strlen(DEFAULT_CNAME);
        if (paddedChunk(used + 2 + length) > capacity)
            return 0;
        buffer[used] = SDES_CNAME;
        buffer[used + 1] = uint8_t(length);
        std::memcpy(buffer + used + 2, DEFAULT_CNAME, length);
        used += 2 + length;
    }
    const size_t total = paddedChunk(used);
    // This always zeroes at least one byte, the null octet that ends the item list, and at most
    // four.
    std::memset(buffer + used, 0, total - used);
    put16(buffer + 2, uint32_t(total / 4 - 1));
    return total;
}

// Writes a BYE listing count SSRCs with no reason text. For example, two SSRCs take 12 bytes and
// give a length field of 2. A count above 31 is logged and asserted, and header() then keeps only
// the low five bits.
size_t RtcpSession::writeBye(uint8_t* buffer, size_t capacity, const uint32_t* ssrcs, uint8_t count)
{
    const size_t total = 4 + 4 * size_t(count);
    if (capacity < total)
        return 0;
    if (count > 0x1f)
    {
        if (logger != nullptr)
            logger->messageError("writeBye numSsrcs = %u", unsigned(count));
        const uint8_t numSsrcs = count;
        RTCP_ASSERT(numSsrcs <= 0x1f);
    }
    header(buffer, count, 203, total);
    for (uint8_t i = 0; i < count; ++i)
        put32(buffer + 4 + 4 * size_t(i), ssrcs[i]);
    return total;
}

// A picture loss indication is payload-specific feedback (206) with format 1 and no FCI: 12 bytes
// and a length field of 2.
size_t RtcpSession::writePli(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc)
{
    if (capacity < 12)
        return 0;
    header(buffer, 1, 206, 12);
    put32(buffer + 4, senderSsrc);
    put32(buffer + 8, mediaSsrc);
    return 12;
}

// Writes no RTCP header, only a 12-byte FCI block: a 16-bit request ID, 16 zero bits and then the
// fci->data array.
size_t RtcpSession::writeLyncPliFci(uint8_t* buffer, size_t capacity, const LyncPliFci* fci)
{
    if (capacity < 12)
        return 0;
    put16(buffer, fci->requestId);
    put16(buffer + 2, 0);
    std::memcpy(buffer + 4, fci->data, sizeof(fci->data));
    return 12;
}

// Writes a full intra request, format 4 of type 206. Each target gets 8 bytes: its SSRC, a
// one-byte sequence number and three zero bytes. For example, two targets give 28 bytes and a
// length field of 6.
size_t RtcpSession::writeFir(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, const uint32_t* ssrcs,
                             const uint8_t* seqs, size_t count)
{
    const size_t total = 12 + 8 * count;
    if (capacity < total)
        return 0;
    header(buffer, 4, 206, total);
    put32(buffer + 4, senderSsrc);
    // The media SSRC field is zero because a FIR names its targets inside the FCI entries.
    put32(buffer + 8, 0);
    uint8_t* p = buffer + 12;
    for (size_t i = 0; i < count; ++i, p += 8)
    {
        put32(p, ssrcs[i]);
        p[4] = seqs[i];
        p[5] = p[6] = p[7] = 0;
    }
    return total;
}

// Writes application-layer feedback (format 15) of a fixed 24 bytes. After the two SSRCs comes a
// four-character identifier, then byte 5, the flag as the top bit of the next byte, two zero bytes
// and the 32-bit value. The parser test feeds this same layout and reads it back as an msync
// event.
size_t RtcpSession::writeMsync(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                               uint32_t value, bool flag)
{
    if (capacity < 24)
        return 0;
    header(buffer, 15, 206, 24);
    put32(buffer + 4, senderSsrc);
    put32(buffer + 8, mediaSsrc);
    std::memcpy(buffer + 12, "TULN", 4);
    buffer[16] = 5;
    buffer[17] = flag ? 0x80 : 0;
    put16(buffer + 18, 0);
    put32(buffer + 20, value);
    return 24;
}

// Writes a generic NACK (type 205, format 1) with one 4-byte FCI per entry, holding a packet ID
// and a bitmask. For example, three entries give 24 bytes and a length field of 5.
size_t RtcpSession::writeGenericNack(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                                     const GenericNack* nacks, size_t count)
{
    const size_t total = 12 + 4 * count;
    if (capacity < total)
        return 0;
    header(buffer, 1, 205, total);
    put32(buffer + 4, senderSsrc);
    put32(buffer + 8, mediaSsrc);
    for (size_t i = 0; i < count; ++i)
    {
        put16(buffer + 12 + 4 * i, nacks[i].packetId);
        put16(buffer + 14 + 4 * i, nacks[i].bitmask);
    }
    return total;
}

size_t RtcpSession::writeAppFeedback(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                                     const uint8_t* data, size_t length)
{
    // The data is rounded up to whole words. For example, 5 bytes take 8, so the total is 20 bytes
    // and three pad bytes are zeroed below.
    const size_t total = 12 + ((length + 3) & ~size_t(3));
    if (capacity < total)
        return 0;
    header(buffer, 15, 206, total);
    put32(buffer + 4, senderSsrc);
    put32(buffer + 8, mediaSsrc);
    if (length > 0)
        std::memcpy(buffer + 12, data, length);
    // The pad bytes are not part of the data; zero keeps them deterministic.
    std::memset(buffer + 12 + length, 0, total - 12 - length);
    return total;
}

// Writes a VSR as application-layer feedback of 32 bytes plus 68 per entry. For example, two
// entries give 168 bytes, a length field of 41 and an FCI length of 20 + 136 = 156. The parser
// test builds the same layout, shifted by the 12-byte header, and the parser rejects any entry
// length other than 68.
size_t RtcpSession::writeLyncVSR(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, const LyncVsrData* vsr)
{
    const size_t n = vsr->numEntries;
    const size_t total = 32 + 68 * n;
    // vsr is dereferenced before this check, so it must not be null. A count above MAX_ENTRIES
    // writes nothing.
    if (total > capacity || n > LyncVsrData::MAX_ENTRIES)
        return 0;
    // The whole packet is zeroed first, so every reserved or unset field inside the header and
    // entries goes out as zero.
    std::memset(buffer, 0, total);
    header(buffer, 15, 206, total);
    put32(buffer + 4, senderSsrc);
    put32(buffer + 8, vsr->requestedMediaSourceId);
    put16(buffer + 12, 1);
    put16(buffer + 14, uint32_t(20 + 68 * n));
    // The requested media source ID is written twice: once as the media SSRC of the feedback
    // header and once inside the FCI.
    put32(buffer + 16, vsr->requestedMediaSourceId);
    put16(buffer + 20, vsr->requestId);
    buffer[25] = vsr->keyFrame;
    buffer[26] = uint8_t(n);
    buffer[27] = 68;
    for (size_t i = 0; i < n; ++i)
    {
        const LyncVsrEntry& e = vsr->entries[i];
        uint8_t* p = buffer + 32 + 68 * i;
        p[0] = e.payloadType;
        p[1] = 1;
        p[2] = 0;
        p[3] = e.aspectRatioMask;
        put16(p + 4, e.maxWidth);
        put16(p + 6, e.maxHeight);
        put32(p + 8, e.minBitRate);
        put32(p + 16, 10000);
        put16(p + 20, 1);
        put32(p + 40, e.frameRateMask);
        put16(p + 44, e.mustInstances);
        put16(p + 46, e.mayInstances);
        put16(p + 48, 1);
        put32(p + 64, e.maxPixels);
    }
    return total;
}

// Writes a TMMBR (type 205, format 3) with a zero media SSRC. Each entry is 8 bytes: the SSRC,
// then a 6-bit exponent, a 17-bit mantissa and a 9-bit overhead.
size_t RtcpSession::writeTmmbr(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, const FciData* entries,
                               size_t count)
{
    const size_t total = 12 + 8 * count;
    if (capacity < total)
        return 0;
    header(buffer, 3, 205, total);
    put32(buffer + 4, senderSsrc);
    put32(buffer + 8, 0);
    for (size_t i = 0; i < count; ++i)
    {
        const FciData& e = entries[i];
        put32(buffer + 12 + 8 * i, e.ssrc);
        // The mask keeps bits 9 to 25, so any mantissa bits above 17 are dropped. For example,
        // exponent 2, mantissa 500 and overhead 40 give (2 << 26) | (500 << 9) | 40, as in the
        // parser test.
        put32(buffer + 16 + 8 * i,
              (uint32_t(e.exponent) << 26) | ((e.mantissa << 9) & 0x3fffe00) | (e.overhead & 0x1ff));
    }
    return total;
}

// Wraps caller-built FCI bytes in an RTPFB header of the given format. A format above 31 or a
// length that is not a whole number of words is logged and asserted, because the header keeps only
// five bits and counts whole words.
size_t RtcpSession::writeRtpFeedback(uint8_t* buffer, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc,
                                     uint8_t format, const uint8_t* data, size_t length)
{
    const size_t total = length + 12;
    if (capacity < total)
        return 0;
    const uint8_t feedbackType = format;
    if (feedbackType > 0x1f)
    {
        if (logger != nullptr)
            logger->messageError("writeRtpFeedback feedbackType = %u", unsigned(feedbackType));
        RTCP_ASSERT(feedbackType <= 0x1f);
    }
    const size_t feedbackLength = length;
    if ((feedbackLength & 0x3) != 0)
    {
        if (logger != nullptr)
            logger->messageError("writeRtpFeedback feedbackLength = %ul", (unsigned)feedbackLength);
        RTCP_ASSERT((feedbackLength & 0x3) == 0);
    }
    header(buffer, format, 205, total);
    put32(buffer + 4, senderSsrc);
    put32(buffer + 8, mediaSsrc);
    if (length > 0)
        std::memcpy(buffer + 12, data, length);
    return total;
}

// Writes an APP packet (type 204) whose subtype fills the five-bit count field, followed by the
// four-byte name and the data. For example, 8 data bytes give 20 bytes and a length field of 4,
// the same shape as the APP case in the parser test.
size_t RtcpSession::writeAppDefined(uint8_t* buffer, size_t capacity, uint32_t ssrc, uint32_t name,
                                    uint8_t subtype, const uint8_t* data, size_t length)
{
    const size_t total = length + 12;
    if (capacity < total)
        return 0;
    // Only the low five bits of a subtype fit in the header, so any of the top three bits set is
    // logged and asserted.
    if ((subtype & 0xE0) != 0)
    {
        if (logger != nullptr)
            logger->messageError("writeAppDefined subtype = %u", unsigned(subtype));
        RTCP_ASSERT((subtype&0xE0)==0);
    }
    const size_t dataLength = length;
    if ((dataLength & 0x3) != 0)
    {
        if (logger != nullptr)
            logger->messageError("writeAppDefined dataLength = %ul", (unsigned)dataLength);
        RTCP_ASSERT((dataLength&0x3)==0);
    }
    header(buffer, subtype, 204, total);
    put32(buffer + 4, ssrc);
    put32(buffer + 8, name);
    if (length > 0)
        std::memcpy(buffer + 12, data, length);
    return total;
}

}  // namespace Rtcp
