#pragma once
// A driver for tests and manual runs of the media framework, set up as the
// recorder sets it up (mf_load, mf_remote_init in the local mode):
// - control texts with attachments go in through mf_remote_control;
// - UDP datagrams on a loopback port go to an object as RTP; plain RTCP
//   sender reports on the port above become "rtcp_lipsync" texts to it;
// - "LipSyncLink" data of one object goes to another as "lipsync_link";
// - an object's RTP out goes to a UDP port on loopback;
// - an RTP sink object ("test_rtp_sink") sends what reaches its RTP input
//   to a UDP port on loopback, byte for byte;
// - a sync pipe's audio pipe is read by an ffmpeg child;
// - every status is kept and logged, every tagged data item kept and saved.
// One driver per process: the framework's callbacks are plain functions.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_framework/engine/media_framework.h"

namespace mf_testing {

struct status_entry
{
    mf_object_handle_t object;
    mf_status_t type;
    std::string text;
};

struct data_entry
{
    mf_object_handle_t object;
    std::string tag;
    std::vector<uint8_t> bytes;
};

// What a sync pipe's audio road changed of its own accord: audio its FIFO
// discarded or re-timed to hold its delay, and steps lost to a full ring.
struct audio_pipe_counts
{
    uint32_t drained_ms = 0;     // queued audio discarded while far above the delay
    uint32_t shortened_ms = 0;   // taken out by time-scale steps
    uint32_t lengthened_ms = 0;  // added by time-scale steps
    uint32_t steps_dropped = 0;  // 20 ms steps not queued for a full ring
};

class ZqMfTestDriver
{
public:
    // log_dir: where "status.log" and the tagged data files go (empty: keep in memory only).
    static ZqMfTestDriver* Create(const char* name, const std::string& log_dir);
    static void Destroy(ZqMfTestDriver* driver);

    mf_handle_t framework() const { return m_framework; }

    void control(mf_object_handle_t object, const std::string& text, const std::vector<uint8_t>& attachment = {});
    // Creates an object and waits until the framework knows it.
    bool create(mf_object_handle_t object, const char* type);
    // Disconnects the object's connections made here, then destroys it.
    void destroy(mf_object_handle_t object);
    void connect(mf_object_handle_t producer, mf_object_handle_t consumer);
    // The same between the producer's output and the consumer's input of these indices.
    void connect(mf_object_handle_t producer, uint8_t producer_index, mf_object_handle_t consumer,
                 uint8_t consumer_index);
    // Creates a "test_rtp_sink" object whose RTP input's packets go to this loopback port.
    bool create_rtp_sink(mf_object_handle_t object, uint16_t port);

    // A loopback port pair for the object: RTP on the returned port, RTCP on the next.
    uint16_t listen(mf_object_handle_t object);
    // "LipSyncLink" data from one object is sent to the other as "lipsync_link".
    void link_lipsync(mf_object_handle_t from, mf_object_handle_t to);
    // RTP that the object dispatches is sent to this loopback port.
    void send_rtp_to(mf_object_handle_t object, uint16_t port);

    // A sync pipe object writing its audio into ffmpeg, which writes output_path
    // ("ffmpeg -f s16le -ar 48000 -ac 1 -i pipe:0 output_path").
    bool start_audio_pipe(mf_object_handle_t pipe, const std::string& output_path);
    // Closes the driver's ends and waits for ffmpeg; its exit status.
    int finish_audio_pipe(mf_object_handle_t pipe);
    // The sync pipe's counts so far, read under its lock (false: no such pipe).
    bool audio_pipe_counts_of(mf_object_handle_t pipe, audio_pipe_counts* counts) const;

    std::vector<status_entry> statuses() const;
    std::vector<data_entry> data() const;
    // Datagrams and RTCP sender reports handed on so far.
    uint32_t datagrams_in() const { return m_datagrams_in.load(); }
    uint32_t sender_reports_in() const { return m_sender_reports_in.load(); }

    // Called from the framework's callbacks.
    void onStatus(mf_object_handle_t object, mf_status_t type, const char* text);
    void onData(mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length);

private:
    struct listener
    {
        mf_object_handle_t object;
        int rtp_fd;
        int rtcp_fd;
        uint16_t port;
    };
    struct route
    {
        mf_object_handle_t from;
        mf_object_handle_t to;
        uint16_t port;
        bool indexed = false;
        uint8_t from_index = 0;
        uint8_t to_index = 0;
    };

    ZqMfTestDriver() = default;
    void receiveLoop();
    void handleRtcp(mf_object_handle_t object, const uint8_t* bytes, size_t length);

    mf_handle_t m_framework = 0;
    std::string m_log_dir;
    FILE* m_log = nullptr;
    mutable std::mutex m_mutex;
    std::vector<status_entry> m_statuses;
    std::vector<data_entry> m_data;
    std::vector<listener> m_listeners;
    std::vector<route> m_lipsync_routes;
    std::vector<route> m_rtp_routes;
    std::vector<route> m_connections;
    int m_send_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_receiver;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_datagrams_in{0};
    std::atomic<uint32_t> m_sender_reports_in{0};
    pid_t m_ffmpeg = -1;
    uint32_t m_saved = 0;
};

} // namespace mf_testing
