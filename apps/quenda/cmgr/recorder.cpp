/*
 * Records a call by pushing its received RTP into media framework objects and an ffmpeg child
 * process. Packets go through audio and video decoders. Decoded video, unless the call is
 * audio-only, passes a fixed-resolution composition, and both streams reach a sync pipe whose
 * write ends, once handed over, feed ffmpeg's input pipes. prepare can build this graph at the
 * answer so media is held before the child runs. configure then sets the paths, starts ffmpeg and
 * hands over the pipes, while configureCodecs sets the decoders and SRTP and enables the sync
 * pipe. Reports watch for lost decryption and for a child that stops reading, and teardown unwinds
 * the graph.
 */
#include "apps/quenda/cmgr/recorder.h"

#include "apps/quenda/cmgr/call_manager.h"
#include "apps/quenda/cmgr/child_process_manager.h"
#include "apps/quenda/cmgr/cmgr_parameters.h"
#include "apps/quenda/cmgr/recording_finish.h"
#include "apps/quenda/cmgr/writer_starts.h"
#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_object_link_manager.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/media_codec.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"
#include "media/mf_remote/routing/mf_remote.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace Quenda::Cmgr {

namespace {

// Lip sync payloads longer than this are dropped rather than forwarded to the other decoder.
constexpr uint32_t kLipSyncDataMax = 256;
// Shared by every recorder in the process: only the first oversize payload in each direction is
// logged, and later ones are dropped silently.
std::atomic<bool> s_audio_lipsync_too_big{false};
std::atomic<bool> s_video_lipsync_too_big{false};

// The call manager seen through what the recorder uses of it.
class CmgrRecorderServices final : public RecorderServices
{
public:
    // Holds the call manager without owning it. Every service forwards to it, and childProcesses
    // hands back the manager itself.
    explicit CmgrRecorderServices(Cmgr* cmgr) : m_cmgr(cmgr) {}
    MemoryAllocator* getMemoryAllocator() override { return m_cmgr->getMemoryAllocator(); }
    const Parameters* cmgr_getParameters() override { return m_cmgr->cmgr_getParameters(); }
    bool mediaTraceEnabled() override { return m_cmgr->mediaTraceEnabled(); }
    MediaFrameworkObjectLinkSource* createFrameworkSource() override { return m_cmgr->createFrameworkSource(); }
    ChildProcessManager* childProcesses() override { return m_cmgr; }
    // Never null here; the recorder still checks for null because other RecorderServices may
    // return it.
    WriterStarts* writerStarts() override { return &m_cmgr->m_writer_starts; }

private:
    Cmgr* m_cmgr;
};

// Gives the name sent with srtp_configure. Any other profile gives nullptr, which setRxDecryption
// logs and skips.
const char* srtpProfileName(srtp_profile_t profile)
{
    switch (profile)
    {
    case srtp_profile_aes128_cm_sha1_80:
        return "SRTP_AES_128_CM_SHA1_80";
    case srtp_profile_aes128_cm_sha1_32:
        return "SRTP_AES_128_CM_SHA1_32";
    case srtp_profile_aead_aes_256_gcm:
        return "SRTP_AEAD_AES_256_GCM";
    case srtp_profile_aead_aes_128_gcm:
        return "SRTP_AEAD_AES_128_GCM";
    default:
        return nullptr;
    }
}

// Clears the pointer as well as releasing it. The null checks in configureMediaFrameworkObjects
// then rebuild the link, and a second release does nothing.
void releaseSink(MediaFrameworkObjectLinkSink** sink)
{
    if (*sink != nullptr)
        (*sink)->mediaFrameworkObjectLinkSink_Release();
    *sink = nullptr;
}

void releaseSource(MediaFrameworkObjectLinkSource** source)
{
    if (*source != nullptr)
        (*source)->mediaFrameworkObjectLinkSource_Release();
    *source = nullptr;
}

}  // namespace

uint64_t RecorderServices::now()
{
    return zq_timer_now();
}

void RecorderServices::sendMediaData(uint64_t framework, uint64_t object, const uint8_t* data, uint32_t length)
{
    mf_remote_data(framework, object, data, length, true);
}

// The text length comes from strlen, so text must be NUL-terminated.
void RecorderServices::sendControlWithData(uint64_t framework, uint64_t object, const char* text,
                                           const uint8_t* data, uint32_t length)
{
    mf_remote_control(framework, object, text, (uint32_t)strlen(text), data, length, nullptr);
}

// The Recorder lives in allocator memory through placement new, so it must end through Release and
// never through delete. Any failure returns nullptr: failed services or block allocation, or any
// of the three framework sources. A source failure runs the destructor and frees the block through
// Release. An early return frees the services through the unique_ptr.
Recorder* Recorder::Create(Cmgr* cmgr, MediaConsumerOwner* owner, const char* name)
{
    auto services = std::unique_ptr<RecorderServices>(new (std::nothrow) CmgrRecorderServices(cmgr));
    if (!services)
        return nullptr;
    // Taken before the move because the Recorder keeps both this alias and the owning pointer.
    RecorderServices* raw = services.get();
    void* block = raw->getMemoryAllocator()->allocateDynamic(sizeof(Recorder), "Recorder");
    if (block == nullptr)
        return nullptr;
    Recorder* recorder = new (block) Recorder(raw, std::move(services), owner, name);
    if (recorder->m_audio_source == nullptr || recorder->m_video_source == nullptr ||
        recorder->m_composition_source == nullptr)
    {
        recorder->Release();
        return nullptr;
    }
    return recorder;
}

// The caller keeps ownership of services. Release reads the allocator through them, so they must
// outlive the recorder.
Recorder* Recorder::Create(RecorderServices* services, MediaConsumerOwner* owner, const char* name)
{
    void* block = services->getMemoryAllocator()->allocateDynamic(sizeof(Recorder), "Recorder");
    if (block == nullptr)
        return nullptr;
    Recorder* recorder = new (block) Recorder(services, nullptr, owner, name);
    if (recorder->m_audio_source == nullptr || recorder->m_video_source == nullptr ||
        recorder->m_composition_source == nullptr)
    {
        recorder->Release();
        return nullptr;
    }
    return recorder;
}

UniqueMediaConsumer Recorder::CreateUniqueMediaConsumer(Cmgr* cmgr, MediaConsumerOwner* owner, const char* name)
{
    return UniqueMediaConsumer(Create(cmgr, owner, name));
}

// m_services is used everywhere. m_own_services only keeps Cmgr-made services alive and is empty
// when the caller owns them. Any source may come back null; Create checks all three.
Recorder::Recorder(RecorderServices* services, std::unique_ptr<RecorderServices> ownServices,
                   MediaConsumerOwner* owner, const char* name)
    : m_owner(owner), m_services(services), m_own_services(std::move(ownServices))
{
    recorderObjectTypesLinked();
    // Long names are truncated to m_name's size, and a null name becomes empty.
    snprintf(m_name, sizeof(m_name), "%s", name != nullptr ? name : "");
    // Without an owner the encoder bit rate falls back to 1000000.
    m_bit_rate = owner != nullptr ? owner->MediaConsumerOwner_callBandwidth() : 1000000;
    m_audio_source = m_services->createFrameworkSource();
    m_video_source = m_services->createFrameworkSource();
    m_composition_source = m_services->createFrameworkSource();
}

// teardown runs first because it writes the end time and any lost media into m_ffmpeg_exit before
// this reference is dropped.
Recorder::~Recorder()
{
    teardown();
    m_ffmpeg_exit.reset();
}

void Recorder::Release()
{
    // Fetched before destruction, because destroying the recorder may destroy the services that
    // m_own_services owns.
    MemoryAllocator* allocator = m_services->getMemoryAllocator();
    this->~Recorder();
    allocator->releaseDynamic(this);
}

LoggingInterface* Recorder::logger()
{
    return m_services->cmgr_getParameters()->logger.get();
}

// The framework handle is 0 when there is no framework or entity. Audio-only gives 0x0,
// RESOLUTION_1080P gives 1920x1080, and any other resolution gives 1280x720.
void Recorder::takeMediaParameters(const ConfigureParameters& parameters)
{
    m_media_framework = parameters.mediaFramework;
    m_framework_handle =
        m_media_framework != nullptr && m_media_framework->getEntity() != nullptr
            ? m_media_framework->getEntity()->getFrameworkHandle()
            : 0;
    m_audio_only = parameters.resolution == RESOLUTION_AUDIO_ONLY;
    if (m_audio_only)
        m_width = m_height = 0;
    else if (parameters.resolution == RESOLUTION_1080P)
        m_width = 1920, m_height = 1080;
    else
        m_width = 1280, m_height = 720;
}

// Acts at most once. It returns if a graph already has a framework or none is given. The graph is
// built at the answer so the decoders receive media and the sync pipe holds it before ffmpeg
// exists. The recorder is registered with the writer-start tracker even when building failed; the
// failure is only logged.
void Recorder::prepare(const ConfigureParameters& parameters)
{
    if (m_media_framework != nullptr || parameters.mediaFramework == nullptr)
        return;
    takeMediaParameters(parameters);
    if (!configureMediaFrameworkObjects())
        logger()->messageError("%s failed to configure media framework objects", m_name);
    // Prepared at the answer: its writer starts once the call's configuration
    // is known, and counts in the set-up backlog meanwhile.
    if (WriterStarts* writers = m_services->writerStarts())
        writers->expect(this, zq_timer_now());
}

// A failed recording path returns false before any child is started.
bool Recorder::configure(const ConfigureParameters& parameters)
{
    // A graph built at the answer stays on its framework with its resolution.
    if (m_media_framework == nullptr)
        takeMediaParameters(parameters);

    if (!configureRecordingPath(parameters.recordingDirectory, parameters.recordingPath, parameters.overwrite,
                                parameters.allowDefaultRecordingPath))
        return false;
    bool configured = configureFfmpeg();
    if (!configured)
        logger()->messageError("%s failed to configure ffmpeg", m_name);
    return configured;
}

bool Recorder::configureRecordingPath(const std::filesystem::path& recordingDirectory,
                                      const std::string& recordingPath, bool overwrite, bool allowDefault)
{
    return Quenda::Cmgr::configureRecordingPath(logger(), m_name, recordingDirectory, recordingPath, overwrite,
                                                allowDefault, &m_paths, time(nullptr));
}

bool Recorder::configureFfmpeg()
{
    // A second call logs and reports success without starting another child.
    if (m_ffmpeg_configured.load())
    {
        logger()->messageError("%s ffmpeg already configured (%s)", m_name, strerror(errno));
        return true;
    }
    FfmpegSettings settings;
    settings.audioOnly = m_audio_only;
    settings.width = m_width;
    settings.height = m_height;
    settings.bitRate = m_bit_rate;
    settings.fragmentedMp4 = m_fragmented_mp4;
    settings.aacAudio = m_aac_audio;
    settings.x264 = m_x264;
    settings.x264Preset = m_x264_preset;
    settings.temporaryPath = m_paths.temporaryPath.string();
    // startFfmpeg fills m_pipes. A negative pid is failure, and nothing else is recorded.
    pid_t pid = startFfmpeg(logger(), m_name, settings, &m_pipes);
    if (pid < 0)
        return false;
    m_ffmpeg_pid = pid;

    ZQ_FATAL_ASSERT(!m_ffmpeg_exit);
    // The recording starts where the media the sync pipe has held since the
    // answer starts, within the bound of what it holds.
    const uint64_t now = zq_timer_now();
    // Example: media enabled at 41000 and now 50000 holds 9000 ms. If 9000 exceeds kHeldMediaMs
    // the start is now minus kHeldMediaMs, else 41000. A media start of 0 (sync pipe never
    // enabled) or one after now leaves start at now.
    uint64_t start = now;
    if (m_media_start_time != 0 && m_media_start_time < now)
        start = now - m_media_start_time > kHeldMediaMs ? now - kHeldMediaMs : m_media_start_time;
    // The exit record gets the final and temporary paths, the logger, the fragmented flag and the
    // start. teardown later adds the end time and any lost media.
    m_ffmpeg_exit = std::make_shared<FfmpegExit>(m_paths.finalPath, m_paths.temporaryPath,
                                                 m_services->cmgr_getParameters()->logger,
                                                 m_fragmented_mp4, start, m_name);
    // From here the child manager knows the pid. teardown later tells it, through
    // notifyChildShouldReturn, that this child should return.
    m_services->childProcesses()->childProcessManager_notifyNewChild(pid, m_name, m_ffmpeg_exit);
    // The tracker's record of this start is what syncPipeReport asks through starting() while the
    // fifo is full.
    if (WriterStarts* writers = m_services->writerStarts())
        writers->add(this, now, m_paths.temporaryPath, pid);

    // This only creates what prepare did not build, so after prepare it mostly re-sends the sync
    // pipe control. On failure the child is already started and registered, and teardown still
    // ends it.
    if (!configureMediaFrameworkObjects())
    {
        logger()->messageError("%s failed to configure media framework objects", m_name);
        return false;
    }
    // Set only once the graph exists, since handOverPipes dereferences m_sync_pipe.
    m_ffmpeg_configured.store(true);
    // What the sync pipe has held since the answer goes into the pipes first.
    handOverPipes();
    return true;
}

// Idempotent: each object and link is created only if missing, and the first failure returns false
// with what was made kept for the next call. The chains are audio decoder to audio source to sync
// pipe, and video decoder to video source to composition to composition source to sync pipe.
// Audio-only calls skip the video chain.
bool Recorder::configureMediaFrameworkObjects()
{
    if (m_media_framework == nullptr)
    {
        logger()->messageWarning("%s cannot configure media framework objects without first configuring media "
                                 "framework",
                                 m_name);
        return false;
    }
    if (!m_audio_decoder)
    {
        m_audio_decoder = m_media_framework->createUniqueMediaFrameworkObject("audio_decoder", this, m_name);
        if (!m_audio_decoder)
            return false;
        m_audio_decoder_settings.clear();
        // Stays 0 until the decoder exists; handlePacket drops packets meanwhile. It is atomic
        // because the packet paths read it.
        m_audio_decoder_handle.store(m_audio_decoder->getHandle());
        m_audio_source->mediaFrameworkObjectLinkSource_configure(m_audio_decoder.get());
        // Decoder output comes back through audioTxFn with this recorder as context; teardown
        // clears it before the decoder goes.
        m_audio_decoder->setSendFn(audioTxFn, this, 0);
    }
    if (!m_audio_only)
    {
        if (!m_video_decoder)
        {
            m_video_decoder = m_media_framework->createUniqueMediaFrameworkObject("video_decoder", this, m_name);
            if (!m_video_decoder)
                return false;
            m_video_decoder_settings.clear();
            m_video_decoder_handle.store(m_video_decoder->getHandle());
            m_video_source->mediaFrameworkObjectLinkSource_configure(m_video_decoder.get());
            m_video_decoder->setSendFn(videoTxFn, this, 0);
        }
        if (!m_composition)
        {
            m_composition = m_media_framework->createUniqueMediaFrameworkObject("video_compose", this, m_name);
            if (!m_composition)
                return false;
            m_composition_handle = m_composition->getHandle();
            // The composition runs at a fixed frame rate with one choice of resolution, m_width by
            // m_height. It has a single pane covering the whole picture that pads input of another
            // size.
            m_composition->sendControlMessage("usage_hint\nfixed_framerate");
            m_composition->sendControlMessage(
                "resolution add_choice\nwidth %d\nheight %d\nmpi 1\npicture_clock_frequency 30 1", (int)m_width,
                (int)m_height);
            m_composition->sendControlMessage("pane create\nindex 0\nx_denominator 1\ny_denominator 1\nwidth 1\n"
                                              "height 1\nx 0\ny 0\ninput_mismatch_behaviour pad\ntype normal");
            m_composition_source->mediaFrameworkObjectLinkSource_configure(m_composition.get());
        }
        if (m_video_to_composition == nullptr)
        {
            // The decoded video feeds the composition's input 0.
            m_video_to_composition = m_video_source->mediaFrameworkObjectLinkSource_allocateSink(m_composition.get(), 0);
            if (m_video_to_composition == nullptr)
                return false;
        }
    }
    if (!m_sync_pipe)
    {
        m_sync_pipe = m_media_framework->createUniqueMediaFrameworkObject("sync_pipe", this, m_name);
        if (!m_sync_pipe)
            return false;
        m_sync_pipe_handle = m_sync_pipe->getHandle();
    }
    if (m_audio_to_sync_pipe == nullptr)
    {
        m_audio_to_sync_pipe = m_audio_source->mediaFrameworkObjectLinkSource_allocateSink(m_sync_pipe.get(), 0);
        if (m_audio_to_sync_pipe == nullptr)
            return false;
    }
    if (!m_audio_only && m_composition_to_sync_pipe == nullptr)
    {
        m_composition_to_sync_pipe =
            m_composition_source->mediaFrameworkObjectLinkSource_allocateSink(m_sync_pipe.get(), 0);
        if (m_composition_to_sync_pipe == nullptr)
            return false;
    }
    // Enabling needs both the sync pipe and configured codecs. Whichever of this and
    // configureCodecs finds the other already done sends the control.
    if (m_codecs_configured)
        sendSyncPipeControl();
    logger()->messageInfo("%s successfully configured media framework objects for recorder", m_name);
    return true;
}

void Recorder::sendSyncPipeControl()
{
    // Only the first enable stamps the media start; configureFfmpeg dates the recording from it,
    // and later re-sends keep it.
    if (m_media_start_time == 0)
        m_media_start_time = zq_timer_now();
    // Width and height are 0 for audio-only calls.
    m_sync_pipe->sendControlMessage("control\nenabled yes\nwidth %d\nheight %d\naudio_only %s", (int)m_width,
                                    (int)m_height, m_audio_only ? "yes" : "no");
}

// Fails only when the decoders the mode needs do not exist yet. Success with nothing done comes
// from audio-only with no audio codec, or from no codec at all. A codec whose engine name is
// unknown or empty leaves its decoder alone, but its crypto line is still applied.
bool Recorder::configureCodecs(const MediaCodec* audio_codec, const MediaDescription::CryptoLine* audio_crypto,
                               const MediaCodec* video_codec, const MediaDescription::CryptoLine* video_crypto)
{
    if (!m_audio_decoder || (!m_audio_only && !m_video_decoder))
    {
        logger()->messageInfo("%s failed to configure codecs, decoders have not been created", m_name);
        return false;
    }
    if ((m_audio_only && audio_codec == nullptr) || (audio_codec == nullptr && video_codec == nullptr))
        return true;
    bool configured = false;
    char engine[32];
    if (audio_codec != nullptr)
    {
        if (audio_codec->toDspCodec(engine, sizeof(engine)) && engine[0] != '\0')
        {
            char settings[64];
            // The comparison key covers engine, payload type and clock rate (sent as bit_rate).
            // For example, "E PT 0 BR 8000" set twice sends configure only the first time.
            zq_sprintf(settings, sizeof(settings), "%s PT %u BR %u", engine, (uint32_t)audio_codec->payloadType,
                       audio_codec->clockRate);
            if (decoderSettingsChanged(&m_audio_decoder_settings, settings, "audio"))
                m_audio_decoder->sendControlMessage("configure %s\npayload_type %u\nbit_rate %u", engine,
                                                    (uint32_t)audio_codec->payloadType, audio_codec->clockRate);
            // Counts even when the settings were unchanged, so the sync pipe is still enabled.
            configured = true;
        }
        if (audio_crypto != nullptr)
        {
            logger()->messageInfo("%s configuring rx audio decryption", m_name);
            setRxAudioDecryption(*audio_crypto);
        }
    }
    if (!m_audio_only && video_codec != nullptr)
    {
        if (video_codec->toDspCodec(engine, sizeof(engine)) && engine[0] != '\0')
        {
            char settings[64];
            // The video key has no clock rate, so only an engine or payload type change
            // reconfigures.
            zq_sprintf(settings, sizeof(settings), "%s PT %u", engine, (uint32_t)video_codec->payloadType);
            if (decoderSettingsChanged(&m_video_decoder_settings, settings, "video"))
                m_video_decoder->sendControlMessage("configure %s\npayload_type %u", engine,
                                                    (uint32_t)video_codec->payloadType);
            configured = true;
        }
        if (video_crypto != nullptr)
        {
            logger()->messageInfo("%s configuring rx video decryption", m_name);
            setRxVideoDecryption(*video_crypto);
        }
    }
    if (configured)
    {
        m_codecs_configured = true;
        if (m_sync_pipe)
            sendSyncPipeControl();
    }
    return true;
}

// The media are configured at the answer and again as the recording begins:
// the same settings again would start a decoder over on the live stream (the
// video one dropping its pictures until the next key picture, the audio one
// concealing a frame where the recording begins). True when they changed.
bool Recorder::decoderSettingsChanged(std::string* held, const char* settings, const char* kind)
{
    // The held string starts empty, as configureMediaFrameworkObjects clears it for each new
    // decoder. A new decoder's first settings therefore always count as changed.
    if (*held == settings)
    {
        logger()->messageInfo("%s %s decoder keeps %s", m_name, kind, settings);
        return false;
    }
    logger()->messageInfo("%s configuring %s decoder %s", m_name, kind, settings);
    *held = settings;
    return true;
}

void Recorder::setRxAudioDecryption(const MediaDescription::CryptoLine& line)
{
    setRxDecryption(line, m_audio_decoder.get(), "audio");
}

void Recorder::setRxVideoDecryption(const MediaDescription::CryptoLine& line)
{
    setRxDecryption(line, m_video_decoder.get(), "video");
}

// An unprotected line sends srtp_reset. An unknown profile is logged and leaves the decoder's
// earlier decryption as it was. Otherwise the key and salt go as binary data after the profile
// name.
void Recorder::setRxDecryption(const MediaDescription::CryptoLine& line, MediaFrameworkObject* decoder,
                               const char* kind)
{
    if (decoder == nullptr)
    {
        logger()->messageError("%s attempting to configure %s decryption but no %s decoder", m_name, kind, kind);
        return;
    }
    if (!line.isProtected())
    {
        decoder->sendControlMessage("srtp_reset");
        return;
    }
    const char* profile = srtpProfileName(line.profile);
    if (profile == nullptr)
    {
        logger()->messageWarning("%s unresolvable %s encryption profile %u", m_name, kind, (uint32_t)line.profile);
        return;
    }
    uint32_t length = line.getKeySaltLength();
    // The assertion is fatal, so no read ever goes beyond keySalt.
    ZQ_FATAL_ASSERT(length <= 46 && length <= sizeof(line.keySalt));
    decoder->sendControlMessageWithData(line.keySalt, length, "srtp_configure\nprofile %s", profile);
}

// Happens at most once. From then on the sync pipe owns the write ends, which teardown's close
// then leaves to it.
void Recorder::handOverPipes()
{
    if (m_pipes.handedOver)
        return;
    m_pipes.handedOver = true;
    m_sync_pipe->sendControlMessage("pipe_fd\naudio %d\nvideo %d\ntake_ownership yes", m_pipes.audio[1],
                                    m_pipes.video[1]);
}

void Recorder::handlePacket(const uint8_t* data, uint32_t length, uint64_t handle)
{
    // Media reaches the decoders from the answer on; before the child runs,
    // the sync pipe holds what they make.
    if (handle == 0)
        return;
    // The decoder handle, not the framework object pointer, addresses the packet, so a handle
    // zeroed by teardown stops delivery.
    m_services->sendMediaData(m_framework_handle, handle, data, length);
}

void Recorder::handleAudioPacket(const uint8_t* data, uint32_t length)
{
    handlePacket(data, length, m_audio_decoder_handle.load());
}

void Recorder::handleVideoPacket(const uint8_t* data, uint32_t length)
{
    handlePacket(data, length, m_video_decoder_handle.load());
}

void Recorder::handleSenderReport(const Rtcp::SenderReport& report, bool video)
{
    MediaFrameworkObject* decoder = video ? m_video_decoder.get() : m_audio_decoder.get();
    if (decoder == nullptr)
        return;
    // NTP seconds fill the high 32 bits and the fraction the low 32: seconds 1 with fraction
    // 0x80000000 gives 0x0000000180000000, 1.5 seconds.
    uint64_t ntp = ((uint64_t)report.ntpSeconds << 32) | report.ntpFraction;
    if (m_services->mediaTraceEnabled())
        logger()->messageInfo(video ? "%s rx video lip sync: RTP=%u, NTP=%L64u" : "%s rx audio lip sync: RTP=%u, "
                                                                                  "NTP=%L64u",
                              m_name, report.rtpTimestamp, ntp);
    // The decoder's own handle is sent as the uid.
    decoder->sendControlMessage("rtcp_lipsync\nntp_time %L64x\nrtp_time %L32x\nuid %L64x", ntp, report.rtpTimestamp,
                                decoder->getHandle());
}

// Forwards one decoder's lip sync data to the other decoder: audio output goes to the video
// decoder, and video output to the audio one. A target handle of 0 (audio-only call, or torn down)
// drops it. text holds only the fixed command word.
void Recorder::lipSyncLink(const uint8_t* data, uint32_t length, bool fromAudio)
{
    std::atomic<bool>& once = fromAudio ? s_audio_lipsync_too_big : s_video_lipsync_too_big;
    if (length > kLipSyncDataMax)
    {
        if (!once.exchange(true))
            logger()->messageError(fromAudio ? "%s rx audio: LipSyncLink data too big, %u > %u"
                                             : "%s rx video: LipSyncLink data too big, %u > %u",
                                   m_name, length, kLipSyncDataMax);
        return;
    }
    uint64_t target = fromAudio ? m_video_decoder_handle.load() : m_audio_decoder_handle.load();
    if (target == 0)
        return;
    char text[1024];
    zq_sprintf(text, sizeof(text), "lipsync_link");
    m_services->sendControlWithData(m_framework_handle, target, text, data, length);
}

// Only output tagged LipSyncLink is acted on; any other output from the decoder is ignored.
void Recorder::audioTxFn(void* recorder, uint64_t, const uint8_t* data, uint32_t length, const char* tag)
{
    ZQ_FATAL_ASSERT(recorder);
    if (tag != nullptr && strcmp(tag, "LipSyncLink") == 0)
        static_cast<Recorder*>(recorder)->lipSyncLink(data, length, true);
}

void Recorder::videoTxFn(void* recorder, uint64_t, const uint8_t* data, uint32_t length, const char* tag)
{
    ZQ_FATAL_ASSERT(recorder);
    if (tag != nullptr && strcmp(tag, "LipSyncLink") == 0)
        static_cast<Recorder*>(recorder)->lipSyncLink(data, length, false);
}

// The last argument is not passed on.
void Recorder::keyframeNeeded(uint32_t unused, uint32_t ssrc, int32_t)
{
    if (m_owner != nullptr)
        m_owner->MediaConsumerOwner_keyFrameNeeded(unused, ssrc);
}

// A decoder's report counts what came since the one before it (the counters
// restart with every report). Packets are counted as they arrive and
// decrypted as the decoder takes them, a few packets later: an interval in
// which no more than that few arrived beyond those refused passed nothing.
void Recorder::watchDecryption(const MediaFrameworkManagerReceiverReport& report)
{
    // A non-negative stream is video, a negative one audio, as in receiverReport.
    const bool video = report.stream >= 0;
    DecryptionWatch& w = m_decryption[video ? 1 : 0];
    const char* kind = video ? "video" : "audio";
    const uint64_t now = m_services->now();
    // The first report has no earlier one, so its interval starts now.
    const uint64_t intervalStart = w.time != 0 ? w.time : now;
    w.time = now;
    const uint32_t arrived = report.packets_received;
    const uint32_t refused = report.packets_dropped_decryption_failed;
    // No packets coming is no failure, and says nothing.
    if (arrived == 0 && refused == 0)
        return;
    // Failing means refusals cover all but a tenth of arrivals. With arrived 100 and refused 95,
    // 95 + 10 >= 100 fails. With refused 80, 90 < 100 counts as decrypting and resets the watch.
    if (refused > 0 && uint64_t(refused) + arrived / 10 >= arrived)
    {
        if (w.failingSince == 0)
            w.failingSince = intervalStart;
        w.refused += refused;
        // Logged once per failing run, once the run has lasted kDecryptionLostMs.
        if (!w.reported && now - w.failingSince >= kDecryptionLostMs)
        {
            w.reported = true;
            logger()->messageError("%s %s media stopped decrypting: every packet has failed SRTP authentication "
                                   "for %L64u ms (%u packets)",
                                   m_name, kind, now - w.failingSince, w.refused);
            // Only the first stream to stop decrypting is kept; teardown passes it to the exit
            // record.
            if (m_decryption_lost_at == 0)
            {
                m_decryption_lost_at = w.failingSince;
                m_decryption_lost_kind = kind;
            }
        }
        return;
    }
    if (w.reported)
        logger()->messageInfo("%s %s media decrypting again", m_name, kind);
    w.failingSince = 0;
    w.refused = 0;
    w.reported = false;
}

void Recorder::receiverReport(MediaFrameworkManagerReceiverReport* report)
{
    watchDecryption(*report);
    if (m_owner != nullptr)
    {
        Rtcp::DecoderReport out;
        out.ssrc = report->ssrc_present ? report->ssrc : 0;
        // Lost packets include those dropped for arriving late.
        out.lost = (int32_t)(report->packets_dropped + report->packets_dropped_late);
        out.received = (int32_t)report->packets_received;
        out.extendedHighestSequence = report->highest_sequence_present ? report->highest_sequence : 0;
        // Example: 20 with a frequency of 90000 gives 20 * 90000 / 1000 = 1800. A zero frequency
        // or absent jitter gives 0.
        out.jitter = report->network_jitter_present && report->rtp_timestamp_frequency != 0
                         ? (uint32_t)((uint64_t)report->network_jitter * report->rtp_timestamp_frequency / 1000)
                         : 0;
        if (report->stream < 0)
            m_owner->MediaConsumerOwner_audioReceiverReport(&out, true);
        else
            m_owner->MediaConsumerOwner_videoReceiverReport(&out, true);
    }
    // A 0x0 report is ignored, and only a change of resolution is logged.
    if ((report->decoded_width != 0 || report->decoded_height != 0) &&
        (report->decoded_width != m_decoded_width || report->decoded_height != m_decoded_height))
    {
        logger()->messageInfo("%s rx decoded resolution: %ux%u", m_name, report->decoded_width,
                              report->decoded_height);
        m_decoded_width = report->decoded_width;
        m_decoded_height = report->decoded_height;
    }
}

// Order matters. A fifo that is not full, or idle below kPipeStallMs, keeps the call. Idle at or
// above kWriterStartMs is Stalled whatever else holds. A starting child is kept. A child that is
// not stopped, whose CPU use is known and below kStarvedCpuMs, is Starved: warned about, not torn
// down. Everything else, including unknown CPU (-1) or a stopped child, is Stalled.
Recorder::PipeVerdict Recorder::pipeVerdict(bool full, uint64_t idleMs, bool starting, int64_t cpuSinceRead,
                                            bool stopped)
{
    if (!full || idleMs < kPipeStallMs)
        return PipeVerdict::Keep;
    // A child still starting, or one the machine starves, is bounded by the start time.
    if (idleMs >= kWriterStartMs)
        return PipeVerdict::Stalled;
    if (starting)
        return PipeVerdict::Keep;
    if (!stopped && cpuSinceRead >= 0 && cpuSinceRead < kStarvedCpuMs)
        return PipeVerdict::Starved;
    return PipeVerdict::Stalled;
}

void Recorder::syncPipeReport(MediaFrameworkManagerSyncPipeReport* report)
{
    const uint64_t now = m_services->now();
    const MediaFrameworkManagerSyncPipeReport previous = m_last_sync_pipe_report;
    // Progress means either byte count changed since the last report. Its time and the child's CPU
    // then become the baseline that idle and cpuSinceRead are measured from, and the starved
    // warning may be given again.
    if (!m_pipe_progress_known || report->audio_bytes_sent != previous.audio_bytes_sent ||
        report->video_bytes_sent != previous.video_bytes_sent)
    {
        m_pipe_progress_known = true;
        m_pipe_progress_time = now;
        m_child_cpu_at_progress = processCpuMs(m_ffmpeg_pid);
        m_starved_reported = false;
    }
    m_last_sync_pipe_report = *report;
    bool teardownWanted = false;
    if (report->pipe_write_errors != 0)
    {
        logger()->messageError("%s sync pipe report write error", m_name);
        teardownWanted = true;
    }
    bool full = false;
    // Fullness comes in thousandths of a percent: 96500 is 96.5%, over the audio limit of 95.
    // Video uses 90 for full and 70 for the warning.
    double audio = report->audio_fifo_average_fullness / 1000.0;
    if (audio > 95)
    {
        logger()->messageError("%s sync pipe report audio fifo too full %.3f%%", m_name, audio);
        full = true;
    }
    else if (audio > 85)
        logger()->messageWarning("%s sync pipe report audio fifo fullness %.3f%%", m_name, audio);
    double video = report->video_fifo_average_fullness / 1000.0;
    if (video > 90)
    {
        logger()->messageError("%s sync pipe report video fifo too full %.3f%%", m_name, video);
        full = true;
    }
    else if (video > 70)
        logger()->messageWarning("%s sync pipe report video fifo fullness %.3f%%", m_name, video);
    // The counter is cumulative, so the difference gives the pictures dropped since the last
    // report.
    if (report->surfaces_dropped > previous.surfaces_dropped)
        logger()->messageWarning("%s sync pipe report %u pictures dropped (%u in all)", m_name,
                                 report->surfaces_dropped - previous.surfaces_dropped, report->surfaces_dropped);
    // A child that is slow but still reading keeps its call: the pipe drops
    // pictures meanwhile. One that has read nothing for a while has stalled,
    // unless the machine gave it no CPU to read with.
    const uint64_t idle = now - m_pipe_progress_time;
    WriterStarts* writers = m_services->writerStarts();
    const bool starting = full && writers != nullptr && writers->starting(this, now);
    int64_t cpuSinceRead = -1;
    bool stopped = false;
    // The child's CPU and state are read only when the verdict can turn on them. A negative
    // baseline means its CPU at progress was unknown, so cpuSinceRead stays -1.
    if (full && idle >= kPipeStallMs && m_child_cpu_at_progress >= 0)
    {
        char state = '?';
        const int64_t cpu = processCpuMs(m_ffmpeg_pid, &state);
        // T and t are the Linux process-state letters for stopped and traced.
        stopped = state == 'T' || state == 't';
        if (cpu >= 0)
            cpuSinceRead = cpu - m_child_cpu_at_progress;
    }
    const PipeVerdict verdict = pipeVerdict(full, idle, starting, cpuSinceRead, stopped);
    if (verdict == PipeVerdict::Starved && !m_starved_reported)
    {
        m_starved_reported = true;
        logger()->messageWarning("%s sync pipe report child starved: %L64d ms of CPU in %L64u ms without reading",
                                 m_name, cpuSinceRead, idle);
    }
    if (verdict == PipeVerdict::Stalled)
    {
        logger()->messageError("%s sync pipe report child read nothing for %L64u ms", m_name, idle);
        teardownWanted = true;
    }
    // Without an owner the teardown request is only logged. A stall that persists asks again at
    // each report.
    if (teardownWanted)
    {
        logger()->messageError("%s sync pipe report teardown%s", m_name, m_owner == nullptr ? ", no owner" : "");
        if (m_owner != nullptr)
            m_owner->MediaConsumerOwner_teardown();
    }
}

// Leaves the writer-start tracker first and tells the child manager the child should return. Links
// are then released before the objects they join: sinks into the sync pipe, the sync pipe, then
// the composition and its links, then each decoder.
void Recorder::teardown()
{
    logger()->messageInfo("%s tearing down recorder ffmpeg pid %d", m_name, (int)m_ffmpeg_pid);
    if (WriterStarts* writers = m_services->writerStarts())
        writers->remove(this);
    if (m_ffmpeg_pid > 0)
        m_services->childProcesses()->childProcessManager_notifyChildShouldReturn(m_ffmpeg_pid);
    releaseSink(&m_audio_to_sync_pipe);
    releaseSink(&m_composition_to_sync_pipe);
    m_sync_pipe.reset();
    releaseSource(&m_composition_source);
    releaseSink(&m_video_to_composition);
    m_composition.reset();
    releaseSource(&m_video_source);
    // Zeroed before the decoder goes so that handlePacket and lipSyncLink stop addressing it. The
    // send function is cleared so no output calls back into this recorder.
    m_video_decoder_handle.store(0);
    if (m_video_decoder)
        m_video_decoder->setSendFn(nullptr, nullptr, 0);
    m_video_decoder.reset();
    releaseSource(&m_audio_source);
    m_audio_decoder_handle.store(0);
    if (m_audio_decoder)
        m_audio_decoder->setSendFn(nullptr, nullptr, 0);
    m_audio_decoder.reset();
    // Write ends the sync pipe never took: closed here so that ffmpeg sees the
    // end of its input and ends on its own rather than by signal.
    ffmpegPipesCloseWriteEnds(&m_pipes);
    // The exit record gets the first stream whose decryption was lost, with the start of that
    // loss, and the end time.
    if (m_ffmpeg_exit)
    {
        if (m_decryption_lost_at != 0)
            m_ffmpeg_exit->setMediaLost(m_decryption_lost_kind, m_decryption_lost_at);
        m_ffmpeg_exit->setEndTime(zq_timer_now());
    }
}

}  // namespace Quenda::Cmgr
