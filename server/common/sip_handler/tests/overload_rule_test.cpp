// The set-up backlog rule over its inputs: the count bound, the age bound on
// the oldest unanswered call, the application's own backlog against its
// bound, each alone and together, at and past their edges.
#include <gtest/gtest.h>

#include "server/common/sip_handler/server_sip_handler_overload.h"

TEST(ServerSipOverloadRule, Table)
{
    struct
    {
        uint32_t maxCalls, maxAgeMs, maxBacklogMs;
        uint32_t calls;
        uint64_t oldestMs, backlogMs;
        bool refused;
    } cases[] = {
        // No bounds: never refused.
        {0, 0, 0, 100000, 100000, 100000, false},
        // The count bound: refused from the bound on.
        {100, 0, 0, 99, 50000, 50000, false},
        {100, 0, 0, 100, 0, 0, true},
        {100, 0, 0, 101, 0, 0, true},
        // The age bound on the oldest unanswered call: past it, not at it.
        {0, 2000, 0, 1, 2000, 0, false},
        {0, 2000, 0, 1, 2001, 0, true},
        // The application's backlog alone counts the same.
        {0, 2000, 0, 0, 0, 2000, false},
        {0, 2000, 0, 0, 0, 2001, true},
        // Either age past the bound refuses; both under it admit.
        {100, 2000, 0, 5, 100, 7000, true},
        {100, 2000, 0, 5, 7000, 100, true},
        {100, 2000, 0, 5, 1999, 1999, false},
        // The backlog's own bound: the calls keep theirs.
        {0, 2000, 5000, 1, 1999, 5000, false},
        {0, 2000, 5000, 1, 2001, 100, true},
        {0, 2000, 5000, 1, 100, 5001, true},
        // No age bound: neither age refuses.
        {0, 0, 5000, 0, 100000, 100000, false},
        // The count refuses even when both ages are young.
        {3, 2000, 0, 3, 0, 0, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        ServerSipSetupLoad load;
        load.callsInSetup = c.calls;
        load.oldestCallMs = c.oldestMs;
        load.backlogMs = c.backlogMs;
        EXPECT_EQ(c.refused, serverSipSetupOverloaded(c.maxCalls, c.maxAgeMs, c.maxBacklogMs, load));
    }
}
