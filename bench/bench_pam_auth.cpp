// Password authentication latency through the real libpam: libpam_qrv.so
// (credential cache stand-in on its UNIX socket, store of N users) against
// pam_unix.so (/etc/passwd and /etc/shadow of N users), with the same SHA-256
// crypt hash for every user. Runs in a private mount namespace: the user
// files are bind-mounted over /etc only there.

#include "pam/testing/pam_test_harness.h"

#include <benchmark/benchmark.h>

#include <security/pam_appl.h>

#include <memory>
#include <sstream>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

namespace {

// The one password every generated user has; each iteration answers PAM's prompt with it, and the
// stored hash is made from it.
const char* kPassword = "Bench-Secret-1";

// The build tree holding this program (<build>/bench/bench_pam_auth).
std::string build_dir()
{
    char path[4096];
    // readlink does not add a terminating NUL, so n is used as the length; on failure n is -1 and
    // the path comes out empty.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Two path components are dropped, turning <build>/bench/bench_pam_auth into <build>.
    for (int up = 0; up < 2; ++up) {
        exe = exe.substr(0, exe.find_last_of('/'));
    }
    return exe;
}

// The shared fixture: scratch directory, running cache daemon, the user count it was built for,
// and whether it is usable, with the reason as skip text when not.
struct Lab {
    std::string dir;
    std::unique_ptr<pam_testing::ChildProcess> daemon;
    int users = 0;
    bool ok = false;
    std::string why;
};

Lab& lab_for(int users)
{
    // A single static fixture is rebuilt only when the user count changes, so benchmarks with the
    // same argument reuse the files, mounts and daemon.
    static Lab lab;
    if (lab.users == users) {
        return lab;
    }
    // The previous daemon object goes before the store it served is rewritten.
    lab.daemon.reset();
    lab.users = users;
    lab.ok = false;
    if (::access((build_dir() + "/pam/qrv/libpam_qrv.so").c_str(), R_OK) != 0) {
        lab.why = "libpam_qrv.so is not built (build the pam_qrv and credcache_daemon targets)";
        return lab;
    }
    if (!pam_testing::enter_private_var(lab.why)) {
        return lab;
    }
    // The directory is created once and reused; the files in it are overwritten for each user
    // count.
    if (lab.dir.empty()) {
        lab.dir = pam_testing::make_temp_dir();
    }
    // Hashing is done once for all sizes, since every user shares the same hash.
    static const std::string hash = pam_testing::openssl_sha256_crypt(kPassword, "benchsalt1234567");
    std::ostringstream store;
    std::ostringstream passwd;
    std::ostringstream shadow;
    passwd << "root:x:0:0:root:/root:/bin/sh\n";
    shadow << "root:*:19000:0:99999:7:::\n";
    store << "{\"users\":{";
    for (int i = 0; i < users; ++i) {
        const std::string name = "user" + std::to_string(i);
        std::string key;
        for (char c : name) {
            char hex[4];
            // The store key is the user name in lowercase hex, two digits per byte: "user0"
            // becomes "7573657230".
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            key += hex;
        }
        // Both password and salt hold the full crypt hash; uid 2000 + i matches the passwd line
        // below.
        store << (i ? "," : "") << "\"" << key << "\":{\"password\":\"" << hash << "\",\"salt\":\"" << hash
              << "\",\"uid\":\"" << 2000 + i << "\"}";
        passwd << name << ":x:" << 2000 + i << ":1000::/nonexistent:/bin/sh\n";
        shadow << name << ":" << hash << ":19000:0:99999:7:::\n";
    }
    store << "}}";
    pam_testing::write_file(lab.dir + "/store.json", store.str());
    pam_testing::write_file(lab.dir + "/passwd", passwd.str());
    pam_testing::write_file(lab.dir + "/shadow", shadow.str());
    ::umount("/etc/passwd");
    ::umount("/etc/shadow");
    // These bind mounts only affect the private mount namespace entered above; the umount calls
    // first clear any binds left by an earlier size, and their errors are ignored.
    if (::mount((lab.dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((lab.dir + "/shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
        lab.why = "cannot bind-mount the user files";
        return lab;
    }
    // Each service is a file in lab.dir named after the service that PamTransaction is given.
    pam_testing::write_file(lab.dir + "/bench-qrv", "auth required " + build_dir() + "/pam/qrv/libpam_qrv.so\n");
    pam_testing::write_file(lab.dir + "/bench-unix", "auth required pam_unix.so nodelay\n");
    lab.daemon = std::make_unique<pam_testing::ChildProcess>(
        build_dir() + "/platform/credcache_daemon/credcache",
        std::map<std::string, std::string>{{"CONFSTORE_FILE", lab.dir + "/store.json"}});
    // The fixture is usable only once the daemon reports ready.
    lab.ok = lab.daemon->ready();
    if (!lab.ok) {
        lab.why = "credential cache stand-in did not start";
    }
    return lab;
}

void authenticate_loop(benchmark::State& state, const char* service, bool known = true)
{
    const int users = static_cast<int>(state.range(0));
    Lab& lab = lab_for(users);
    if (!lab.ok) {
        state.SkipWithError(lab.why.c_str());
        return;
    }
    // The last entry: worst case for a file scan.
    const std::string user = known ? "user" + std::to_string(users - 1) : "nosuchuser";
    for (auto _ : state) {
        // Each iteration opens a fresh transaction, so the timing includes PAM setup and teardown
        // as well as the check.
        pam_testing::PamTransaction t(lab.dir, service, user.c_str());
        t.answers = {kPassword};
        // An unknown user must fail with PAM_AUTH_ERR; any other result, including success, stops
        // the benchmark.
        if (pam_authenticate(t.handle(), 0) != (known ? PAM_SUCCESS : PAM_AUTH_ERR)) {
            state.SkipWithError("authentication failed");
            return;
        }
    }
}

void BM_AuthQrv(benchmark::State& state) { authenticate_loop(state, "bench-qrv"); }
void BM_AuthUnix(benchmark::State& state) { authenticate_loop(state, "bench-unix"); }
// An unknown user should cost as much as a known one (no timing tell).
void BM_AuthQrvUnknownUser(benchmark::State& state) { authenticate_loop(state, "bench-qrv", false); }

// The argument is the user count: 10 against 10000 shows how lookup scales with the store or file
// size.
BENCHMARK(BM_AuthQrv)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthUnix)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthQrvUnknownUser)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
