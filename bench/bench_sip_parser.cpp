// The start line and headers of the same SIP messages read by four parsers
// side by side: ours (Sip::SipParser, the record reset before each message
// as a connection does), sofia-sip (msg_extract on a sip_default_mclass()
// message), GNU oSIP (osip_message_parse) and libre (sip_msg_decode). The
// messages: the captured baresip and linphone INVITEs, a 200 OK with SDP and
// four Record-Route entries, and a BYE. Each case reports its heap
// allocations per message; ours allocates only the Record-Route strings.

#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_message/tests/capture_reader.h"

#include "bench/bench_allocation_counter.h"

#include <benchmark/benchmark.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_buffer.h>
#include <sofia-sip/sip_header.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace osipapi
{
extern "C" {
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
}
} // namespace osipapi

// libre's headers clash with sofia-sip's macros: its calls live in
// bench_sip_parser_libre.cpp. Decodes one message and frees it; 0 on success.
int libreDecodeOnce(uint8_t* bytes, size_t length);

namespace
{

// The body after the blank line is exactly 129 bytes, which matches Content-Length. For example,
// the rtpmap line is 22 bytes with its CRLF. The Record-Route headers hold four entries in three
// forms: one per line, two on one line, and one with a display name.
const char kOk[] = "SIP/2.0 200 OK\r\n"
                   "Via: SIP/2.0/TCP 127.0.0.1:15171;branch=z9hG4bK-5389-1-0;received=127.0.0.1\r\n"
                   "Record-Route: <sip:p1.example.com;lr>\r\n"
                   "Record-Route: <sip:p2.example.com;lr>, <sip:p3.example.com;lr;transport=tcp>\r\n"
                   "Record-Route: \"Edge\" <sip:p4.example.com:5061;lr;transport=tls>\r\n"
                   "From: \"Alice\" <sip:alice@127.0.0.1:15171>;tag=5389SIPpTag001\r\n"
                   "To: <sip:bob@127.0.0.1:15161>;tag=5381SIPpTag011\r\n"
                   "Call-ID: 1-5389@127.0.0.1\r\n"
                   "CSeq: 1 INVITE\r\n"
                   "Contact: <sip:127.0.0.1:15161;transport=TCP>\r\n"
                   "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE\r\n"
                   "Supported: timer\r\n"
                   "Session-Expires: 1800;refresher=uac\r\n"
                   "Content-Type: application/sdp\r\n"
                   "Content-Length: 129\r\n"
                   "\r\n"
                   "v=0\r\n"
                   "o=user1 53655765 2353687637 IN IP4 127.0.0.1\r\n"
                   "s=-\r\n"
                   "c=IN IP4 127.0.0.1\r\n"
                   "t=0 0\r\n"
                   "m=audio 6000 RTP/AVP 0\r\n"
                   "a=rtpmap:0 PCMU/8000\r\n";

// This BYE carries no body, so with Content-Length 0 the message ends at the blank line.
const char kBye[] = "BYE sip:bob@127.0.0.1:15161;transport=TCP SIP/2.0\r\n"
                    "Via: SIP/2.0/TCP 127.0.0.1:15171;branch=z9hG4bK-5389-1-7\r\n"
                    "From: \"Alice\" <sip:alice@127.0.0.1:15171>;tag=5389SIPpTag001\r\n"
                    "To: <sip:bob@127.0.0.1:15161>;tag=5381SIPpTag011\r\n"
                    "Call-ID: 1-5389@127.0.0.1\r\n"
                    "CSeq: 2 BYE\r\n"
                    "Contact: <sip:alice@127.0.0.1:15171;transport=TCP>\r\n"
                    "Max-Forwards: 70\r\n"
                    "Content-Length: 0\r\n"
                    "\r\n";

// These values index the vector in messageText, so their order must match the order of its
// entries.
enum Message
{
    BARESIP_INVITE,
    LINPHONE_INVITE,
    OK_WITH_ROUTES,
    BYE,
};

// Calling rfind with position 0 tests only the prefix, so this returns the first captured message
// that starts with "INVITE ". It returns an empty string when none matches, and each benchmark
// turns that into a skip.
std::string firstInvite(const char* capture)
{
    for (const std::string& m : capture::readSipMessages(std::string(ZQ_SIP_CAPTURE_DIR) + "/" + capture))
        if (m.rfind("INVITE ", 0) == 0)
            return m;
    return {};
}

// The static vector is built on the first call, so captures are read before any timing starts.
// Only the arguments 0 to 3 are registered, so the index stays in range.
const std::string& messageText(int which)
{
    static const std::vector<std::string> texts = {firstInvite("baresip.pcap"), firstInvite("linphone.pcap"), kOk,
                                                   kBye};
    return texts[static_cast<size_t>(which)];
}

// The scratch, the message record and the parser are made once. Only reset and parse run per
// message. Because the scratch and record are static, their storage is never allocated inside the
// loop.
void ours(benchmark::State& state)
{
    const std::string& text = messageText(static_cast<int>(state.range(0)));
    if (text.empty())
    {
        state.SkipWithError("capture not found");
        return;
    }
    static char scratch[4096];
    static Sip::MessageData message;
    Sip::SipParser parser(nullptr, scratch, sizeof(scratch), &message);
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    counter.setBytesPerIteration(text.size());
    for (auto _ : state)
    {
        parser.reset();
        size_t consumed = 0;
        bool complete = false;
        const bool ok = parser.parse(text.data(), text.size(), &consumed, &complete);
        // A failed parse, or one that stops before the message is complete, ends the run with an
        // error, so partial work is never timed.
        if (!ok || !complete)
        {
            state.SkipWithError("not parsed");
            break;
        }
        // Reading a parsed field keeps the parse from being optimised away.
        benchmark::DoNotOptimize(message.cseqNumber);
    }
}

// Each iteration creates a message, copies the text into a buffer one byte larger than the text,
// commits it with the end-of-stream flag set, and extracts. Any result that is not positive counts
// as a failure.
void sofia(benchmark::State& state)
{
    const std::string& text = messageText(static_cast<int>(state.range(0)));
    if (text.empty())
    {
        state.SkipWithError("capture not found");
        return;
    }
    msg_mclass_t const* mclass = sip_default_mclass();
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    counter.setBytesPerIteration(text.size());
    for (auto _ : state)
    {
        msg_t* msg = msg_create(mclass, 0);
        void* buffer = msg_buf_alloc(msg, text.size() + 1);
        memcpy(buffer, text.data(), text.size());
        msg_buf_commit(msg, text.size(), 1);
        const int result = msg_extract(msg);
        if (result <= 0)
        {
            msg_destroy(msg);
            state.SkipWithError("not parsed");
            break;
        }
        benchmark::DoNotOptimize(result);
        msg_destroy(msg);
    }
}

// The function-local static calls parser_init only once. DoNotOptimize keeps that call from being
// dropped. Each iteration allocates, parses with an explicit length, and frees.
void osip(benchmark::State& state)
{
    const std::string& text = messageText(static_cast<int>(state.range(0)));
    if (text.empty())
    {
        state.SkipWithError("capture not found");
        return;
    }
    static const int initialised = osipapi::parser_init();
    benchmark::DoNotOptimize(initialised);
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    counter.setBytesPerIteration(text.size());
    for (auto _ : state)
    {
        osipapi::osip_message_t* message = nullptr;
        osipapi::osip_message_init(&message);
        const int result = osipapi::osip_message_parse(message, text.data(), text.size());
        if (result != 0)
        {
            osipapi::osip_message_free(message);
            state.SkipWithError("not parsed");
            break;
        }
        benchmark::DoNotOptimize(message);
        osipapi::osip_message_free(message);
    }
}

// The text is copied once into a byte vector, because libreDecodeOnce takes a non-const pointer.
// Decoding and freeing both happen inside that call, so both are timed per message.
void libre(benchmark::State& state)
{
    const std::string& text = messageText(static_cast<int>(state.range(0)));
    if (text.empty())
    {
        state.SkipWithError("capture not found");
        return;
    }
    std::vector<uint8_t> bytes(text.begin(), text.end());
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    counter.setBytesPerIteration(text.size());
    for (auto _ : state)
    {
        const int result = libreDecodeOnce(bytes.data(), bytes.size());
        if (result != 0)
        {
            state.SkipWithError("not parsed");
            break;
        }
    }
}

// Every parser receives the same four messages, and the arguments are labelled "msg" in the
// output.
void messages(benchmark::internal::Benchmark* b)
{
    b->ArgName("msg");
    for (int m : {BARESIP_INVITE, LINPHONE_INVITE, OK_WITH_ROUTES, BYE})
        b->Arg(m);
}

} // namespace

// All four parsers share this argument list, so the rows for each message line up across parsers.
BENCHMARK(ours)->Apply(messages);
BENCHMARK(sofia)->Apply(messages);
BENCHMARK(osip)->Apply(messages);
BENCHMARK(libre)->Apply(messages);
