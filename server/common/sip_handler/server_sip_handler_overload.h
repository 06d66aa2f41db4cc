// The set-up backlog rule on its own: what a new INVITE meets, and whether
// it is refused. Kept apart from the handler so that it can be judged over
// its inputs.
#pragma once

#include <cstdint>

struct ServerSipSetupLoad
{
    uint32_t callsInSetup = 0;   // incoming calls not yet answered
    uint64_t oldestCallMs = 0;   // how long the oldest of them has waited
    uint64_t backlogMs = 0;      // the application's own set-up backlog (setup_backlog_ms)
};

// True when a new incoming call is refused: as many calls in set-up as the
// bound (0: none), the oldest call past the age bound, or the application's
// backlog past its own bound (0: the age bound). An age bound of 0 turns both
// age rules off.
bool serverSipSetupOverloaded(uint32_t maxCallsInSetup, uint32_t maxSetupAgeMs, uint32_t maxBacklogMs,
                              const ServerSipSetupLoad& load);
