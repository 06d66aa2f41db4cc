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

bool DummyConsumer::configureCodecs(const MediaCodec*, const MediaDescription::CryptoLine*, const MediaCodec*,
                                    const MediaDescription::CryptoLine*)
{
    return true;
}

void DummyConsumer::handleVideoPacket(const uint8_t*, uint32_t)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    m_video_packets++;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
}

void DummyConsumer::handleAudioPacket(const uint8_t*, uint32_t)
{
    zq_mutex_lock(m_mutex, __FILE__, __LINE__);
    m_audio_packets++;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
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
    ConfigureParameters copy = m_parameters;
    zq_mutex_unlock(m_mutex, __FILE__, __LINE__);
    return copy;
}

}  // namespace Quenda::Cmgr
