// SDP parse and write speed, side by side with two other SIP stacks' SDP
// code, on a WebRTC-sized offer and a plain audio/video offer. Each case
// reports the allocations per operation.

#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_writer.h"

#include "bench/bench_allocation_counter.h"

#include <benchmark/benchmark.h>

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

// Both C stacks name their SDP types alike; the second one lives in its own namespace.
namespace osipapi
{
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}  // namespace osipapi
using namespace osipapi;

namespace
{
// Argument 0 selects this offer. It has two bundled media sections, and each carries ICE
// candidates, ICE credentials, a fingerprint and long runs of rtpmap, rtcp-fb and fmtp attributes,
// so this case stresses parsing and writing of long attribute lists. Every line ends in CRLF.
const char* const kWebRtcOffer =
    "v=0\r\n"
    "o=- 4006161567 4006161567 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=audio 36030 UDP/TLS/RTP/SAVPF 111 0 8\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "a=sendrecv\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=mid:0\r\n"
    "a=msid:9ebdde54-95f5-49bf-aaee-39b9550a46e4 7970ea26-33c8-464b-b648-66771be2b3ad\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:2321597241 cname:e8a15ef8-1a4a-4cfc-ab6f-26227ca1ace0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 36030 typ host\r\n"
    "a=candidate:d0bcf3d9c29a2bc887618212a1623bfa 1 udp 2130706431 2001:db8::2 51773 typ host\r\n"
    "a=candidate:a1b2c3d4e5f60718293a4b5c6d7e8f90 1 udp 1694498815 203.0.113.7 36030 typ srflx raddr 192.0.2.2 rport 36030\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:aRM2\r\n"
    "a=ice-pwd:rqPgLnTVgAYINlGTDxzNwt\r\n"
    "a=fingerprint:sha-256 ED:94:34:EF:EB:4A:64:BD:3C:A8:5F:55:CC:F3:4A:D3:8C:16:83:A8:79:B6:AB:7A:52:4B:76:78:15:1C:68:82\r\n"
    "a=setup:actpass\r\n"
    "m=video 47660 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "a=sendrecv\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=mid:1\r\n"
    "a=msid:9ebdde54-95f5-49bf-aaee-39b9550a46e4 8e4d96ec-2d31-4015-949c-828bebcadd53\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc-group:FID 4089619585 1011423454\r\n"
    "a=ssrc:4089619585 cname:e8a15ef8-1a4a-4cfc-ab6f-26227ca1ace0\r\n"
    "a=ssrc:1011423454 cname:e8a15ef8-1a4a-4cfc-ab6f-26227ca1ace0\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=rtcp-fb:97 nack\r\n"
    "a=rtcp-fb:97 nack pli\r\n"
    "a=rtcp-fb:97 goog-remb\r\n"
    "a=rtpmap:98 rtx/90000\r\n"
    "a=fmtp:98 apt=97\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=rtcp-fb:99 nack\r\n"
    "a=rtcp-fb:99 nack pli\r\n"
    "a=rtcp-fb:99 goog-remb\r\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:100 rtx/90000\r\n"
    "a=fmtp:100 apt=99\r\n"
    "a=rtpmap:101 H264/90000\r\n"
    "a=rtcp-fb:101 nack\r\n"
    "a=rtcp-fb:101 nack pli\r\n"
    "a=rtcp-fb:101 goog-remb\r\n"
    "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:102 rtx/90000\r\n"
    "a=fmtp:102 apt=101\r\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 47660 typ host\r\n"
    "a=candidate:d0bcf3d9c29a2bc887618212a1623bfa 1 udp 2130706431 2001:db8::2 37543 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:luBO\r\n"
    "a=ice-pwd:wnVPdsbvoJmerCV8BVF5jL\r\n"
    "a=fingerprint:sha-256 ED:94:34:EF:EB:4A:64:BD:3C:A8:5F:55:CC:F3:4A:D3:8C:16:83:A8:79:B6:AB:7A:52:4B:76:78:15:1C:68:82\r\n"
    "a=setup:actpass\r\n";

// Any other argument selects this smaller offer. It has a session-level c= and b= line, an audio
// section with telephone-event, and a video section with its own b=TIAS line and a wildcard
// rtcp-fb attribute.
const char* const kPlainOffer =
    "v=0\r\n"
    "o=conference 1234567890 1 IN IP4 198.51.100.10\r\n"
    "s=call\r\n"
    "c=IN IP4 198.51.100.10\r\n"
    "b=AS:2048\r\n"
    "t=0 0\r\n"
    "m=audio 20000 RTP/AVP 0 8 9 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n"
    "m=video 20002 RTP/AVP 96 97\r\n"
    "b=TIAS:1920000\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=rtcp-fb:* nack pli\r\n"
    "a=sendrecv\r\n";

// Passed to every parse in this file, this logger ignores the format and its arguments, so
// diagnostics add no formatting or output to the timed loops.
class QuietLogger : public SdpParser::Logger
{
public:
    void logMessage(const char*, va_list) override {}
};

// The whole offer goes to the parser in a single writeData call. The parser, its logger and the
// 4096-byte scratch exist only inside this call. Only the returned description outlives it, and
// the caller must release that description with SessionDescription::free.
SessionDescription* ourParse(const char* text, size_t length)
{
    QuietLogger logger;
    char scratch[4096];
    SdpParser parser(scratch, sizeof(scratch), &logger);
    parser.writeData(text, length);
    return parser.getSessionDescription();
}

#if defined(ZQ_BENCH_UNDER_ASAN)
// Each call adds one to the shared counter and then hands the request to the C library. A realloc
// counts as one allocation whether or not it moves the block.
void* countingOsipMalloc(size_t size)
{
    ZqBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void* countingOsipRealloc(void* block, size_t size)
{
    ZqBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(block, size);
}
// Frees are not counted, so the oSIP figures count allocations only.
void osipFree(void* block)
{
    std::free(block);
}
#endif

// Argument 0 maps to the WebRTC offer and any other value to the plain offer.
const char* offerOf(const benchmark::State& state)
{
    return state.range(0) == 0 ? kWebRtcOffer : kPlainOffer;
}

// The length is measured once, before the counter exists, so strlen is neither timed nor counted.
// Each iteration parses and frees a complete description, so the allocations of one whole parse
// fall inside the loop.
void BM_Parse_Ours(benchmark::State& state)
{
    const char* text = offerOf(state);
    const size_t length = std::strlen(text);
    ZqBench::AllocationCounter counter(state, "allocs_per_op");
    for (auto _ : state)
    {
        SessionDescription* description = ourParse(text, length);
        // Without this, the compiler could drop a parse whose result is only ever freed.
        benchmark::DoNotOptimize(description);
        SessionDescription::free(description);
    }
}

// Each iteration creates a fresh memory home, parses into it, and then releases both the parser
// and the home. As a result, every allocation of one sofia parse happens inside the loop. The
// length is cast to int because sdp_parse takes an int.
void BM_Parse_Sofia(benchmark::State& state)
{
    const char* text = offerOf(state);
    const int length = static_cast<int>(std::strlen(text));
    ZqBench::AllocationCounter counter(state, "allocs_per_op");
    for (auto _ : state)
    {
        su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
        sdp_parser_t* parser = sdp_parse(home, text, length, 0);
        // Reading the session keeps the parse result in use. It is also the object the write
        // benchmark prints from.
        benchmark::DoNotOptimize(sdp_session(parser));
        // The parser is freed before the home it was allocated in is released.
        sdp_parser_free(parser);
        su_home_unref(home);
    }
}

// The oSIP parse receives no length and reads the text up to its terminating NUL. Each iteration
// allocates an empty message, fills it and frees it.
void BM_Parse_Osip(benchmark::State& state)
{
    const char* text = offerOf(state);
    ZqBench::AllocationCounter counter(state, "allocs_per_op");
    for (auto _ : state)
    {
        osipapi::sdp_message_t* message = nullptr;
        sdp_message_init(&message);
        benchmark::DoNotOptimize(sdp_message_parse(message, text));
        sdp_message_free(message);
    }
}

// The description is parsed once, outside the loop, so only writing is timed. The 10240-byte
// output buffer is static, which keeps it off the stack, and each iteration wraps it in a new
// TextBuffer.
void BM_Write_Ours(benchmark::State& state)
{
    const char* text = offerOf(state);
    SessionDescription* description = ourParse(text, std::strlen(text));
    SessionDescriptionWriterParams params{};
    params.hoistSetupAndFingerprint = true;
    static char buffer[10240];
    {
        ZqBench::AllocationCounter counter(state, "allocs_per_op");
        for (auto _ : state)
        {
            TextBuffer<char> output(buffer, sizeof(buffer));
            benchmark::DoNotOptimize(writeSdp(&output, description, &params));
        }
    }
    SessionDescription::free(description);
}

// The session is parsed once into a home that lives for the whole benchmark. Each iteration prints
// it into the same static 10240-byte buffer.
void BM_Write_Sofia(benchmark::State& state)
{
    const char* text = offerOf(state);
    su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
    sdp_parser_t* parser = sdp_parse(home, text, static_cast<int>(std::strlen(text)), 0);
    sdp_session_t* session = sdp_session(parser);
    static char buffer[10240];
    {
        ZqBench::AllocationCounter counter(state, "allocs_per_op");
        for (auto _ : state)
        {
            // The printer object is created by each call and freed right after it, so its
            // allocation is part of every measured write.
            sdp_printer_t* printer = sdp_print(home, session, buffer, sizeof(buffer), 0);
            benchmark::DoNotOptimize(::sdp_message(printer));
            sdp_printer_free(printer);
        }
    }
    sdp_parser_free(parser);
    su_home_unref(home);
}

// The message is parsed once. sdp_message_to_str allocates a new string on each iteration, and
// osip_free releases it, so that allocation is counted in every write.
void BM_Write_Osip(benchmark::State& state)
{
    const char* text = offerOf(state);
    osipapi::sdp_message_t* message = nullptr;
    sdp_message_init(&message);
    sdp_message_parse(message, text);
    {
        ZqBench::AllocationCounter counter(state, "allocs_per_op");
        for (auto _ : state)
        {
            char* out = nullptr;
            sdp_message_to_str(message, &out);
            benchmark::DoNotOptimize(out);
            osip_free(out);
        }
    }
    sdp_message_free(message);
}

// Argument 0: WebRTC offer; 1: plain audio/video offer.
BENCHMARK(BM_Parse_Ours)->Arg(0)->Arg(1);
// Sofia and oSIP take the same two arguments as ours, so each row pairs with ours for the same
// offer.
BENCHMARK(BM_Parse_Sofia)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Osip)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Sofia)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Osip)->Arg(0)->Arg(1);

#if defined(ZQ_BENCH_UNDER_ASAN)
// Without the process-wide count the second stack is counted through its own hooks.
struct OsipAllocatorSetup
{
    // This constructor runs during static initialisation, so the counting hooks are in place
    // before any benchmark runs.
    OsipAllocatorSetup() { osip_set_allocators(countingOsipMalloc, countingOsipRealloc, osipFree); }
} g_osipAllocatorSetup;
#endif
}  // namespace
