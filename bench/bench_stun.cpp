// STUN codec speed beside two other implementations' STUN code: building and
// finalising a connectivity check (USERNAME, PRIORITY, ICE-CONTROLLING,
// USE-CANDIDATE, SOFTWARE, MESSAGE-INTEGRITY, FINGERPRINT), parsing the RFC 5769
// sample request and reading USERNAME, PRIORITY and ICE-CONTROLLED, and checking
// its integrity and fingerprint. Each case reports its heap allocations per
// message; our parse-and-read must make none.

#include "common/text_utils/zq_random.h"
#include "protocols/ice/stun_message_helper.h"

#include "bench/bench_allocation_counter.h"

#include <benchmark/benchmark.h>

#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The second implementation names its attributes with macros that shadow the first
// one's enumerators: take those values before including it.
namespace nic {
// These constexpr copies are the only names the second implementation's calls use below, both for
// the accepted-attribute list in niceAgentInit and for the attributes appended or looked up in its
// benchmarks.
constexpr StunAttribute kUsername = STUN_ATTRIBUTE_USERNAME;
constexpr StunAttribute kPriority = STUN_ATTRIBUTE_PRIORITY;
constexpr StunAttribute kIceControlling = STUN_ATTRIBUTE_ICE_CONTROLLING;
constexpr StunAttribute kIceControlled = STUN_ATTRIBUTE_ICE_CONTROLLED;
constexpr StunAttribute kUseCandidate = STUN_ATTRIBUTE_USE_CANDIDATE;
constexpr StunAttribute kSoftware = STUN_ATTRIBUTE_SOFTWARE;
constexpr StunAttribute kMessageIntegrity = STUN_ATTRIBUTE_MESSAGE_INTEGRITY;
constexpr StunAttribute kFingerprint = STUN_ATTRIBUTE_FINGERPRINT;
constexpr StunMethod kBinding = STUN_BINDING;
constexpr StunValidationStatus kSuccess = STUN_VALIDATION_SUCCESS;
} // namespace nic

#include <turn/ns_turn_msg.h>

namespace {

// RFC 5769 section 2.1: the sample request and its short-term password.
const uint8_t kRequest[] = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
};
// Stored with its terminating NUL, so every length passed alongside it is sizeof(kPassword) - 1,
// the password's byte count without the terminator.
const char kPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";
// Serves as the credential username when the second implementation validates the sample request,
// paired with kPassword in one credentials entry.
const char kUsername[] = "evtj:h6vY";
// Its 28 characters are a multiple of four, so USERNAME in a built check needs no padding and
// takes exactly 4 + 28 = 32 bytes.
const char kCheckUsername[] = "remoteFragment:localFragment";
// Sixteen characters, so SOFTWARE also needs no padding: 4 + 16 = 20 bytes.
const char kSoftware[] = "zq ice agent 1.0";
constexpr uint32_t kPriorityValue = 1853824767;
constexpr uint64_t kTieBreaker = 0x0102030405060708ull;

// Views the password's characters as bytes for the integrity calls; the NUL is excluded only by
// the length each caller passes.
const uint8_t* passwordBytes()
{
    return reinterpret_cast<const uint8_t*>(kPassword);
}

// ---- building a connectivity check ----

void BM_Build_Ours(benchmark::State& state)
{
    Stun::Message::initialise();
    Stun::Message message;
    uint8_t id[16];
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        // A new transaction id is generated inside the timed loop, so its cost counts toward every
        // built message.
        Stun::generateTransactionId(id);
        message.initialise(Stun::ClassRequest, Stun::MethodBinding, id, 0);
        message.addAttributeString(Stun::Username, kCheckUsername);
        message.addAttributeU32(Stun::Priority, kPriorityValue);
        message.addAttributeU64(Stun::IceControlling, kTieBreaker);
        message.addAttributeFlag(Stun::UseCandidate);
        message.addAttributeString(Stun::Software, kSoftware);
        message.addAttributeMessageIntegrity(passwordBytes(), sizeof(kPassword) - 1, false);
        message.addAttributeFingerprint();
        // Runs after FINGERPRINT has been added, as the last step before the buffer is read.
        message.finalise();
        benchmark::DoNotOptimize(message.data());
    }
    // A complete check is 20 header bytes plus USERNAME 32, PRIORITY 8, ICE-CONTROLLING 12,
    // USE-CANDIDATE 4, SOFTWARE 20, MESSAGE-INTEGRITY 24 and FINGERPRINT 8, giving 128. Any other
    // size means an attribute was lost or padded.
    if (message.size() != 128)
        state.SkipWithError("unexpected message size");
}

void niceAgentInit(StunAgent* agent)
{
    // Attribute types the agent will accept, ending with a 0 entry that marks where the list
    // stops.
    static const uint16_t known[] = {nic::kUsername,     nic::kPriority,     nic::kIceControlling,
                                     nic::kIceControlled, nic::kUseCandidate, nic::kSoftware,
                                     nic::kMessageIntegrity, nic::kFingerprint, 0};
    // With short-term credentials and fingerprint usage switched on, passing the password to
    // stun_agent_finish_message is the only step left to reach the 128-byte size checked below.
    // That means the finish call must add both MESSAGE-INTEGRITY and FINGERPRINT.
    stun_agent_init(agent, known, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
}

void BM_Build_Libnice(benchmark::State& state)
{
    StunAgent agent;
    niceAgentInit(&agent);
    uint8_t buffer[1024];
    StunMessage message;
    size_t size = 0;
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        // The same 1024-byte stack buffer is rewritten from its start on every iteration.
        stun_agent_init_request(&agent, &message, buffer, sizeof(buffer), nic::kBinding);
        stun_message_append_string(&message, nic::kUsername, kCheckUsername);
        stun_message_append32(&message, nic::kPriority, kPriorityValue);
        stun_message_append64(&message, nic::kIceControlling, kTieBreaker);
        stun_message_append_flag(&message, nic::kUseCandidate);
        stun_message_append_string(&message, nic::kSoftware, kSoftware);
        size = stun_agent_finish_message(&agent, &message, passwordBytes(), sizeof(kPassword) - 1);
        // The agent keeps each request's id for matching its response: free the slot.
        StunTransactionId id;
        stun_message_id(&message, id);
        stun_agent_forget_transaction(&agent, id);
        benchmark::DoNotOptimize(buffer);
    }
    // Checked against the same 128 bytes as our build, so all three build cases produce messages
    // of equal length.
    if (size != 128)
        state.SkipWithError("unexpected message size");
}

void BM_Build_Coturn(benchmark::State& state)
{
    uint8_t buffer[1024];
    size_t size = 0;
    password_t password;
    // snprintf copies the password into the fixed-size password_t, truncating if it would not fit
    // and always ending it with a NUL.
    snprintf(reinterpret_cast<char*>(password), sizeof(password), "%s", kPassword);
    // This implementation takes attribute values as raw bytes, so the numbers are converted to
    // network byte order once, before timing starts.
    const uint32_t priority = htonl(kPriorityValue);
    const uint32_t tie_high = htonl(static_cast<uint32_t>(kTieBreaker >> 32));
    const uint32_t tie_low = htonl(static_cast<uint32_t>(kTieBreaker));
    // The 64-bit tie breaker is stored as its big-endian high half followed by its big-endian low
    // half, which is the 8-byte network-order value.
    uint8_t tie[8];
    memcpy(tie, &tie_high, 4);
    memcpy(tie + 4, &tie_low, 4);
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        // Writes a fresh request header and resets size, so every iteration starts from an empty
        // message.
        stun_init_request_str(STUN_METHOD_BINDING, buffer, &size);
        stun_attr_add_str(buffer, &size, STUN_ATTRIBUTE_PRIORITY, reinterpret_cast<const uint8_t*>(&priority), 4);
        stun_attr_add_str(buffer, &size, STUN_ATTRIBUTE_ICE_CONTROLLING, tie, 8);
        stun_attr_add_str(buffer, &size, STUN_ATTRIBUTE_USE_CANDIDATE, nullptr, 0);
        stun_attr_add_str(buffer, &size, STUN_ATTRIBUTE_SOFTWARE, reinterpret_cast<const uint8_t*>(kSoftware),
                          sizeof(kSoftware) - 1);
        // Adds USERNAME, then MESSAGE-INTEGRITY.
        stun_attr_add_integrity_by_user_short_term_str(buffer, &size, reinterpret_cast<const uint8_t*>(kCheckUsername),
                                                       password, SHATYPE_SHA1);
        // Added last, after MESSAGE-INTEGRITY, matching the attribute order of the other two
        // builds.
        stun_attr_add_fingerprint_str(buffer, &size);
        benchmark::DoNotOptimize(buffer);
    }
    if (size != 128)
        state.SkipWithError("unexpected message size");
}

// ---- parsing the sample request and reading three attributes ----

void BM_ParseRead_Ours(benchmark::State& state)
{
    uint64_t sum = 0;
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        // The message object is constructed inside the loop, so the allocation check below covers
        // construction as well as parsing.
        Stun::Message message;
        if (!message.parse(kRequest, sizeof(kRequest))) {
            state.SkipWithError("parse failed");
            break;
        }
        const uint8_t* username = nullptr;
        uint16_t length = 0;
        uint32_t priority = 0;
        uint64_t tie = 0;
        // The sample request contains USERNAME, so username is set before it is dereferenced in
        // the sum.
        message.findAttribute(Stun::Username, &username, &length);
        message.findAttributeU32(Stun::Priority, &priority);
        message.findAttributeU64(Stun::IceControlled, &tie);
        // Folding every value read into the sum makes each lookup's result used, so none of the
        // reads can be dropped.
        sum += length + priority + tie + username[0];
        benchmark::DoNotOptimize(sum);
    }
    // This enforces the rule that our parse-and-read makes no heap allocation. Any allocation at
    // all fails the case.
    if (counter.perIteration() != 0)
        state.SkipWithError("parsing and reading allocated heap memory");
}

void BM_ParseRead_Libnice(benchmark::State& state)
{
    uint64_t sum = 0;
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        // The message structure is only built once the buffer's length has been accepted; a
        // rejection ends the run with an error.
        if (stun_message_validate_buffer_length(kRequest, sizeof(kRequest), true) <= 0) {
            state.SkipWithError("parse failed");
            break;
        }
        // The structure is zeroed and then pointed straight at the constant sample, so the sample
        // is wrapped in place rather than copied.
        StunMessage message = {};
        message.buffer = const_cast<uint8_t*>(kRequest);
        message.buffer_len = sizeof(kRequest);
        uint16_t length = 0;
        uint32_t priority = 0;
        uint64_t tie = 0;
        const auto* username = static_cast<const uint8_t*>(stun_message_find(&message, nic::kUsername, &length));
        stun_message_find32(&message, nic::kPriority, &priority);
        stun_message_find64(&message, nic::kIceControlled, &tie);
        sum += length + priority + tie + username[0];
        benchmark::DoNotOptimize(sum);
    }
}

void BM_ParseRead_Coturn(benchmark::State& state)
{
    uint64_t sum = 0;
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        if (!stun_is_command_message_str(kRequest, sizeof(kRequest))) {
            state.SkipWithError("parse failed");
            break;
        }
        // Each of these lookups searches the sample from its start, so the request is scanned
        // three separate times.
        stun_attr_ref username = stun_attr_get_first_by_type_str(kRequest, sizeof(kRequest), STUN_ATTRIBUTE_USERNAME);
        stun_attr_ref priority = stun_attr_get_first_by_type_str(kRequest, sizeof(kRequest), STUN_ATTRIBUTE_PRIORITY);
        stun_attr_ref tie = stun_attr_get_first_by_type_str(kRequest, sizeof(kRequest), STUN_ATTRIBUTE_ICE_CONTROLLED);
        uint32_t p = 0;
        uint32_t t[2] = {};
        // memcpy reads the values without assuming they are aligned. ntohl turns them back into
        // host order, with the tie breaker rebuilt from its high half t[0] and its low half t[1].
        memcpy(&p, stun_attr_get_value(priority), 4);
        memcpy(t, stun_attr_get_value(tie), 8);
        sum += stun_attr_get_len(username) + ntohl(p) + ((uint64_t(ntohl(t[0])) << 32) | ntohl(t[1])) +
               stun_attr_get_value(username)[0];
        benchmark::DoNotOptimize(sum);
    }
}

// ---- checking integrity and fingerprint of the sample request ----

void BM_Validate_Ours(benchmark::State& state)
{
    Stun::Message::initialise();
    bool good = true;
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        Stun::Message message;
        // Because of short-circuit evaluation, the fingerprint is checked before the integrity,
        // and neither is checked if parsing fails. The &= keeps good false once any iteration has
        // failed.
        good &= message.parse(kRequest, sizeof(kRequest)) && message.checkFingerprint() &&
                message.checkMessageIntegrity(passwordBytes(), sizeof(kPassword) - 1, false);
        benchmark::DoNotOptimize(good);
    }
    if (!good)
        state.SkipWithError("validation failed");
}

void BM_Validate_Libnice(benchmark::State& state)
{
    StunAgent agent;
    niceAgentInit(&agent);
    // The credentials list ends with an all-null entry, which marks its end.
    StunDefaultValidaterData credentials[] = {
        {reinterpret_cast<uint8_t*>(const_cast<char*>(kUsername)), sizeof(kUsername) - 1,
         reinterpret_cast<uint8_t*>(const_cast<char*>(kPassword)), sizeof(kPassword) - 1},
        {nullptr, 0, nullptr, 0},
    };
    bool good = true;
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        StunMessage message;
        // Parsing and credential checking happen in this single call. Only a result equal to the
        // success status counts as good.
        good &= stun_agent_validate(&agent, &message, kRequest, sizeof(kRequest), stun_agent_default_validater,
                                    credentials) == nic::kSuccess;
        benchmark::DoNotOptimize(good);
    }
    if (!good)
        state.SkipWithError("validation failed");
}

void BM_Validate_Coturn(benchmark::State& state)
{
    // The checks run on a writable copy of the sample, made once outside the timed loop.
    uint8_t buffer[sizeof(kRequest)];
    memcpy(buffer, kRequest, sizeof(kRequest));
    password_t password;
    snprintf(reinterpret_cast<char*>(password), sizeof(password), "%s", kPassword);
    hmackey_t key = {};
    bool good = true;
    ZqBench::AllocationCounter counter(state, "allocs_per_msg");
    for (auto _ : state) {
        int fingerprint_present = 0;
        // Besides the full message check, this case also requires the reported fingerprint flag to
        // be set before it tries the short-term integrity check.
        good &= stun_is_command_message_full_check_str(buffer, sizeof(buffer), 1, &fingerprint_present) &&
                fingerprint_present &&
                stun_check_message_integrity_by_key_str(TURN_CREDENTIALS_SHORT_TERM, buffer, sizeof(buffer), key,
                                                        password, SHATYPE_SHA1) > 0;
        benchmark::DoNotOptimize(good);
    }
    if (!good)
        state.SkipWithError("validation failed");
}

} // namespace

// Each benchmark is registered in the same group order: build, then parse-and-read, then validate,
// with ours first in each group.
BENCHMARK(BM_Build_Ours);
BENCHMARK(BM_Build_Libnice);
BENCHMARK(BM_Build_Coturn);
BENCHMARK(BM_ParseRead_Ours);
BENCHMARK(BM_ParseRead_Libnice);
BENCHMARK(BM_ParseRead_Coturn);
BENCHMARK(BM_Validate_Ours);
BENCHMARK(BM_Validate_Libnice);
BENCHMARK(BM_Validate_Coturn);
