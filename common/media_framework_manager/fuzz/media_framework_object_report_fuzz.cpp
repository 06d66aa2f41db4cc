// Object report texts over arbitrary bytes: the first byte picks the status
// type, the rest is the text, handed to a proxy that has mixer arrays, a
// compose state, a mixer slot state and an owner of every report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/media_framework_manager/media_framework_object.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "media/mf_remote/mf_remote_control.h"

namespace {

// Formats every message, so each format meets its arguments.
class FormattingLogger final : public LoggingInterface
{
public:
    // Formats into a fixed stack buffer bounded by sizeof(text) and then discards the result, so
    // each logged format is run against its arguments without producing any output.
    void vMessageLog(LOG_LEVEL, bool, const char* format, va_list args) override
    {
        char text[kMessageSize];
        zq_vsprintf(text, sizeof(text), format, args);
    }
};

// Reads every record it is handed, within the bounds its arrays have.
struct ReadingOwner final : MediaFrameworkObjectOwner, MediaFrameworkMixerInputOwner
{
    // Every override folds the fields it is handed into sum, so each value the proxy passes on is
    // actually read.
    void keyframeNeeded(uint32_t a, uint32_t b, int32_t c) override { sum += a + b + uint32_t(c); }
    // The return value follows the low bit of sum, so across inputs the caller sees both true and
    // false.
    bool senderReportSynchronous(MediaFrameworkManagerSenderReport* r) override
    {
        sum += r->packets_sent;
        return (sum & 1) != 0;
    }
    void senderReport(MediaFrameworkManagerSenderReport* r) override { sum += r->media_control_features[0]; }
    // The return value follows bit 1 of sum, so across inputs the caller sees both true and false.
    bool receiverReportSynchronous(MediaFrameworkManagerReceiverReport* r) override
    {
        sum += r->csrc_count;
        return (sum & 2) != 0;
    }
    void receiverReport(MediaFrameworkManagerReceiverReport* r) override
    {
        // Bounded by both the reported count and the array capacity, so a csrc_count larger than
        // MFM_RECEIVER_REPORT_CSRCS reads no further than the array.
        for (uint32_t i = 0; i < r->csrc_count && i < MFM_RECEIVER_REPORT_CSRCS; i++)
            sum += r->csrcs[i];
    }
    void mixerReportUpdate(MediaFrameworkManagerMixerReport* r, uint32_t count) override
    {
        // Reads count entries starting at r, taking count as the length of the array the proxy
        // passes.
        for (uint32_t i = 0; i < count; i++)
            sum += r[i].rfifo[0];
    }
    void lostPacketsReport(uint32_t, uint32_t count, const uint32_t* seqs) override
    {
        // Reads at most 8 sequence numbers, however large count is.
        for (uint32_t i = 0; i < count && i < 8; i++)
            sum += seqs[i];
    }
    void decoderPeerReport(MediaFrameworkManagerDecoderPeerReport* r) override
    {
        // Bounded by peer_count and MFM_DECODER_PEERS, whichever is smaller.
        for (uint32_t i = 0; i < r->peer_count && i < MFM_DECODER_PEERS; i++)
            sum += uint32_t(r->peers[i].id_first);
    }
    void rtpMuxerReport(MediaFrameworkManagerRtpMuxerReport* r) override
    {
        // Bounded by substream_count and MFM_RTP_MUXER_SUBSTREAMS, whichever is smaller.
        for (uint32_t i = 0; i < r->substream_count && i < MFM_RTP_MUXER_SUBSTREAMS; i++)
            sum += r->substreams[i].ssrc;
    }
    void composeCellTextUpdate(MediaFrameworkManagerComposeCellText* t, uint32_t count) override
    {
        // For each of the count cells, reads only the lines below both number_of_lines and
        // MFM_COMPOSE_TEXT_LINES.
        for (uint32_t i = 0; i < count; i++)
            for (uint32_t l = 0; l < t[i].number_of_lines && l < MFM_COMPOSE_TEXT_LINES; l++)
                sum += t[i].line_first[l] + t[i].line_second[l];
    }
    void mixerSlotReportUpdate(const MediaFrameworkManagerMixerReport* r) override { sum += r->rfifo[0]; }
    uint32_t sum = 0;
};

// Accepts every entity it is offered by returning itself as the user, and remembers the most
// recent one; entity stays null until act_on_changes offers one.
struct Notifier final : MediaFrameworkManagerChangeNotifier, MediaFrameworkManagerEntityUser
{
    MediaFrameworkManagerEntityUser* mediaEntityAvailable(MediaFrameworkManagerEntityInterface* e) override
    {
        entity = e;
        return this;
    }
    MediaFrameworkManagerEntityInterface* entity = nullptr;
};

// Capture hook that ignores everything it receives.
void no_capture(uint64_t, uint64_t, const char*, uint32_t, const uint8_t*, uint32_t) {}

constexpr uint64_t kFramework = 0xBEEF0700;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // These are statics, so the set-up lambda runs once per process and the proxy and its state
    // carry over from one input to the next.
    static Notifier notifier;
    static ReadingOwner owner;
    static MediaFrameworkObject* proxy = [] {
        // A text with a parse error is printed on standard output: keep the run quiet.
        (void)freopen("/dev/null", "w", stdout);
        // The environment and allocator are set up before media_framework_manager_init, because
        // init takes the allocator from p to create its mutexes and arrays.
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(allocator, true);
        static FormattingLogger logger;
        MediaFrameworkManagerParametersImplementation p = {2, 4, 1, 20, 1, 4, 16, allocator, &logger};
        media_framework_manager_init(&p);
        mf_remote_set_capture(no_capture);
        // Registers kFramework with object handle 0 and a framework status whose text names
        // MaxObjects 4; act_on_changes offers a registered entity only once its max_objects is
        // above zero.
        media_framework_manager_get_status_callback()(kFramework, 0, MF_STATUS_FRAMEWORK, "Register\nMaxObjects 4\n");
        media_framework_manager_act_on_changes(&notifier);
        // Dereferences notifier.entity, so this depends on the registration above having led to an
        // offer.
        MediaFrameworkObject* o = notifier.entity->createObject("audio_mixer", &owner, nullptr);
        o->configureAudioMixer(20);
        o->configureComposeReport(0);
        // Slot states that closed mixer entries can be offered to.
        for (int i = 0; i < 4; i++) {
            // Returns null once no slot state is free; each state that is obtained is activated
            // with owner, so that slot reports have an input owner to reach.
            MediaFrameworkMixerSlotState* s = media_framework_manager_allocate_mixer_slot_state();
            if (s != nullptr)
                s->mediaFrameworkMixerSlotState_activateInput(&owner);
        }
        return o;
    }();
    // An empty input has no type byte.
    if (size == 0)
        return 0;
    // Maps the first byte onto the nine status type values 0 to 8; for example, byte 20 becomes
    // type 2.
    const mf_status_t type = mf_status_t(data[0] % 9);
    // The std::string copy adds a terminating null, so c_str() is terminated even though the input
    // is not; an embedded zero byte cuts the text short.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Delivered as a status for the proxy's object handle under the registered framework, so it
    // passes the handle check and reaches the object's statusMessage.
    media_framework_manager_get_status_callback()(kFramework, proxy->getHandle(), type, text.c_str());
    // Drains the pending lists after each input, so any reports queued by this text reach owner
    // before the next input arrives.
    media_framework_manager_act_on_changes(&notifier);
    return 0;
}
