#pragma once

// The consumer of recorder mode: one call into one MP4 file. It builds the
// framework graph at the answer (audio and video decoders, a one-pane
// composition and the sync pipe that writes raw audio and pictures into the
// pipes, holding them until there are pipes), then settles the recording path
// and starts the ffmpeg child on two pipes. Codecs, SRTP keys and
// lip sync reach the decoders as control texts; the sync pipe's reports are
// watched; teardown destroys the graph, which ends ffmpeg's input.

#include "apps/quenda/cmgr/ffmpeg_child.h"
#include "apps/quenda/cmgr/media_consumer.h"
#include "apps/quenda/cmgr/media_framework_binding.h"
#include "apps/quenda/cmgr/recording_path.h"
#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/media_framework_object_reports.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class LoggingInterface;
class MemoryAllocator;
class MediaFrameworkObjectLinkSource;
class MediaFrameworkObjectLinkSink;

namespace Quenda::Cmgr {

class ChildProcessManager;
class Cmgr;
class FfmpegExit;
class WriterStarts;
struct Parameters;

// What the recorder needs of the call manager.
class RecorderServices
{
public:
    virtual MemoryAllocator* getMemoryAllocator() = 0;
    virtual const Parameters* cmgr_getParameters() = 0;
    virtual bool mediaTraceEnabled() = 0;
    virtual MediaFrameworkObjectLinkSource* createFrameworkSource() = 0;
    virtual ChildProcessManager* childProcesses() = 0;
    // Where a new writer waits to start; null: nowhere.
    virtual WriterStarts* writerStarts() { return nullptr; }
    // Milliseconds on the endpoint's clock (zq_timer_now).
    virtual uint64_t now();
    // Into the framework: a received packet, and a control text with data
    // from one of its own threads.
    virtual void sendMediaData(uint64_t framework, uint64_t object, const uint8_t* data, uint32_t length);
    virtual void sendControlWithData(uint64_t framework, uint64_t object, const char* text, const uint8_t* data,
                                     uint32_t length);
    virtual ~RecorderServices() = default;
};

// Keeps the libraries of the recorder's object types in the program.
void recorderObjectTypesLinked();

class Recorder final : public MediaConsumer, public MediaFrameworkObjectOwner
{
public:
    // A full sync pipe ends the call only once the child has taken nothing
    // from either pipe for this long; until then the pipe drops pictures.
    static constexpr uint64_t kPipeStallMs = 5000;
    // A child still starting has not opened its pipes yet: its full pipe is
    // no stall until it has had this long (a burst of calls starts many
    // children at once); one that never starts still ends the call.
    static constexpr uint64_t kWriterStartMs = 20000;
    // What the sync pipe holds before the child's pipes come (its bound).
    static constexpr uint64_t kHeldMediaMs = 10000;
    // A decoder whose every received packet has failed SRTP authentication
    // for this long has lost its media: an error names the call, and the
    // recording is reported incomplete when it finishes.
    static constexpr uint64_t kDecryptionLostMs = 1000;
    // A child that got less CPU than this since it last read, while not
    // stopped, was starved by the machine (it runs below the endpoint's
    // priority), not stalled: its call is kept up to kWriterStartMs.
    static constexpr int64_t kStarvedCpuMs = 250;

    enum class PipeVerdict
    {
        Keep,     // reading, or not yet idle long enough
        Starved,  // idle past the stall time, but the machine gave it no CPU
        Stalled,  // ends the call
    };
    // What a full pipe's idle time says of its child. cpuSinceRead: the
    // child's CPU (ms) since the pipe last moved, -1 unknown; stopped: the
    // child is stopped (a signal or a tracer).
    static PipeVerdict pipeVerdict(bool full, uint64_t idleMs, bool starting, int64_t cpuSinceRead, bool stopped);

    static Recorder* Create(Cmgr* cmgr, MediaConsumerOwner* owner, const char* name);
    static Recorder* Create(RecorderServices* services, MediaConsumerOwner* owner, const char* name);
    static UniqueMediaConsumer CreateUniqueMediaConsumer(Cmgr* cmgr, MediaConsumerOwner* owner, const char* name);

    // MediaConsumer
    bool configure(const ConfigureParameters& parameters) override;
    // Builds the graph at the answer; the sync pipe holds what it takes until
    // the child's pipes are handed over.
    void prepare(const ConfigureParameters& parameters) override;
    bool configureCodecs(const MediaCodec* audio_codec, const MediaDescription::CryptoLine* audio_crypto,
                         const MediaCodec* video_codec, const MediaDescription::CryptoLine* video_crypto) override;
    void handleVideoPacket(const uint8_t* data, uint32_t length) override;
    void handleAudioPacket(const uint8_t* data, uint32_t length) override;
    void handleSenderReport(const Rtcp::SenderReport& report, bool video) override;
    void poll() override {}
    void Release() override;

    // MediaFrameworkObjectOwner
    void keyframeNeeded(uint32_t unused, uint32_t ssrc, int32_t) override;
    void receiverReport(MediaFrameworkManagerReceiverReport* report) override;
    void syncPipeReport(MediaFrameworkManagerSyncPipeReport* report) override;

    bool configureRecordingPath(const std::filesystem::path& recordingDirectory, const std::string& recordingPath,
                                bool overwrite, bool allowDefault);
    bool configureFfmpeg();
    bool configureMediaFrameworkObjects();
    bool decoderSettingsChanged(std::string* held, const char* settings, const char* kind);
    void setRxAudioDecryption(const MediaDescription::CryptoLine& line);
    void setRxVideoDecryption(const MediaDescription::CryptoLine& line);

    static void audioTxFn(void* recorder, uint64_t, const uint8_t* data, uint32_t length, const char* tag);
    static void videoTxFn(void* recorder, uint64_t, const uint8_t* data, uint32_t length, const char* tag);

    const RecordingPaths& paths() const { return m_paths; }
    pid_t ffmpegPid() const { return m_ffmpeg_pid; }
    const FfmpegPipes& pipes() const { return m_pipes; }
    bool ffmpegConfigured() const { return m_ffmpeg_configured.load(); }

private:
    Recorder(RecorderServices* services, std::unique_ptr<RecorderServices> ownServices, MediaConsumerOwner* owner,
             const char* name);
    ~Recorder() override;
    void teardown();
    void takeMediaParameters(const ConfigureParameters& parameters);
    LoggingInterface* logger();
    void setRxDecryption(const MediaDescription::CryptoLine& line, MediaFrameworkObject* decoder, const char* kind);
    void sendSyncPipeControl();
    void handOverPipes();
    void handlePacket(const uint8_t* data, uint32_t length, uint64_t handle);
    void lipSyncLink(const uint8_t* data, uint32_t length, bool fromAudio);

    MediaConsumerOwner* m_owner;
    RecorderServices* m_services;
    std::unique_ptr<RecorderServices> m_own_services;
    char m_name[32];
    MediaFramework* m_media_framework = nullptr;
    uint64_t m_framework_handle = 0;
    UniqueMediaFrameworkObject m_audio_decoder;
    std::atomic<uint64_t> m_audio_decoder_handle{0};
    MediaFrameworkObjectLinkSource* m_audio_source = nullptr;
    UniqueMediaFrameworkObject m_video_decoder;
    std::atomic<uint64_t> m_video_decoder_handle{0};
    MediaFrameworkObjectLinkSource* m_video_source = nullptr;
    UniqueMediaFrameworkObject m_composition;
    uint64_t m_composition_handle = 0;
    MediaFrameworkObjectLinkSink* m_video_to_composition = nullptr;
    MediaFrameworkObjectLinkSource* m_composition_source = nullptr;
    UniqueMediaFrameworkObject m_sync_pipe;
    uint64_t m_sync_pipe_handle = 0;
    MediaFrameworkObjectLinkSink* m_audio_to_sync_pipe = nullptr;
    MediaFrameworkObjectLinkSink* m_composition_to_sync_pipe = nullptr;
    MediaFrameworkManagerSyncPipeReport m_last_sync_pipe_report{};
    // When the child last took bytes from either pipe, as the reports show.
    bool m_pipe_progress_known = false;
    uint64_t m_pipe_progress_time = 0;
    int64_t m_child_cpu_at_progress = -1;  // the child's CPU (ms) then; -1 unknown
    bool m_starved_reported = false;
    bool m_audio_only = false;
    uint32_t m_width = 1280;
    uint32_t m_height = 720;
    uint32_t m_bit_rate = 1000000;
    bool m_fragmented_mp4 = true;
    bool m_aac_audio = true;
    bool m_x264 = true;
    uint32_t m_x264_preset = 2;
    RecordingPaths m_paths;
    bool m_codecs_configured = false;
    // What each decoder was last configured with ("codec PT n ..."), empty for none.
    std::string m_audio_decoder_settings;
    std::string m_video_decoder_settings;
    std::atomic<bool> m_ffmpeg_configured{false};
    pid_t m_ffmpeg_pid = -1;
    FfmpegPipes m_pipes;
    uint64_t m_media_start_time = 0;  // when the sync pipe was first enabled
    // Per decoder (audio, video): its SRTP failures as the reports show.
    struct DecryptionWatch
    {
        uint64_t time = 0;          // of the decoder's last report
        uint64_t failingSince = 0;  // 0: the last report with packets saw some pass
        uint32_t refused = 0;       // packets refused since then
        bool reported = false;
    };
    void watchDecryption(const MediaFrameworkManagerReceiverReport& report);
    DecryptionWatch m_decryption[2];
    uint64_t m_decryption_lost_at = 0;  // zq_timer_now of the first loss
    const char* m_decryption_lost_kind = nullptr;
    uint32_t m_decoded_width = 0;
    uint32_t m_decoded_height = 0;
    std::shared_ptr<FfmpegExit> m_ffmpeg_exit;
};

}  // namespace Quenda::Cmgr
