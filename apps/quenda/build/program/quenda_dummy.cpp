// quenda with every call answered by the dummy consumer: the program the entry
// tests start, since no option selects that mode. Two test hooks, from the
// environment: QUENDA_TEST_STATFS_DELAY_MS makes every statfs of the disk monitor
// take that long; QUENDA_TEST_SETUP_DELAY_MS makes every new call's set-up under the
// call manager's lock take that long; QUENDA_TEST_SETUP_BOUNDS="calls,ms" sets the
// overload bounds on calls in set-up; QUENDA_TEST_CONSUMER_START_DELAY_MS makes every
// call's consumer start take that long (outside the lock); QUENDA_TEST_SIP_CONNECTIONS sizes
// the SIP connection table; QUENDA_TEST_HOLD_LOCK_MS holds a tracked mutex that long, two
// seconds after start; QUENDA_TEST_CHILDREN starts that many sleeping /bin/sh
// children and hands them to the call manager's supervision, as recordings would;
// QUENDA_TEST_SIP_PENDING_GATE names a file: the SIP connections' pending threads
// hand no accept to the stack until it exists.
#include "apps/quenda/build/quenda_entry.h"
#include "apps/quenda/cmgr/call.h"
#include "apps/quenda/cmgr/call_manager_impl.h"
#include "apps/quenda/cmgr/ffmpeg_child.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "server/common/sip_network_connection_provider/server_sip_network_connection_provider.h"

#include <spawn.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace {

long s_children = 0;
std::string s_pending_gate;

void waitForPendingGate()
{
    while (access(s_pending_gate.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void startChildren(Quenda::Cmgr::Interface* interface)
{
    auto* cmgr = static_cast<Quenda::Cmgr::Cmgr*>(interface);
    for (long i = 0; i < s_children; ++i) {
        char shell[] = "/bin/sh";
        char dashC[] = "-c";
        char command[] = "sleep 600";
        char* argv[] = {shell, dashC, command, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0)
            cmgr->childProcessManager_notifyNewChild(pid, "sh", nullptr);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (const char* children = getenv("QUENDA_TEST_CHILDREN")) {
        s_children = strtol(children, nullptr, 10);
        Quenda::Entry::call_manager_created_hook = startChildren;
    }
    if (const char* delay = getenv("QUENDA_TEST_STATFS_DELAY_MS")) {
        const long ms = strtol(delay, nullptr, 10);
        Quenda::Cmgr::Impl::s_statfs_for_tests = [ms](const char* path, struct statfs* out) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return statfs(path, out);
        };
    }
    if (const char* delay = getenv("QUENDA_TEST_SETUP_DELAY_MS"))
        Quenda::Cmgr::Impl::s_setup_delay_for_tests = uint32_t(strtoul(delay, nullptr, 10));
    if (const char* delay = getenv("QUENDA_TEST_CONSUMER_START_DELAY_MS"))
        Quenda::Cmgr::Call::s_consumer_start_delay_for_tests = uint32_t(strtoul(delay, nullptr, 10));
    if (const char* connections = getenv("QUENDA_TEST_SIP_CONNECTIONS"))
        Quenda::Cmgr::Impl::s_sip_connections_for_tests = uint32_t(strtoul(connections, nullptr, 10));
    if (const char* gate = getenv("QUENDA_TEST_SIP_PENDING_GATE")) {
        s_pending_gate = gate;
        ServerSipNetworkConnectionProvider::s_pending_pass_hook_for_tests = waitForPendingGate;
    }
    if (const char* bounds = getenv("QUENDA_TEST_SETUP_BOUNDS")) {
        char* end = nullptr;
        Quenda::Cmgr::Impl::s_max_calls_in_setup = uint32_t(strtoul(bounds, &end, 10));
        if (*end == ',')
            Quenda::Cmgr::Impl::s_max_setup_age_ms = uint32_t(strtoul(end + 1, &end, 10));
        // A third figure bounds the writers' backlog apart (0: as the age).
        Quenda::Cmgr::Impl::s_max_writer_backlog_ms = *end == ',' ? uint32_t(strtoul(end + 1, nullptr, 10)) : 0;
    }
    if (const char* gate = getenv("QUENDA_TEST_WRITER_GATE"))
        Quenda::Cmgr::setFfmpegStartGateForTests(gate);
    if (const char* hold = getenv("QUENDA_TEST_HOLD_LOCK_MS")) {
        const long ms = strtol(hold, nullptr, 10);
        std::thread([ms] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ZqMutex* mutex = zq_mutex_create("test->held", __FILE__, __LINE__);
            zq_mutex_lock(mutex, __FILE__, __LINE__);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            zq_mutex_unlock(mutex, __FILE__, __LINE__);
        }).detach();
    }
    return Quenda::Entry::quendaMain(argc, argv, 2);
}
