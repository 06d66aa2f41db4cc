// Thread tables of the providers' statistics: which provider owns which row,
// the list of live tables that readers sum, and what ended threads left.

#include "common/memory_allocator/memory_allocator_counters.h"

#include <mutex>

constinit thread_local MemoryAllocatorCounters::ThreadTable MemoryAllocatorCounters::s_table
    __attribute__((tls_model("initial-exec"))) = {};

namespace {

using Table = MemoryAllocatorCounters::ThreadTable;
constexpr int kRows = MemoryAllocatorCounters::MAX_ROWS;
constexpr int kCounters = MemoryAllocatorCounters::COUNTER_COUNT;

// Guards the list, the row owners and the retired totals. Readers, row changes
// and thread ends take it; additions never do.
std::mutex g_mutex;
Table* g_tables = nullptr;
bool g_row_used[kRows];
uint64_t g_retired[kRows][kCounters];

// Folds the ending thread's rows into the retired totals and takes its table
// off the list. Later additions of the thread go to the shared counters.
struct TableRetirer {
    Table* table = nullptr;
    ~TableRetirer()
    {
        if (table == nullptr)
            return;
        std::lock_guard<std::mutex> lock(g_mutex);
        for (int row = 0; row < kRows; row++) {
            if (!g_row_used[row])
                continue;
            for (int counter = 0; counter < kCounters; counter++)
                g_retired[row][counter] += table->rows[row][counter].load(std::memory_order_relaxed);
        }
        if (table->previous != nullptr)
            table->previous->next = table->next;
        else
            g_tables = table->next;
        if (table->next != nullptr)
            table->next->previous = table->previous;
        table->state = 2;
    }
};

thread_local TableRetirer t_retirer;

void zero_row(int row)
{
    for (int counter = 0; counter < kCounters; counter++)
        g_retired[row][counter] = 0;
    for (Table* table = g_tables; table != nullptr; table = table->next) {
        for (int counter = 0; counter < kCounters; counter++)
            table->rows[row][counter].store(0, std::memory_order_relaxed);
    }
}

}  // namespace

MemoryAllocatorCounters::MemoryAllocatorCounters()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int row = 0; row < kRows; row++) {
        if (!g_row_used[row]) {
            g_row_used[row] = true;
            // A row keeps what an earlier provider counted in it until taken again.
            zero_row(row);
            m_row = row;
            break;
        }
    }
}

MemoryAllocatorCounters::~MemoryAllocatorCounters()
{
    if (m_row < 0)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_row_used[m_row] = false;
}

void MemoryAllocatorCounters::addSlow(Counter count, Counter bytes_counter, uint64_t bytes)
{
    Table& table = s_table;
    if (m_row >= 0 && table.state == 0) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            table.previous = nullptr;
            table.next = g_tables;
            if (g_tables != nullptr)
                g_tables->previous = &table;
            g_tables = &table;
            table.state = 1;
        }
        t_retirer.table = &table;
    }
    if (m_row >= 0 && table.state == 1) {
        bump(table.rows[m_row][count], 1);
        if (bytes_counter != count)
            bump(table.rows[m_row][bytes_counter], bytes);
        return;
    }
    m_shared[count].fetch_add(1, std::memory_order_relaxed);
    if (bytes_counter != count)
        m_shared[bytes_counter].fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryAllocatorCounters::sum(MemoryAllocatorProviderStats* stats) const
{
    // Releases before allocations: a reader racing with the counting threads
    // never sees more releases than allocations.
    static constexpr int kOrder[kCounters] = {RELEASE_COUNT, RELEASE_BYTES, DYNAMIC_COUNT,
                                              DYNAMIC_BYTES, STATIC_COUNT,  STATIC_BYTES};
    uint64_t totals[COUNTER_COUNT];
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const int counter : kOrder) {
        uint64_t total = m_shared[counter].load(std::memory_order_relaxed);
        if (m_row >= 0) {
            total += g_retired[m_row][counter];
            for (const Table* table = g_tables; table != nullptr; table = table->next)
                total += table->rows[m_row][counter].load(std::memory_order_relaxed);
        }
        totals[counter] = total;
    }
    stats->static_count = totals[STATIC_COUNT];
    stats->static_bytes = totals[STATIC_BYTES];
    stats->dynamic_count = totals[DYNAMIC_COUNT];
    stats->dynamic_bytes = totals[DYNAMIC_BYTES];
    stats->release_count = totals[RELEASE_COUNT];
    stats->release_bytes = totals[RELEASE_BYTES];
}

void MemoryAllocatorCounters::addTotals(const MemoryAllocatorProviderStats& stats)
{
    m_shared[STATIC_COUNT].fetch_add(stats.static_count, std::memory_order_relaxed);
    m_shared[STATIC_BYTES].fetch_add(stats.static_bytes, std::memory_order_relaxed);
    m_shared[DYNAMIC_COUNT].fetch_add(stats.dynamic_count, std::memory_order_relaxed);
    m_shared[DYNAMIC_BYTES].fetch_add(stats.dynamic_bytes, std::memory_order_relaxed);
    m_shared[RELEASE_COUNT].fetch_add(stats.release_count, std::memory_order_relaxed);
    m_shared[RELEASE_BYTES].fetch_add(stats.release_bytes, std::memory_order_relaxed);
}
