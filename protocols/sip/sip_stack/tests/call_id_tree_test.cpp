// Call-ID registration through the stack: two calls under one Call-ID, cut
// Call-IDs, unknown removals, and the retiring of handles.
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

#include <cstring>
#include <string>

using namespace SipStackTest;
using Sip::CallData;

namespace {

class CallIdTreeTest : public StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        // Every test here runs on a stack built with makeStack(4).
        ASSERT_NE(makeStack(4), nullptr);
    }

    // Entries are preset to 99, so a test can see which entries findCallIdentifiers writes. It
    // fills at most two handles, zeroes any entries it leaves unused, and returns how many it
    // found.
    unsigned lookup(const std::string& callId, uint64_t handles[2])
    {
        Sip::MessageData message;
        snprintf(message.callId, sizeof(message.callId), "%s", callId.c_str());
        handles[0] = handles[1] = 99;
        return stack->findCallIdentifiers(&message, handles, 2);
    }
};

TEST_F(CallIdTreeTest, TwoCallsShareACallIdUntilTheLastLeaves)
{
    CallData* first = stack->createCall("shared@host", Sip::METHOD_INVITE, true);
    CallData* second = stack->createCall("shared@host", Sip::METHOD_INVITE, false);
    ASSERT_TRUE(first && second);
    uint64_t h1 = first->getHandle(), h2 = second->getHandle();
    uint64_t handles[2];
    // Handles come back in the order their calls registered the Call-ID.
    ASSERT_EQ(lookup("shared@host", handles), 2u);
    EXPECT_EQ(handles[0], h1);
    EXPECT_EQ(handles[1], h2);

    stack->deleteCall(first); // the second moves into first place
    ASSERT_EQ(lookup("shared@host", handles), 1u);
    EXPECT_EQ(handles[0], h2);
    EXPECT_EQ(handles[1], 0u);

    stack->deleteCall(second);
    // Once the last call under a Call-ID is gone, the Call-ID no longer resolves.
    EXPECT_EQ(lookup("shared@host", handles), 0u);
}

// Only the first 127 characters of a Call-ID are kept. Two IDs that differ only after the 127th
// character resolve to the same call, while a 126-character prefix matches nothing.
TEST_F(CallIdTreeTest, CallIdsAreCutAt127Characters)
{
    std::string base(127, 'a');
    CallData* call = stack->createCall((base + "X-tail-one").c_str(), Sip::METHOD_INVITE, false);
    ASSERT_NE(call, nullptr);
    uint64_t handles[2];
    EXPECT_EQ(lookup(base + "Y-another-tail", handles), 1u);
    EXPECT_EQ(handles[0], call->getHandle());
    EXPECT_EQ(lookup(base.substr(0, 126), handles), 0u);
    stack->deleteCall(call);
}

TEST_F(CallIdTreeTest, UnknownRemovalsAreReportedAndStillRetireTheHandle)
{
    CallData* call = stack->createCall("known", Sip::METHOD_INVITE, false);
    uint64_t handle = call->getHandle();
    stack->releaseCall(call);

    testing::internal::CaptureStdout();
    // An unknown Call-ID is reported on stdout, and the handle is still retired, as the next check
    // shows.
    stack->removeCallIdentifier("never-registered", handle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't find call ID never-registered to remove\n");
    EXPECT_EQ(stack->getCall(handle), nullptr); // retired anyway

    CallData* other = stack->createCall("other", Sip::METHOD_INVITE, false);
    uint64_t otherHandle = other->getHandle();
    // The Call-ID is known but handle + 1 is not registered under it. The miss is logged with the
    // handle printed as a pointer, and the entry is left as it was.
    stack->removeCallIdentifier("other", otherHandle + 1);
    char expected[128];
    snprintf(expected, sizeof(expected), "1 $RED$tried to remove unknown call identifier %p",
             reinterpret_cast<void*>(otherHandle + 1));
    EXPECT_TRUE(logger.contains(expected));
    uint64_t handles[2];
    EXPECT_EQ(lookup("other", handles), 1u); // unchanged
    stack->deleteCall(other);
}

TEST_F(CallIdTreeTest, ExhaustedItemsStillGiveUsableCalls)
{
    // Four calls under one Call-ID use two items' worth of handle places: the
    // third cannot register (the key is taken by a full item) but is usable.
    CallData* a = stack->createCall("dup", Sip::METHOD_INVITE, true);
    CallData* b = stack->createCall("dup", Sip::METHOD_INVITE, false);
    testing::internal::CaptureStdout();
    // Only the attempt that fails to register prints this line and logs the failed insert; the
    // earlier calls print nothing.
    CallData* c = stack->createCall("dup", Sip::METHOD_INVITE, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Trying to add duplicate item to BinarySearchTree\n");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(logger.contains("1 Inserting call identifier failed"));
    uint64_t handle = c->getHandle();
    stack->releaseCall(c);
    // The call whose Call-ID never registered can still be found by its handle.
    CallData* again = stack->getCall(handle);
    EXPECT_EQ(again, c);
    stack->releaseCall(again);
    stack->deleteCall(a);
    stack->deleteCall(b);
    // The deletion below runs with stdout captured, so anything it prints stays out of the test
    // log.
    testing::internal::CaptureStdout();
    again = stack->getCall(handle);
    stack->deleteCall(again);
    testing::internal::GetCapturedStdout();
    // After that deletion the handle no longer resolves.
    EXPECT_EQ(stack->getCall(handle), nullptr);
}

} // namespace
