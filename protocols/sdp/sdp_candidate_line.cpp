// a=candidate values and a=remote-candidates lists.

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_parser_internal.h"
#include "protocols/sdp/sdp_text_tables.h"

#include <cstring>

namespace
{
// Words separated by runs of spaces.
struct WordCursor
{
    // Next unread character; each call to next moves it past exactly one word.
    const char* position;
    const char* end;

    // Skips leading spaces (only ' ', not tabs), then takes the run up to the next space or the
    // end. Returns false once only spaces remain, so "  " yields no word and "a  b" yields "a"
    // then "b".
    bool next(const char** word, size_t* length)
    {
        while (position < end && *position == ' ')
            ++position;
        if (position >= end)
            return false;
        const char* start = position;
        while (position < end && *position != ' ')
            ++position;
        *word = start;
        *length = static_cast<size_t>(position - start);
        return true;
    }
};

// Matches only when the lengths are equal and the texts agree ignoring case; N counts the
// literal's terminating NUL, hence N - 1. "udp" matches "UDP", while "UD" fails on length before
// any comparison.
template <size_t N>
bool wordIs(const char* word, size_t length, const char (&literal)[N])
{
    return length == N - 1 && zq_string_compare_case_insensitive(word, static_cast<uint32_t>(length), literal,
                                                                 static_cast<uint32_t>(N - 1)) == 0;
}

// An IPv4 or IPv6 address, or a ".local" name kept as the invalid address.
bool parseCandidateAddress(IpAddress* out, const char* word, size_t length)
{
    if (ipAddressFromString(out, word, length))
        return true;
    // The suffix test is case-sensitive and needs at least one character before ".local", so
    // "x.local" (7 characters) is kept but ".local" alone is refused. A kept name leaves the
    // address invalid, which the writer treats as having no address.
    if (length > 6 && std::memcmp(word + length - 6, ".local", 6) == 0)
    {
        ipAddressMakeInvalid(out);
        return true;
    }
    return false;
}

// State carried between calls of remoteCandidatesSplitFn. Items arrive as component, address, port
// triples, and once error is set every later item is ignored.
struct RemoteCandidatesContext
{
    MediaDescription* media;
    uint32_t step;  // 0 component, 1 address, 2 port
    uint32_t component;
    IpAddress address;
    bool error;
};

void remoteCandidatesSplitFn(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* context = static_cast<RemoteCandidatesContext*>(user);
    if (context->error)
        return;
    MediaDescription* media = context->media;
    switch (context->step)
    {
    case 0:
        if (!parseToUnsigned(&context->component, item, length, 10) || context->component == 0 || length == 0)
        {
            context->error = true;
            return;
        }
        // Clearing the pair as soon as its component is read means that a triple failing later
        // leaves the pair cleared rather than holding an earlier value.
        if (context->component == 1)
        {
            media->remoteRtpPort = 0;
            ipAddressMakeInvalid(&media->remoteRtpAddress);
        }
        else if (context->component == 2)
        {
            media->remoteRtcpPort = 0;
            ipAddressMakeInvalid(&media->remoteRtcpAddress);
        }
        context->step = 1;
        return;
    case 1:
        if (!ipAddressFromString(&context->address, item, length))
        {
            context->error = true;
            return;
        }
        context->step = 2;
        return;
    default:
    {
        uint16_t port = 0;
        // An empty port item is refused before any parsing.
        if (length == 0 || !parseToUnsigned(&port, item, length, 10))
        {
            context->error = true;
            return;
        }
        if (context->component == 1)
        {
            media->remoteRtpAddress = context->address;
            media->remoteRtpPort = port;
        }
        else if (context->component == 2)
        {
            media->remoteRtcpAddress = context->address;
            media->remoteRtcpPort = port;
        }
        context->step = 0;
        return;
    }
    }
}
}  // namespace

// Reads the value word by word in a fixed order: foundation, component, transport, priority,
// address, port, the word typ, then the type. Any failure returns false with *out only partly
// filled.
bool SdpParser::handleCandidateLine(IceCandidate* out, const char* value, size_t length, uint32_t* component,
                                    Logger* logger)
{
    // Zeroing clears every optional field. The two addresses are then made invalid explicitly, so
    // an absent raddr reads as no address.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    ipAddressMakeInvalid(&out->address);
    ipAddressMakeInvalid(&out->relatedAddress);
    WordCursor cursor{value, value + length};
    const char* word = nullptr;
    size_t wordLength = 0;

    if (!cursor.next(&word, &wordLength))
        return false;
    zq_string_copy(out->foundation, sizeof(out->foundation), word, static_cast<uint32_t>(wordLength));

    // Only components 1 and 2 are accepted, and the media-level caller relies on this to pick the
    // RTP or RTCP list.
    if (!cursor.next(&word, &wordLength) || !parseToUnsigned(component, word, wordLength, 10) ||
        (*component != 1 && *component != 2))
        return false;

    if (!cursor.next(&word, &wordLength))
        return false;
    // Set only for the bare TCP word, so that a later tcptype pair can refine it. After TCP-PASS
    // or TCP-ACT, a tcptype pair is ignored.
    bool plainTcp = false;
    if (wordIs(word, wordLength, "UDP"))
        out->transport = IceCandidate::CANDIDATE_TRANSPORT_UDP;
    else if (wordIs(word, wordLength, "TCP"))
    {
        out->transport = IceCandidate::CANDIDATE_TRANSPORT_TCP;
        plainTcp = true;
    }
    else if (wordIs(word, wordLength, "TCP-PASS"))
        out->transport = IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE;
    else if (wordIs(word, wordLength, "TCP-ACT"))
        out->transport = IceCandidate::CANDIDATE_TRANSPORT_TCP_ACTIVE;
    else
        return false;

    if (!cursor.next(&word, &wordLength) || !parseToUnsigned(&out->priority, word, wordLength, 10))
        return false;
    if (!cursor.next(&word, &wordLength) || !parseCandidateAddress(&out->address, word, wordLength))
        return false;
    if (!cursor.next(&word, &wordLength) || !parseToUnsigned(&out->port, word, wordLength, 10))
        return false;
    if (!cursor.next(&word, &wordLength) || !wordIs(word, wordLength, "typ"))
        return false;
    if (!cursor.next(&word, &wordLength))
        return false;
    if (wordIs(word, wordLength, "host"))
        out->type = IceCandidate::CANDIDATE_TYPE_HOST;
    else if (wordIs(word, wordLength, "srflx"))
        out->type = IceCandidate::CANDIDATE_TYPE_SRFLX;
    else if (wordIs(word, wordLength, "prflx"))
        out->type = IceCandidate::CANDIDATE_TYPE_PRFLX;
    else if (wordIs(word, wordLength, "relay"))
        out->type = IceCandidate::CANDIDATE_TYPE_RELAY;
    else
        return false;

    // The remaining words are read as key and value pairs. Keys not listed here are skipped
    // together with their value.
    while (cursor.next(&word, &wordLength))
    {
        const char* key = word;
        size_t keyLength = wordLength;
        if (!cursor.next(&word, &wordLength))
        {
            (void)logger;
            // Given no logger by its caller: this message always goes to standard output.
            zq_printf("Got candidate attribute key without value\n");
            return false;
        }
        if (sdp_equals(key, keyLength, SDP_LITERAL("raddr")))
        {
            if (!parseCandidateAddress(&out->relatedAddress, word, wordLength))
                return false;
        }
        else if (sdp_equals(key, keyLength, SDP_LITERAL("rport")))
        {
            if (!parseToUnsigned(&out->relatedPort, word, wordLength, 10))
                return false;
        }
        else if (sdp_equals(key, keyLength, SDP_LITERAL("generation")))
        {
            // A generation that is not a number clears hasGeneration but does not refuse the line.
            out->hasGeneration = parseToUnsigned(&out->generation, word, wordLength, 10);
        }
        else if (sdp_equals(key, keyLength, SDP_LITERAL("tcptype")) && plainTcp)
        {
            // Any other tcptype value leaves the transport as plain TCP.
            if (wordIs(word, wordLength, "passive"))
                out->transport = IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE;
            else if (wordIs(word, wordLength, "active"))
                out->transport = IceCandidate::CANDIDATE_TRANSPORT_TCP_ACTIVE;
        }
    }
    return true;
}

bool SdpParser::handleRemoteCandidatesLine(const char* value, size_t length)
{
    // The context writes straight into the current media section, so a failing line may already
    // have changed the remote fields of the triples it read first.
    RemoteCandidatesContext context{m_currentMediaDescription, 0, 0, {}, false};
    ipAddressMakeInvalid(&context.address);
    zq_string_separate(value, static_cast<uint32_t>(length), remoteCandidatesSplitFn, &context, ' ', false);
    if (context.error || context.step != 0)
    {
        handleLogOutput("could not parse remote candidates line");
        return false;
    }
    return true;
}
