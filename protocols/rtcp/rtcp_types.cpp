// The report records' combining rules, the stack's logger and its switches.
#include "protocols/rtcp/rtcp_types.h"

// Global defaults: BYE on, encryption allowed, no sleep before decryption.
uint8_t rtcp_bye_enabled = 1;
uint8_t rtcp_encryption_disabled = 0;
uint8_t rtcp_sleep_on_rx = 0;

namespace Rtcp
{

LoggingInterface* logger = nullptr;

void enableLogging(LoggingInterface* log) { logger = log; }

void SenderReport::clear() { *this = SenderReport(); }

// A different SSRC replaces the whole record, so counts from an earlier source are dropped.
void SenderReport::aggregate(const SenderReport& other)
{
    if (other.ssrc != ssrc)
    {
        *this = other;
        return;
    }
    packetCount += other.packetCount;
    octetCount += other.octetCount;
    ntpSeconds = other.ntpSeconds;
    ntpFraction = other.ntpFraction;
    rtpTimestamp = other.rtpTimestamp;
}

// Keeps the SSRC, so the next aggregate with the same source adds onto zeroed counts.
void DecoderReport::clear()
{
    const uint32_t keep = ssrc;
    *this = DecoderReport();
    ssrc = keep;
}

void DecoderReport::aggregate(const DecoderReport& other)
{
    if (other.ssrc != ssrc)
    {
        *this = other;
        return;
    }
    lost += other.lost;
    received += other.received;
    extendedHighestSequence = other.extendedHighestSequence;
    jitter = other.jitter;
    if (other.maximum > maximum)
        maximum = other.maximum;
}

// Leaves lsr, dlsr and roundTripTime as they were.
void ReceiverReport::clear()
{
    ssrc = 0;
    fractionLost = 0;
    cumulativeLost = 0;
    extendedHighestSequence = 0;
    jitter = 0;
}

}  // namespace Rtcp
