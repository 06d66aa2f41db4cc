// The endpoint's threads run a few nice steps above its children, so that
// children starting in a burst (each a few hundred milliseconds of CPU at the
// endpoint's own priority) cannot delay its timers, call manager and media
// threads. The children themselves start at the priority the process was
// started with and are lowered further once they write.
#pragma once

namespace Quenda::Cmgr
{

// Nice steps the endpoint's threads run above the children's start. Five
// (a weight three times a child's) still let twenty children starting at
// once on two busy cores hold the media threads off for tenths of a second;
// ten (nine times) does not.
constexpr int kEndpointRaise = 10;

// Raises the calling thread by kEndpointRaise nice steps (the threads it
// starts afterwards inherit it) and records the niceness it had as the
// base. False when the system does not permit it: the endpoint then runs at
// the base like its children.
bool raiseEndpointPriority();
// The niceness the process was started with: the one recorded by
// raiseEndpointPriority, else the calling thread's own.
int baseNiceness();
// The nice steps from the calling thread down to the base: what a child it
// spawns adds (with nice) to start at the base.
int niceStepsToBase();

}  // namespace Quenda::Cmgr
