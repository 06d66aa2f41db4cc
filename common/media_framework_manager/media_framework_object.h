#pragma once
// Object proxies: the application's handle on one framework object. Every
// operation becomes a control text for the framework; the object's status
// texts come back to the proxy and its reports reach its owner.
//
// An object handle is the proxy's pool slot (low 16 bits) plus the slot's
// generation times 65536; statuses for a handle whose slot was freed or
// reused fail the check and are dropped.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/media_framework_manager/media_framework_manager_states.h"
#include "common/media_framework_manager/media_framework_object_reports.h"
#include "media/media_framework/engine/media_framework.h"

class MediaFrameworkManagerEntity;

typedef void (*MediaFrameworkObjectSendFn)(void* user, uint64_t value, const uint8_t* data, uint32_t length,
                                           const char* tag);

// Implemented by whoever owns an object; every operation has an empty body
// by default, and the manager calls only the ones an owner overrides. The
// five marked synchronous run on the framework thread with the object-entity
// mutex held and must not call back into the manager.
class MediaFrameworkObjectOwner
{
public:
    virtual void keyframeNeeded(uint32_t, uint32_t, int32_t) {}
    virtual bool senderReportSynchronous(MediaFrameworkManagerSenderReport*) { return false; }
    virtual void senderReport(MediaFrameworkManagerSenderReport*) {}
    virtual bool receiverReportSynchronous(MediaFrameworkManagerReceiverReport*) { return false; }
    virtual void receiverReport(MediaFrameworkManagerReceiverReport*) {}
    virtual void rdpReceiverReport(MediaFrameworkManagerRDPReceiverReport*) {}
    virtual void rdpEncoderReport(MediaFrameworkManagerRDPEncoderReport*) {}
    virtual void whiteboardDecoderReport(MediaFrameworkManagerWhiteboardDecoderReport*) {}
    virtual void whiteboardEncoderReport(MediaFrameworkManagerWhiteboardEncoderReport*) {}
    virtual void mixerLoudestSpeaker(uint32_t, int32_t) {}
    virtual void mixerLoudestSpeakerExtended(uint32_t, int32_t, uint32_t, int32_t) {}
    virtual void mixerReportUpdate(MediaFrameworkManagerMixerReport*, uint32_t) {}
    virtual void mixerInputStatusUpdate(MediaFrameworkManagerMixerInputStatus*, uint32_t) {}
    virtual void composeUpdate(MediaFrameworkManagerComposeReport*) {}
    virtual void composeCellLocationUpdate(uint32_t, uint32_t, MediaFrameworkManagerComposeCellLocation*, uint32_t) {}
    virtual void composeCellTextUpdate(MediaFrameworkManagerComposeCellText*, uint32_t) {}
    virtual void decoderLossMask(uint32_t, uint32_t, uint32_t) {}  // synchronous
    virtual void lostPacketsReport(uint32_t, uint32_t, const uint32_t*) {}  // synchronous
    virtual void decoderFrameReport(uint32_t, uint32_t, uint32_t) {}  // synchronous
    virtual void decoderUsageReport(MediaFrameworkManagerDecoderUsageReport*) {}
    virtual void rtpMuxerReport(MediaFrameworkManagerRtpMuxerReport*) {}
    virtual void decoderPeerReport(MediaFrameworkManagerDecoderPeerReport*) {}
    virtual void audioStreamerPlayFinished(uint64_t) {}
    virtual void syncPipeReport(MediaFrameworkManagerSyncPipeReport*) {}
    virtual void tulnEncoderReport(MediaFrameworkManagerTulnEncoderReport*) {}
    virtual void tulnDecoderReport(MediaFrameworkManagerTulnDecoderReport*) {}
    virtual void commonReceiverReport(MediaFrameworkManagerCommonReceiverReport*) {}
    virtual void rfc2833Event(uint32_t, uint32_t, uint32_t, uint32_t) {}
    virtual void dtmfEvent(uint32_t) {}

protected:
    ~MediaFrameworkObjectOwner() = default;
};

class MediaFrameworkObject
{
public:
    virtual void Destroy() = 0;
    virtual uint64_t getHandle() = 0;
    virtual uint64_t getFrameworkHandle() = 0;
    virtual uint32_t getUtilization() = 0;
    virtual void getInfo(uint32_t* utilization, uint32_t* outputs, uint32_t* inputs) = 0;
    virtual uint32_t getNumConnectedInputs() = 0;
    virtual uint32_t getNumConnectedOutputs() = 0;
    virtual void getType(char* buffer, uint32_t size) = 0;
    virtual void configureDetailedTracing(bool enabled) = 0;
    virtual bool detailedTracingEnabled() = 0;
    virtual bool configureAudioMixer(uint32_t count) = 0;
    virtual bool getMixerReport(MediaFrameworkManagerMixerReport* report, uint32_t index) = 0;
    virtual bool configureComposeReport(uint32_t count) = 0;
    virtual void setSendFn(MediaFrameworkObjectSendFn fn, void* user, uint64_t value) = 0;
    virtual void sendControlMessage(const char* format, ...) = 0;
    virtual void sendControlMessageWithData(const uint8_t* data, uint32_t size, const char* format, ...) = 0;
    virtual void connect(MediaFrameworkObject* consumer) = 0;
    virtual void connect(MediaFrameworkObject* consumer, uint32_t consumer_index) = 0;
    virtual void connect(uint32_t producer_index, MediaFrameworkObject* consumer) = 0;
    virtual void connect(uint32_t producer_index, MediaFrameworkObject* consumer, uint32_t consumer_index) = 0;
    virtual void disconnect(MediaFrameworkObject* consumer) = 0;
    virtual void disconnect(MediaFrameworkObject* consumer, uint32_t consumer_index) = 0;
    virtual void disconnect(uint32_t producer_index, MediaFrameworkObject* consumer) = 0;
    virtual void disconnect(uint32_t producer_index, MediaFrameworkObject* consumer, uint32_t consumer_index) = 0;

    // Calls fn for every live proxy in slot order; returns how many.
    static uint32_t enumerate(void (*fn)(void* user, uint64_t handle, const char* type, uint32_t utilization),
                              void* user);
    // Sends bytes to the object of a live handle as an RTP packet; a stale handle is ignored.
    static void supplyData(uint64_t handle, const uint8_t* data, uint32_t length);

protected:
    ~MediaFrameworkObject() = default;
};

class MediaFrameworkObjectImplementation final : public MediaFrameworkObject
{
public:
    // Takes a free slot and sends the create text; null when no slot is free.
    // The caller holds the manager mutex.
    static MediaFrameworkObjectImplementation* Create(MediaFrameworkManagerEntity* entity, const char* type,
                                                      MediaFrameworkObjectOwner* owner, const char* extra);

    void Destroy() override;
    uint64_t getHandle() override { return m_handle; }
    uint64_t getFrameworkHandle() override;
    uint32_t getUtilization() override { return m_utilization_valid ? m_utilization : 0; }
    void getInfo(uint32_t* utilization, uint32_t* outputs, uint32_t* inputs) override;
    uint32_t getNumConnectedInputs() override;
    uint32_t getNumConnectedOutputs() override;
    void getType(char* buffer, uint32_t size) override;
    void configureDetailedTracing(bool enabled) override;
    bool detailedTracingEnabled() override;
    bool configureAudioMixer(uint32_t count) override;
    bool getMixerReport(MediaFrameworkManagerMixerReport* report, uint32_t index) override;
    bool configureComposeReport(uint32_t count) override;
    void setSendFn(MediaFrameworkObjectSendFn fn, void* user, uint64_t value) override;
    void sendControlMessage(const char* format, ...) override;
    void sendControlMessageWithData(const uint8_t* data, uint32_t size, const char* format, ...) override;
    void connect(MediaFrameworkObject* consumer) override;
    void connect(MediaFrameworkObject* consumer, uint32_t consumer_index) override;
    void connect(uint32_t producer_index, MediaFrameworkObject* consumer) override;
    void connect(uint32_t producer_index, MediaFrameworkObject* consumer, uint32_t consumer_index) override;
    void disconnect(MediaFrameworkObject* consumer) override;
    void disconnect(MediaFrameworkObject* consumer, uint32_t consumer_index) override;
    void disconnect(uint32_t producer_index, MediaFrameworkObject* consumer) override;
    void disconnect(uint32_t producer_index, MediaFrameworkObject* consumer, uint32_t consumer_index) override;

    // Status texts of this object (the object-entity mutex is held): true when
    // something waits for the delivery loop.
    bool statusMessage(mf_status_t type, const char* text);
    // Hands the pending reports to the owner in their fixed order and resets
    // them (manager thread, both manager mutexes held).
    void deliverReports();
    // Puts the proxy on the pending list; true when it was not on it.
    bool ensurePending();
    bool getMfTracing() const { return m_mf_tracing; }
    void setMfTracing(bool enabled);
    MediaFrameworkObjectOwner* getOwner() const { return m_owner; }
    MediaFrameworkManagerEntity* getEntity() const { return m_entity; }
    const char* getTypeName() const { return m_type; }

    MediaFrameworkObjectImplementation() = default;

    MediaFrameworkManagerEntity* m_entity = nullptr;
    uint64_t m_handle = 0;
    const char* m_type = nullptr;
    bool m_mf_tracing = false;
    bool m_detailed_tracing = false;
    uint32_t m_connected_outputs = 0;
    uint32_t m_connected_inputs = 0;
    bool m_utilization_valid = false;
    uint32_t m_utilization = 0;  // hundredths of a percent
    MediaFrameworkManagerMixerReport* m_mixer_reports = nullptr;
    uint32_t m_mixer_report_count = 0;
    bool m_mixer_reports_pending = false;
    MediaFrameworkManagerMixerInputStatus* m_mixer_input_status = nullptr;
    bool* m_mixer_input_updated = nullptr;
    uint32_t m_mixer_input_count = 0;
    bool m_mixer_input_pending = false;
    int32_t m_mixer_input_highest = -1;
    MediaFrameworkObjectComposeState* m_compose_state = nullptr;
    LinkedList<MediaFrameworkMixerSlotStateImplementation> m_mixer_slot_state_list;
    LinkedList<MediaFrameworkMixerSlotStateImplementation> m_mixer_slot_state_pending_list;
    LinkedListLink<MediaFrameworkObjectImplementation> m_pending_link{this};
    MediaFrameworkObjectOwner* m_owner = nullptr;
    MediaFrameworkObjectReports m_reports = {};

private:
    void sendConnection(bool connect, const uint32_t* producer_index, MediaFrameworkObject* consumer,
                        const uint32_t* consumer_index);
};
