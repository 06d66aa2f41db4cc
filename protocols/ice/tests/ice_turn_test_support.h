#pragma once
// TURN tests: a coturn child on loopback with ports the test picks, and agents whose
// components own real UDP sockets on 127.0.0.1 (or another loopback address), driven
// from the test thread: datagrams in, time-out passes, until a condition holds.

#include "cmake/zq_test_ports.h"
#include "protocols/ice/tests/ice_test_support.h"
#include "protocols/ice/tests/stun_test_support.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace turn_test {

using namespace ice_test;
using stun_test::Bytes;

// A UDP socket bound to the given loopback address on a port the kernel picks.
class UdpSocket
{
public:
    explicit UdpSocket(const char* local = "127.0.0.1")
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, local, &a.sin_addr);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            socklen_t length = sizeof(a);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
            m_port = ntohs(a.sin_port);
        }
        m_address = address(local);
    }
    ~UdpSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    bool sendTo(const uint8_t* data, uint32_t length, const IpAddress* to, uint16_t port) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        memcpy(&a.sin_addr, to->address, 4);
        a.sin_port = htons(port);
        return sendto(m_fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == ssize_t(length);
    }
    // One datagram if one is waiting.
    bool receive(Bytes* out, IpAddress* from, uint16_t* port) const
    {
        uint8_t buffer[65536];
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        const ssize_t n = recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&a), &length);
        if (n <= 0)
            return false;
        out->assign(buffer, buffer + n);
        from->type = IpAddress::IP_ADDRESS_V4;
        memset(from->address, 0, sizeof(from->address));
        memcpy(from->address, &a.sin_addr, 4);
        *port = ntohs(a.sin_port);
        return true;
    }
    uint16_t port() const { return m_port; }
    const IpAddress& localAddress() const { return m_address; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    IpAddress m_address{};
};

// A component owner on a real socket; remembers what it sent and what reached it.
class SocketOwner final : public Ice::ComponentOwner
{
public:
    explicit SocketOwner(const char* local = "127.0.0.1") : socket(local) {}
    bool sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort, const IpAddress* to,
                  uint16_t toPort) override
    {
        (void)from;
        (void)fromPort;
        sent.push_back(Bytes(data, data + length));
        return socket.sendTo(data, length, to, toPort);
    }
    void dataIndicationPayloadReceived(const uint8_t* data, uint16_t length, const IpAddress* peer,
                                       uint16_t peerPort) override
    {
        payloads.push_back(Bytes(data, data + length));
        payload_peer = *peer;
        payload_peer_port = peerPort;
    }
    void remoteAddressBindSuccess() override { binds++; }
    // Requests of a method sent so far (ChannelData-framed ones included).
    uint32_t sentRequests(Stun::Method method) const
    {
        uint32_t n = 0;
        for (const Bytes& b : sent) {
            const uint32_t offset = b.size() >= 4 && (b[0] & 0xC0) == 0x40 ? 4 : 0;
            Stun::Message m;
            if (m.parse(b.data() + offset, uint32_t(b.size() - offset)) && m.getClass() == Stun::ClassRequest &&
                m.getMethod() == method)
                n++;
        }
        return n;
    }

    UdpSocket socket;
    std::vector<Bytes> sent;
    std::vector<Bytes> payloads;
    IpAddress payload_peer{};
    uint16_t payload_peer_port = 0;
    uint32_t binds = 0;
    // Non-STUN, non-ChannelData datagrams that reached the socket.
    std::vector<Bytes> media;
    // Non-STUN ChannelData payloads with their channel numbers.
    std::vector<std::pair<uint16_t, Bytes>> channel_media;
};

// An agent whose components each own a socket and talk through the given TURN server.
struct TurnAgent
{
    FakeAgentOwner owner;
    std::unique_ptr<SocketOwner> sockets[2];
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component[2] = {};
    uint32_t components = 0;

    void create(Ice::AgentConfiguration c, uint32_t count, uint16_t turnPort, const char* user, const char* password,
                const char* local = "127.0.0.1", const char* turn = "127.0.0.1", const char* turnName = nullptr)
    {
        iceForTests();
        agent = Ice::Agent::createAgent(&c, &owner);
        ASSERT_NE(nullptr, agent);
        components = count;
        for (uint32_t i = 0; i < count; i++) {
            sockets[i] = std::make_unique<SocketOwner>(local);
            Ice::ComponentConfiguration cc =
                componentConfiguration(static_cast<uint16_t>(i + 1), local, sockets[i]->socket.port());
            Ice::ComponentHostCandidateConfiguration& h = cc.hosts[0];
            if (turnName != nullptr)
                snprintf(cc.turn_server_name, sizeof(cc.turn_server_name), "%s", turnName);
            else
                h.turn_address = address(turn);
            h.turn_port = turnPort;
            h.turn_username_length = uint32_t(strlen(user));
            memcpy(h.turn_username, user, h.turn_username_length);
            h.turn_password_length = uint32_t(strlen(password));
            memcpy(h.turn_password, password, h.turn_password_length);
            component[i] =
                static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, sockets[i].get()));
            ASSERT_NE(nullptr, component[i]);
        }
    }
    void destroy()
    {
        for (uint32_t i = 0; i < components; i++)
            if (component[i] != nullptr)
                component[i]->deregister();
        if (agent != nullptr)
            agent->destroy();
        agent = nullptr;
        components = 0;
    }
    ~TurnAgent() { destroy(); }
    Ice::Allocation* allocation(uint32_t index) { return component[index]->m_allocations.getStart(); }
    std::vector<IceCandidate> candidates(uint32_t index)
    {
        std::vector<IceCandidate> out(32);
        out.resize(component[index]->getLocalCandidates(out.data(), 32));
        return out;
    }
    // Delivers what reached the sockets; ChannelData goes to channelDataReceived.
    void poll()
    {
        for (uint32_t i = 0; i < components; i++) {
            Bytes b;
            IpAddress from;
            uint16_t port = 0;
            UdpSocket& s = sockets[i]->socket;
            while (s.receive(&b, &from, &port)) {
                if (b.size() >= 4 && b[0] >= 0x40 && b[0] < 0x50) {
                    // The data layer hands over the payload without its ChannelData header;
                    // media payloads stay here for the test.
                    const uint16_t channel = uint16_t(b[0] << 8 | b[1]);
                    const uint32_t length = std::min<uint32_t>(uint32_t(b[2] << 8 | b[3]), uint32_t(b.size() - 4));
                    Stun::Message probe;
                    if (!probe.parse(b.data() + 4, length))
                        sockets[i]->channel_media.push_back({channel, Bytes(b.begin() + 4, b.begin() + 4 + length)});
                    component[i]->channelDataReceived(b.data() + 4, length, &s.localAddress(), s.port(), &from, port,
                                                      channel);
                } else if (b.size() >= 20 && (b[0] & 0xC0) == 0) {
                    component[i]->dataReceived(b.data(), uint32_t(b.size()), &s.localAddress(), s.port(), &from,
                                               port);
                } else {
                    sockets[i]->media.push_back(b);
                }
            }
        }
    }
};

// Polls the agents and runs the time-out passes until done() or the deadline.
template <typename Done>
bool run(std::vector<TurnAgent*> agents, Done done, int ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        Ice::runTimeoutFunction();
        for (TurnAgent* a : agents)
            a->poll();
        usleep(2000);
    }
    return true;
}

// coturn on 127.0.0.1 with the ports the test picked; stopped at the end.
class TurnServer
{
public:
    bool start(const std::vector<std::string>& extra = {}, const char* user = "u:p")
    {
        if (access("/usr/bin/turnserver", X_OK) != 0)
            return false;
        char pattern[] = "/tmp/zq_ice_turn_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        m_dir = pattern;
        // coturn listens on TCP as well as UDP: a kernel-picked UDP port may be an
        // outgoing TCP connection's port already, and coturn then never answers.
        port = ZqTestPorts::freePort("127.0.0.1");
        const uint16_t relay = uint16_t(20000 + (port % 20000) / 2 * 2);
        std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1",
                                         "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                                         "--min-port=" + std::to_string(relay),
                                         "--max-port=" + std::to_string(relay + 400), "--lt-cred-mech",
                                         std::string("--user=") + user, "--realm=zq.test", "--no-tls", "--no-dtls",
                                         "--no-cli", "--allow-loopback-peers", "--pidfile=" + m_dir + "/pid",
                                         "--userdb=" + m_dir + "/db", "--log-file=stdout", "--simple-log"};
        for (const std::string& e : extra)
            args.push_back(e);
        if (!m_child.start(args, m_dir + "/log"))
            return false;
        return waitReady();
    }
    ~TurnServer()
    {
        m_child.stop();
        if (!m_dir.empty()) {
            for (const char* f : {"/pid", "/log", "/db"})
                unlink((m_dir + f).c_str());
            rmdir(m_dir.c_str());
        }
    }
    std::string log() const
    {
        std::ifstream in(m_dir + "/log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    uint16_t port = 0;

private:
    // A Binding answered means the server listens; it may still be starting on a loaded machine.
    bool waitReady()
    {
        stun_test::LoopbackUdp probe;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && m_child.running()) {
            Stun::Message m;
            uint8_t id[16];
            Stun::generateTransactionId(id);
            m.initialise(Stun::ClassRequest, Stun::MethodBinding, id, 0);
            m.finalise();
            probe.sendTo(m.data(), m.size(), port);
            if (!probe.receive(250).empty())
                return true;
        }
        return false;
    }

    std::string m_dir;
    stun_test::Child m_child;
};

// The network analyser's verdict on messages we sent, one packet each (UDP, or TCP
// segments): per packet "protocols\tmalformed\texpert severities\tfingerprint statuses".
// Empty when tshark or text2pcap is missing.
inline std::vector<std::string> tsharkVerdicts(const std::vector<Bytes>& packets, bool tcp)
{
    if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/text2pcap", X_OK) != 0)
        return {};
    char pattern[] = "/tmp/zq_turn_tshark_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return {};
    const std::string dir = pattern;
    {
        std::ofstream out(dir + "/in.txt");
        for (const Bytes& b : packets) {
            char line[8];
            for (size_t i = 0; i < b.size(); i += 16) {
                snprintf(line, sizeof(line), "%06zx", i);
                out << line;
                for (size_t j = i; j < i + 16 && j < b.size(); j++) {
                    snprintf(line, sizeof(line), " %02x", b[j]);
                    out << line;
                }
                out << "\n";
            }
        }
    }
    const std::string port = std::to_string(40000 + getpid() % 20000);
    const auto run = [](const std::string& command) {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
        return out;
    };
    run("/usr/bin/text2pcap -q " + std::string(tcp ? "-T " : "-u ") + port + "," + port + " " + dir + "/in.txt " +
        dir + "/in.pcap 2>&1");
    const std::string fields = run("/usr/bin/tshark -n -r " + dir + "/in.pcap -d " + (tcp ? "tcp" : "udp") +
                                   ".port==" + port + ",stun -T fields -E separator=/t -E occurrence=a "
                                   "-E aggregator=, -e frame.protocols -e _ws.malformed -e _ws.expert.severity "
                                   "-e stun.att.crc32.status 2>/dev/null");
    unlink((dir + "/in.txt").c_str());
    unlink((dir + "/in.pcap").c_str());
    rmdir(dir.c_str());
    std::vector<std::string> rows;
    std::istringstream in(fields);
    std::string row;
    while (std::getline(in, row))
        rows.push_back(row);
    return rows;
}

// Checks one verdict row: STUN dissected, nothing malformed, no expert error, and a
// FINGERPRINT, where present, that checks.
inline void expectCleanDissection(const std::string& row, const std::string& name)
{
    SCOPED_TRACE(name + ": " + row);
    std::vector<std::string> columns;
    std::string part;
    std::istringstream in(row);
    while (std::getline(in, part, '\t'))
        columns.push_back(part);
    ASSERT_GE(columns.size(), 1u);
    while (columns.size() < 4)
        columns.push_back("");
    EXPECT_NE(std::string::npos, columns[0].find("stun"));
    EXPECT_EQ("", columns[1]);
    // Expert severity "error" is 0x00800000.
    EXPECT_EQ(std::string::npos, columns[2].find("8388608"));
    std::istringstream statuses(columns[3]);
    while (std::getline(statuses, part, ','))
        EXPECT_EQ("1", part); // fingerprint good
}

} // namespace turn_test
