#pragma once
// Thread placement for media worker threads: real-time priority, CPU
// affinity and the (unsupported) NUMA binding.

// FIFO real-time class at its highest priority; true on success.
bool zq_cpu_set_current_thread_real_time();
// Binds the calling thread to one CPU (0..1023; any other number passes an empty set).
bool zq_cpu_set_current_thread_affinity(int cpu);
bool zq_cpu_set_numa();
bool zq_numa_is_available();
// Starts a named thread; the NUMA node and stack size are ignored.
bool zq_thread_start_numa_stack(void (*fn)(void*), void* arg, int numa_node, int stack_size, const char* name);
