// CPU description: CPUID decoding with a fake CPUID, /proc/cpuinfo reading
// against lscpu and nproc, the rating, capability limits and CPU usage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <array>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/tests/test_support.h"

namespace {

// Register values for each CPUID leaf, read by fake_cpuid; each test clears and refills the map
// before detecting.
std::map<uint32_t, std::array<uint32_t, 4>> g_fake_leaves;

// Stands in for the CPUID instruction. regs take eax, ebx, ecx and edx in that order, the sub-leaf
// is ignored, and any leaf missing from the map reads as all zeros.
void fake_cpuid(uint32_t leaf, uint32_t, uint32_t regs[4])
{
    auto it = g_fake_leaves.find(leaf);
    for (int i = 0; i < 4; i++)
        regs[i] = it != g_fake_leaves.end() ? it->second[i] : 0;
}

uint32_t vendor_word(const char* four)
{
    uint32_t w;
    // memcpy copies the four characters in memory order, which on a little-endian machine puts the
    // first character in the low byte, as CPUID does.
    memcpy(&w, four, 4);
    return w;
}

void set_vendor(const char* twelve)
{
    // CPUID leaf 0 spells the vendor across ebx, edx and ecx in that order. So characters 4 to 7
    // go to edx (index 3) and characters 8 to 11 go to ecx (index 2). eax 0x16 reports the highest
    // basic leaf.
    g_fake_leaves[0] = {0x16, vendor_word(twelve), vendor_word(twelve + 8), vendor_word(twelve + 4)};
}

std::string run_command(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p) != nullptr)
        out += buffer;
    pclose(p);
    return out;
}

// Starts from one core, one thread and 1000 MHz, so any other counts in the result must come from
// the fake leaves.
zq_cpu_info_t detect_with_fake(char* description, char* features, char* dump)
{
    zq_cpu_info_t info = {};
    info.cores = 1;
    info.threads = 1;
    info.mhz = 1000;
    zq_cpu_info_detail::detect_cpuid(&info, fake_cpuid, description, features, dump);
    return info;
}

} // namespace

TEST(CpuInfoCpuid, UnknownVendorGivesFourCores)
{
    g_fake_leaves.clear();
    set_vendor("SomeVendorXY");
    // Leaf 1 eax 0xF41 decodes to stepping 1, model 4, family 15. edx sets bits 23, 25 and 26
    // (MMX, SSE, SSE2), giving 0x06800000, as the dump line below shows.
    g_fake_leaves[1] = {0x00000F41, 0x00080000, 0, (1u << 26) | (1u << 25) | (1u << 23)};
    char d[1024], f[1024], dump[1024];
    const zq_cpu_info_t info = detect_with_fake(d, f, dump);
    EXPECT_EQ(info.cores, 4);
    EXPECT_EQ(info.threads, 4);  // no HT bit: threads = cores
    EXPECT_STREQ(d, "Unknown Stepping 1 Model 4 Family 15 Type 0 (Unknown family) ");
    EXPECT_STREQ(f, "MMX SSE SSE2 ");
    EXPECT_EQ(info.caps, ZQ_CPU_CAP_MMX | ZQ_CPU_CAP_SSE | ZQ_CPU_CAP_SSE2);
    EXPECT_EQ(info.virtualised, 0);
    // Fourteen leaves, in order.
    std::istringstream lines(dump);
    std::string line;
    std::vector<std::string> leaves;
    // The first sixteen characters of each dump line are "CPUID 0x" followed by the eight-digit
    // leaf.
    while (std::getline(lines, line))
        leaves.push_back(line.substr(0, 16));
    EXPECT_EQ(leaves, (std::vector<std::string>{"CPUID 0x00000000", "CPUID 0x00000001", "CPUID 0x00000002",
                                                "CPUID 0x00000004", "CPUID 0x00000007", "CPUID 0x0000000b",
                                                "CPUID 0x40000000", "CPUID 0x80000000", "CPUID 0x80000001",
                                                "CPUID 0x80000002", "CPUID 0x80000005", "CPUID 0x80000006",
                                                "CPUID 0x80000007", "CPUID 0x80000008"}));
    EXPECT_NE(std::string(dump).find("CPUID 0x00000001: 0x00000f41 0x00080000 0x00000000 0x06800000\n"),
              std::string::npos);
}

TEST(CpuInfoCpuid, IntelVirtualMachineWithEverything)
{
    g_fake_leaves.clear();
    set_vendor("GenuineIntel");
    // Family 6, extended model 3, model 15 -> model 63 (Haswell-EP); 16 logical per package.
    const uint32_t eax = (3u << 16) | (6u << 8) | (15u << 4) | 2u;
    // ecx bits 0, 9, 19, 20, 25, 28, 30 and 31 are SSE3, SSSE3, SSE4.1, SSE4.2, AES, AVX, RDRAND
    // and the hypervisor flag, in the same order as the expected feature string.
    const uint32_t ecx = 1u | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25) | (1u << 28) | (1u << 30) | (1u << 31);
    // edx bit 28 is HT. ebx bits 16 to 23 of leaf 1 give 16 logical processors, so threads come
    // out as 16.
    const uint32_t edx = (1u << 23) | (1u << 25) | (1u << 26) | (1u << 28);
    g_fake_leaves[1] = {eax, 16u << 16, ecx, edx};
    // Leaf 4 eax bits 26 to 31 hold cores per package minus one, so 7 gives the 8 cores expected.
    g_fake_leaves[4] = {7u << 26, 0, 0, 0};
    // Leaf 7 ebx bit 5 reports AVX2.
    g_fake_leaves[7] = {0, 1u << 5, 0, 0};
    // Leaf 0x40000000 holds the hypervisor vendor in ebx, ecx, edx order, read back as
    // "KVMKVMKVM".
    g_fake_leaves[0x40000000u] = {0, vendor_word("KVMK"), vendor_word("VMKV"), vendor_word("M\0\0\0")};
    char d[1024], f[1024], dump[1024];
    zq_cpu_info_t info = detect_with_fake(d, f, dump);
    EXPECT_EQ(info.cores, 8);
    EXPECT_EQ(info.threads, 16);
    EXPECT_STREQ(d, "Intel Stepping 2 Model 63 Family 6 Type 0 (Haswell-EP) ");
    EXPECT_STREQ(f, "MMX SSE SSE2 SSE3 SSSE3 SSE4.1 SSE4.2 AES AVX RDRAND HYPERVISOR HT AVX2 ");
    EXPECT_EQ(info.caps, 0x5FFu);
    EXPECT_EQ(info.virtualised, 1);
    EXPECT_STREQ(info.hypervisor_vendor, "KVMKVMKVM");
    EXPECT_EQ(zq_cpu_info_detail::limit_caps(info.caps, "avx"), 0x1FFu);
    // Each named limit clears the capabilities above that level. With "sse2" the AES bit, tracked
    // apart from the SSE ladder, is kept.
    EXPECT_EQ(zq_cpu_info_detail::limit_caps(info.caps, "sse2"), 0x87u);  // AES stays
    EXPECT_EQ(zq_cpu_info_detail::limit_caps(info.caps, "sse3"), 0x8Fu);
    EXPECT_EQ(zq_cpu_info_detail::limit_caps(info.caps, "ssse3"), 0x9Fu);
    EXPECT_EQ(zq_cpu_info_detail::limit_caps(info.caps, "sse4"), 0xFFu);
    // "no_neon" leaves an x86 mask unchanged, even with the extra 0x200 bit set.
    EXPECT_EQ(zq_cpu_info_detail::limit_caps(info.caps | 0x200, "no_neon"), info.caps);
}

TEST(CpuInfoCpuidDeathTest, UnknownLimitIsAProgrammingError)
{
    // A limit name outside the known set aborts with this message instead of being ignored.
    EXPECT_DEATH(zq_cpu_info_detail::limit_caps(0xFF, "mmx"), "unknown capability limit");
}

TEST(CpuInfoProc, TwoSocketsEightCoresWithHyperThreading)
{
    std::string text;
    // Builds thirty-two processors: physical id 0 for the first sixteen and 1 for the rest, each
    // package reporting 16 siblings and 8 cores.
    for (int p = 0; p < 32; p++) {
        text += "processor\t: " + std::to_string(p) + "\n";
        text += "physical id\t: " + std::to_string(p / 16) + "\n";
        text += "siblings\t: 16\ncpu cores\t: 8\nbogomips\t: 4800.00\n\n";
    }
    FILE* f = fmemopen(text.data(), text.size(), "r");
    zq_cpu_info_t info = {};
    // These preset counts must be overwritten by detection.
    info.cores = 4;
    info.threads = 4;
    info.caps = ZQ_CPU_CAP_SSE42;
    zq_cpu_info_detail::detect_proc_cpuinfo(&info, f);
    fclose(f);
    // Speed is half the bogomips value, so 4800 gives 2400 MHz.
    EXPECT_EQ(info.mhz, 2400);
    EXPECT_EQ(info.sockets, 2);
    // Cores are the per-package "cpu cores" times the sockets (8 × 2). Threads are the count of
    // processor entries.
    EXPECT_EQ(info.cores, 16);
    EXPECT_EQ(info.threads, 32);
    zq_cpu_info_detail::compute_rating(&info);
    // Rating is MHz × cores × 1.3: 2400 × 16 × 1.3 = 49920.
    EXPECT_FLOAT_EQ(info.rating, float(2400.0 * 16 * 1.3));
    info.caps |= ZQ_CPU_CAP_AVX;
    zq_cpu_info_detail::compute_rating(&info);
    // AVX multiplies by a further 1.2, giving 59904.
    EXPECT_FLOAT_EQ(info.rating, float(2400.0 * 16 * 1.3 * 1.2));
    info.virtualised = 1;
    zq_cpu_info_detail::compute_rating(&info);
    // A virtual machine takes a further 0.75 in float, giving 44928, and rating2 follows rating.
    EXPECT_FLOAT_EQ(info.rating, float(2400.0 * 16 * 1.3 * 1.2) * 0.75f);
    EXPECT_EQ(info.rating2, info.rating);
    info.caps = 0;
    info.virtualised = 0;
    zq_cpu_info_detail::compute_rating(&info);
    // Without SSE4.2 a factor of 0.8 applies while the 1.3 stays: 2400 × 16 × 1.3 × 0.8 = 39936.
    EXPECT_FLOAT_EQ(info.rating, float(2400.0 * 16 * 1.3 * 0.8));
}

TEST(CpuInfoMachine, AgreesWithLscpuAndProcCpuinfo)
{
    zq_cpu_info_t info;
    zq_cpu_info(&info);
    const std::string nproc = run_command("nproc --all");
    // lscpu -p: one line per CPU with its core and socket.
    std::istringstream parsed(run_command("lscpu -p=CPU,CORE,SOCKET"));
    std::string line;
    std::set<int> cpus, sockets;
    std::set<std::pair<int, int>> cores;
    while (std::getline(parsed, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        int cpu = -1, core = -1, socket = -1;
        if (sscanf(line.c_str(), "%d,%d,%d", &cpu, &core, &socket) == 3) {
            cpus.insert(cpu);
            cores.insert({socket, core});
            sockets.insert(socket);
        }
    }
    // Without lscpu output there is nothing to compare against.
    if (cpus.empty())
        GTEST_SKIP() << "lscpu not usable here";
    EXPECT_EQ(size_t(info.threads), cpus.size());
    EXPECT_EQ(info.threads, atoi(nproc.c_str()));
    EXPECT_EQ(size_t(info.sockets), sockets.size());
    // "cpu cores" counts the physical cores of one package.
    EXPECT_EQ(size_t(info.cores), cores.size() / sockets.size());

    // Speed from bogomips, features from the flags line.
    const std::string proc = read_text_file("/proc/cpuinfo");
    const size_t b = proc.find("bogomips");
    ASSERT_NE(b, std::string::npos);
    // Takes the first bogomips value, reading the number after its colon.
    const double bogomips = atof(proc.c_str() + proc.find(':', b) + 1);
    // Adds 0.5 before halving and truncating, so bogomips 4800.00 gives 2400.
    EXPECT_EQ(info.mhz, int((bogomips + 0.5) * 0.5));
    const size_t fl = proc.find("\nflags");
    ASSERT_NE(fl, std::string::npos);
    // The substring runs from just after the colon of the flags line to that line's newline; it is
    // split into words below.
    std::istringstream flags(proc.substr(proc.find(':', fl) + 1, proc.find('\n', fl + 1) - proc.find(':', fl) - 1));
    std::set<std::string> words;
    std::string w;
    while (flags >> w)
        words.insert(w);
    // Maps kernel flag names to capability bits; the kernel calls SSE3 "pni".
    const std::pair<const char*, uint32_t> table[] = {
        {"mmx", ZQ_CPU_CAP_MMX},     {"sse", ZQ_CPU_CAP_SSE},        {"sse2", ZQ_CPU_CAP_SSE2},
        {"pni", ZQ_CPU_CAP_SSE3},    {"ssse3", ZQ_CPU_CAP_SSSE3},    {"sse4_1", ZQ_CPU_CAP_SSE41},
        {"sse4_2", ZQ_CPU_CAP_SSE42}, {"aes", ZQ_CPU_CAP_AES},       {"avx", ZQ_CPU_CAP_AVX},
        {"avx2", ZQ_CPU_CAP_AVX2}};
    for (const auto& [flag, cap] : table)
        EXPECT_EQ((info.caps & cap) != 0, words.count(flag) != 0) << flag;
    EXPECT_EQ(info.virtualised != 0, words.count("hypervisor") != 0);
    EXPECT_EQ(std::string(info.features).find("HYPERVISOR ") != std::string::npos, words.count("hypervisor") != 0);
    EXPECT_EQ(zq_cpu_is_virtualized(), words.count("hypervisor") != 0);
    EXPECT_EQ(zq_cpu_get_caps(), info.caps);
    const std::string lscpu = run_command("lscpu");
    if (lscpu.find("GenuineIntel") != std::string::npos)
        EXPECT_EQ(std::string(info.description).rfind("Intel ", 0), 0u);
    EXPECT_GT(info.rating, 0.0f);
}

TEST(Fresh, FakeCpuinfo)
{
    if (!in_fresh("FakeCpuinfo"))
        GTEST_SKIP();
    // Path of the fake cpuinfo file, passed in by the parent test.
    const std::string fake = getenv("ZQ_TEST_CPUINFO");
    // A private mount namespace lets the fake file stand over /proc/cpuinfo. Making / recursively
    // private keeps the bind mount inside this process. Where any step is refused, the child
    // prints a marker and still passes, so the parent can skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fake.c_str(), "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0) {
        printf("NO_NAMESPACE\n");
        return;
    }
    zq_cpu_info_t info;
    zq_cpu_info(&info);
    printf("RESULT sockets=%d cores=%d threads=%d mhz=%d caps=%x virt=%d rating=%.3f\n", info.sockets, info.cores,
           info.threads, info.mhz, info.caps, int(info.virtualised), double(info.rating));
    // Limits the process-wide capability set, which zq_cpu_get_caps then reads back.
    zq_cpu_info_limit_caps("avx");
    printf("LIMITED caps=%x\n", zq_cpu_get_caps());
}

TEST(CpuInfoMachine, FakeCpuinfoTwoSocketsWithHyperThreading)
{
    const std::string dir = make_temp_dir();
    std::string text;
    for (int p = 0; p < 32; p++)
        text += "processor\t: " + std::to_string(p) + "\nphysical id\t: " + std::to_string(p / 16) +
                "\nsiblings\t: 16\ncpu cores\t: 8\nbogomips\t: 4800.00\n\n";
    write_text_file(dir + "/cpuinfo", text);
    // Runs FakeCpuinfo in a separate process, so its mount and capability limit never touch this
    // process.
    const ChildResult r = run_fresh("FakeCpuinfo", {"ZQ_TEST_CPUINFO=" + dir + "/cpuinfo"});
    remove_tree(dir);
    ASSERT_EQ(r.code, 0) << r.output;
    if (r.output.find("NO_NAMESPACE") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here";
    // The real CPUID decides the factors for AVX, SSE4.2 and virtualisation.
    zq_cpu_info_t real;
    zq_cpu_info(&real);
    double rating = 2400.0 * 16 * 1.3;
    if (real.caps & ZQ_CPU_CAP_AVX)
        rating *= 1.2;
    if (!(real.caps & ZQ_CPU_CAP_SSE42))
        rating *= 0.8;
    // The 0.75 factor is applied after converting to float, the same order as the expectation in
    // the rating test.
    float expected = float(rating);
    if (real.virtualised)
        expected *= 0.75f;
    char line[256];
    snprintf(line, sizeof(line), "RESULT sockets=2 cores=16 threads=32 mhz=2400 caps=%x virt=%d rating=%.3f\n",
             real.caps, int(real.virtualised), double(expected));
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    // The "avx" limit clears only bit 0x400, as in the CPUID test where 0x5FF becomes 0x1FF.
    snprintf(line, sizeof(line), "LIMITED caps=%x\n", real.caps & ~0x400u);
    EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
}

TEST(CpuUsage, FirstPollLeavesSharesAtZeroAndTheFilterIsAsymmetric)
{
    cpu_usage u;
    cpu_usage_init(&u);
    // Before the first poll, both available figures equal the rating.
    EXPECT_EQ(get_available_cpu(&u), u.info.rating);
    EXPECT_EQ(get_available_cpu_filtered_low(&u), u.info.rating);
    cpu_usage_poll(&u);
    // The first poll has no earlier sample, so the process share is zero and the whole rating
    // counts as available.
    EXPECT_EQ(get_process_cpu_usage(&u), 0.0f);
    EXPECT_EQ(get_total_cpu(&u), u.info.rating);
    // volatile keeps the loop from being optimised away, so real CPU time passes before the second
    // poll.
    volatile double sink = 0;
    for (int i = 0; i < 3000000; i++)
        sink = sink + std::sqrt(double(i));
    cpu_usage_poll(&u);
    EXPECT_GT(get_process_cpu_usage(&u), 0.0f);
    EXPECT_EQ(get_available_cpu(&u), u.info.rating);

    // The filter falls halfway at once and rises by 2 % per poll.
    u.available_cpu_filtered_low = 2 * u.info.rating;
    cpu_usage_poll(&u);
    EXPECT_FLOAT_EQ(get_available_cpu_filtered_low(&u), 1.5f * u.info.rating);
    // From zero, a rise moves only 2 % of the gap per poll: 0 + 0.02 × (r − 0) = 0.02r.
    u.available_cpu_filtered_low = 0;
    cpu_usage_poll(&u);
    EXPECT_FLOAT_EQ(get_available_cpu_filtered_low(&u), 0.02f * u.info.rating);
}

TEST(CpuInfoMsr, DiagnosticsWithoutRegisters)
{
    // Only the path without readable model-specific registers is checked here.
    if (access("/dev/cpu/0/msr", R_OK) == 0)
        GTEST_SKIP() << "model-specific registers readable here";
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the report in memory; fclose finalises text and size before they are
    // read.
    FILE* f = open_memstream(&text, &size);
    cpu_show_msrs(f);
    fclose(f);
    EXPECT_STREQ(text, "MSRs not available\n");
    free(text);
    cpu_energy_state s;
    // Without registers, the energy state call fails and marks the state invalid.
    EXPECT_FALSE(cpu_get_energy_state(&s));
    EXPECT_FALSE(s.valid);
    cpu_average_power_info power;
    // Averaging two invalid states gives zero package power.
    cpu_average_power(&s, &s, &power);
    EXPECT_EQ(power.package_watts, 0.0);
}

TEST(CpuInfoVm, PortProbeOnlyWhereTheFirmwareNamesTheHypervisor)
{
    // Serials starting with "VMware-" or "VMW" name the hypervisor; any other serial does not.
    EXPECT_TRUE(zq_cpu_info_detail::dmi_serial_names_vmware("VMware-56 4d"));
    EXPECT_TRUE(zq_cpu_info_detail::dmi_serial_names_vmware("VMW123"));
    EXPECT_FALSE(zq_cpu_info_detail::dmi_serial_names_vmware("Not Specified"));
    // The real board serial decides whether the port probes below may run on this host.
    const std::string serial = read_text_file("/sys/class/dmi/id/board_serial");
    if (zq_cpu_info_detail::dmi_serial_names_vmware(serial.c_str()))
        GTEST_SKIP() << "running on that hypervisor";
    // Elsewhere no port access happens (it would kill the process).
    EXPECT_FALSE(hypervisor_port_check());
    zq_cpu_info_t info = {};
    // The firmware check reports no virtual machine on this host.
    EXPECT_FALSE(dmi_vm_check(&info));
    testing::internal::CaptureStdout();
    // The PCIe read is disabled, says so on stdout and returns 0.
    EXPECT_EQ(gpu_pcie_read(4), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "gpu_pcie_read not enabled\n");
}
