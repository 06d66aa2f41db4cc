/*
 * Detects the processor once per process and serves the result to callers. The first caller of
 * detect() fills a shared zq_cpu_info_t from CPUID, corrects the counts and speed from
 * /proc/cpuinfo, opens per-CPU MSR files and computes a rating, while concurrent callers wait for
 * the ready flag. Capability bits sit in a separate atomic so they can later be narrowed by name.
 * cpu_usage samples the process's own CPU time, and the energy calls start a background thread
 * that keeps per-CPU speed and temperature while reading energy counters. A board-serial check
 * plus a port probe marks a guest that CPUID did not flag.
 */
#include "media/media_common/misc/zq_cpu_info.h"

#include <atomic>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Size of each text buffer below, and the limit used when writing into them.
constexpr uint32_t kTextSize = 1024;

// Static storage for the strings that g_info points at, so copies of g_info given to callers keep
// valid pointers.
char g_description[kTextSize];
char g_features[kTextSize];
char g_cpuid_dump[kTextSize];
zq_cpu_info_t g_info;
// Kept apart from g_info.caps so zq_cpu_info_limit_caps can narrow it atomically; zq_cpu_info puts
// this value into each copy it hands out.
std::atomic<uint32_t> g_caps{0};
// g_started picks the single thread that runs detection. g_ready, stored last with release order,
// tells the others that g_info is complete.
std::atomic<int> g_started{0};
std::atomic<int> g_ready{0};
// Set by detect_cpuid for two family 6 models. Once set, the DRAM energy unit is a fixed 1.53e-5
// instead of the value read from the units register.
bool is_fam6_xeon = false;

// Descriptors for /dev/cpu/N/msr, with -1 where none is open; g_msr_cpus counts the leading slots
// that were tried.
int g_msr_fd[ZQ_CPU_MAX_MSR_CPUS];
int g_msr_cpus = 0;

// Fallbacks kept when detection finds nothing better: one core and one thread, 1000 MHz, one NUMA
// node and zero sockets.
void set_defaults(zq_cpu_info_t* info)
{
    memset(info, 0, sizeof(*info));
    info->sockets = 0;
    info->cores = 1;
    info->threads = 1;
    info->mhz = 1000;
    info->numa_nodes = 1;
}

// Every slot is reset to -1 first, so slots beyond the thread count stay unused. A failed open
// leaves -1, which read_msr turns into a 0 reading.
void open_msr_handles(const zq_cpu_info_t* info)
{
    const int n = info->threads < ZQ_CPU_MAX_MSR_CPUS ? info->threads : ZQ_CPU_MAX_MSR_CPUS;
    for (int i = 0; i < ZQ_CPU_MAX_MSR_CPUS; i++)
        g_msr_fd[i] = -1;
    for (int i = 0; i < n; i++) {
        char path[64];
        zq_sprintf(path, sizeof(path), "/dev/cpu/%d/msr", i);
        g_msr_fd[i] = open(path, O_RDONLY | O_CLOEXEC);
    }
    g_msr_cpus = n;
}

// Runs once, without a lock. Once g_ready is set, callers return at once. Otherwise the
// compare-exchange lets one thread do the work while the rest sleep-poll until g_ready is
// published. The MSR files are opened only when /proc/cpuinfo could be read, after it has
// corrected the thread count.
void detect()
{
    if (g_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (!g_started.compare_exchange_strong(expected, 1)) {
        while (!g_ready.load(std::memory_order_acquire))
            zq_sleep(1);
        return;
    }
    set_defaults(&g_info);
    zq_string_copy(g_description, kTextSize, "unknown");
    zq_string_copy(g_features, kTextSize, "unknown");
    g_info.description = g_description;
    g_info.features = g_features;
    g_info.cpuid_dump = g_cpuid_dump;
    // detect_cpuid sees CPUID registers only through the function passed here.
    zq_cpu_info_detail::detect_cpuid(&g_info, zq_cpu_info_detail::native_cpuid, g_description, g_features,
                                     g_cpuid_dump);
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (f != nullptr) {
        zq_cpu_info_detail::detect_proc_cpuinfo(&g_info, f);
        fclose(f);
        open_msr_handles(&g_info);
    }
    zq_cpu_info_detail::compute_rating(&g_info);
    // The caps are stored before g_ready, so a thread that sees ready also sees them.
    g_caps.store(g_info.caps);
    zq_barrier();
    g_ready.store(1, std::memory_order_release);
}

uint64_t timeval_us(const struct timeval& tv)
{
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

} // namespace

namespace zq_cpu_info_detail {

// Runs the CPUID instruction for a leaf and subleaf and stores EAX, EBX, ECX and EDX in that
// order.
void native_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

// Fills cores, threads, caps, the virtualisation fields and the three kTextSize-byte buffers from
// CPUID leaves read through fn. The vendor string is leaf 0's EBX, EDX and ECX. Cores come from
// leaf 4 or leaf 0x80000008 depending on the vendor string, else 4 is assumed. Threads come from
// leaf 1.
void detect_cpuid(zq_cpu_info_t* info, cpuid_fn fn, char* description, char* features, char* dump)
{
    uint32_t r[4];
    fn(0, 0, r);
    char vendor[13];
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    vendor[12] = '\0';
    const char* vendor_word = "Unknown ";
    if (strcmp(vendor, "GenuineIntel") == 0) {
        fn(4, 0, r);
        info->cores = int32_t(r[0] >> 26) + 1;
        vendor_word = "Intel ";
    } else if (strcmp(vendor, "AuthenticAMD") == 0) {
        fn(0x80000008u, 0, r);
        info->cores = int32_t(r[2] & 0xFF) + 1;
        vendor_word = "AMD ";
    } else {
        info->cores = 4;
    }

    uint32_t leaf1[4];
    fn(1, 0, leaf1);
    info->threads = int32_t((leaf1[1] >> 16) & 0xFF);
    const uint32_t eax = leaf1[0];
    const int stepping = int(eax & 0xF);
    const int base_model = int((eax >> 4) & 0xF);
    const int base_family = int((eax >> 8) & 0xF);
    const int type = int((eax >> 12) & 0x3);
    const int ext_model = int((eax >> 16) & 0xF);
    const int ext_family = int((eax >> 20) & 0xFF);
    // Extended model bits count only for families 6 and 15, and the extended family only for 15.
    // E.g. EAX 0x000306C3 gives stepping 3, base model 12, family 6 and extended model 3, so model
    // = 3*16+12 = 60.
    const int model = (base_family == 6 || base_family == 15) ? ext_model * 16 + base_model : base_model;
    const int family = base_family == 15 ? ext_family + 15 : base_family;

    const char* arch = "(Unknown family) ";
    if (family == 6) {
        switch (model) {
        case 26: case 30: case 46: arch = "(Nehalem) "; break;
        case 37: case 44: arch = "(Westmere) "; break;
        case 42: arch = "(Sandybridge) "; break;
        case 45: arch = "(Sandybridge-EP) "; break;
        case 47: arch = "(Westmere-EX) "; break;
        case 55: arch = "(Silvermont) "; break;
        case 58: arch = "(Ivybridge) "; break;
        case 60: arch = "(Haswell) "; break;
        case 61: case 71: arch = "(Broadwell) "; break;
        case 62: arch = "(Ivybridge-EP) "; break;
        case 63: arch = "(Haswell-EP) "; is_fam6_xeon = true; break;
        case 79: arch = "(Broadwell-EP) "; is_fam6_xeon = true; break;
        case 94: arch = "(Skylake) "; break;
        default: arch = "(Unknown Intel) "; break;
        }
    } else if (family == 21) {
        switch (model) {
        case 1: arch = "(Bulldozer) "; break;
        case 2: arch = "(Piledriver) "; break;
        case 48: arch = "(Steamroller) "; break;
        case 96: arch = "(Excavator) "; break;
        default: arch = "(Unknown AMD) "; break;
        }
    }
    zq_sprintf(description, kTextSize, "%sStepping %d Model %d Family %d Type %d %s", vendor_word, stepping, model,
               family, type, arch);

    uint32_t leaf7[4];
    fn(7, 0, leaf7);
    const uint32_t ecx = leaf1[2];
    const uint32_t edx = leaf1[3];
    struct Feature
    {
        bool present;
        uint32_t cap;
        const char* word;
    };
    const bool ht = (edx >> 28) & 1;
    const bool hypervisor = (ecx >> 31) & 1;
    // Each row holds a feature bit, the cap it adds (0 for a word only) and its word; the words
    // appear in the features text in row order.
    const Feature table[] = {
        {bool((edx >> 23) & 1), ZQ_CPU_CAP_MMX, "MMX "},
        {bool((edx >> 25) & 1), ZQ_CPU_CAP_SSE, "SSE "},
        {bool((edx >> 26) & 1), ZQ_CPU_CAP_SSE2, "SSE2 "},
        {bool(ecx & 1), ZQ_CPU_CAP_SSE3, "SSE3 "},
        {bool((ecx >> 9) & 1), ZQ_CPU_CAP_SSSE3, "SSSE3 "},
        {bool((ecx >> 19) & 1), ZQ_CPU_CAP_SSE41, "SSE4.1 "},
        {bool((ecx >> 20) & 1), ZQ_CPU_CAP_SSE42, "SSE4.2 "},
        {bool((ecx >> 25) & 1), ZQ_CPU_CAP_AES, "AES "},
        {bool((ecx >> 28) & 1), ZQ_CPU_CAP_AVX, "AVX "},
        {bool((ecx >> 30) & 1), 0, "RDRAND "},
        {hypervisor, 0, "HYPERVISOR "},
        {ht, 0, "HT "},
        {bool((leaf7[1] >> 5) & 1), ZQ_CPU_CAP_AVX2, "AVX2 "},
    };
    // used advances by each append's result, and the room left is kTextSize minus used.
    uint32_t used = 0;
    features[0] = '\0';
    info->caps = 0;
    for (const Feature& f : table) {
        if (!f.present)
            continue;
        info->caps |= f.cap;
        used += zq_text_append(features + used, kTextSize - used, "%s", f.word);
    }
    // Without the HT bit, the leaf 1 thread count is replaced by the core count.
    if (!ht)
        info->threads = info->cores;
    if (hypervisor) {
        info->virtualised = 1;
        // Vendor text from leaf 0x40000000, taken from EBX, ECX and EDX in that order.
        fn(0x40000000u, 0, r);
        memcpy(info->hypervisor_vendor, &r[1], 4);
        memcpy(info->hypervisor_vendor + 4, &r[2], 4);
        memcpy(info->hypervisor_vendor + 8, &r[3], 4);
        info->hypervisor_vendor[12] = '\0';
    }

    // Each of these 14 leaves becomes one 62-character hex line, 868 bytes in all, which fits the
    // 1024-byte buffer.
    static const uint32_t kLeaves[] = {0x0, 0x1, 0x2, 0x4, 0x7, 0xB, 0x40000000u, 0x80000000u, 0x80000001u,
                                       0x80000002u, 0x80000005u, 0x80000006u, 0x80000007u, 0x80000008u};
    used = 0;
    dump[0] = '\0';
    for (uint32_t leaf : kLeaves) {
        fn(leaf, 0, r);
        used += zq_text_append(dump + used, kTextSize - used, "CPUID 0x%08x: 0x%08x 0x%08x 0x%08x 0x%08x\n", leaf,
                               r[0], r[1], r[2], r[3]);
    }
}

// Parses "key: value" lines. Later lines overwrite earlier ones, so cores, threads and speed come
// from the last processor block. Speed is half the bogomips: 4800.00 gives (4800.5)*0.5 = 2400.25,
// stored as 2400.
void detect_proc_cpuinfo(zq_cpu_info_t* info, FILE* f)
{
    char line[1024];
    int max_processor = 0;
    int max_physical = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        const char* colon = strchr(line, ':');
        if (colon == nullptr)
            continue;
        const char* value = colon + 1;
        if (*value == ' ')
            value++;
        if (strncmp(line, "cpu cores", 9) == 0)
            info->cores = atoi(value);
        else if (strncmp(line, "siblings", 8) == 0)
            info->threads = atoi(value);
        else if (strncmp(line, "bogomips", 8) == 0)
            info->mhz = int32_t((atof(value) + 0.5) * 0.5);
        else if (strncmp(line, "processor", 9) == 0) {
            const int v = atoi(value);
            if (v > max_processor)
                max_processor = v;
        } else if (strncmp(line, "physical id", 11) == 0) {
            const int v = atoi(value);
            if (v > max_physical)
                max_physical = v;
        }
    }
    // When more processors are listed than siblings, the cores are scaled by the same ratio.
    // Siblings 8, cpu cores 4 and processors 0 to 15 give cores 16*4/8 = 8 and threads 16. Zero
    // threads would divide by zero, so that case is fatal.
    if (info->threads < max_processor + 1) {
        ZQ_FATAL_ASSERT(info->threads!=0);
        info->cores = int32_t(int64_t(max_processor + 1) * info->cores / info->threads);
        info->threads = max_processor + 1;
    }
    // Physical ids start at 0, so the highest plus one is the socket count; without any such line
    // it is 1.
    info->sockets = max_physical + 1;
}

// MHz times cores, raised 30% with more threads than cores and 20% with AVX, cut 20% without
// SSE4.2 and another 25% when virtualised. E.g. 2400 MHz, 4 cores, 8 threads, AVX and SSE4.2 give
// 2400*4*1.3*1.2 = 14976.
void compute_rating(zq_cpu_info_t* info)
{
    double rating = double(info->mhz) * double(info->cores);
    if (info->cores < info->threads)
        rating *= 1.3;
    if (info->caps & ZQ_CPU_CAP_AVX)
        rating *= 1.2;
    if (!(info->caps & ZQ_CPU_CAP_SSE42))
        rating *= 0.8;
    float r = float(rating);
    if (info->virtualised)
        r *= 0.75f;
    info->rating = r;
    info->rating2 = r;
}

// Returns caps with a named mask cleared. Each of the first five masks contains the next one's
// bits. An unknown name is fatal.
uint32_t limit_caps(uint32_t caps, const char* text)
{
    struct Limit
    {
        const char* text;
        uint32_t clear;
    };
    static const Limit kLimits[] = {{"sse2", 0x578}, {"sse3", 0x570}, {"ssse3", 0x560},
                                    {"sse4", 0x500}, {"avx", 0x400},  {"no_neon", 0x200}};
    for (const Limit& l : kLimits) {
        if (strcmp(text, l.text) == 0)
            return caps & ~l.clear;
    }
    ZQ_FATAL_ASSERT(!"unknown capability limit");
    return caps;
}

bool dmi_serial_names_vmware(const char* serial)
{
    return strncmp(serial, "VMware-", 7) == 0 || strncmp(serial, "VMW", 3) == 0;
}

} // namespace zq_cpu_info_detail

// Copies the whole snapshot, then replaces caps with the atomic value so that limits applied later
// show. With a null out, it only runs detection.
void zq_cpu_info(zq_cpu_info_t* out)
{
    detect();
    if (out != nullptr) {
        *out = g_info;
        out->caps = g_caps.load();
    }
}

// Does not run detection, so it returns 0 until some other call has done so.
uint32_t zq_cpu_get_caps()
{
    return g_caps.load(std::memory_order_relaxed);
}

bool zq_cpu_is_virtualized()
{
    detect();
    return g_info.virtualised != 0;
}

// The compare-exchange loop reloads caps and recomputes on failure, so concurrent limits all take
// effect. With null text, only detection runs.
void zq_cpu_info_limit_caps(const char* text)
{
    detect();
    if (text == nullptr)
        return;
    uint32_t caps = g_caps.load();
    while (!g_caps.compare_exchange_weak(caps, zq_cpu_info_detail::limit_caps(caps, text))) {
    }
}

// ---- usage ----

void cpu_usage_init(cpu_usage* usage)
{
    // Starts with the full rating available and no previous sample, so the first poll only records
    // times.
    memset(usage, 0, sizeof(*usage));
    zq_cpu_info(&usage->info);
    usage->available_cpu = usage->info.rating;
    usage->available_cpu_filtered_low = usage->info.rating;
}

// A share is CPU time since the last poll over elapsed time across all threads: 400000 us of user
// time over 1 s on 4 threads gives 0.4/4 = 0.1. The low-filtered value moves halfway to a lower
// reading at once, but only 2% toward a higher one per poll.
void cpu_usage_poll(cpu_usage* usage)
{
    const uint64_t now = zq_microsecond_clock();
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        const uint64_t user = timeval_us(ru.ru_utime);
        const uint64_t system = timeval_us(ru.ru_stime);
        if (usage->samples > 0) {
            uint64_t elapsed = now - usage->last_sample_us;
            // A zero interval counts as 1 us, so the division below never divides by zero.
            if (elapsed < 1)
                elapsed = 1;
            const double scale = double(usage->info.threads > 0 ? usage->info.threads : 1) * double(elapsed);
            usage->user_share = float(double(user - usage->previous_user_us) / scale);
            usage->system_share = float(double(system - usage->previous_system_us) / scale);
            usage->process_cpu = usage->user_share + usage->system_share;
            usage->total_share = usage->process_cpu;
        }
        usage->previous_user_us = user;
        usage->previous_system_us = system;
    }
    usage->samples++;
    usage->last_sample_us = now;
    usage->total_cpu = usage->info.rating;
    // The rating is scaled by one minus the share that total_share holds beyond this process.
    usage->available_cpu = usage->info.rating * (1.0f - (usage->total_share - usage->process_cpu));
    if (usage->available_cpu_filtered_low > usage->available_cpu)
        usage->available_cpu_filtered_low = 0.5f * usage->available_cpu_filtered_low + 0.5f * usage->available_cpu;
    else
        usage->available_cpu_filtered_low = 0.98f * usage->available_cpu_filtered_low + 0.02f * usage->available_cpu;
}

float get_process_cpu_usage(cpu_usage* usage)
{
    return usage->process_cpu;
}

float get_available_cpu(cpu_usage* usage)
{
    return usage->available_cpu;
}

float get_available_cpu_filtered_low(cpu_usage* usage)
{
    return usage->available_cpu_filtered_low;
}

float get_total_cpu(cpu_usage* usage)
{
    return usage->total_cpu;
}

// ---- model-specific registers ----

namespace {

// Latest per-CPU speed and temperature; energy_thread writes them and cpu_get_energy_state reads
// them.
std::atomic<uint32_t> g_msr_mhz[ZQ_CPU_MAX_MSR_CPUS];
std::atomic<uint32_t> g_msr_temperature[ZQ_CPU_MAX_MSR_CPUS];
std::atomic<int> g_energy_thread_started{0};

// Reads 64 bits at offset reg of that CPU's msr file. An out-of-range CPU, an unopened file or a
// short read gives 0.
uint64_t read_msr(int cpu, uint32_t reg)
{
    if (cpu < 0 || cpu >= ZQ_CPU_MAX_MSR_CPUS || g_msr_fd[cpu] < 0)
        return 0;
    uint64_t value = 0;
    if (pread(g_msr_fd[cpu], &value, sizeof(value), off_t(reg)) != ssize_t(sizeof(value)))
        return 0;
    return value;
}

// Returns the target field minus the readout field.
uint32_t read_temperature(int cpu)
{
    const uint32_t target = uint32_t((read_msr(cpu, 0x1A2) >> 16) & 0xFF);
    const uint32_t readout = uint32_t((read_msr(cpu, 0x19C) >> 16) & 0x7F);
    return target - readout;
}

// Loops forever, once per zq_sleep(1000). Speed is the change of register 0xE8 over the elapsed
// microseconds. The first pass only records the baselines, and a clock that has not moved skips
// the update.
void energy_thread(void*)
{
    uint64_t previous_aperf[ZQ_CPU_MAX_MSR_CPUS] = {};
    uint64_t previous_time = 0;
    bool first = true;
    while (true) {
        const uint64_t now = zq_microsecond_clock();
        // Never above the table's size (open_msr_handles holds it there); said
        // here as well, so that the compiler sees every index is in bounds.
        const int cpus = g_msr_cpus < ZQ_CPU_MAX_MSR_CPUS ? g_msr_cpus : ZQ_CPU_MAX_MSR_CPUS;
        for (int cpu = 0; cpu < cpus; cpu++) {
            if (g_msr_fd[cpu] < 0)
                continue;
            const uint64_t aperf = read_msr(cpu, 0xE8);
            if (!first && now > previous_time)
                g_msr_mhz[cpu].store(uint32_t((aperf - previous_aperf[cpu]) / (now - previous_time)));
            previous_aperf[cpu] = aperf;
            g_msr_temperature[cpu].store(read_temperature(cpu));
        }
        previous_time = now;
        first = false;
        zq_sleep(1000);
    }
}

} // namespace

// Builds a snapshot for cpu_average_power, starting the background thread on the first call.
// Process times and the per-CPU readings are always filled. Without CPU 0's msr file it returns
// false, and valid stays false.
bool cpu_get_energy_state(cpu_energy_state* state)
{
    detect();
    int expected = 0;
    if (g_energy_thread_started.compare_exchange_strong(expected, 1)) {
        const bool thread_started = zq_thread_start_impl(energy_thread, nullptr, nullptr, __FILE__, __LINE__,
                                                         "cpu_get_energy_state");
        ZQ_FATAL_ASSERT(thread_started);
    }
    memset(state, 0, sizeof(*state));
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        state->user_us = timeval_us(ru.ru_utime);
        state->system_us = timeval_us(ru.ru_stime);
    }
    state->time_us = zq_microsecond_clock();
    for (int i = 0; i < ZQ_CPU_MAX_MSR_CPUS; i++) {
        state->mhz[i] = g_msr_mhz[i].load();
        state->temperature[i] = g_msr_temperature[i].load();
    }
    if (g_msr_cpus == 0 || g_msr_fd[0] < 0)
        return false;
    const uint64_t units = read_msr(0, 0x606);
    // The unit is 1/2^n with n from bits 8 to 12: n = 14 gives about 6.1e-5 per count.
    const double energy_unit = 1.0 / double(1u << ((units >> 8) & 0x1F));
    const double dram_unit = is_fam6_xeon ? 1.53e-5 : energy_unit;
    // One CPU per socket is read: 16 threads on 2 sockets reads CPUs 0 and 8.
    const int step = g_info.sockets > 0 ? g_info.threads / g_info.sockets : g_info.threads;
    for (int cpu = 0; cpu < g_msr_cpus; cpu += step > 0 ? step : 1) {
        // Counters are masked to 32 bits; cpu_average_power uses only differences between two
        // snapshots.
        state->package_joules += double(read_msr(cpu, 0x611) & 0xFFFFFFFFu) * energy_unit;
        state->pp0_joules += double(read_msr(cpu, 0x639) & 0xFFFFFFFFu) * energy_unit;
        state->pp1_joules += double(read_msr(cpu, 0x641) & 0xFFFFFFFFu) * energy_unit;
        state->dram_joules += double(read_msr(cpu, 0x619) & 0xFFFFFFFFu) * dram_unit;
    }
    // When the core counter reads zero, core energy is taken as package minus DRAM.
    if (state->pp0_joules == 0)
        state->pp0_joules = state->package_joules - state->dram_joules;
    state->valid = true;
    return true;
}

// Turns two snapshots into shares and watts, where watts = joule difference * 1e6 / elapsed
// microseconds, so 3 J over 500000 us gives 6 W. The power fields stay zero unless both snapshots
// are valid and time moved forward.
void cpu_average_power(const cpu_energy_state* before, const cpu_energy_state* after, cpu_average_power_info* out)
{
    memset(out, 0, sizeof(*out));
    detect();
    const int64_t elapsed = int64_t(after->time_us - before->time_us);
    const double scale = double(g_info.threads) * double(elapsed);
    // scale is zero when the thread count or elapsed time is zero; the shares then stay 0.
    if (scale != 0) {
        out->user_share = float(double(after->user_us - before->user_us) / scale);
        out->system_share = float(double(after->system_us - before->system_us) / scale);
    }
    if (before->valid && after->valid && elapsed > 0) {
        out->package_watts = (after->package_joules - before->package_joules) * 1e6 / double(elapsed);
        out->core_watts = (after->pp0_joules - before->pp0_joules) * 1e6 / double(elapsed);
        out->uncore_watts = (after->pp1_joules - before->pp1_joules) * 1e6 / double(elapsed);
        out->dram_watts = (after->dram_joules - before->dram_joules) * 1e6 / double(elapsed);
        out->cpus = g_info.threads;
        // Averages cover the first min(threads, ZQ_CPU_MAX_MSR_CPUS) entries of the later
        // snapshot.
        const int n = out->cpus < ZQ_CPU_MAX_MSR_CPUS ? out->cpus : ZQ_CPU_MAX_MSR_CPUS;
        int64_t temperature = 0;
        int64_t mhz = 0;
        for (int i = 0; i < ZQ_CPU_MAX_MSR_CPUS; i++) {
            out->mhz[i] = after->mhz[i];
            out->temperature[i] = after->temperature[i];
        }
        for (int i = 0; i < n; i++) {
            temperature += after->temperature[i];
            mhz += after->mhz[i];
        }
        out->average_temperature = n > 0 ? int32_t(temperature / n) : 0;
        out->average_mhz = n > 0 ? int32_t(mhz / n) : 0;
    }
}

// Prints settings read from CPU 0 only, scaled by the unit fields of register 0x606.
void cpu_show_msrs(FILE* file)
{
    detect();
    if (g_msr_cpus == 0 || g_msr_fd[0] < 0) {
        zq_fprintf(file, "MSRs not available\n");
        return;
    }
    zq_fprintf(file, "MSRS\n");
    const uint64_t units = read_msr(0, 0x606);
    const double power_unit = 1.0 / double(1u << (units & 0xF));
    const double energy_unit = 1.0 / double(1u << ((units >> 8) & 0x1F));
    const double time_unit = 1.0 / double(1u << ((units >> 16) & 0xF));
    zq_fprintf(file, "MSR: %30s %f\n", "power_units", power_unit);
    zq_fprintf(file, "MSR: %30s %f\n", "cpu_energy_units", energy_unit);
    zq_fprintf(file, "MSR: %30s %f\n", "cpu_dram_energy_units", is_fam6_xeon ? 1.53e-5 : energy_unit);
    zq_fprintf(file, "MSR: %30s %f\n", "time units", time_unit);
    const uint64_t info = read_msr(0, 0x614);
    zq_fprintf(file, "MSR: %30s %fW\n", "Thermal spec", double(info & 0x7FFF) * power_unit);
    zq_fprintf(file, "MSR: %30s %fW\n", "Package Min Power", double((info >> 16) & 0x7FFF) * power_unit);
    zq_fprintf(file, "MSR: %30s %fW\n", "Package MaxPower", double((info >> 32) & 0x7FFF) * power_unit);
    zq_fprintf(file, "MSR: %30s %fW\n", "Package maximum time window", double((info >> 48) & 0x7F) * time_unit);
    zq_fprintf(file, "MSR: %30s 0x%L64x\n", "PP0_POLICY", read_msr(0, 0x63A));
    zq_fprintf(file, "MSR: %30s 0x%L64x\n", "PP1_POLICY", read_msr(0, 0x642));
    const uint64_t limit = read_msr(0, 0x610);
    zq_fprintf(file, "MSR: %30s %s\n", "Package power limits", (limit >> 63) & 1 ? "Locked" : "Unlocked");
    // The two limits share one register, the second in the upper 32 bits with the same field
    // layout.
    for (int k = 0; k < 2; k++) {
        const uint64_t v = limit >> (32 * k);
        const double watts = double(v & 0x7FFF) * power_unit;
        // Window = 2^Y * (1 + Z/4) time units, with Y from bits 17 to 21 and Z from bits 22 and
        // 23: Y=3 and Z=2 give 8*1.5 = 12 units.
        const double seconds =
            double(1u << ((v >> 17) & 0x1F)) * (1.0 + double((v >> 22) & 0x3) / 4.0) * time_unit;
        zq_fprintf(file, "MSR: %30s %fW for %fs (%s, %s)\n", k == 0 ? "Package power limit 1" : "Package power limit 2",
                   watts, seconds, (v >> 15) & 1 ? "Enabled" : "Disabled", (v >> 16) & 1 ? "Clamped" : "Not Clamped");
    }
    const int target = int((read_msr(0, 0x1A2) >> 16) & 0xFF);
    zq_fprintf(file, "MSR: %30s %d\n", "Activation temp", target);
    zq_fprintf(file, "MSR: %30s %d\n", "Core temp ", int(read_temperature(0)));
}

// ---- virtual-machine checks ----

namespace {

// Reads at most size-1 bytes, keeping any trailing newline, and terminates them. Returns false if
// the file cannot be opened.
bool read_board_serial(char* serial, size_t size)
{
    FILE* f = fopen("/sys/class/dmi/id/board_serial", "r");
    if (f == nullptr)
        return false;
    const size_t n = fread(serial, 1, size - 1, f);
    fclose(f);
    serial[n] = '\0';
    return true;
}

// Loads fixed values into four registers, executes IN on the port in EDX, and reports a match when
// EBX comes back equal to the value first put in EAX. Both callers run it only after the serial
// prefix matched.
bool vmware_port_probe()
{
    uint32_t eax = 0x564D5868u;
    uint32_t ebx = 0xFFFFFFFFu;
    uint32_t ecx = 10;
    uint32_t edx = 0x5658;
    __asm__ __volatile__("inl %%dx, %%eax" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx));
    return ebx == 0x564D5868u;
}

} // namespace

// Returns false and changes nothing for a null info or one already virtualised. When both checks
// match, it marks info and copies the serial in as the hypervisor vendor.
bool dmi_vm_check(zq_cpu_info_t* info)
{
    if (info == nullptr || info->virtualised)
        return false;
    char serial[64];
    if (!read_board_serial(serial, sizeof(serial)) || !zq_cpu_info_detail::dmi_serial_names_vmware(serial))
        return false;
    if (!vmware_port_probe())
        return false;
    info->virtualised = 1;
    zq_string_copy(info->hypervisor_vendor, sizeof(info->hypervisor_vendor), serial);
    return true;
}

// The same two checks, without touching any info.
bool hypervisor_port_check()
{
    char serial[64];
    if (!read_board_serial(serial, sizeof(serial)) || !zq_cpu_info_detail::dmi_serial_names_vmware(serial))
        return false;
    return vmware_port_probe();
}

// Prints a notice and returns 0 for any register.
uint32_t gpu_pcie_read(uint32_t reg)
{
    (void)reg;
    zq_printf("gpu_pcie_read not enabled\n");
    return 0;
}

// Ignores both arguments.
void gpu_pcie_write(uint32_t reg, uint32_t value)
{
    (void)reg;
    (void)value;
}

void gpu_pcie_info()
{
}
