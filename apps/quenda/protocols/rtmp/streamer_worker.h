#pragma once

// Streamer workers: the threads on which streamers do their per-packet work,
// away from the receive threads. Packets travel as RtpData records, each with
// its own decrypted copy; an error record tells the streamer to clear its
// video state. Records of one streamer go to one worker, in arrival order.

#include <srtp2/srtp.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class LoggingInterface;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

namespace Quenda::Cmgr {

class Streamer;

struct RtpData
{
    uint32_t time_stamp = 0;
    bool marker = false;
    bool error = false;
    bool video = false;
    Streamer* streamer = nullptr;
    uint8_t* data = nullptr;  // the packet copy
    uint32_t length = 0;      // after decryption
    uint32_t payload_offset = 0;

    // A decrypted copy of the packet; null without memory, when the header
    // does not fit the packet or decryption fails.
    static RtpData* Create(Streamer* streamer, const uint8_t* packet, uint32_t length, srtp_t session, bool video);
    static RtpData* CreateErrorData(Streamer* streamer, bool video);
    static void Destroy(RtpData* record);
};

class StreamerWorker
{
public:
    static std::shared_ptr<StreamerWorker> CreateShared(LoggingInterface* logger, int index);

    int index() const { return m_index; }
    void queue(RtpData* record);

    // Ends the thread once the records queued so far are done.
    ~StreamerWorker();

private:
    struct Shared;
    StreamerWorker(std::shared_ptr<Shared> shared, int index) : m_shared(std::move(shared)), m_index(index) {}
    static void threadFn(void* arg);

    std::shared_ptr<Shared> m_shared;
    int m_index;
};

// The call manager's fixed set of workers, handed out in turn.
class StreamerWorkerPool
{
public:
    // Up to 4 workers; false when one cannot be made.
    bool start(LoggingInterface* logger, int count);
    // Advances the rotating index, then returns the worker there: with two
    // workers the first streamer gets worker 1.
    std::shared_ptr<StreamerWorker> getStreamerWorker();
    int count() const { return int(m_workers.size()); }

    static constexpr int s_streamer_worker_max = 4;

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<StreamerWorker>> m_workers;
    size_t m_next = 0;
};

}  // namespace Quenda::Cmgr
