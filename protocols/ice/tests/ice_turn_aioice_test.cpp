// ICE against aioice when both sides use only their relays on one coturn: our sockets on
// 127.0.0.2, for which coturn holds no permission, so only our channel path can carry
// the checks; the completion names the TURN server, type 3, the channel and aioice's relay.
#include "protocols/ice/tests/ice_turn_test_support.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "zq_test_paths.h"

namespace {

using namespace turn_test;

// A child with its standard input and output on pipes, read line by line.
class LinePeer
{
public:
    // The child's input is closed first so it sees end of input. It then gets up to 100 polls 20
    // ms apart, about 2 s, to exit before SIGKILL, and is always reaped.
    ~LinePeer()
    {
        if (m_to >= 0)
            close(m_to);
        if (m_pid > 0) {
            for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; i++)
                usleep(20000);
            if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_from >= 0)
            close(m_from);
    }
    // Both pipes are close-on-exec, so only the descriptors dup2 places on 0 and 1 reach the
    // program, since dup2 clears that flag on its copy.
    bool start(std::vector<std::string> args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        // argv points into args, which stays alive until execv runs.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Only the child gets here; _exit(127) ends it if the program cannot be executed.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent closes the ends it does not use, so the child sees end of input once m_to is
        // closed.
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
        // Non-blocking reads let poll return at once when the child has printed nothing.
        fcntl(m_from, F_SETFL, O_NONBLOCK);
        // A failed fork leaves m_pid at -1, and start reports false.
        return m_pid > 0;
    }
    void writeLine(const std::string& line)
    {
        // The newline is added here; the result of write is ignored.
        const std::string text = line + "\n";
        (void)!write(m_to, text.data(), text.size());
    }
    // A whole line if one is there.
    bool poll(std::string* line)
    {
        char chunk[4096];
        ssize_t n;
        // Drains everything the pipe holds before looking for a line.
        while ((n = read(m_from, chunk, sizeof(chunk))) > 0)
            m_buffer.append(chunk, size_t(n));
        // Returns one line per call and keeps the rest. With "ufrag x\npwd y" buffered, "ufrag x"
        // comes back and "pwd y" waits for its newline, so callers loop until false.
        const size_t end = m_buffer.find('\n');
        if (end == std::string::npos)
            return false;
        *line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
    }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
};

// Splits on any whitespace; a blank line gives an empty vector.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

TEST(TurnAioice, RelayOnlyPeersCompleteThroughOurChannel)
{
    // The test is skipped rather than failed when either program is missing.
    if (access("/usr/bin/turnserver", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "coturn or python3 is not installed";
    TurnServer server;
    ASSERT_TRUE(server.start()) << server.log();
    TurnAgent a;
    a.create(agentConfiguration(true), 1, server.port, "u", "p", "127.0.0.2", "127.0.0.1");
    a.agent->activate();
    // The relayed candidate must exist before the peer starts, since it is what we send back.
    ASSERT_TRUE(run({&a}, [&] { return a.allocation(0)->m_relayed_valid; })) << server.log();

    LinePeer peer;
    ASSERT_TRUE(peer.start({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/aioice_relay_peer.py", "127.0.0.1",
                            std::to_string(server.port), "u", "p"}));
    Ice::AgentAttributes remote{};
    std::vector<IceCandidate> theirs;
    std::string line;
    bool ended = false;
    // The peer prints "ufrag X", "pwd X" and "cand foundation priority address port" lines, then
    // "end"; other lines are ignored.
    ASSERT_TRUE(run({&a},
                    [&] {
                        while (!ended && peer.poll(&line)) {
                            auto w = words(line);
                            if (w.empty())
                                continue;
                            if (w[0] == "end")
                                ended = true;
                            else if (w[0] == "ufrag")
                                snprintf(remote.username_fragment, sizeof(remote.username_fragment), "%s",
                                         w[1].c_str());
                            else if (w[0] == "pwd")
                                snprintf(remote.password, sizeof(remote.password), "%s", w[1].c_str());
                            else if (w[0] == "cand" && w.size() == 5) {
                                IceCandidate c{};
                                snprintf(c.foundation, sizeof(c.foundation), "%s", w[1].c_str());
                                c.priority = uint32_t(std::stoul(w[2]));
                                ipAddressFromString(&c.address, w[3]);
                                c.port = uint16_t(std::stoi(w[4]));
                                c.type = IceCandidate::CANDIDATE_TYPE_RELAY;
                                theirs.push_back(c);
                            }
                        }
                        return ended;
                    },
                    60000))
        << server.log();
    // Exactly one remote candidate is expected, so theirs[0] below is aioice's relay.
    ASSERT_EQ(1u, theirs.size()) << "aioice offers its relayed candidate only";

    IceCandidate ours{};
    // The last relay candidate listed is kept; the check below fails if there was none.
    for (const IceCandidate& c : a.candidates(0))
        if (c.type == IceCandidate::CANDIDATE_TYPE_RELAY)
            ours = c;
    ASSERT_EQ(IceCandidate::CANDIDATE_TYPE_RELAY, ours.type);
    Ice::AgentAttributes local;
    a.agent->getLocalAgentAttributes(&local);
    // Our side is sent in the same line format the peer used.
    peer.writeLine(std::string("ufrag ") + local.username_fragment);
    peer.writeLine(std::string("pwd ") + local.password);
    peer.writeLine("cand " + std::string(ours.foundation) + " " + std::to_string(ours.priority) + " " +
                   ipAddressToStdString(&ours.address) + " " + std::to_string(ours.port));
    peer.writeLine("end");
    // Remote attributes and candidates are set only after the peer's end line, once all its
    // candidates are in.
    a.agent->setRemoteAgentAttributes(&remote);
    a.component[0]->configureRemoteCandidates(theirs.data(), uint32_t(theirs.size()), nullptr);

    bool connected = false;
    std::vector<std::string> pair;
    // Waits for all three: our completion, the peer's "connected" line and its "pair" line.
    ASSERT_TRUE(run({&a},
                    [&] {
                        while (peer.poll(&line)) {
                            auto w = words(line);
                            if (!w.empty() && w[0] == "connected")
                                connected = true;
                            if (!w.empty() && w[0] == "pair")
                                pair = w;
                        }
                        return a.owner.completes > 0 && connected && !pair.empty();
                    },
                    60000))
        << server.log();
    // The first entry is the only component's nomination.
    const Ice::NominatedCandidateEntry& e = a.owner.last.entries[0];
    // The destination is the TURN server, because traffic goes through our allocation rather than
    // straight to the peer.
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&e.destination_address));
    EXPECT_EQ(server.port, e.destination_port);
    EXPECT_EQ(uint32_t(IceCandidate::CANDIDATE_TYPE_RELAY), e.destination_type);
    EXPECT_TRUE(e.channel_in_use);
    // TURN channel numbers start at 0x4000.
    EXPECT_GE(e.channel_number, 0x4000);
    // The peer seen through the channel is aioice's relayed transport.
    EXPECT_EQ(theirs[0].port, e.peer_port);
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&e.peer_address));
    // aioice's nominated pair: its relay to ours.
    ASSERT_EQ(5u, pair.size());
    // In the pair line, word 2 is aioice's relay port and word 4 ours.
    EXPECT_EQ(std::to_string(theirs[0].port), pair[2]);
    EXPECT_EQ(std::to_string(ours.port), pair[4]);
    // Lets the peer stop by itself before the destructor starts waiting.
    peer.writeLine("close");
}

} // namespace
