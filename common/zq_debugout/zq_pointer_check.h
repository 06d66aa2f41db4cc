#pragma once
// Pointer probes: the kernel refuses to copy from an unreadable range with an
// error, so a dump can test memory before it reads it instead of faulting.

#include <cstddef>

void pointer_check_init();
// True while the probe is not open; otherwise whether the whole range is readable.
bool is_valid_read_pointer(void* address, size_t length);
// The same read probe: nothing needs proof of writability, and proving it
// would mean writing.
bool is_valid_write_pointer(void* address, size_t length);
