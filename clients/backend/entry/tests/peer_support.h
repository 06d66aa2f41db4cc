// A scripted conference server (the H2L tests' Python peer) and small helpers
// for the tests that put lanthorne3 between it and curl.
#pragma once

#include <functional>
#include <spawn.h>

#include <nlohmann/json.hpp>

#include "clients/backend/entry/tests/gateway_process.h"
#include "zq_test_paths.h"

extern char** environ;

namespace lanthorne_test {

using json = nlohmann::json;

// The source tree's root, cut textually from this component's test data
// folder, which a fresh checkout need not have.
inline const std::string SOURCE_ROOT = [] {
    // Cuts at the last "/clients/backend/"; for example, "/w/clients/backend/entry/data" gives
    // "/w". With no match, substr keeps the whole string.
    const std::string data = ZQ_TEST_DATA_DIR;
    return data.substr(0, data.rfind("/clients/backend/"));
}();
inline const std::string CS_ID = "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60";

// Replaces each occurrence, resuming after the inserted text so a replacement holding from is not
// scanned again.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Returns the command's whole standard output, read until end of file; standard error is not
// captured.
inline std::string shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The H2L tests' scripted conference server, one JSON command per line.
class PythonPeer
{
public:
    // The child reads its stdin from one pipe and writes its stdout to the other. If a pipe cannot
    // be made, m_in stays -1 and m_out null, so every command then fails its write and returns ok
    // false.
    PythonPeer()
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string script = SOURCE_ROOT + "/protocols/h2l/h2l_lanthorne/tests/h2l_peer.py";
        std::string codec = SOURCE_ROOT + "/protocols/h2l/msgs/tests";
        // -B keeps Python from writing bytecode files; the codec directory is the script's only
        // argument.
        std::vector<std::string> argv = {"/usr/bin/python3", "-B", script, codec};
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Closing the child's ends in the parent lets fgets see end of file once the peer exits.
        close(toChild[0]);
        close(fromChild[1]);
        m_in = toChild[1];
        m_out = fdopen(fromChild[0], "r");
    }
    // The command pipe is closed first, then the child is killed and reaped before its output
    // stream is closed.
    ~PythonPeer()
    {
        close(m_in);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out)
            fclose(m_out);
    }
    // Sends one command as a single JSON line and reads until a full line comes back, joining
    // fgets pieces when a reply is longer than the 64 KiB chunk. A short write or end of file
    // gives {"ok":false}, and a malformed line throws from json::parse.
    json operator()(const json& command)
    {
        const std::string line = command.dump() + "\n";
        if (write(m_in, line.data(), line.size()) != ssize_t(line.size()))
            return json{{"ok", false}};
        char chunk[65536];
        std::string reply;
        while (fgets(chunk, sizeof(chunk), m_out) != nullptr) {
            reply += chunk;
            if (reply.back() == '\n')
                return json::parse(reply);
        }
        return json{{"ok", false}};
    }
    // Wraps a message of the given type and fields in a send command on connection "cs".
    json send(int type, const json& fields) { return (*this)({{"cmd", "send"}, {"id", "cs"}, {"type", type}, {"fields", fields}}); }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    FILE* m_out = nullptr;
};


} // namespace lanthorne_test
