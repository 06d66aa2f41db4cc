// Transactions: timers started per kind and state, matching of responses,
// ACKs and CANCELs, the tag rules of received requests and the CSeq queue.
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/zq_timer/zq_timer.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "protocols/sip/sip_stack/transaction.h"

using namespace SipStackTest;
using Sip::CallData;
using Sip::Transaction;

namespace {

// A network provider whose only behaviour is reporting a fixed transport type. The tests pass the
// UDP one where a transaction must count as unreliable and the TCP one where it must count as
// reliable, which decides which timers setState arms and with what delay.
class Provider : public Sip::NetworkProvider
{
public:
    explicit Provider(NETWORK_PROVIDER_TYPE type) : m_type(type) {}
    NETWORK_PROVIDER_TYPE getType() const override { return m_type; }

private:
    NETWORK_PROVIDER_TYPE m_type;
};

// Each test gets a stack from makeStack(4) and one INVITE call, "tx-call". Transactions a test
// leaves alive on that call are destroyed in TearDown.
class TransactionTest : public StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_NE(makeStack(4), nullptr);
        call = stack->createCall("tx-call", Sip::METHOD_INVITE, false);
        ASSERT_NE(call, nullptr);
    }
    void TearDown() override
    {
        // Transactions go before the call: ResetKeepsTransactionsThatAreStillActive shows that
        // deleteCall leaves active transactions on the call instead of removing it.
        call->destroyAllTransactions();
        stack->deleteCall(call);
        StackFixture::TearDown();
    }

    // EXPECT_NE is used rather than ASSERT_NE because gtest's ASSERT macros can only appear in
    // functions returning void.
    Transaction* make(Sip::NetworkProvider* provider = nullptr)
    {
        Transaction* t = Transaction::Create(stack, call, provider, nullptr);
        EXPECT_NE(t, nullptr);
        return t;
    }

    // Replaces any earlier Via with a single TCP Via carrying the given branch and sets viaCount
    // to 1, so matching sees only this branch.
    static void via(Sip::MessageData* message, const char* branch)
    {
        int n = snprintf(message->via[0].text, sizeof(message->via[0].text), "SIP/2.0/TCP 10.0.0.1:5060;branch=%s",
                         branch);
        message->via[0].length = uint64_t(n);
        message->viaCount = 1;
    }

    Provider udp{Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_UDP};
    Provider tcp{Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TCP};
    CallData* call = nullptr;
};

// Each case sets the method, side and transport, then the state. It requires exactly the listed
// timers to be armed, with an expiry between before+delay and after+delay, and every other timer
// disarmed.
TEST_F(TransactionTest, TimersStartedForEachKindAndState)
{
    using S = Sip::TransactionState;
    struct Case
    {
        bool invite;
        bool server;
        bool unreliable;
        S state;
        std::vector<std::pair<Sip::TransactionTimer, uint64_t>> timers;
    };
    // For example, an unreliable client INVITE in CALLING arms A at 500 ms and B at 32000 ms,
    // while over TCP only B is armed. Over TCP, the wait timers D, I, K and J get a delay of 0. A
    // non-INVITE client in PROCEEDING and a TERMINATED server arm nothing.
    const Case cases[] = {
        {true, false, true, Sip::TRANSACTION_STATE_CALLING, {{Sip::TIMER_A, 500}, {Sip::TIMER_B, 32000}}},
        {true, false, false, Sip::TRANSACTION_STATE_CALLING, {{Sip::TIMER_B, 32000}}},
        {true, false, false, Sip::TRANSACTION_STATE_PROCEEDING, {{Sip::TIMER_PROCEEDING_NOT_ANSWERED, 40000}}},
        {true, false, true, Sip::TRANSACTION_STATE_COMPLETED, {{Sip::TIMER_D, 32000}}},
        {true, false, false, Sip::TRANSACTION_STATE_OK_RETRANSMIT, {{Sip::TIMER_D, 0}}},
        {true, true, true, Sip::TRANSACTION_STATE_COMPLETED, {{Sip::TIMER_G, 500}, {Sip::TIMER_H, 32000}}},
        {true, true, false, Sip::TRANSACTION_STATE_OK_RETRANSMIT, {{Sip::TIMER_H, 32000}}},
        {true, true, true, Sip::TRANSACTION_STATE_CONFIRMED, {{Sip::TIMER_I, 5000}}},
        {true, true, false, Sip::TRANSACTION_STATE_CONFIRMED, {{Sip::TIMER_I, 0}}},
        {false, false, true, Sip::TRANSACTION_STATE_TRYING, {{Sip::TIMER_E, 500}, {Sip::TIMER_F, 32000}}},
        {false, false, false, Sip::TRANSACTION_STATE_TRYING, {{Sip::TIMER_F, 32000}}},
        {false, false, true, Sip::TRANSACTION_STATE_COMPLETED, {{Sip::TIMER_K, 5000}}},
        {false, false, false, Sip::TRANSACTION_STATE_OK_RETRANSMIT, {{Sip::TIMER_K, 0}}},
        {false, true, true, Sip::TRANSACTION_STATE_COMPLETED, {{Sip::TIMER_J, 32000}}},
        {false, true, false, Sip::TRANSACTION_STATE_OK_RETRANSMIT, {{Sip::TIMER_J, 0}}},
        {false, false, false, Sip::TRANSACTION_STATE_PROCEEDING, {}},
        {true, true, false, Sip::TRANSACTION_STATE_TERMINATED, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        Transaction* t = make(c.unreliable ? static_cast<Sip::NetworkProvider*>(&udp) : &tcp);
        t->setMethod(c.invite ? Sip::METHOD_INVITE : Sip::METHOD_OPTIONS);
        t->setServer(c.server);
        // The two clock reads bracket setState, so the expiry it computes from its own "now" must
        // fall within [before+delay, after+delay].
        uint64_t before = zq_timer_now();
        t->setState(c.state, "test", __LINE__);
        uint64_t after = zq_timer_now();
        for (uint32_t timer = 0; timer < Sip::TIMER_COUNT; ++timer) {
            const auto& record = t->timerRecord(Sip::TransactionTimer(timer));
            // UINT64_MAX means "not listed", which keeps a listed delay of 0 distinguishable from
            // an unarmed timer.
            uint64_t expected = UINT64_MAX;
            for (const auto& [which, delay] : c.timers)
                if (which == timer)
                    expected = delay;
            if (expected == UINT64_MAX) {
                EXPECT_FALSE(record.armed) << "case " << index << " timer " << timer;
            } else {
                EXPECT_TRUE(record.armed) << "case " << index << " timer " << timer;
                EXPECT_GE(record.expiry, before + expected) << "case " << index << " timer " << timer;
                EXPECT_LE(record.expiry, after + expected) << "case " << index << " timer " << timer;
            }
        }
        // Each case gets a fresh transaction. The spent one's memory is reused by the next make,
        // as SpentTransactionIsReusedWithItsTimersDisarmed checks.
        t->destroy(__FILE__, __LINE__);
        ++index;
    }
}

// The INVITE and the CANCEL share the branch z9hG4bKabc, so the CSeq method decides between them.
// The branch must match in full: both a different last character and a shorter prefix fail.
TEST_F(TransactionTest, MatchingByBranchWithCancelAndOkRetransmitRules)
{
    Sip::MessageData request;
    request.clear();
    request.method = Sip::METHOD_INVITE;
    request.cseqMethod = Sip::METHOD_INVITE;
    via(&request, "z9hG4bKabc");
    Transaction* invite = make(&tcp);
    invite->setRequest(&request);
    // The same request is reused with only the method changed, so the CANCEL keeps the INVITE's
    // branch.
    request.method = Sip::METHOD_CANCEL;
    request.cseqMethod = Sip::METHOD_CANCEL;
    Transaction* cancel = make(&tcp);
    cancel->setRequest(&request);

    Sip::MessageData probe;
    probe.clear();
    via(&probe, "z9hG4bKabc");
    probe.cseqMethod = Sip::METHOD_CANCEL;
    EXPECT_FALSE(invite->isThisTransaction(&probe)); // a CANCEL only matches the CANCEL
    EXPECT_TRUE(cancel->isThisTransaction(&probe));
    probe.cseqMethod = Sip::METHOD_ACK;
    EXPECT_TRUE(invite->isThisTransaction(&probe));
    via(&probe, "z9hG4bKabd");
    EXPECT_FALSE(invite->isThisTransaction(&probe));
    // "z9hG4bKab" is a prefix of the stored branch, and it must not match.
    via(&probe, "z9hG4bKab");
    EXPECT_FALSE(invite->isThisTransaction(&probe));

    via(&probe, "z9hG4bKabc");
    // Once the INVITE transaction is retransmitting its 2xx, an ACK with its branch no longer
    // matches it.
    invite->setState(Sip::TRANSACTION_STATE_OK_RETRANSMIT, "test", __LINE__);
    EXPECT_FALSE(invite->isThisTransaction(&probe)); // the 2xx ACK belongs to the dialog

    // The Via text is still in the buffer, but with a count of 0 there is no branch to compare, so
    // nothing matches.
    probe.viaCount = 0;
    EXPECT_FALSE(cancel->isThisTransaction(&probe));
}

TEST_F(TransactionTest, ReceivedRequestTagRules)
{
    Sip::MessageData request;
    request.clear();
    request.method = Sip::METHOD_INVITE;
    strcpy(request.toUri, "sip:me@host");
    strcpy(request.fromUntouched, "\"Bob\" <sip:bob@far>;tag=remote1");
    request.fromUntouchedLength = strlen(request.fromUntouched);
    strcpy(request.fromTag, "remote1");
    request.fromTagLength = 7;
    via(&request, "z9hG4bK1");

    // Without a To tag the call's own tag is appended.
    std::string ownTag = call->getLocalTag();
    // An INVITE without a To tag gets the call's tag appended to the bracketed To URI. The From
    // text is kept verbatim, a server INVITE starts in PROCEEDING, and the From tag becomes the
    // call's remote tag.
    Transaction* fresh = make(&tcp);
    fresh->setRequest(&request);
    EXPECT_EQ(std::string(fresh->getToText()), "<sip:me@host>;tag=" + ownTag);
    EXPECT_EQ(std::string(fresh->getFromText()), request.fromUntouched);
    EXPECT_EQ(fresh->getState(), Sip::TRANSACTION_STATE_PROCEEDING);
    Sip::CallInformation info;
    call->getCallInfo(&info);
    EXPECT_STREQ(info.remoteTag, "remote1");

    // With a To tag, that tag becomes the call's local tag.
    strcpy(request.toTag, "given-tag");
    request.toTagLength = 9;
    // A BYE carrying a To tag makes that tag the call's local tag, and a non-INVITE server
    // transaction starts in TRYING.
    request.method = Sip::METHOD_BYE;
    Transaction* inDialog = make(&tcp);
    inDialog->setRequest(&request);
    EXPECT_STREQ(inDialog->getToText(), "<sip:me@host>;tag=given-tag");
    EXPECT_STREQ(call->getLocalTag(), "given-tag");
    EXPECT_EQ(inDialog->getState(), Sip::TRANSACTION_STATE_TRYING);

    // A To of 500 characters has no room for a 16-character tag.
    std::string longUri(498, 'u');
    // 498 characters plus the two angle brackets make 500. Adding ";tag=" and 16 more characters
    // would exceed the room, so setRequest prints a notice and keeps the To without a tag.
    strcpy(request.toUri, longUri.c_str());
    request.toTagLength = 16;
    memcpy(request.toTag, "0123456789abcdef", 16);
    Transaction* tooLong = make(&tcp);
    // CaptureStdout must start before setRequest, because the notice goes to stdout, not to the
    // logger.
    testing::internal::CaptureStdout();
    tooLong->setRequest(&request);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "To line too long to add tag!\n");
    EXPECT_EQ(std::string(tooLong->getToText()), "<" + longUri + ">");
}

TEST_F(TransactionTest, CseqQueueOrder)
{
    // The remote URI line becomes both the To text and the Request-URI of generated requests, as
    // the last two checks show.
    call->setRemoteUriLine("sip:peer@far");
    // Each generateRequest draws the next local CSeq, so the INVITE gets first and the INFO gets
    // first + 1.
    uint32_t first = call->getLocalCSeq();
    Transaction* a = make(&tcp);
    a->setMethod(Sip::METHOD_INVITE);
    a->generateRequest();
    Transaction* b = make(&tcp);
    b->setMethod(Sip::METHOD_INFO);
    b->generateRequest();
    EXPECT_EQ(a->getCSeq(), first);
    EXPECT_EQ(b->getCSeq(), first + 1);
    // A CANCEL of the INVITE goes behind the INVITE, before the INFO, and
    // keeps the INVITE's branch; an ACK draws a new branch.
    Transaction* cancel = make(&tcp);
    // The CANCEL is generated from the INVITE, whose CSeq and branch it takes.
    cancel->generateRequest(a, Sip::METHOD_CANCEL);
    Transaction* ack = make(&tcp);
    ack->generateRequest(a, Sip::METHOD_ACK);
    EXPECT_EQ(memcmp(cancel->getBranch(), a->getBranch(), 16), 0);
    EXPECT_NE(memcmp(ack->getBranch(), a->getBranch(), 16), 0);
    std::vector<Transaction*> order;
    for (Transaction* t : call->m_cseqQueue)
        order.push_back(t);
    // Both requests derived from the INVITE are queued right behind it, ahead of the INFO that was
    // generated earlier.
    EXPECT_EQ(order, (std::vector<Transaction*>{a, cancel, ack, b}));
    // Only the transaction at the head of the CSeq queue may send; the INFO waits behind three
    // others.
    EXPECT_TRUE(a->cSeqOkToSend());
    EXPECT_FALSE(b->cSeqOkToSend());
    EXPECT_STREQ(cancel->getToText(), "<sip:peer@far>");
    EXPECT_STREQ(a->getRequestUri(), "sip:peer@far");
}

TEST_F(TransactionTest, TimerExpiryQueuesTheCallForTheTimerThread)
{
    Transaction* t = make(&tcp);
    t->setMethod(Sip::METHOD_OPTIONS);
    // Timer K with a delay of 0 expires at the timer thread's next pass. The loop polls its fired
    // flag for up to 30 seconds, so a slow machine doesn't fail the test.
    t->setState(Sip::TRANSACTION_STATE_COMPLETED, "test", __LINE__); // Timer K with 0 over TCP
    ASSERT_TRUE(t->timerRecord(Sip::TIMER_K).armed);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!t->timerRecord(Sip::TIMER_K).fired && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(t->timerRecord(Sip::TIMER_K).fired);
}

// A spent transaction's memory and timers serve the next transaction of a call,
// which starts with every timer disarmed: a timer the first armed must not fire
// into the second.
TEST_F(TransactionTest, SpentTransactionIsReusedWithItsTimersDisarmed)
{
    Transaction* first = make(&udp);
    first->setMethod(Sip::METHOD_INVITE);
    first->setServer(true);
    // A server INVITE over UDP in COMPLETED arms G, whose due time is kept to wait past it later.
    first->setState(Sip::TRANSACTION_STATE_COMPLETED, "test", __LINE__); // Timer G 500 ms, H 32 s
    ASSERT_TRUE(first->timerRecord(Sip::TIMER_G).armed);
    const uint64_t due = first->timerRecord(Sip::TIMER_G).expiry;
    first->destroy(__FILE__, __LINE__);

    Transaction* second = make(&tcp);
    // The allocator hands back the memory just released, so any timer state left in it would show
    // up in the second transaction.
    EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first)) << "the spent memory is taken first";
    for (uint32_t timer = 0; timer < Sip::TIMER_COUNT; ++timer) {
        EXPECT_FALSE(second->timerRecord(Sip::TransactionTimer(timer)).armed) << timer;
        EXPECT_FALSE(second->timerRecord(Sip::TransactionTimer(timer)).fired) << timer;
    }
    // Past the first's Timer G, arm Timer K (at once over TCP): once K has fired,
    // the timer thread has passed every earlier expiry, so a G left armed would show.
    while (zq_timer_now() < due + 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second->setMethod(Sip::METHOD_OPTIONS);
    // An OPTIONS client in COMPLETED over TCP arms K with a delay of 0.
    second->setState(Sip::TRANSACTION_STATE_COMPLETED, "test", __LINE__);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!second->timerRecord(Sip::TIMER_K).fired && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(second->timerRecord(Sip::TIMER_K).fired);
    EXPECT_FALSE(second->timerRecord(Sip::TIMER_G).fired);
}

} // namespace

namespace {

// deleteCall destroys a finished transaction that waits on the timer list:
// m_callMutex is held while m_timer_mutex is taken, the documented order.
TEST_F(TransactionTest, DeletingACallWithFinishedTransactionsKeepsTheLockOrder)
{
    // This test uses its own call, so deleting it does not disturb the fixture's call.
    CallData* other = stack->createCall("tx-call-2", Sip::METHOD_INVITE, false);
    Transaction* t = Transaction::Create(stack, other, &tcp, nullptr);
    t->setMethod(Sip::METHOD_BYE);
    // A BYE client in COMPLETED over TCP arms K at 0. Waiting for it to fire, then setting
    // TERMINATED, leaves a finished transaction for deleteCall to destroy.
    t->setState(Sip::TRANSACTION_STATE_COMPLETED, "test", __LINE__); // Timer K fires at once over TCP
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!t->timerRecord(Sip::TIMER_K).fired && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(t->timerRecord(Sip::TIMER_K).fired);
    t->setState(Sip::TRANSACTION_STATE_TERMINATED, "test", __LINE__);
    stack->deleteCall(other); // would abort on an order the detector has not seen agreed
    // Once deleted, the call's handle no longer resolves.
    EXPECT_EQ(stack->getCall(other->getHandle()), nullptr);
}

TEST_F(TransactionTest, ResetKeepsTransactionsThatAreStillActive)
{
    CallData* other = stack->createCall("tx-call-3", Sip::METHOD_INVITE, false);
    Transaction* t = Transaction::Create(stack, other, &tcp, nullptr);
    // An INVITE transaction whose state was never set is still active. deleteCall therefore resets
    // the call, logs it and keeps the transaction, which the test must destroy itself.
    t->setMethod(Sip::METHOD_INVITE);
    stack->deleteCall(other);
    EXPECT_TRUE(logger.contains("1 Resetting call with 1 active transactions"));
    // The call object stays readable after this deleteCall, because it was reset rather than
    // removed.
    EXPECT_EQ(other->m_transactions.getLength(), 1u);
    other->destroyAllTransactions();
}

using LockOrderDeathTest = TransactionTest;

// The detector is live under these tests: taking the two mutexes against the
// documented order is caught.
TEST_F(LockOrderDeathTest, TheDetectorCatchesTheReverseOrder)
{
    // The "threadsafe" style runs the death test in a fresh process, which avoids forking while
    // the stack's timer thread runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first pair records the call-then-timer order. The second pair takes the timer mutex
    // first, against it, which the detector reports with the expected message.
    EXPECT_DEATH(
        {
            zq_mutex_lock(stack->callMutex(), __FILE__, __LINE__);
            zq_mutex_lock(stack->timerMutex(), __FILE__, __LINE__);
            zq_mutex_unlock(stack->timerMutex(), __FILE__, __LINE__);
            zq_mutex_unlock(stack->callMutex(), __FILE__, __LINE__);
            zq_mutex_lock(stack->timerMutex(), __FILE__, __LINE__);
            zq_mutex_lock(stack->callMutex(), __FILE__, __LINE__);
        },
        "potential mutex deadlock detected");
}

} // namespace

namespace {

// A new INVITE transaction shows as a client invite in Idle state, printed at its own address with
// %p.
TEST_F(TransactionTest, CallDumpListsOpenTransactions)
{
    Transaction* t = make(&tcp);
    t->setMethod(Sip::METHOD_INVITE);
    char buffer[4096];
    TextBuffer<char> out(buffer, sizeof(buffer));
    call->writeDebug(&out);
    std::string dump(buffer, out.getUsed());
    char expected[128];
    zq_sprintf(expected, sizeof(expected), "    Open transactions:\n      %p client invite in Idle state\n",
               static_cast<void*>(t));
    EXPECT_NE(dump.find(expected), std::string::npos) << dump;
    // In CALLING over TCP, only Timer B is armed, per the timer table above, so the dump lists B's
    // remaining time.
    t->setState(Sip::TRANSACTION_STATE_CALLING, "test", __LINE__);
    // The buffer is rewound so the second dump overwrites the first.
    out.reset();
    call->writeDebug(&out);
    dump.assign(buffer, out.getUsed());
    EXPECT_NE(dump.find("        B will fire in "), std::string::npos) << dump;
}

} // namespace
