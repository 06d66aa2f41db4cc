#pragma once
// Statistics counters of a provider that many threads add to at once without
// sharing a lock or a cache line. Every thread keeps a row of counters per
// provider in its own thread-local table and is the only writer of it, so an
// addition is a plain load and store next to the thread pointer. A reader sums
// the rows of the live threads and what ended threads left behind; a thread that
// ends folds its rows into the provider's retired totals under the table lock.
// The sums are exact: every addition lands in exactly one place that is read.

#include <atomic>
#include <cstdint>

#include "common/memory_allocator/memory_allocator_interface.h"

class MemoryAllocatorCounters {
public:
    enum Counter : uint32_t {
        STATIC_COUNT,
        STATIC_BYTES,
        DYNAMIC_COUNT,
        DYNAMIC_BYTES,
        RELEASE_COUNT,
        RELEASE_BYTES,
        COUNTER_COUNT
    };
    // Providers that get a row in every thread's table; later ones (there are
    // a handful in a process) count with atomic additions instead.
    static constexpr int MAX_ROWS = 64;

    // The calling thread's table. State: 0 before its first addition, 1 while
    // the table is listed for readers, 2 once the thread is ending.
    struct ThreadTable {
        int state;
        ThreadTable* next;
        ThreadTable* previous;
        std::atomic<uint64_t> rows[MAX_ROWS][COUNTER_COUNT];
    };

    MemoryAllocatorCounters();
    ~MemoryAllocatorCounters();
    MemoryAllocatorCounters(const MemoryAllocatorCounters&) = delete;
    MemoryAllocatorCounters& operator=(const MemoryAllocatorCounters&) = delete;

    // Adds 1 to count and bytes to bytes_counter.
    void add(Counter count, Counter bytes_counter, uint64_t bytes)
    {
        // The row number is read once: the stores below could alias it.
        const int row = m_row;
        ThreadTable& table = s_table;
        if (row < 0 || table.state != 1) {
            addSlow(count, bytes_counter, bytes);
            return;
        }
        std::atomic<uint64_t>* values = table.rows[row];
        bump(values[count], 1);
        bump(values[bytes_counter], bytes);
    }

    // Adds 1 to count alone.
    void add(Counter count)
    {
        const int row = m_row;
        ThreadTable& table = s_table;
        if (row < 0 || table.state != 1) {
            addSlow(count, count, 0);
            return;
        }
        bump(table.rows[row][count], 1);
    }

    // Fills the counts and byte totals of stats with the sums; the flags are left alone.
    void sum(MemoryAllocatorProviderStats* stats) const;

    // Adds the counts and byte totals of stats at once (a child's final counts).
    void addTotals(const MemoryAllocatorProviderStats& stats);

private:
    // Only the row's owner writes, so no locked read-modify-write is needed.
    static void bump(std::atomic<uint64_t>& value, uint64_t amount)
    {
        value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

    void addSlow(Counter count, Counter bytes_counter, uint64_t bytes);

    // Initial-exec: reached straight off the thread pointer, without a call.
    static constinit thread_local ThreadTable s_table __attribute__((tls_model("initial-exec")));

    // Row of this provider in every table, -1 when none was free.
    int m_row = -1;
    // Additions without a row: no free row, or a thread already ending.
    std::atomic<uint64_t> m_shared[COUNTER_COUNT] = {};
};
