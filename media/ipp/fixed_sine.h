#pragma once
// Q15 sine of a phase in 1/65536 of a turn (only the low 16 bits count),
// from a 128-entry half-turn table: interpolated, or the nearest entry.

int sin_q15(int p);
int sin_fast_q15(int p);
