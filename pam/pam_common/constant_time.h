#pragma once
// Comparison of password hashes that takes the same time wherever they differ.

namespace qrv {

// 0 when a and b are the same non-empty text, non-zero otherwise. Texts of
// different lengths, empty texts and null pointers never compare equal; equal
// lengths are compared byte by byte without stopping early.
int constant_time_strcmp(const char* a, const char* b);

}  // namespace qrv
