/*
 * Stands in for a real media consumer: it accepts any configuration and codecs, counts packets and
 * sender reports, and keeps per-stream RTP state from which poll makes receiver reports for its
 * owner. Packet handlers and poll may run on different threads, so every counter and stream state
 * is touched only under the consumer's own mutex. Create builds the object in memory from the call
 * manager's allocator, and Release runs its destructor and frees that memory.
 */
#include "apps/quenda/cmgr/dummy_consumer.h"

#include "apps/quenda/cmgr/call.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <new>

namespace Quenda::Cmgr {

DummyConsumer::DummyConsumer(CallManagerServices* cmgr, MediaConsumerOwner* owner) : m_owner(owner), m_cmgr(cmgr) {}

DummyConsumer::~DummyConsumer()
{
    if (m_mutex != nullptr)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
}

// If the mutex cannot be made, Release runs the destructor, which skips the null mutex, and frees
// the block.
DummyConsumer* DummyConsumer::Create(CallManagerServices* cmgr, MediaConsumerOwner* owner)
{
    void* block = cmgr->getMemoryAllocator()->allocateDynamic(sizeof(DummyConsumer), "Dummy");
    if (block == nullptr)
        return nullptr;
    DummyConsumer* consumer = new (block) DummyConsumer(cmgr, owner);
    consumer->m_mutex = zq_mutex_create("m_mutex", __FILE__, __LINE__);
    if (consumer->m_mutex == nullptr)
    {
        consumer->Release();
        return nullptr;
    }
    return consumer;
}

UniqueMediaConsumer DummyConsumer::CreateUniqueMediaConsumer(CallManagerServices* cmgr, MediaConsumerOwner* owner)
{
    return UniqueMediaConsumer(Create(cmgr, owner));
}

void DummyConsumer::Release()
{
    // The allocator is fetched before the destructor runs, since m_cmgr cannot be read after it.
    MemoryAllocator* allocator = m_cmgr->getMemoryAllocator();
    this->~DummyConsumer();
    allocator->releaseDynamic(this);
}

bool DummyConsumer::configure(const ConfigureParameters& parameters)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    m_parameters = parameters;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return true;
}

// Codecs and crypto are ignored: packets are counted and their headers read, never decoded.
bool DummyConsumer::configureCodecs(const MediaCodec*, const MediaDescription::CryptoLine*, const MediaCodec*,
                                    const MediaDescription::CryptoLine*)
{
    return true;
}

void DummyConsumer::notePacket(StreamState* stream, const uint8_t* data, uint32_t length)
{
    // The RTP header stays in the clear under SRTP: SSRC and sequence number are readable.
    if (data == nullptr || length < 12 || (data[0] >> 6) != 2)
        return;
    // Fields of the 12-byte RTP header in network order: sequence number in bytes 2 and 3, SSRC in
    // bytes 8 to 11.
    uint32_t ssrc = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
    uint16_t sequence = uint16_t((data[2] << 8) | data[3]);
    // A new SSRC starts the stream afresh, its counts and reported totals included.
    if (!stream->heard || ssrc != stream->ssrc)
    {
        *stream = StreamState();
        stream->heard = true;
        stream->ssrc = ssrc;
        stream->first = stream->highest = sequence;
    }
    else
    {
        // Extend the 16-bit number from the highest seen: a step back is reordering.
        int16_t step = int16_t(uint16_t(sequence - uint16_t(stream->highest)));
        if (step > 0)
            stream->highest += uint32_t(step);
    }
    // Duplicates and late packets are counted here too.
    stream->received++;
}

bool DummyConsumer::takeReport(StreamState* stream, Rtcp::DecoderReport* report)
{
    // No report for a stream never heard or one with no packets since its last report.
    if (!stream->heard || stream->received == stream->reportedReceived)
        return false;
    // With first 10, highest 19 and 8 received, expected is 10 and lost 2; after an earlier report
    // of 5 received and 1 lost, this report carries 3 received and 1 lost. Lost is floored at 0
    // because duplicates can push received past expected.
    int64_t expected = int64_t(stream->highest) - int64_t(stream->first) + 1;
    int64_t lost = expected - int64_t(stream->received);
    if (lost < 0)
        lost = 0;
    report->ssrc = stream->ssrc;
    report->received = int32_t(stream->received - stream->reportedReceived);
    report->lost = int32_t(lost - stream->reportedLost);
    report->extendedHighestSequence = stream->highest;
    report->jitter = 0;
    report->maximum = 0;
    // The totals at this report become the base for the next report's counts.
    stream->reportedReceived = stream->received;
    stream->reportedLost = lost;
    return true;
}

void DummyConsumer::handleVideoPacket(const uint8_t* data, uint32_t length)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    m_video_packets++;
    notePacket(&m_video, data, length);
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

void DummyConsumer::handleAudioPacket(const uint8_t* data, uint32_t length)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    m_audio_packets++;
    notePacket(&m_audio, data, length);
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

void DummyConsumer::poll()
{
    Rtcp::DecoderReport video, audio;
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    // Both reports are taken under the mutex and the owner is called only after it is released, so
    // whatever the owner sends never runs with this consumer's mutex held.
    bool haveVideo = takeReport(&m_video, &video);
    bool haveAudio = takeReport(&m_audio, &audio);
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    // poll runs under the application lock: the call may send at once.
    if (haveVideo && m_owner != nullptr)
        m_owner->MediaConsumerOwner_videoReceiverReport(&video, false);
    if (haveAudio && m_owner != nullptr)
        m_owner->MediaConsumerOwner_audioReceiverReport(&audio, false);
}

void DummyConsumer::handleSenderReport(const Rtcp::SenderReport&, bool video)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    if (video)
        m_video_sender_reports++;
    else
        m_audio_sender_reports++;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

// The packet handlers write the counters under the mutex, so reading under it gives a whole 64-bit
// value.
uint64_t DummyConsumer::readCounter(const uint64_t& counter)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    uint64_t value = counter;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return value;
}

uint64_t DummyConsumer::getNumVideoPacketsReceived()
{
    return readCounter(m_video_packets);
}

uint64_t DummyConsumer::getNumAudioPacketsReceived()
{
    return readCounter(m_audio_packets);
}

uint64_t DummyConsumer::getNumVideoSenderReportsReceived()
{
    return readCounter(m_video_sender_reports);
}

uint64_t DummyConsumer::getNumAudioSenderReportsReceived()
{
    return readCounter(m_audio_sender_reports);
}

MediaConsumer::ConfigureParameters DummyConsumer::getConfiguration()
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    // Copied under the lock, so a caller never sees a configuration half written by configure.
    ConfigureParameters copy = m_parameters;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return copy;
}

}  // namespace Quenda::Cmgr
