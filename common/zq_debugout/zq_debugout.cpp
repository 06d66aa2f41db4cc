/*
 * Gives each registered thread a ring of labelled, timestamped entries and, on a single dump call,
 * prints every ring and a backtrace through a printer the caller supplies. zq_debugout_init
 * creates one thread-local key; zq_debugout_thread_init allocates a thread's state, stores it
 * under that key and appends it, without a lock, to a global singly linked list. zq_debugout_dump
 * walks that list and checks each state with the pointer probe and its marker before reading it.
 * It prints the calling thread's ring last, then the exit message, a note and the backtrace,
 * describing each frame without allocating.
 */
#include "common/include/zq_debugout/zq_debugout.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_debugout/zq_pointer_check.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

// Thread-local key under which each thread's state is stored; it is meaningful only once
// zq_debugout_key_ready is true.
int32_t debugout_key = 0;
// Set with release ordering after debugout_key is written, so any thread that sees it true with
// acquire also sees the key.
std::atomic<bool> zq_debugout_key_ready{false};

namespace
{

// Moves from 0 to 1 exactly once, so only one caller creates the key.
std::atomic<int> g_key_started{0};
// Head of the list of every registered state, linked through each state's next field.
std::atomic<zq_debugout_state*> g_state_list{nullptr};
// Moves from 0 to 1 on the first dump; every later dump returns at once, whichever thread calls
// it.
std::atomic<int> g_dump_done{0};

const char kSeparator[] = "==============================================================================\n";
const char kNoteNotMedia[] = "zq_debugout_dump: NOTE looks like the exiting thread WAS NOT a media thread\n";
const char kNoteMedia[] = "zq_debugout_dump: NOTE looks like the exiting thread WAS a media thread\n";
const char kNoteMfInit[] =
    "zq_debugout_dump: NOTE looks was WAS NOT a media thread but WAS the thread that called mf_init\n";
const char kMfInitName[] = "mf_init thing";

// Stack buffers sized by these two keep the backtrace path off the allocator.
constexpr uint32_t kBacktraceDepth = 64;
constexpr uint32_t kFrameTextSize = 480;

bool is_mf_init(const zq_debugout_state* state)
{
    // A null name is never taken for the mf_init thread.
    return state->name != nullptr && strcmp(state->name, kMfInitName) == 0;
}

// Microseconds since the entry, for a counter running at 2.1 GHz: ticks
// x 1000000 / 2100000000, divided out first so that old entries cannot overflow.
uint32_t microseconds_ago(uint64_t now, uint64_t then)
{
    return static_cast<uint32_t>((now - then) / 2100);
}

// The text backtrace_symbols() gives for one frame, "file(symbol+0xoffset) [0xaddress]",
// built without allocating: backtrace_symbols() allocates its answer, and after a
// fault inside the allocator its lock stays held, so the dump would hang there.
void describe_frame(char* out, uint32_t size, void* address)
{
    Dl_info info;
    struct link_map* map = nullptr;
    const uint64_t at = reinterpret_cast<uintptr_t>(address);
    // RTLD_DL_LINKMAP also returns the object's link_map, whose l_addr is the fallback base when
    // no symbol covers the address.
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0')
    {
        // No owning file is known, so only the raw address is printed.
        zq_sprintf(out, size, "[0x%L64x]", at);
        return;
    }
    const char* name = info.dli_sname != nullptr ? info.dli_sname : "";
    // Without a symbol the offset is taken from the file's load address.
    const uint64_t base = info.dli_sname != nullptr ? reinterpret_cast<uintptr_t>(info.dli_saddr)
                                                    : (map != nullptr ? static_cast<uint64_t>(map->l_addr) : 0);
    // A zero load bias leaves no base to measure from, so the symbol parentheses stay empty and no
    // offset is printed.
    if (info.dli_sname == nullptr && base == 0)
    {
        zq_sprintf(out, size, "%s(%s) [0x%L64x]", info.dli_fname, name, at);
        return;
    }
    // Example: an address of 0x1234 in a symbol starting at 0x1200 gives "+0x34"; an address equal
    // to the base prints "+0".
    const char sign = at >= base ? '+' : '-';
    const uint64_t offset = at >= base ? at - base : base - at;
    if (offset == 0)
        zq_sprintf(out, size, "%s(%s%c0) [0x%L64x]", info.dli_fname, name, sign, at);
    else
        zq_sprintf(out, size, "%s(%s%c0x%L64x) [0x%L64x]", info.dli_fname, name, sign, offset, at);
}

void print_ring(zq_debugout_state* state, bool also_to_stdout, uint64_t now, zq_debugout_printer printer,
               void* context)
{
    // The marker is checked before any other field is trusted.
    if (state->marker != ZQ_DEBUGOUT_MARKER_VALUE)
    {
        printer(context, also_to_stdout, "dbgout marker corrupt (%x)\n", state->marker);
        return;
    }
    const uint32_t count = state->entry_count;
    // The whole entry array is probed before the loop reads it, and a zero count is refused
    // because the mask below would be meaningless.
    if (count == 0 || !is_valid_read_pointer(state->entries, static_cast<size_t>(count) * sizeof(zq_debugout_entry)))
    {
        printer(context, also_to_stdout, "dbgout entries corrupt\n");
        return;
    }
    // write_index counts writes in total, not a slot, so written - count can be negative on the
    // header line.
    const uint32_t written = state->write_index;
    printer(context, also_to_stdout, "dbgout '%s' : printing entries %d->%d\n", state->name ? state->name : "",
            static_cast<int32_t>(written - count), static_cast<int32_t>(written));
    printer(context, also_to_stdout, "%4s %8s | %26s %8s %8s %8s %8s \n", "num", "us ago", "string", "v0", "v1", "v2",
            "v3");
    for (uint32_t n = 0; n < count; n++)
    {
        // i runs over the last count writes, oldest first. Example: count 8 and written 10 give i
        // = 3..10, slots 2..7, 0, 1, and "num" runs from 7 down to 0 for the newest entry.
        const uint32_t i = written - count + 1 + n;
        const zq_debugout_entry& entry = state->entries[(i - 1) & (count - 1)];
        // When fewer than count writes were made, the early i values wrap into slots that are
        // still zeroed from thread_init, and their null label skips them.
        if (entry.label == nullptr)
            continue;
        printer(context, also_to_stdout, "%4d %08x | %26s %08x %08x %08x %08x \n", static_cast<int32_t>(written - i),
                microseconds_ago(now, entry.timestamp), entry.label, entry.values[0], entry.values[1],
                entry.values[2], entry.values[3]);
    }
}

} // namespace

void zq_debugout_init()
{
    int expected = 0;
    // Only the first caller creates the key; every other caller spins below until it is published.
    if (g_key_started.compare_exchange_strong(expected, 1))
    {
        debugout_key = static_cast<int32_t>(zq_thread_local_storage_key_create());
        zq_barrier();
        zq_debugout_key_ready.store(true, std::memory_order_release);
        return;
    }
    while (!zq_debugout_key_ready.load(std::memory_order_acquire))
        zq_yield();
}

zq_debugout_state* zq_debugout_state_list()
{
    return g_state_list.load(std::memory_order_acquire);
}

void zq_debugout_thread_init(const char* name, MemoryAllocator* allocator, uint32_t entry_count)
{
    // print_ring masks with count - 1, which needs a power of two. Example: 8 & 7 is 0 and passes,
    // while 6 & 5 is 4 and fails; zero is excluded explicitly because 0 & (0 - 1) is also 0.
    const bool is_power_of_two = entry_count != 0 && (entry_count & (entry_count - 1)) == 0;
    ZQ_FATAL_ASSERT(is_power_of_two);
    zq_debugout_init();
    // A thread that already has a state keeps it, so a second call with another name or count
    // changes nothing.
    if (zq_thread_local_storage_get_value(static_cast<uint32_t>(debugout_key)) != nullptr)
        return;

    // The size covers the state plus entry_count - 1 further entries, so the state's own size must
    // already hold the first entry.
    const uint32_t size = sizeof(zq_debugout_state) + (entry_count - 1) * sizeof(zq_debugout_entry);
    zq_debugout_state* state =
        allocator ? static_cast<zq_debugout_state*>(allocator->allocateStatic(size, "debugout state")) : nullptr;
    ZQ_FATAL_ASSERT(state!=0);
    // The zeroing leaves every label null, which print_ring relies on to skip unwritten slots.
    memset(static_cast<void*>(state), 0, size);
    state->name = name;
    state->marker = ZQ_DEBUGOUT_MARKER_VALUE;
    state->allocator = allocator;
    state->write_index = 0;
    state->entry_count = entry_count;
    state->next = nullptr;
    // The state is stored under the thread's key before it is published on the list.
    ZQ_FATAL_ASSERT(true==zq_thread_local_storage_set_value(debugout_key, (void*)state));

    // Append without a lock: claim the first empty next link from the head on.
    zq_debugout_state* expected = nullptr;
    // With an empty list the new state becomes the head.
    if (g_state_list.compare_exchange_strong(expected, state))
        return;
    zq_debugout_state* at = expected;
    for (;;)
    {
        zq_debugout_state* next = nullptr;
        // A failed exchange writes the link that was found into next, and the walk moves on to
        // that node; it ends only when this state claims a null link.
        if (__atomic_compare_exchange_n(&at->next, &next, state, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
        at = next;
    }
}

void dump_backtrace(zq_debugout_printer printer, void* context)
{
    void* frames[kBacktraceDepth];
    // backtrace reports at most kBacktraceDepth frames, and count is the number actually filled.
    const int count = backtrace(frames, kBacktraceDepth);
    printer(context, true, "Backtrace : obtained %d stack frames\n", count);
    for (int i = 0; i < count; i++)
    {
        char symbol[kFrameTextSize];
        describe_frame(symbol, sizeof(symbol), frames[i]);
        printer(context, true, "%2d) %s\n", i, symbol);
    }
    printer(context, true, "%s", kSeparator);
}

void zq_debugout_dump(const char* exit_message, zq_debugout_printer printer, void* context)
{
    int expected = 0;
    if (!g_dump_done.compare_exchange_strong(expected, 1))
        return;
    // One timestamp for the whole dump gives every ring's "us ago" column the same reference.
    const uint64_t now = __rdtsc();
    const char* note = kNoteNotMedia;

    if (!zq_debugout_key_ready.load(std::memory_order_acquire))
    {
        printer(context, false, "zq_debugout_dump: nothing to dump\n");
    }
    else
    {
        printer(context, false, "zq_debugout_dump: start\n");
        zq_debugout_state* mine =
            static_cast<zq_debugout_state*>(zq_thread_local_storage_get_value(static_cast<uint32_t>(debugout_key)));
        // The exiting thread's state is checked here so that its later use as "mine" reads only
        // memory that passed the probe and the marker check.
        if (mine != nullptr)
        {
            if (!is_valid_read_pointer(mine, ZQ_DEBUGOUT_STATE_PROBE_SIZE))
            {
                printer(context, false,
                        "==================== my state pointer corrupt ================================\n");
                mine = nullptr;
            }
            else if (mine->marker != ZQ_DEBUGOUT_MARKER_VALUE)
            {
                printer(context, false,
                        "==================== my state bad marker! ====================================\n");
                mine = nullptr;
            }
        }

        bool found = false;
        // Each next link is loaded with acquire ordering to pair with the acq_rel exchange that
        // published it.
        for (zq_debugout_state* state = zq_debugout_state_list(); state != nullptr;
             state = __atomic_load_n(&state->next, __ATOMIC_ACQUIRE))
        {
            if (!is_valid_read_pointer(state, ZQ_DEBUGOUT_STATE_PROBE_SIZE))
            {
                printer(context, false,
                        "==================== dbg_state pointer corrupt ================================\n");
                // A corrupt node's next link cannot be followed, so the walk stops rather than
                // skipping it.
                break;
            }
            if (state->marker != ZQ_DEBUGOUT_MARKER_VALUE)
            {
                printer(context, false,
                        "======================== bad marker! =========================================\n");
                break;
            }
            // The calling thread's own ring is held back and printed last, also to stdout.
            if (state == mine)
            {
                found = true;
                continue;
            }
            printer(context, false, "%s", kSeparator);
            if (is_valid_read_pointer(state, ZQ_DEBUGOUT_STATE_PROBE_SIZE))
                print_ring(state, false, now, printer, context);
            else
                printer(context, false, "dbgout buffer pointer corrupt (%p)\n", static_cast<void*>(state));
        }

        // found is set only when the walk reaches this thread's state before any break.
        if (found)
        {
            printer(context, false, "%s", kSeparator);
            printer(context, false,
                    "========== This is the exiting thread=========================================\n");
            print_ring(mine, true, now, printer, context);
            note = is_mf_init(mine) ? kNoteMfInit : kNoteMedia;
        }
        else
        {
            // A state that failed validation was cleared to null above, so it can never select the
            // mf_init note.
            note = (mine != nullptr && is_mf_init(mine)) ? kNoteMfInit : kNoteNotMedia;
        }
    }

    // From here on, output goes to stdout as well.
    printer(context, true, "%s", kSeparator);
    printer(context, true, "zq_debugout_dump: exit message is:\n>>>%s<<<\n", exit_message ? exit_message : "");
    printer(context, true, "%s", note);
    printer(context, true, "zq_debugout_dump: done\n");
    printer(context, true, "%s", kSeparator);
    dump_backtrace(printer, context);
    // The flush sends buffered stdout out before the process goes on to end.
    fflush(stdout);
}
