// One SIP message from outside, as a connection reads it: start line and
// headers in pieces, then the body handed to the reader its Content-Type
// selects, and every parser reset for the next message.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/memory_allocator/tests/malloc_allocator.h"
#include "common/session_description/session_description.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/conference_control/c3p_parser.h"
#include "protocols/sip/sip_message/multipart_parser.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_message/xml_body_parsers.h"

namespace
{

// Holds every body reader a connection keeps, the message record and two 4096-byte scratch
// buffers. It implements MultipartStateOwner so both multipart states write their SDP parts into
// the same `sdp` parser that plain SDP bodies use.
struct Connection : Sip::MultipartStateOwner
{
    // Members are initialised in declaration order, so the scratch buffers and `message` exist
    // before `sdp` and `parser` take their addresses; `mixed` and `alternative` get this object as
    // their SDP-parser source.
    Connection() : sdp(sdpScratch, sizeof(sdpScratch), nullptr), parser(nullptr, scratch, sizeof(scratch), &message),
                   mixed(this), alternative(this), frag(nullptr), conferenceInfo(nullptr), msConfInvite(nullptr),
                   batchSub(nullptr), mras(nullptr), provisioning(nullptr)
    {
    }
    SdpParser* multipartStateOwner_getSdpParser() override { return &sdp; }

    char scratch[4096];
    char sdpScratch[4096];
    Sip::MessageData message;
    SdpParser sdp;
    Sip::SipParser parser;
    Sip::MultipartParser multipart;
    Sip::MultipartMixedState mixed;
    Sip::MultipartAlternativeState alternative;
    Sip::SdpFragParser frag;
    Sip::MediaControlParser mediaControl;
    Sip::SipRfc4575Parser conferenceInfo;
    Sip::MsConfInviteParser msConfInvite;
    Sip::BatchSubParser batchSub;
    Sip::MsrtcMediaRelayAuthParser mras;
    Sip::VndMsRoamingProvisioningV2Parser provisioning;
    C3p::Parser c3p;
};

// Splits the body into pieces of `chunk` bytes and hands each to the reader picked by m.bodyType,
// with `last` true only on the final piece, then collects and frees every reader's result.
// Example: length 10, chunk 4 gives pieces 4, 4 and 2, with last set on the third.
void feedBody(Connection* c, const char* body, size_t length, size_t chunk)
{
    Sip::MessageData& m = c->message;
    if (m.bodyType == Sip::BODY_MULTIPART_MIXED || m.bodyType == Sip::BODY_MULTIPART_ALTERNATIVE)
    {
        // setBoundary ignores later calls until resetParser, so the boundary must be in place
        // before the first processData; the owner matches the body type, mixed or alternative.
        c->multipart.setBoundary(m.multipartBoundary, m.multipartBoundaryLength);
        c->multipart.setOwner(m.bodyType == Sip::BODY_MULTIPART_MIXED
                                  ? static_cast<Sip::MultipartParserOwner*>(&c->mixed)
                                  : static_cast<Sip::MultipartParserOwner*>(&c->alternative));
    }
    size_t offset = 0;
    do
    {
        const size_t n = length - offset < chunk ? length - offset : chunk;
        const char* p = body + offset;
        const bool last = offset + n == length;
        switch (m.bodyType)
        {
        case Sip::BODY_SDP:
            c->sdp.writeData(p, n);
            break;
        case Sip::BODY_SDP_FRAGMENT:
            c->frag.handleData(p, n);
            break;
        case Sip::BODY_MULTIPART_ALTERNATIVE:
        case Sip::BODY_MULTIPART_MIXED:
            c->multipart.processData(p, n, last);
            break;
        case Sip::BODY_MEDIA_CONTROL:
            c->mediaControl.processData(p, n, last);
            break;
        case Sip::BODY_C3P:
            c->c3p.processData(p, static_cast<unsigned>(n), last);
            break;
        case Sip::BODY_MS_CONF_INVITE:
            c->msConfInvite.processData(p, n, last);
            break;
        case Sip::BODY_CONFERENCE_INFO:
            c->conferenceInfo.processData(p, static_cast<unsigned>(n), last);
            break;
        case Sip::BODY_ADRL_CATEGORY_LIST:
            c->batchSub.processData(p, n, last);
            break;
        case Sip::BODY_MEDIA_RELAY_AUTH:
            c->mras.processData(p, n, last);
            break;
        case Sip::BODY_ROAMING_PROVISIONING_V2:
            c->provisioning.processData(p, n, last);
            break;
        default:
            // A body type with no reader returns here, before any result is collected.
            return;
        }
        offset += n;
    } while (offset < length);

    // Results, as the connection stores them.
    SessionDescription::free(c->sdp.getSessionDescription());
    c->message.mediaControlValid = c->mediaControl.getMediaControlData(&m.mediaControl);
    c->message.msConfInviteValid = c->msConfInvite.getMsConfInviteData(&m.msConfInvite);
    c->message.batchSubscriptionValid = c->batchSub.getSubscriptionData(&m.batchSubscription);
    c->message.mrasResponseValid = c->mras.parseSucceeded(&m.mrasResponse);
    c->message.provisioningResponseValid = c->provisioning.getResponseData(&m.provisioningResponse);
    if (Rfc4575::ConferenceInfoData* info = c->conferenceInfo.extractConferenceInfoData())
        info->destroy();
    C3p::Message c3p;
    // Zeroed so that the conferenceInfo pointers tested below are null unless getMessage fills
    // them.
    memset(&c3p, 0, sizeof(c3p));
    if (c->c3p.getMessage(&c3p))
    {
        // Only these two request and response kinds carry a conference-info object, and it is
        // destroyed here.
        if (c3p.type == C3p::TYPE_REQUEST && c3p.method == C3p::METHOD_ADD_CONFERENCE &&
            c3p.data.addConference.conferenceInfo)
            c3p.data.addConference.conferenceInfo->destroy();
        if (c3p.type == C3p::TYPE_RESPONSE && c3p.method == C3p::METHOD_GET_CONFERENCE &&
            c3p.data.getConference.conferenceInfo)
            c3p.data.getConference.conferenceInfo->destroy();
    }
}

} // namespace

// The first byte sets the piece size, 1 + data[0] % 97, so 1 to 97; for example 200 gives 200 % 97
// = 6 and a chunk of 7. The remaining bytes are the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MallocAllocator allocator;
    // Runs once: Rfc4575 is initialised with the allocator before any reader uses it, and one
    // Connection is reused for every input, so the resets below are exercised across runs.
    static Connection* connection = [] {
        Rfc4575::initialise(&allocator, nullptr);
        return new Connection();
    }();
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] % 97;
    const char* text = reinterpret_cast<const char*>(data) + 1;
    const size_t length = size - 1;

    Connection* c = connection;
    size_t offset = 0;
    bool complete = false;
    bool ok = true;
    // Feeds the start line and headers in pieces until the parser reports completion, fails, or
    // the input ends. On success the offset moves by `consumed`, which can be less than n when the
    // headers end inside a piece, so the body starts at its exact first byte.
    while (ok && !complete && offset < length)
    {
        const size_t n = length - offset < chunk ? length - offset : chunk;
        size_t consumed = 0;
        ok = c->parser.parse(text + offset, n, &consumed, &complete);
        offset += ok ? consumed : n;
    }
    // The body is read only after a complete header block that leaves bytes over.
    if (ok && complete && offset < length)
        feedBody(c, text + offset, length - offset, chunk);

    c->parser.reset();
    // The reset clears only what was written; the record must still equal
    // a fully cleared one in every byte.
    static Sip::MessageData* cleared = [] {
        // Built once with clear(), so the comparison checks against the exact bytes clear()
        // produces.
        auto* record = new Sip::MessageData();
        record->clear();
        return record;
    }();
    // memcmp also compares padding bytes; the trap ends the run so the difference is reported.
    if (memcmp(static_cast<const void*>(&c->message), static_cast<const void*>(cleared), sizeof(*cleared)) != 0)
        __builtin_trap();
    // Every reader is reset, including the ones this input never reached, so no state carries into
    // the next input.
    c->sdp.reset();
    c->multipart.resetParser();
    c->mixed.reset();
    // The alternative state is reset through multipartBoundaryStart, which frees the description
    // it kept.
    c->alternative.multipartBoundaryStart();
    c->frag.resetParser();
    c->mediaControl.resetParser();
    c->conferenceInfo.resetParser();
    c->msConfInvite.resetParser();
    c->batchSub.resetParser();
    c->mras.resetParser();
    c->provisioning.resetParser();
    c->c3p.resetParser();
    return 0;
}
