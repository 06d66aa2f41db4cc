// A connect or disconnect record that reaches an object slot which no longer
// (or not yet) holds the object it named is refused with an error: the
// slot's state is never reached through the getters and nothing is joined.
#include <string>

#include "media/media_framework/control/tests/mf_control_test_support.h"

using namespace mf_control_test;

namespace {

class JoinAbsentEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        instance();
        clear_records();
    }
};

// Both arrivals, made by hand in the order the workers would make them.
void arrive_both(mf_object_t* p, mf_object_t* c, mf_synchronize_t* s)
{
    mf_global_context* ctx = instance();
    EXPECT_FALSE(mf_synchronize_process(ctx, p, s));  // first: stands at the record
    EXPECT_TRUE(mf_synchronize_process(ctx, c, s));   // last: carries it out (or refuses)
    EXPECT_TRUE(mf_synchronize_process(ctx, p, s));   // the first one lets go; the record is freed
}

TEST_F(JoinAbsentEnd, RecordNamingAnotherObjectThanTheSlotHoldsIsRefused)
{
    struct absent_case
    {
        const char* name;
        bool connect;
        bool producer_gone;  // else the consumer's slot moved on
    };
    const absent_case cases[] = {
        {"connect, consumer gone", true, false},
        {"connect, producer gone", true, true},
        {"disconnect, consumer gone", false, false},
        {"disconnect, producer gone", false, true},
    };
    mf_object_handle_t handle = 701;
    for (const absent_case& k : cases) {
        SCOPED_TRACE(k.name);
        clear_records();
        const mf_object_handle_t ph = handle++;
        const mf_object_handle_t ch = handle++;
        create(ph, "test_producer");
        create(ch, "test_consumer");
        mf_global_context* ctx = instance();
        mf_object_t* p = mf_find_object(ctx, ph);
        mf_object_t* c = mf_find_object(ctx, ch);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(c, nullptr);
        if (!k.connect) {
            send(0, connect_text(true, ph, ch));
            ASSERT_TRUE(wait_until([&] { return object_state(ch)->video_in.connected_to != nullptr; }));
            // The producer lets go of that record on a later pass: until then it
            // is still synchronizing and must not meet the hand-made one.
            ASSERT_TRUE(drained(ph) && drained(ch));
        }

        mf_synchronize_t* s = mf_synchronize_alloc(ctx);
        ASSERT_NE(s, nullptr);
        s->in_count = 3;
        s->participants = 2;
        s->kind = k.connect ? MF_SYNCHRONIZE_CONNECT : MF_SYNCHRONIZE_DISCONNECT;
        s->producer = p;
        s->consumer = c;
        // The slot now holds another object than the one the record was made for.
        const mf_object_handle_t named_producer = k.producer_gone ? ph + 1000 : ph;
        s->producer_handle = named_producer;
        s->consumer_handle = k.producer_gone ? ch : ch + 1000;
        arrive_both(p, c, s);

        const std::string verb = k.connect ? "connect" : "disconnect";
        const std::string refusal = "mf " + verb + " refused: producer " + std::to_string(named_producer);
        EXPECT_TRUE(wait_until([&] { return has_status_prefix(MF_STATUS_ERROR, refusal); }));
        test_object* po = object_state(ph);
        test_object* co = object_state(ch);
        if (k.connect) {
            EXPECT_EQ(po->video_out.connected_to, nullptr);
            EXPECT_EQ(co->video_in.connected_to, nullptr);
            EXPECT_EQ(p->notify, nullptr);
        } else {
            // The real join stays as it was.
            EXPECT_EQ(co->video_in.connected_to, &po->video_out);
            send(0, connect_text(false, ph, ch));
            ASSERT_TRUE(wait_until([&] { return co->video_in.connected_to == nullptr; }));
        }
        destroy(ph);
        destroy(ch);
    }
}

} // namespace
