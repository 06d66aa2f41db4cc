#pragma once
// A NAL unit without its emulation prevention bytes, in a buffer of the
// decoder's or the parser's own that grows as units need it.

#include <cstdint>

// Unescapes `length` bytes of `nal` into *rbsp (reallocated from the codec's
// decoder memory when *capacity is short) and zero pads 16 bytes after them.
// Returns the RBSP length, or -1 when no buffer could be had.
int h264_unescape(uint8_t** rbsp, int* capacity, const uint8_t* nal, int length);
