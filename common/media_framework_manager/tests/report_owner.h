/*
 * Supplies a recording owner and a small bench for the report tests. RecordingOwner overrides the
 * report operations the tests use, appends a name string, with some arguments, to calls for each
 * queued delivery, and copies each record or array into its own fields. Its two synchronous
 * operations log to sync_calls and return the consume_sender and consume_receiver flags, and
 * senderReportSynchronous and decoderLossMask also note the calling thread and whether the
 * object-entity mutex is held. ReportBench registers one framework, accepts it, creates a proxy
 * owned by its RecordingOwner or by a given owner, and undoes all of this in its destructor. Tests
 * alternate report(), which pushes status texts for the proxy, with deliver(), which runs the
 * delivery loop.
 */
#pragma once
// An owner that records every report it is handed, by name and with a copy
// of the record, and the framework that the report tests build proxies on.

#include <string>
#include <thread>
#include <vector>

#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/tests/manager_fixture.h"

namespace mfm_test {

// Records each call in order, so tests compare take() against an exact list of names.
struct RecordingOwner final : MediaFrameworkObjectOwner
{
    void keyframeNeeded(uint32_t pt, uint32_t ssrc, int32_t id) override
    {
        note("keyframeNeeded " + std::to_string(pt) + " " + std::to_string(ssrc) + " " + std::to_string(id));
    }
    // Copies the record and notes the thread and mutex state before returning; returning true
    // consumes the report so nothing is queued.
    bool senderReportSynchronous(MediaFrameworkManagerSenderReport* r) override
    {
        sync_calls.push_back("senderReportSynchronous");
        sync_sender = *r;
        sync_thread = std::this_thread::get_id();
        sync_mutex_held = mutex_held_elsewhere();
        return consume_sender;
    }
    void senderReport(MediaFrameworkManagerSenderReport* r) override
    {
        note("senderReport");
        sender = *r;
    }
    // Unlike the sender form it does not note the thread or mutex.
    bool receiverReportSynchronous(MediaFrameworkManagerReceiverReport* r) override
    {
        sync_calls.push_back("receiverReportSynchronous");
        sync_receiver = *r;
        return consume_receiver;
    }
    void receiverReport(MediaFrameworkManagerReceiverReport* r) override
    {
        note("receiverReport");
        receiver = *r;
    }
    void rdpReceiverReport(MediaFrameworkManagerRDPReceiverReport* r) override
    {
        note("rdpReceiverReport");
        rdp_receiver = *r;
    }
    void rdpEncoderReport(MediaFrameworkManagerRDPEncoderReport* r) override
    {
        note("rdpEncoderReport");
        rdp_encoder = *r;
    }
    void whiteboardDecoderReport(MediaFrameworkManagerWhiteboardDecoderReport* r) override
    {
        note("whiteboardDecoderReport");
        wb_decoder = *r;
    }
    void whiteboardEncoderReport(MediaFrameworkManagerWhiteboardEncoderReport* r) override
    {
        note("whiteboardEncoderReport");
        wb_encoder = *r;
    }
    void mixerLoudestSpeaker(uint32_t i, int32_t v) override
    {
        note("mixerLoudestSpeaker " + std::to_string(i) + " " + std::to_string(v));
    }
    void mixerLoudestSpeakerExtended(uint32_t li, int32_t lv, uint32_t ai, int32_t av) override
    {
        note("mixerLoudestSpeakerExtended " + std::to_string(li) + " " + std::to_string(lv) + " " +
             std::to_string(ai) + " " + std::to_string(av));
    }
    // Arrays are copied out because the proxy's own records are reset after delivery.
    void mixerReportUpdate(MediaFrameworkManagerMixerReport* r, uint32_t count) override
    {
        note("mixerReportUpdate");
        mixer.assign(r, r + count);
    }
    void mixerInputStatusUpdate(MediaFrameworkManagerMixerInputStatus* s, uint32_t count) override
    {
        note("mixerInputStatusUpdate");
        inputs.assign(s, s + count);
    }
    void composeUpdate(MediaFrameworkManagerComposeReport* r) override
    {
        note("composeUpdate");
        compose = *r;
        // The cell array is copied using the report's own cell_count.
        cells.assign(r->cells, r->cells + r->cell_count);
    }
    void composeCellLocationUpdate(uint32_t w, uint32_t h, MediaFrameworkManagerComposeCellLocation* l,
                                   uint32_t count) override
    {
        note("composeCellLocationUpdate");
        surface_width = w;
        surface_height = h;
        locations.assign(l, l + count);
    }
    void composeCellTextUpdate(MediaFrameworkManagerComposeCellText* t, uint32_t count) override
    {
        note("composeCellTextUpdate");
        texts.assign(t, t + count);
    }
    void decoderLossMask(uint32_t ssrc, uint32_t base, uint32_t mask) override
    {
        note("decoderLossMask " + std::to_string(ssrc) + " " + std::to_string(base) + " " + std::to_string(mask));
        // Noted like the synchronous sender report, because this operation runs inside the status
        // call.
        sync_thread = std::this_thread::get_id();
        sync_mutex_held = mutex_held_elsewhere();
    }
    void lostPacketsReport(uint32_t ssrc, uint32_t count, const uint32_t* seqs) override
    {
        std::string s = "lostPacketsReport " + std::to_string(ssrc) + " " + std::to_string(count);
        // Prints at most eight numbers, however large count is.
        for (uint32_t i = 0; i < count && i < 8; i++)
            s += " " + std::to_string(seqs[i]);
        note(s);
    }
    void decoderFrameReport(uint32_t ssrc, uint32_t seq, uint32_t ts) override
    {
        note("decoderFrameReport " + std::to_string(ssrc) + " " + std::to_string(seq) + " " + std::to_string(ts));
    }
    void decoderUsageReport(MediaFrameworkManagerDecoderUsageReport* r) override
    {
        note("decoderUsageReport");
        usage = *r;
    }
    void rtpMuxerReport(MediaFrameworkManagerRtpMuxerReport* r) override
    {
        note("rtpMuxerReport");
        muxer = *r;
    }
    void decoderPeerReport(MediaFrameworkManagerDecoderPeerReport* r) override
    {
        note("decoderPeerReport");
        peers = *r;
    }
    void audioStreamerPlayFinished(uint64_t blob) override { note("audioStreamerPlayFinished " + std::to_string(blob)); }
    void syncPipeReport(MediaFrameworkManagerSyncPipeReport* r) override
    {
        note("syncPipeReport");
        sync_pipe = *r;
    }
    void tulnEncoderReport(MediaFrameworkManagerTulnEncoderReport* r) override
    {
        note("tulnEncoderReport");
        tuln_encoder = *r;
    }
    void tulnDecoderReport(MediaFrameworkManagerTulnDecoderReport* r) override
    {
        note("tulnDecoderReport");
        tuln_decoder = *r;
    }
    void commonReceiverReport(MediaFrameworkManagerCommonReceiverReport* r) override
    {
        note("commonReceiverReport");
        common = *r;
    }
    void rfc2833Event(uint32_t e, uint32_t v, uint32_t d, uint32_t t) override
    {
        note("rfc2833Event " + std::to_string(e) + " " + std::to_string(v) + " " + std::to_string(d) + " " +
             std::to_string(t));
    }
    void dtmfEvent(uint32_t e) override { note("dtmfEvent " + std::to_string(e)); }

    // True when another thread cannot take the object-entity mutex.
    static bool mutex_held_elsewhere()
    {
        // The probe runs on a new thread that is joined, so the operation being recorded waits for
        // the answer.
        bool taken = false;
        std::thread t([&] {
            taken = media_framework_manager_object_entity_mutex->trylock(__FILE__, __LINE__);
            // A successful trylock is undone at once, leaving the manager's mutex as it was.
            if (taken)
                media_framework_manager_object_entity_mutex->unlock(__FILE__, __LINE__);
        });
        t.join();
        return !taken;
    }
    // Every queued delivery operation goes through here.
    void note(const std::string& s) { calls.push_back(s); }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    std::vector<std::string> calls;
    std::vector<std::string> sync_calls;  // the two synchronous report operations
    // Return values of the synchronous sender and receiver operations; false leaves the report
    // queued.
    bool consume_sender = false;
    bool consume_receiver = false;
    // Set only by senderReportSynchronous and decoderLossMask.
    std::thread::id sync_thread;
    bool sync_mutex_held = false;
    MediaFrameworkManagerSenderReport sender{}, sync_sender{};
    MediaFrameworkManagerReceiverReport receiver{}, sync_receiver{};
    MediaFrameworkManagerRDPReceiverReport rdp_receiver{};
    MediaFrameworkManagerRDPEncoderReport rdp_encoder{};
    MediaFrameworkManagerWhiteboardDecoderReport wb_decoder{};
    MediaFrameworkManagerWhiteboardEncoderReport wb_encoder{};
    std::vector<MediaFrameworkManagerMixerReport> mixer;
    std::vector<MediaFrameworkManagerMixerInputStatus> inputs;
    MediaFrameworkManagerComposeReport compose{};
    std::vector<MediaFrameworkManagerComposeCellReport> cells;
    uint32_t surface_width = 0, surface_height = 0;
    std::vector<MediaFrameworkManagerComposeCellLocation> locations;
    std::vector<MediaFrameworkManagerComposeCellText> texts;
    MediaFrameworkManagerDecoderUsageReport usage{};
    MediaFrameworkManagerRtpMuxerReport muxer{};
    MediaFrameworkManagerDecoderPeerReport peers{};
    MediaFrameworkManagerSyncPipeReport sync_pipe{};
    MediaFrameworkManagerTulnEncoderReport tuln_encoder{};
    MediaFrameworkManagerTulnDecoderReport tuln_decoder{};
    MediaFrameworkManagerCommonReceiverReport common{};
};

// Differs from the frameworks used in proxy_test.
constexpr uint64_t kReportFramework = 0xBEEF0610;

// One framework and a proxy owned by a RecordingOwner.
struct ReportBench
{
    // Without an owner argument the proxy belongs to this bench's own RecordingOwner; the type
    // defaults to video_decoder.
    explicit ReportBench(MediaFrameworkObjectOwner* o = nullptr, const char* type = "video_decoder")
    {
        ensure_manager();
        status(kReportFramework, 0, MF_STATUS_FRAMEWORK, "Register\nMaxObjects 6\n");
        user().accept = true;
        media_framework_manager_act_on_changes(&user());
        user().take();
        entity = entity_of(kReportFramework);
        proxy = static_cast<MediaFrameworkObjectImplementation*>(
            entity->createObject(type, o != nullptr ? o : &owner, nullptr));
        // Clears the create text and any log lines so each test starts empty.
        take_sent();
        logger().take();
    }
    ~ReportBench()
    {
        // The proxy is destroyed first, while its entity is still alive, and then the framework is
        // released.
        proxy->Destroy();
        release_framework(kReportFramework);
        take_sent();
        logger().take();
    }
    // Sends a report through the status callback.
    void report(const char* text, mf_status_t type = MF_STATUS_REPORT)
    {
        // Uses the proxy's current handle, so every text goes to this proxy.
        status(kReportFramework, proxy->getHandle(), type, text);
    }
    // Delivery goes through the shared recorder, so entity events end up there and not in the
    // owner.
    void deliver() { media_framework_manager_act_on_changes(&user()); }
    // The proxy is queued for delivery exactly while its pending link sits in a list.
    bool pending() const { return proxy->m_pending_link.getList() != nullptr; }

    RecordingOwner owner;
    MediaFrameworkManagerEntity* entity = nullptr;
    // Held as the implementation type so tests can read m_reports and other internal state.
    MediaFrameworkObjectImplementation* proxy = nullptr;
};

} // namespace mfm_test
