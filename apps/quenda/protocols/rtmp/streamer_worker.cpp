#include "apps/quenda/protocols/rtmp/streamer_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "apps/quenda/protocols/rtmp/streamer.h"
#include "apps/quenda/protocols/rtmp/streamer_intake.h"
#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"

namespace Quenda::Cmgr {

// What the thread and the worker object share; the thread keeps it alive
// until it has ended, so dropping the worker never pulls it from under it.
struct StreamerWorker::Shared
{
    LoggingInterface* logger = nullptr;
    std::mutex mutex;
    std::deque<RtpData*> queue;
    ZqNativeSemaphore* semaphore = nullptr;
    std::atomic<bool> stop{false};

    ~Shared()
    {
        for (RtpData* r : queue)
            RtpData::Destroy(r);
        if (semaphore)
            zq_native_semaphore_destroy(semaphore);
    }
};

RtpData* RtpData::Create(Streamer* streamer, const uint8_t* packet, uint32_t length, srtp_t session, bool video)
{
    RtpHeaderInfo header;
    if (!parseRtpHeader(packet, length, &header))
        return nullptr;
    auto* record = new (std::nothrow) RtpData();
    if (record == nullptr)
        return nullptr;
    // Room for what unprotect may need beyond the packet.
    record->data = new (std::nothrow) uint8_t[length + SRTP_MAX_TRAILER_LEN];
    if (record->data == nullptr) {
        delete record;
        return nullptr;
    }
    memcpy(record->data, packet, length);
    int protected_length = int(length);
    if (session) {
        srtp_err_status_t status = srtp_unprotect(session, record->data, &protected_length);
        if (status != srtp_err_status_ok) {
            printf("RTP decryption failure (len=%u, status=%u)\n", length, unsigned(status));
            Destroy(record);
            return nullptr;
        }
    }
    record->length = uint32_t(protected_length);
    if (record->length < header.payload_offset) {
        Destroy(record);
        return nullptr;
    }
    record->time_stamp = header.time_stamp;
    record->marker = header.marker;
    record->video = video;
    record->streamer = streamer;
    record->payload_offset = header.payload_offset;
    // Padding stays out of the payload.
    if ((record->data[0] & 0x20) && record->length > header.payload_offset) {
        uint32_t padding = record->data[record->length - 1];
        record->length = padding <= record->length - header.payload_offset ? record->length - padding
                                                                            : header.payload_offset;
    }
    return record;
}

RtpData* RtpData::CreateErrorData(Streamer* streamer, bool video)
{
    auto* record = new (std::nothrow) RtpData();
    if (record) {
        record->error = true;
        record->video = video;
        record->streamer = streamer;
    }
    return record;
}

void RtpData::Destroy(RtpData* record)
{
    if (record == nullptr)
        return;
    delete[] record->data;
    delete record;
}

std::shared_ptr<StreamerWorker> StreamerWorker::CreateShared(LoggingInterface* logger, int index)
{
    auto shared = std::make_shared<Shared>();
    shared->logger = logger;
    shared->semaphore = zq_native_semaphore_create(0);
    if (shared->semaphore == nullptr)
        return {};
    auto* arg = new (std::nothrow) std::shared_ptr<Shared>(shared);
    if (arg == nullptr)
        return {};
    if (!zq_thread_start_impl(&StreamerWorker::threadFn, arg, "streamer-worker", __FILE__, __LINE__, __func__)) {
        logger->messageError("Failed to start streamer thread");
        delete arg;
        return {};
    }
    return std::shared_ptr<StreamerWorker>(new (std::nothrow) StreamerWorker(shared, index));
}

StreamerWorker::~StreamerWorker()
{
    m_shared->stop = true;
    zq_native_semaphore_post(m_shared->semaphore);
}

void StreamerWorker::queue(RtpData* record)
{
    {
        std::lock_guard<std::mutex> guard(m_shared->mutex);
        m_shared->queue.push_back(record);
    }
    zq_native_semaphore_post(m_shared->semaphore);
}

void StreamerWorker::threadFn(void* arg)
{
    auto* holder = static_cast<std::shared_ptr<Shared>*>(arg);
    std::shared_ptr<Shared> shared = *holder;
    delete holder;
    while (true) {
        zq_native_semaphore_wait(shared->semaphore);
        const uint64_t start = zq_timer_now();
        while (true) {
            RtpData* record;
            {
                std::lock_guard<std::mutex> guard(shared->mutex);
                if (shared->queue.empty())
                    break;
                record = shared->queue.front();
                shared->queue.pop_front();
            }
            Streamer* streamer = record->streamer;
            const bool video = record->video;
            if (video)
                streamer->processVideoPacket(record);
            else
                streamer->processAudioPacket(record);
            RtpData::Destroy(record);
            streamer->finishedProcessing(video);
        }
        const uint64_t elapsed = zq_timer_now() - start;
        if (elapsed > 50)
            shared->logger->messageWarning("Streamer worker ran for a long time (%u)", uint32_t(elapsed));
        if (shared->stop)
            return;
    }
}

bool StreamerWorkerPool::start(LoggingInterface* logger, int count)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    count = std::max(1, std::min(count, s_streamer_worker_max));
    for (int i = 0; i < count; ++i) {
        auto worker = StreamerWorker::CreateShared(logger, i);
        if (!worker)
            return false;
        m_workers.push_back(std::move(worker));
    }
    return true;
}

std::shared_ptr<StreamerWorker> StreamerWorkerPool::getStreamerWorker()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_workers.empty())
        return {};
    m_next = (m_next + 1) % m_workers.size();
    return m_workers[m_next];
}

}  // namespace Quenda::Cmgr
