#pragma once
// One process-wide description of the machine's processors (CPUID and
// /proc/cpuinfo): texts, socket/core/thread counts, speed, the SIMD capability
// mask that picks the video kernels, and the CPU rating used to size thread
// pools and judge load. Also a tracker of the process's own CPU use and
// model-specific-register diagnostics (energy, power limits, temperatures).

#include <cstdint>
#include <cstdio>

#define ZQ_CPU_CAP_MMX 0x1u
#define ZQ_CPU_CAP_SSE 0x2u
#define ZQ_CPU_CAP_SSE2 0x4u
#define ZQ_CPU_CAP_SSE3 0x8u
#define ZQ_CPU_CAP_SSSE3 0x10u
#define ZQ_CPU_CAP_SSE41 0x20u
#define ZQ_CPU_CAP_SSE42 0x40u
#define ZQ_CPU_CAP_AES 0x80u
#define ZQ_CPU_CAP_AVX 0x100u
#define ZQ_CPU_CAP_NEON 0x200u
#define ZQ_CPU_CAP_AVX2 0x400u

#define ZQ_CPU_MAX_MSR_CPUS 128

struct zq_cpu_info
{
    const char* description;  // 1024-byte process-wide areas, never freed
    const char* features;
    const char* cpuid_dump;
    int32_t sockets;
    int32_t cores;
    int32_t threads;
    uint32_t caps;
    int32_t mhz;
    float rating;
    float rating2;
    uint8_t virtualised;
    char hypervisor_vendor[65];
    int32_t numa_nodes;
};
typedef zq_cpu_info zq_cpu_info_t;

void zq_cpu_info(zq_cpu_info_t* out);
uint32_t zq_cpu_get_caps();
bool zq_cpu_is_virtualized();
// Narrows the capability mask: "sse2", "sse3", "ssse3", "sse4", "avx" or "no_neon".
void zq_cpu_info_limit_caps(const char* text);

struct cpu_usage
{
    zq_cpu_info_t info;
    uint64_t previous_system_us;
    uint64_t previous_user_us;
    float process_cpu;
    float total_share;
    float system_share;
    float user_share;
    float total_cpu;
    float available_cpu;
    float available_cpu_filtered_low;
    int32_t samples;
    uint64_t last_sample_us;
};

void cpu_usage_init(cpu_usage* usage);
void cpu_usage_poll(cpu_usage* usage);
float get_process_cpu_usage(cpu_usage* usage);
float get_available_cpu(cpu_usage* usage);
float get_available_cpu_filtered_low(cpu_usage* usage);
float get_total_cpu(cpu_usage* usage);

struct cpu_energy_state
{
    bool valid;
    uint64_t time_us;
    uint64_t user_us;
    uint64_t system_us;
    double package_joules;
    double pp0_joules;
    double pp1_joules;
    double dram_joules;
    uint32_t mhz[ZQ_CPU_MAX_MSR_CPUS];
    uint32_t temperature[ZQ_CPU_MAX_MSR_CPUS];
};

struct cpu_average_power_info
{
    double core_watts;
    double uncore_watts;
    double package_watts;
    double dram_watts;
    float user_share;
    float system_share;
    int32_t cpus;
    int32_t average_temperature;
    int32_t average_mhz;
    uint32_t mhz[ZQ_CPU_MAX_MSR_CPUS];
    uint32_t temperature[ZQ_CPU_MAX_MSR_CPUS];
};

bool cpu_get_energy_state(cpu_energy_state* state);
void cpu_average_power(const cpu_energy_state* before, const cpu_energy_state* after, cpu_average_power_info* out);
void cpu_show_msrs(FILE* file);

bool dmi_vm_check(zq_cpu_info_t* info);
// Probes the hypervisor's I/O port only where the firmware serial names that
// hypervisor; elsewhere the port access would kill the process.
bool hypervisor_port_check();

uint32_t gpu_pcie_read(uint32_t reg);
void gpu_pcie_write(uint32_t reg, uint32_t value);
void gpu_pcie_info();

namespace zq_cpu_info_detail {
typedef void (*cpuid_fn)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
void native_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
// Fills info from CPUID through fn; the texts go to the given 1024-byte areas.
void detect_cpuid(zq_cpu_info_t* info, cpuid_fn fn, char* description, char* features, char* dump);
void detect_proc_cpuinfo(zq_cpu_info_t* info, FILE* f);
void compute_rating(zq_cpu_info_t* info);
uint32_t limit_caps(uint32_t caps, const char* text);
bool dmi_serial_names_vmware(const char* serial);
}
