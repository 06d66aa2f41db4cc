#pragma once
// Poll threads: periodic callbacks of the media code that must not wait for
// a framework worker. clamp(hardware threads / 4, 1, 8) threads, started on
// first use; a handle is (thread index << 16) | entry index.

#include <cstdint>

typedef void (*poll_thread_callback_t)(void* context);

void poll_thread_init();
uint32_t poll_thread_register_periodic(void* context, poll_thread_callback_t callback, int period_ms);
// The entry is freed by its thread on its next pass; the callback may run once more meanwhile.
void poll_thread_deregister(uint32_t handle);

int poll_thread_count();
// Thread count for a machine with this many hardware threads.
int poll_thread_count_for(int hardware_threads);
