#pragma once
// One bound, for the whole process, on the bytes of media held for a
// destination not known yet (the start of a call kept until its recording
// path or its stream is known). Each holder has a bound of its own; many
// holders at once could still take more memory than the machine has. So a
// holder takes bytes from this budget before it keeps more and gives them
// back when it frees them; a take that would pass the bound is refused, and
// the holder then thins or drops what it holds as it does past its own bound.
// Safe from any thread.

#include <cstdint>

// The bound in bytes; 0 restores the default.
void held_media_budget_set_limit(uint64_t bytes);
uint64_t held_media_budget_limit();
// The default bound: an eighth of the machine's memory, at least 256 MB.
uint64_t held_media_budget_default_limit();

// Takes bytes when they fit under the bound; false (nothing taken) otherwise.
bool held_media_budget_take(uint64_t bytes);
// Gives back bytes taken before.
void held_media_budget_give(uint64_t bytes);

// Bytes taken now, and the most taken at once since the last reset.
uint64_t held_media_budget_in_use();
uint64_t held_media_budget_peak();
void held_media_budget_reset_peak();
