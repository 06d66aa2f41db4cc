// SSRC slots, encoder and decoder registration and the session's switches.
#include "protocols/rtcp/rtcp_session.h"

#include "common/logging/logging_interface.h"
#include "protocols/rtcp/rtcp_assert.h"

#include <cstdarg>
#include <cstring>
#include <new>

namespace Rtcp
{

// Text of the status item that setMsEvtInSdes adds to or strips from each SSRC state; isMsEvtItem
// matches it by type, length and bytes together.
const char* const RtcpSession::MS_EVT_TEXT = "v=1 m=00000002 q=00000000";

namespace
{
// The status item is an RFC 3550 NOTE, so that any reader takes it as text.
constexpr uint8_t MS_EVT_ITEM_TYPE = 7;

using SdesItem = RtcpSession::SsrcState::SdesItem;

// Allocates an item with its own copy of the bytes and returns null when either allocation fails,
// freeing the item if only the data failed. length is stored in a uint8_t, so callers keep it at
// or below 255. With length 0, data stays null.
SdesItem* newItem(uint8_t type, const uint8_t* data, size_t length)
{
    SdesItem* item = new (std::nothrow) SdesItem;
    if (item == nullptr)
        return nullptr;
    item->type = type;
    item->length = uint8_t(length);
    if (length > 0)
    {
        item->data = new (std::nothrow) uint8_t[length];
        if (item->data == nullptr)
        {
            delete item;
            return nullptr;
        }
        std::memcpy(item->data, data, length);
    }
    return item;
}

// Frees the bytes and then the item. It does not unlink the item, so callers detach it from its
// list first.
void deleteItem(SdesItem* item)
{
    delete[] item->data;
    delete item;
}

// An item counts as the status item only if its type, its length and every byte agree, so a NOTE
// item with other text is left alone.
bool isMsEvtItem(const SdesItem* item)
{
    const size_t length = std::strlen(RtcpSession::MS_EVT_TEXT);
    return item->type == MS_EVT_ITEM_TYPE && item->length == length &&
           std::memcmp(item->data, RtcpSession::MS_EVT_TEXT, length) == 0;
}

// Walks the next links by address, so an empty list and a nonempty one take the same path: the
// item is stored into the last null link. item->next is kept as it is, so callers pass an item
// whose next is null, as newItem leaves it.
void appendItem(RtcpSession::SsrcState* state, SdesItem* item)
{
    SdesItem** at = &state->items;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = item;
}
}  // namespace

// The sender and handler are stored as given, and the destructor does not delete them. Both crypto
// lines start in their initial state, so configureEncryption has a stored line to compare the
// first request with.
RtcpSession::RtcpSession(NetworkSender* sender, EventHandler* handler) : m_sender(sender), m_handler(handler)
{
    MediaDescription::initCryptoLine(&m_rxLine);
    MediaDescription::initCryptoLine(&m_txLine);
}

// Tears down both SRTCP directions, then frees each SSRC state with its extension and SDES items,
// then every decoder and encoder. Pointers handed out by addEncoder and addDecoder are invalid
// afterwards.
RtcpSession::~RtcpSession()
{
    clearEncryption(true);
    clearEncryption(false);
    while (SsrcState* state = m_ssrcStates.removeStart())
    {
        freeExtension(state);
        while (SdesItem* item = state->items)
        {
            state->items = item->next;
            deleteItem(item);
        }
        delete state;
    }
    while (DecoderState* decoder = m_decoders.removeStart())
        delete decoder;
    while (EncoderState* encoder = m_encoders.removeStart())
        delete encoder;
}

// Does nothing until enableLogging has set the logger; otherwise forwards the variable arguments
// at warning level.
void RtcpSession::logWarning(const char* format, ...) const
{
    if (logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    logger->vMessageLog(LOG_LEVEL_WARNING, format, args);
    va_end(args);
}

void RtcpSession::setDumpPackets(bool sent, bool received)
{
    m_dumpSent = sent;
    m_dumpReceived = received;
}

// These setters only store a switch that the send and receive paths read. A channel of 0 is the
// off value that sendMessage tests, so enablePrependChannelData(0) acts like
// disablePrependChannelData.
void RtcpSession::configureDecryptionFailureOutput(bool on) { m_decryptionFailureOutput = on; }
void RtcpSession::enablePrependChannelData(uint16_t channel) { m_channel = channel; }
void RtcpSession::disablePrependChannelData() { m_channel = 0; }
void RtcpSession::setReducedSizeRtcp(bool on) { m_reducedSize = on; }
void RtcpSession::setFastSending(bool on) { m_fastSending = on; }
void RtcpSession::setProcessLyncRtcp(bool on) { m_processLyncRtcp = on; }
void RtcpSession::setByeGeneration(bool on) { m_byeGeneration = on; }

// Brings every existing SSRC state into line with the switch in one walk per item list. While on,
// the first status item found is kept and any later one is deleted; while off, each one is
// deleted. A state left without one while on gets a fresh item at the tail, and if that allocation
// fails the state goes without.
void RtcpSession::setMsEvtInSdes(bool on)
{
    m_msEvtInSdes = on;
    for (SsrcState* state : m_ssrcStates)
    {
        // at points at the link that holds the current item, so an unlink writes through it and
        // the walk does not advance after a removal.
        SdesItem** at = &state->items;
        bool present = false;
        while (*at != nullptr)
        {
            if (isMsEvtItem(*at))
            {
                if (on && !present)
                {
                    present = true;
                    at = &(*at)->next;
                    continue;
                }
                SdesItem* gone = *at;
                *at = gone->next;
                deleteItem(gone);
                continue;
            }
            at = &(*at)->next;
        }
        if (on && !present)
        {
            SdesItem* item = newItem(MS_EVT_ITEM_TYPE, reinterpret_cast<const uint8_t*>(MS_EVT_TEXT),
                                     std::strlen(MS_EVT_TEXT));
            if (item != nullptr)
                appendItem(state, item);
        }
    }
}

// Each counter is read with an atomic load, and a null pointer skips that counter.
void RtcpSession::getFailureCounts(uint32_t* auth, uint32_t* replay, uint32_t* crypto) const
{
    if (auth != nullptr)
        *auth = m_authFailures.load();
    if (replay != nullptr)
        *replay = m_replayFailures.load();
    if (crypto != nullptr)
        *crypto = m_cryptoFailures.load();
}

// Linear search that returns the first state with that index, or null.
RtcpSession::SsrcState* RtcpSession::findSsrcStateByIndex(uint8_t index) const
{
    for (SsrcState* state : m_ssrcStates)
        if (state->index == index)
            return state;
    return nullptr;
}

// An unknown index gets a new state at the list's start, with its ssrc and range end at
// PLACEHOLDER_SSRC. Returns null only when allocation fails, and each caller here then returns
// without effect.
RtcpSession::SsrcState* RtcpSession::findOrCreateSsrcState(uint8_t index)
{
    SsrcState* state = findSsrcStateByIndex(index);
    if (state != nullptr)
        return state;
    state = new (std::nothrow) SsrcState(index);
    if (state != nullptr)
        state->link.addToStart(&m_ssrcStates);
    return state;
}

// A single SSRC: the range ends where it starts.
void RtcpSession::setSsrc(uint8_t index, uint32_t ssrc) { setSsrc(index, ssrc, ssrc); }

// Setting the same SSRC again only updates the range end, clearing sent when that end changes, and
// sends nothing. Changing the SSRC clears sent. If the old SSRC had been marked sent and both
// m_byeGeneration and rtcp_bye_enabled allow it, a goodbye for the old SSRC goes out at once.
void RtcpSession::setSsrc(uint8_t index, uint32_t ssrc, uint32_t rangeEnd)
{
    SsrcState* state = findOrCreateSsrcState(index);
    if (state == nullptr)
        return;
    if (state->ssrc == ssrc)
    {
        if (state->ssrcRangeEnd != rangeEnd)
        {
            state->ssrcRangeEnd = rangeEnd;
            state->sent = false;
        }
        return;
    }
    const uint32_t oldSsrc = state->ssrc;
    const bool oldSent = state->sent;
    state->ssrc = ssrc;
    state->ssrcRangeEnd = rangeEnd;
    state->sent = false;
    // The fields are updated before this test, so the state carries the new SSRC even when no BYE
    // follows.
    if (!oldSent || !m_byeGeneration || rtcp_bye_enabled == 0)
        return;

    // The stack buffer leaves PREFIX_ROOM before the message and TRAILER_ROOM after it, which
    // sendMessage needs for the ChannelData prefix and the SRTCP trailer.
    uint8_t buffer[PREFIX_ROOM + BYE_CAPACITY + TRAILER_ROOM];
    uint8_t* message = buffer + PREFIX_ROOM;
    size_t length = 0;
    // Outside reduced-size mode the BYE is led by an empty report and the old SSRC's SDES. Each
    // writer gets only the room left, and a writer whose packet does not fit adds 0.
    if (!m_reducedSize)
    {
        length += writeReport(message, BYE_CAPACITY, oldSsrc, nullptr, nullptr, 0, nullptr, 0);
        length += writeSdes(message + length, BYE_CAPACITY - length, oldSsrc, state->items);
    }
    length += writeBye(message + length, BYE_CAPACITY - length, &oldSsrc, 1);
    sendMessage(message, length);
}

// Moves the slot on to the next SSRC value, so setSsrc says goodbye to the old one; for example
// ssrc 1000 becomes 1001 with range end 1001. An unknown index changes nothing.
void RtcpSession::closeSsrc(uint8_t index)
{
    SsrcState* state = findSsrcStateByIndex(index);
    if (state != nullptr)
        setSsrc(index, state->ssrc + 1, state->ssrc + 1);
}

// Truncates to 255 bytes and replaces the first CNAME item in place, so it keeps its position;
// without one, the new item goes to the head. The replacement is built before the search, so on
// allocation failure the old CNAME stays. A null cname only creates the state.
void RtcpSession::setCname(uint8_t index, const char* cname)
{
    SsrcState* state = findOrCreateSsrcState(index);
    if (state == nullptr || cname == nullptr)
        return;
    size_t length = std::strlen(cname);
    if (length > 255)
        length = 255;  // an SDES item holds at most 255 bytes
    SdesItem* replacement = newItem(SDES_CNAME, reinterpret_cast<const uint8_t*>(cname), length);
    if (replacement == nullptr)
        return;
    for (SdesItem** at = &state->items; *at != nullptr; at = &(*at)->next)
    {
        if ((*at)->type == SDES_CNAME)
        {
            replacement->next = (*at)->next;
            deleteItem(*at);
            *at = replacement;
            return;
        }
    }
    replacement->next = state->items;
    state->items = replacement;
}

// Only stores the value. The transmit search reads bits 4 to 7 and the receive search bits 0 to 3,
// and 0 means no positions.
void RtcpSession::setRudCsrc(uint8_t index, uint32_t csrc)
{
    if (SsrcState* state = findOrCreateSsrcState(index))
        state->rudCsrc = csrc;
}

void RtcpSession::sendLyncProbes(uint8_t index, bool on)
{
    if (SsrcState* state = findOrCreateSsrcState(index))
        state->lyncProbes = on;
}

// Leaves the state with no extension, so it can be called whether or not one was set.
void RtcpSession::freeExtension(SsrcState* state)
{
    delete[] state->extension;
    state->extension = nullptr;
    state->extensionLength = 0;
}

// length must be a multiple of 4; otherwise an error is logged and RTCP_ASSERT is invoked. Any old
// extension is freed first, so null data, a zero length or a failed allocation all leave the slot
// without one.
void RtcpSession::setProfileSpecificExtensionData(uint8_t index, const uint8_t* data, size_t length)
{
    const size_t dataLength = length;
    if ((dataLength & 0x3) != 0)
    {
        if (logger != nullptr)
            logger->messageError("setProfileSpecificExtensionData dataLength = %ul", unsigned(dataLength));
        RTCP_ASSERT((dataLength & 0x3) == 0);
    }
    SsrcState* state = findOrCreateSsrcState(index);
    if (state == nullptr)
        return;
    freeExtension(state);
    if (data == nullptr || length == 0)
        return;
    state->extension = new (std::nothrow) uint8_t[length];
    if (state->extension == nullptr)
        return;
    std::memcpy(state->extension, data, length);
    state->extensionLength = length;
}

// The whole item is limited to 255 bytes; for example prefix "ab" with 3 value bytes gives 1 + 2 +
// 3 = 6. This check runs before the state is created, so an oversized item creates nothing. Items
// are appended and never replaced, so repeated calls add more PRIV items.
void RtcpSession::addSdesPrivateItem(uint8_t index, const char* prefix, const uint8_t* data, size_t length)
{
    // An RFC 3550 PRIV item: prefix length, prefix, value.
    const size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
    if (1 + prefixLength + length > 255)
    {
        logWarning("addSdesPrivateItem: item of %u bytes does not fit", unsigned(1 + prefixLength + length));
        return;
    }
    SsrcState* state = findOrCreateSsrcState(index);
    if (state == nullptr)
        return;
    // 255 bytes are enough because the check above bounds the item.
    uint8_t content[255];
    content[0] = uint8_t(prefixLength);
    if (prefixLength > 0)
        std::memcpy(content + 1, prefix, prefixLength);
    if (length > 0)
        std::memcpy(content + 1 + prefixLength, data, length);
    if (SdesItem* item = newItem(SDES_PRIV, content, 1 + prefixLength + length))
        appendItem(state, item);
}

// Adds the encoder at the list's start and returns null when allocation fails. The pointer stays
// valid until removeEncoder or the destructor.
RtcpSession::EncoderState* RtcpSession::addEncoder(uint64_t id, uint8_t index)
{
    EncoderState* encoder = new (std::nothrow) EncoderState(id, index);
    if (encoder != nullptr)
        encoder->link.addToStart(&m_encoders);
    return encoder;
}

// Unlinks before deleting so the list holds no freed node; null is ignored.
void RtcpSession::removeEncoder(EncoderState* encoder)
{
    if (encoder == nullptr)
        return;
    encoder->link.remove();
    delete encoder;
}

// Adds the decoder at the list's start and returns null when allocation fails. The pointer stays
// valid until removeDecoder or the destructor.
RtcpSession::DecoderState* RtcpSession::addDecoder(uint64_t id, uint8_t index)
{
    DecoderState* decoder = new (std::nothrow) DecoderState(id, index);
    if (decoder != nullptr)
        decoder->link.addToStart(&m_decoders);
    return decoder;
}

void RtcpSession::removeDecoder(DecoderState* decoder)
{
    if (decoder == nullptr)
        return;
    decoder->link.remove();
    delete decoder;
}

// decoder must not be null. The bounds are inclusive, and findDecoderStateBySsrc checks them
// before the decoder's own SSRC.
void RtcpSession::setDecoderRange(DecoderState* decoder, uint32_t low, uint32_t high)
{
    decoder->ranged = true;
    decoder->rangeLow = low;
    decoder->rangeHigh = high;
}

// A report with no packets is dropped. With the same SSRC as before, the counts add up, so 10 and
// then 5 packets give 15; a new SSRC restarts them. The times are always taken from the latest
// report. The encoder is then marked pending and a report round is forced.
void RtcpSession::addSenderReport(EncoderState* encoder, const SenderReport* report)
{
    if (report->packetCount == 0)
        return;
    SenderReport& sr = encoder->senderReport;
    if (report->ssrc == sr.ssrc)
    {
        sr.packetCount += report->packetCount;
        sr.octetCount += report->octetCount;
    }
    else
    {
        sr.ssrc = report->ssrc;
        sr.packetCount = report->packetCount;
        sr.octetCount = report->octetCount;
    }
    sr.ntpSeconds = report->ntpSeconds;
    sr.ntpFraction = report->ntpFraction;
    sr.rtpTimestamp = report->rtpTimestamp;
    encoder->srPendingTime = zq_timer_now();
    if (encoder->srPendingTime == 0)
        encoder->srPendingTime = 1;  // 0 means "nothing pending"
    m_senderReportAdded = true;
    sendPendingReports(true);
}

// With the same SSRC, lost and received add up; a new SSRC restarts them along with the maximum.
// Sequence and jitter come from each report, and the maximum keeps the largest value seen.
// cumulativeLost adds every report's lost across SSRC changes, so lost 2 and then 3 on one SSRC
// and 4 on another give 9.
void RtcpSession::addDecoderReport(DecoderState* decoder, const DecoderReport* report)
{
    if (report->ssrc == decoder->ssrc)
    {
        decoder->lost += report->lost;
        decoder->received += report->received;
    }
    else
    {
        decoder->lost = report->lost;
        decoder->received = report->received;
        decoder->extendedHighestSequence = 0;
        decoder->jitter = 0;
        decoder->maximum = 0;
        decoder->ssrc = report->ssrc;
    }
    decoder->extendedHighestSequence = report->extendedHighestSequence;
    decoder->jitter = report->jitter;
    if (report->maximum > decoder->maximum)
        decoder->maximum = report->maximum;
    decoder->cumulativeLost += report->lost;
}

// Forwards to sendPendingReports with force unchanged.
void RtcpSession::sendReports(bool force) { sendPendingReports(force); }

// FIRST_ENCODER_SSRC matches whichever encoder is at the list's start. Otherwise an encoder
// matches by the SSRC of its last sender report or by its slot's current SSRC. Returns null when
// the list is empty or nothing matches.
RtcpSession::EncoderState* RtcpSession::findEncoderStateBySsrc(uint32_t ssrc) const
{
    for (EncoderState* encoder : m_encoders)
    {
        if (ssrc == FIRST_ENCODER_SSRC || encoder->senderReport.ssrc == ssrc)
            return encoder;
        const SsrcState* state = findSsrcStateByIndex(encoder->index);
        if (state != nullptr && state->ssrc == ssrc)
            return encoder;
    }
    return nullptr;
}

// position is compared with bits 4 to 7 of the slot's rudCsrc, so rudCsrc 0x25 matches position 2.
// Slots whose rudCsrc is 0 never match.
RtcpSession::EncoderState* RtcpSession::findEncoderStateByRudTxPosition(uint32_t position) const
{
    for (EncoderState* encoder : m_encoders)
    {
        const SsrcState* state = findSsrcStateByIndex(encoder->index);
        if (state != nullptr && state->rudCsrc != 0 && ((state->rudCsrc >> 4) & 0xf) == position)
            return encoder;
    }
    return nullptr;
}

// For each decoder the inclusive range is tried before the exact SSRC, and the first decoder in
// list order that matches wins.
RtcpSession::DecoderState* RtcpSession::findDecoderStateBySsrc(uint32_t ssrc) const
{
    for (DecoderState* decoder : m_decoders)
    {
        if (decoder->ranged && ssrc >= decoder->rangeLow && ssrc <= decoder->rangeHigh)
            return decoder;
        if (decoder->ssrc == ssrc)
            return decoder;
    }
    return nullptr;
}

// Works like the transmit search but on bits 0 to 3, so rudCsrc 0x25 matches receive position 5.
RtcpSession::DecoderState* RtcpSession::findDecoderStateByRudRxPosition(uint32_t position) const
{
    for (DecoderState* decoder : m_decoders)
    {
        const SsrcState* state = findSsrcStateByIndex(decoder->index);
        if (state != nullptr && state->rudCsrc != 0 && (state->rudCsrc & 0xf) == position)
            return decoder;
    }
    return nullptr;
}

}  // namespace Rtcp
