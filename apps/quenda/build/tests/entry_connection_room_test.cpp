// quenda's SIP connection table as a peer sees it: while an entry is free no
// connection is closed to make room, a connection in its first moments is never
// closed, and a table filled by silent connections before any of them reached the
// SIP stack still gets its room made once they have.
#include "apps/quenda/build/tests/quenda_process.h"
#include "protocols/sip/sip_stack/sip_stack.h"

#include <poll.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quenda_test;

// One plain TCP connection from the test to quenda's SIP port.
class Peer
{
public:
    explicit Peer(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Peer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return m_fd >= 0; }

    // Sends an OPTIONS request and returns the status line of its answer; empty when
    // the connection was closed or nothing came within the limit.
    std::string options(uint16_t port, const std::string& name, std::chrono::milliseconds limit = 20000ms)
    {
        sockaddr_in own{};
        socklen_t length = sizeof(own);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&own), &length);
        const std::string local = "127.0.0.1:" + std::to_string(ntohs(own.sin_port));
        const std::string target = "sip:quenda@127.0.0.1:" + std::to_string(port);
        const std::string request = "OPTIONS " + target + " SIP/2.0\r\n"
                                    "Via: SIP/2.0/TCP " + local + ";branch=z9hG4bK-room-" + name + "\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "From: <sip:" + name + "@" + local + ">;tag=" + name + "\r\n"
                                    "To: <" + target + ">\r\n"
                                    "Call-ID: room-" + name + "@127.0.0.1\r\n"
                                    "CSeq: 1 OPTIONS\r\n"
                                    "Content-Length: 0\r\n\r\n";
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return std::string();
        std::string received;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (received.find("\r\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                return std::string();
            char buffer[2048];
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return std::string();
            received.append(buffer, size_t(n));
        }
        return received.substr(0, received.find("\r\n"));
    }

    // The peer has closed it (end of file or an error on a read that does not wait).
    bool closedByPeer() const
    {
        char byte = 0;
        const ssize_t n = recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int m_fd = -1;
};

size_t closedCount(const std::vector<std::unique_ptr<Peer>>& peers)
{
    size_t closed = 0;
    for (const auto& peer : peers)
        closed += peer->closedByPeer() ? 1 : 0;
    return closed;
}

constexpr const char* kRoomClosure = "closed a connection that sent no request";

class QuendaConnectionRoom : public ::testing::Test
{
protected:
    void startDummy(size_t table)
    {
        quenda.environment.emplace_back("QUENDA_TEST_SIP_CONNECTIONS", std::to_string(table));
        sipPort = freePort();
        quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort),
                      "-sips-port", "0"});
        ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) +
                                         " now present"))
            << quenda.output();
        ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    }

    // `count` connections that each send OPTIONS and get their 200, held open.
    void openBusy(std::vector<std::unique_ptr<Peer>>* peers, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            peers->push_back(std::make_unique<Peer>(sipPort));
            ASSERT_TRUE(peers->back()->connected()) << i;
            ASSERT_EQ(peers->back()->options(sipPort, "busy" + std::to_string(i)), "SIP/2.0 200 OK")
                << i << quenda.output();
        }
    }

    ScratchDir dir;
    QuendaProcess quenda{dir};
    uint16_t sipPort = 0;
};

// A table of three (a call limit of three): A asks for OPTIONS and keeps its
// connection; B connects and takes a moment before its first request; C takes the
// last entry and asks at once. While an entry was free nothing may be closed, and C,
// in its first moments, is not closed either: every one gets its answer and stays.
TEST_F(QuendaConnectionRoom, NewcomersAreKeptWhileAnEntryIsFree)
{
    startDummy(3);
    Peer a(sipPort);
    ASSERT_EQ(a.options(sipPort, "a"), "SIP/2.0 200 OK") << quenda.output();
    Peer b(sipPort);
    ASSERT_TRUE(b.connected());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.options(sipPort, "b"), "SIP/2.0 200 OK") << quenda.output();
    Peer c(sipPort);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.options(sipPort, "c"), "SIP/2.0 200 OK") << quenda.output();
    // Past the grace period: connections that sent a request are never taken for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(Sip::SipStack::kRoomGraceMs + 500));
    EXPECT_FALSE(a.closedByPeer());
    EXPECT_FALSE(b.closedByPeer());
    EXPECT_FALSE(c.closedByPeer());
    EXPECT_EQ(quenda.count(kRoomClosure), 0u) << quenda.output();
}

// All but two entries held by connections that sent requests: a caller takes one,
// one stays free, and its call is answered and recorded as any other.
TEST_F(QuendaConnectionRoom, TableNearlyFullOfBusyConnectionsAdmitsACaller)
{
    constexpr size_t kTable = 16;
    startDummy(kTable);
    std::vector<std::unique_ptr<Peer>> busy;
    openBusy(&busy, kTable - 2);
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort), 0) << sippLog(dir)
                                                                                     << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: remote teardown")) << quenda.output();
    EXPECT_EQ(closedCount(busy), 0u);
    EXPECT_EQ(quenda.count(kRoomClosure), 0u) << quenda.output();
}

// A burst of silent connections fills the table and more are refused while the
// pending thread has handed none of them to the SIP stack, so nothing could be closed
// then: the room is owed, and made once they are in the stack and past their grace
// period, without any further connection arriving. A caller then gets in.
TEST_F(QuendaConnectionRoom, RoomOwedDuringABurstIsMadeOnceTheAcceptsReachTheStack)
{
    constexpr size_t kTable = 8;
    const std::string gate = dir.file("pending.gate");
    quenda.environment.emplace_back("QUENDA_TEST_SIP_PENDING_GATE", gate);
    startDummy(kTable);
    std::vector<std::unique_ptr<Peer>> idle;
    for (size_t i = 0; i < kTable * 2; ++i) {
        idle.push_back(std::make_unique<Peer>(sipPort));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // The table filled while the accepts waited: the rest were refused.
    ASSERT_TRUE(quenda.waitForOutput("SIP: connection limit reached")) << quenda.output();
    ASSERT_TRUE(waitFor([&] { return closedCount(idle) == kTable; })) << closedCount(idle);
    EXPECT_EQ(quenda.count(kRoomClosure), 0u) << quenda.output();

    writeFile(gate, "");
    ASSERT_TRUE(quenda.waitForOutput(std::string("SIP: connection table full, ") + kRoomClosure + ", 127.0.0.1:",
                                     20000ms))
        << quenda.output();
    ASSERT_TRUE(waitFor([&] { return closedCount(idle) == kTable + 1; })) << closedCount(idle);
    // Only the one owed.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(closedCount(idle), kTable + 1);
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_call.xml") + " -m 1", sipPort), 0) << sippLog(dir)
                                                                                     << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: remote teardown")) << quenda.output();
}

} // namespace
