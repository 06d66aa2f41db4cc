// Arbitrary received packets, as the media data layer hands them to a call's
// consumer, with the once-a-second report between them: the dummy consumer reads
// SSRC and sequence numbers from whatever arrives.
#include "apps/quenda/cmgr/dummy_consumer.h"
#include "apps/quenda/cmgr/tests/call_test_support.h"

using namespace Quenda::Cmgr;

namespace {

class CheckingOwner final : public MediaConsumerOwner
{
public:
    void MediaConsumerOwner_keyFrameNeeded(uint32_t, uint32_t) override {}
    void MediaConsumerOwner_videoReceiverReport(const Rtcp::DecoderReport* report, bool) override { check(report); }
    void MediaConsumerOwner_audioReceiverReport(const Rtcp::DecoderReport* report, bool) override { check(report); }
    void MediaConsumerOwner_teardown() override {}
    uint32_t MediaConsumerOwner_callBandwidth() const override { return 0; }
    void MediaConsumerOwner_setCallBandwidth(uint32_t, uint32_t) override {}

    static void check(const Rtcp::DecoderReport* report)
    {
        // A report is made only for packets received since the last one.
        if (report == nullptr || report->received <= 0)
            __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Testing::FakeCmgr* cmgr = new Testing::FakeCmgr();
    static CheckingOwner owner;
    DummyConsumer* consumer = DummyConsumer::Create(cmgr, &owner);
    if (consumer == nullptr)
        return 0;
    // Records: one control byte (kind, poll, length) then that many bytes of packet.
    size_t at = 0;
    uint64_t video = 0, audio = 0;
    while (at < size)
    {
        uint8_t control = data[at++];
        size_t length = control & 0x3F;
        if (length > size - at)
            length = size - at;
        if (control & 0x40)
        {
            consumer->handleVideoPacket(data + at, uint32_t(length));
            video++;
        }
        else
        {
            consumer->handleAudioPacket(data + at, uint32_t(length));
            audio++;
        }
        if (control & 0x80)
            consumer->poll();
        at += length;
    }
    consumer->poll();
    if (consumer->getNumVideoPacketsReceived() != video || consumer->getNumAudioPacketsReceived() != audio)
        __builtin_trap();
    consumer->Release();
    return 0;
}
