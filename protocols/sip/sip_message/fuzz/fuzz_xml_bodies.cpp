// The XML body readers from outside: the first byte picks the reader and the
// piece size; the result is taken and the reader reset for the next body.

#include <cstddef>
#include <cstdint>

#include "common/memory_allocator/tests/malloc_allocator.h"
#include "protocols/sip/sip_message/xml_body_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MallocAllocator allocator;
    // Runs once, so Rfc4575 is initialised before any of the static readers below is used; the
    // readers persist across inputs.
    static bool initialised = [] {
        Rfc4575::initialise(&allocator, nullptr);
        return true;
    }();
    static Sip::MediaControlParser mediaControl;
    static Sip::MsConfInviteParser msConfInvite(nullptr);
    static Sip::BatchSubParser batchSub(nullptr);
    static Sip::MsrtcMediaRelayAuthParser mras(nullptr);
    static Sip::VndMsRoamingProvisioningV2Parser provisioning(nullptr);
    static Sip::SipRfc4575Parser conferenceInfo(nullptr);
    (void)initialised;
    if (size == 0)
        return 0;
    // The first byte picks one of six readers (value 5 falls to conferenceInfo) and a piece size
    // of 1 to 40. Example: 47 gives which = 47 % 6 = 5 and chunk = 1 + (47 / 6) % 40 = 8.
    const unsigned which = data[0] % 6;
    const size_t chunk = 1 + (data[0] / 6) % 40;
    const char* text = reinterpret_cast<const char*>(data) + 1;
    const size_t length = size - 1;
    size_t offset = 0;
    // The do-while makes one call even for an empty body: with length 0, n is 0 and last is true.
    do
    {
        const size_t n = length - offset < chunk ? length - offset : chunk;
        const bool last = offset + n == length;
        switch (which)
        {
        case 0:
            mediaControl.processData(text + offset, n, last);
            break;
        case 1:
            msConfInvite.processData(text + offset, n, last);
            break;
        case 2:
            batchSub.processData(text + offset, n, last);
            break;
        case 3:
            mras.processData(text + offset, n, last);
            break;
        case 4:
            provisioning.processData(text + offset, n, last);
            break;
        default:
            conferenceInfo.processData(text + offset, static_cast<unsigned>(n), last);
            break;
        }
        offset += n;
    } while (offset < length);

    // Results are read from all six readers, not only the chosen one, so every getter also runs on
    // a reader that saw no data.
    Sip::MediaControlData mc;
    mediaControl.getMediaControlData(&mc);
    Sip::MsConfInviteData invite{};
    msConfInvite.getMsConfInviteData(&invite);
    Sip::BatchSubscriptionData sub;
    batchSub.getSubscriptionData(&sub);
    Sip::MrasResponseData relays;
    mras.parseSucceeded(&relays);
    Sip::MicrosoftProvisioningV2ResponseData provision;
    provisioning.getResponseData(&provision);
    if (Rfc4575::ConferenceInfoData* info = conferenceInfo.extractConferenceInfoData())
        info->destroy();

    // All six are reset whichever one was fed, ready for the next input.
    mediaControl.resetParser();
    msConfInvite.resetParser();
    batchSub.resetParser();
    mras.resetParser();
    provisioning.resetParser();
    conferenceInfo.resetParser();
    return 0;
}
