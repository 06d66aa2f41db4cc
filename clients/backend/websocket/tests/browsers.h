// Browsers for the WebSocket tests: python3-websockets clients in one child
// process, one JSON command per line (data/browsers.py).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zq_test_paths.h"

extern char** environ;

namespace websocket_test {

using json = nlohmann::json;

// Owns the child process and the two pipe ends that talk to it. Each command is one JSON line
// written, and it is answered by one line read. The class cannot be copied because its destructor
// closes the pipes and kills the child.
class Browsers
{
public:
    Browsers()
    {
        // If a pipe cannot be made, the object is left with no child and m_in set to -1. Every
        // write then fails, so each command answers ok false.
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdin and stdout become the pipe ends meant for it. The child closes its
        // copies of the parent's ends, so it sees end of input once the parent closes m_in.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        // The strings stay alive in argv because args only points into them until posix_spawn
        // returns.
        std::vector<std::string> argv = {"/usr/bin/python3", "-B", std::string(ZQ_TEST_DATA_DIR) + "/browsers.py"};
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // With m_pid at -1 after a failed spawn, the destructor neither kills nor waits.
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // The parent has closed the child's ends by now. fgets on m_out therefore returns null
        // when the child exits instead of blocking.
        m_in = toChild[1];
        m_out = fdopen(fromChild[0], "r");
    }
    // Closes the child's input, then kills the child and waits for it so no zombie is left. The
    // reading stream is closed last.
    ~Browsers()
    {
        ::close(m_in);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out)
            fclose(m_out);
    }
    Browsers(const Browsers&) = delete;
    Browsers& operator=(const Browsers&) = delete;

    // Sends one command and reads until a full line arrives. A short write or end of output gives
    // {"ok":false}. A reply line that is not JSON makes json::parse throw.
    json operator()(const json& command)
    {
        const std::string line = command.dump() + "\n";
        if (write(m_in, line.data(), line.size()) != ssize_t(line.size()))
            return json{{"ok", false}};
        std::string reply;
        char chunk[65536];
        while (fgets(chunk, sizeof(chunk), m_out) != nullptr) {
            reply += chunk;
            // fgets also stops when chunk is full. A longer reply is joined across further reads
            // until its newline arrives.
            if (reply.back() == '\n')
                return json::parse(reply);
        }
        return json{{"ok", false}};
    }

    // A reply without "ok" reads as null, and null compared with true is false, so it counts as a
    // failure.
    bool open(const std::string& id, const std::string& url) { return (*this)({{"cmd", "open"}, {"id", id}, {"url", url}})["ok"] == true; }
    // From a source address of the loopback net, with extra upgrade request fields.
    bool openFrom(const std::string& id, const std::string& url, const std::string& local, const json& headers = json::object())
    {
        return (*this)({{"cmd", "open"}, {"id", id}, {"url", url}, {"local", local}, {"headers", headers}})["ok"] == true;
    }
    bool send(const std::string& id, const std::string& text) { return (*this)({{"cmd", "send"}, {"id", id}, {"text", text}})["ok"] == true; }
    bool sendSize(const std::string& id, size_t size) { return (*this)({{"cmd", "send"}, {"id", id}, {"size", size}})["ok"] == true; }
    // The next text, or empty when none came in time.
    std::string recv(const std::string& id, double timeout = 20)
    {
        const json reply = (*this)({{"cmd", "recv"}, {"id", id}, {"timeout", timeout}});
        // A failed or timed-out receive gives an empty string, which no test item equals.
        return reply["ok"] == true ? reply["text"].get<std::string>() : std::string();
    }
    // Texts waiting after a pause.
    int pending(const std::string& id, double wait) { return (*this)({{"cmd", "count"}, {"id", id}, {"wait", wait}})["count"].get<int>(); }
    // The close code the gateway sent, -1 when still open after the wait.
    int closedWith(const std::string& id, double timeout = 20)
    {
        const json reply = (*this)({{"cmd", "closed"}, {"id", id}, {"timeout", timeout}});
        // A reply without a numeric code counts as still open.
        return reply["ok"] == true && reply["code"].is_number() ? reply["code"].get<int>() : -1;
    }
    bool close(const std::string& id) { return (*this)({{"cmd", "close"}, {"id", id}})["ok"] == true; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    FILE* m_out = nullptr;
};

} // namespace websocket_test
