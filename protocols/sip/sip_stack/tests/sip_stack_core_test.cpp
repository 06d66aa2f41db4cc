/*
 * Tests the stack's call pool and handle lookup. A stack made for N calls hands out exactly N held
 * calls from createCall, counts them in getStats and takes them back on deleteCall. Handles that
 * are zero, forged in one field, or belong to a deleted call resolve to nothing.
 */
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

#include <cstring>
#include <map>
#include <random>
#include <string>

using namespace SipStackTest;
using Sip::CallData;

namespace {

class SipStackCore : public StackFixture
{
};

TEST_F(SipStackCore, CreateCallHandsOutHeldCallsUntilThePoolIsEmpty)
{
    ASSERT_NE(makeStack(3), nullptr);
    CallData* calls[3];
    for (auto& call : calls) {
        call = stack->createCall(Sip::METHOD_INVITE);
        ASSERT_NE(call, nullptr);
        EXPECT_NE(call->getHandle(), Sip::NULL_SIP_CALL);
        EXPECT_EQ(strlen(call->getCallId()), 36u);
        EXPECT_TRUE(call->isCreatedOutgoing());
    }
    // With all three calls taken, a fourth request returns nullptr.
    EXPECT_EQ(stack->createCall(Sip::METHOD_INVITE), nullptr);
    Sip::Stats stats;
    stack->getStats(&stats);
    EXPECT_EQ(stats.callsInUse, 3u);
    EXPECT_EQ(stats.callsFree, 0u);
    for (auto* call : calls)
        stack->deleteCall(call);
    stack->getStats(&stats);
    EXPECT_EQ(stats.callsInUse, 0u);
    EXPECT_EQ(stats.callsFree, 3u);
}

TEST_F(SipStackCore, StaleForeignAndZeroHandlesNeverResolve)
{
    ASSERT_NE(makeStack(4), nullptr);
    CallData* call = stack->createCall(Sip::METHOD_INVITE);
    uint64_t handle = call->getHandle();
    stack->releaseCall(call);
    // Each forged handle changes a single field of the real handle's low 32 bits and is widened
    // the same way, so each case tests one check in getCall.
    uint32_t low = uint32_t(handle);
    const uint64_t forged[] = {
        0,
        Sip::SipStack::CallHandleTable::widen(low ^ 0xff000000u),           // another tag
        Sip::SipStack::CallHandleTable::widen((low & 0xffff0000u) | 4),    // index at the call count
        Sip::SipStack::CallHandleTable::widen(low ^ 0x00010000u),           // another generation
        handle ^ 0x0000000100000000ull,                                     // upper half not the sign
    };
    for (uint64_t h : forged)
        EXPECT_EQ(stack->getCall(h), nullptr) << std::hex << h;
    // releaseCall leaves the call live, so its handle still resolves until deleteCall.
    CallData* again = stack->getCall(handle);
    ASSERT_EQ(again, call);
    stack->deleteCall(again);
    EXPECT_EQ(stack->getCall(handle), nullptr);
}

} // namespace
