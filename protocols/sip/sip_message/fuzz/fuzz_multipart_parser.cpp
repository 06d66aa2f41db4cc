// Multipart bodies from outside, split by a boundary the input chooses, into
// both states over one SDP parser.

#include <cstddef>
#include <cstdint>

#include "common/session_description/session_description.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/sip_message/multipart_parser.h"

namespace
{

struct Owner : Sip::MultipartStateOwner
{
    Owner() : sdp(scratch, sizeof(scratch), nullptr) {}
    SdpParser* multipartStateOwner_getSdpParser() override { return &sdp; }
    char scratch[4096];
    SdpParser sdp;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Owner owner;
    static Sip::MultipartParser parser;
    static Sip::MultipartMixedState mixed(&owner);
    static Sip::MultipartAlternativeState alternative(&owner);
    if (size < 2)
        return 0;
    const size_t chunk = 1 + data[0] % 61;
    const bool useMixed = data[1] & 1;
    const size_t boundaryLength = 1 + (data[1] >> 1) % 12;
    const char* text = reinterpret_cast<const char*>(data) + 2;
    const size_t length = size - 2;
    // The delimiter is the body's own first bytes, so well-formed bodies are easy to reach.
    const size_t setLength = 2 + boundaryLength < length ? 2 + boundaryLength : length;
    const char* boundary = text;

    parser.setBoundary(boundary, setLength);
    parser.setOwner(useMixed ? static_cast<Sip::MultipartParserOwner*>(&mixed)
                             : static_cast<Sip::MultipartParserOwner*>(&alternative));
    for (size_t offset = 0; offset < length; offset += chunk)
    {
        const size_t n = length - offset < chunk ? length - offset : chunk;
        parser.processData(text + offset, n, offset + n == length);
    }
    SessionDescription::free(owner.sdp.getSessionDescription());
    parser.resetParser();
    mixed.reset();
    alternative.multipartBoundaryStart();
    owner.sdp.reset();
    return 0;
}
