// Sockets tied to a device by name: TCP and UDP refuse a name that is too long rather than
// cut it to a device it happens to begin with. Runs on a thread of its own in a private
// network namespace whose loopback device carries a 15-character name.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/network_socket/network_socket_tcp.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/network_socket/tests/socket_test_support.h"

namespace {

const char kLongDevice[] = "zqfifteenchars0";  // IFNAMSIZ - 1 characters
static_assert(sizeof(kLongDevice) == IFNAMSIZ, "a name of the longest length a device can have");

struct DeviceCase
{
    std::string name;
    bool tcp;
    IpAddress::IP_ADDRESS_TYPE family;
    bool created;
};

// Renames this thread's loopback device (down in a fresh namespace) to kLongDevice.
bool renameLoopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    strcpy(request.ifr_name, "lo");
    strcpy(request.ifr_newname, kLongDevice);
    const bool renamed = ioctl(fd, SIOCSIFNAME, &request) == 0;
    close(fd);
    return renamed;
}

bool createsSocket(const DeviceCase& c)
{
    if (c.tcp) {
        NetworkSocketTcp* socket = NetworkSocket::createTcp(0, c.name.c_str(), c.family);
        if (socket)
            socket->destroy();
        return socket != nullptr;
    }
    NetworkSocketUdp* socket = NetworkSocket::createUdp(0, c.name.c_str(), c.family);
    if (socket)
        socket->destroy();
    return socket != nullptr;
}

TEST(DeviceNames, TooLongNamesAreRefusedNotCut)
{
    CaptureLogger logger;
    socketTestEnvironment(&logger);
    const std::string exact = kLongDevice;
    std::vector<DeviceCase> cases;
    for (bool tcp : {true, false}) {
        for (IpAddress::IP_ADDRESS_TYPE family : {IpAddress::IP_ADDRESS_V4, IpAddress::IP_ADDRESS_V6}) {
            // The device itself: binding by name works, so a cut name would bind too.
            cases.push_back({exact, tcp, family, true});
            // One character more, and a long name: their first 15 characters name the device.
            cases.push_back({exact + "1", tcp, family, false});
            cases.push_back({exact + "_and_then_some", tcp, family, false});
        }
    }

    bool isolated = false;
    std::vector<bool> outcomes;
    // Only this thread enters the new namespace; its sockets are created there.
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0 || !renameLoopback())
            return;
        isolated = true;
        for (const DeviceCase& c : cases)
            outcomes.push_back(createsSocket(c));
    });
    worker.join();
    if (!isolated)
        GTEST_SKIP() << "no private network namespace (needs CAP_SYS_ADMIN)";
    ASSERT_EQ(cases.size(), outcomes.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].created, outcomes[i])
            << (cases[i].tcp ? "TCP" : "UDP") << (cases[i].family == IpAddress::IP_ADDRESS_V4 ? " v4 " : " v6 ")
            << "\"" << cases[i].name << "\"";
}

} // namespace
