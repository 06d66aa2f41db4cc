// Fixtures for the gateway service tests: a test CA with server and client
// certificates, scripted conference servers in Python, a handler that records
// events and a service running on its own loop thread.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/network_socket_async/tests/test_support.h"
#include "protocols/h2l/h2l_con_base/tests/con_test_support.h"
#include "protocols/h2l/h2l_lanthorne/lanthorne_service.h"
#include "zq_test_paths.h"

// Declares the process environment so that posix_spawn below hands the test process's own
// environment to the Python child.
extern char** environ;

namespace lanthorne_test
{
using namespace std::chrono_literals;
using nlohmann::json;

// Discards the command's output and reports true only when std::system returns zero; a non-zero
// exit and a shell that cannot be started both give false.
inline bool sh(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA, the gateway's server certificate and conference-server certificates,
// made once per test binary.
class Pki
{
public:
    // The function-local static makes the CA and every certificate on the first call only; later
    // callers in the same binary share the same files, and C++11 guarantees the one-time
    // construction even under concurrent first calls.
    static const Pki& get()
    {
        static Pki instance;
        return instance;
    }
    // True only when the CA and all four leaf certificates were made, so the paths below name real
    // files only when this is set.
    bool ok = false;
    std::string ca;
    // Paths are built from the name alone and are not checked; only gateway, cs1, cs2 and
    // cs_server_only are generated by the constructor.
    std::string cert(const std::string& name) const { return m_dir.file(name + ".pem"); }
    std::string key(const std::string& name) const { return m_dir.file(name + ".key"); }

private:
    Pki()
    {
        // Set before the chain runs because leaf passes ca to the signing command.
        ca = m_dir.file("ca.pem");
        ok = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=H2LTestCA "
                "-keyout " + m_dir.file("ca.key") + " -out " + ca) &&
             leaf("gateway", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth") &&
             leaf("cs1", "extendedKeyUsage=clientAuth") && leaf("cs2", "extendedKeyUsage=clientAuth") &&
             leaf("cs_server_only", "extendedKeyUsage=serverAuth");
    }
    // Writes the extension file, then makes a fresh P-256 key with its CSR, then has the CA sign
    // it for two days; false if the file cannot be opened or either openssl command fails.
    bool leaf(const std::string& name, const std::string& extensions)
    {
        const std::string ext = m_dir.file(name + ".ext");
        FILE* f = fopen(ext.c_str(), "w");
        if (f == nullptr)
        {
            return false;
        }
        // basicConstraints CA:FALSE goes into every leaf, ahead of the caller's extensions, so no
        // leaf can act as a CA.
        fprintf(f, "basicConstraints=CA:FALSE\n%s\n", extensions.c_str());
        fclose(f);
        const std::string csr = m_dir.file(name + ".csr");
        // -CAcreateserial lets the first signing create the CA's serial file; later leaves reuse
        // it.
        return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
                  " -keyout " + key(name) + " -out " + csr) &&
               sh("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + m_dir.file("ca.key") +
                  " -CAcreateserial -days 2 -extfile " + ext + " -out " + cert(name));
    }
    // Holds the keys, CSRs, extension files and certificates; it lives as long as the static
    // instance.
    async_test::TempDir m_dir;
};

// One scripted conference-server process; each command waits for its answer.
class PythonPeer
{
public:
    // Two pipes form the child's stdin and stdout. O_CLOEXEC keeps the parent's pipe ends out of
    // the child, while the dup2 copies onto 0 and 1 lose the flag and stay open. If a pipe cannot
    // be made the constructor returns with m_in at -1 and m_out null, so every command then
    // answers "peer gone".
    PythonPeer()
    {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        // -B stops Python from writing bytecode files; the script and codec directory come from
        // build-time path macros.
        std::vector<std::string> argv = {"/usr/bin/python3", "-B", H2L_PEER_SCRIPT, H2L_PYTHON_CODEC_DIR};
        std::vector<char*> args;
        for (std::string& a : argv)
        {
            // args points into the strings of argv, so argv must stay alive until posix_spawn has
            // returned.
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        // On failure m_pid is reset to -1 so the destructor neither kills nor waits on a process.
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // The parent has closed the child's pipe ends, so fgets on m_out sees end of file once the
        // child exits.
        m_in = toChild[1];
        m_out = fdopen(fromChild[0], "r");
    }
    // Closing m_in first gives the script end of file on its stdin; SIGKILL then ends it in any
    // case, and waitpid reaps it so no zombie is left.
    ~PythonPeer()
    {
        if (m_in >= 0)
        {
            ::close(m_in);
        }
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out != nullptr)
        {
            fclose(m_out);
        }
    }
    // Sends one JSON object per line and reads one JSON line back. A failed or short write and end
    // of file before a newline both give the "peer gone" object; json::parse throws on a malformed
    // reply.
    json operator()(const json& command)
    {
        const std::string line = command.dump() + "\n";
        if (m_in < 0 || write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        {
            return json{{"ok", false}, {"error", "peer gone"}};
        }
        std::string reply;
        char chunk[4096];
        // fgets stops after 4095 bytes, so a longer reply arrives in several chunks that are
        // joined until the chunk ending in a newline.
        while (fgets(chunk, sizeof(chunk), m_out) != nullptr)
        {
            reply += chunk;
            if (!reply.empty() && reply.back() == '\n')
            {
                return json::parse(reply);
            }
        }
        return json{{"ok", false}, {"error", "peer gone"}};
    }

    // Shorthands for the commands the tests use most.
    json connect(const std::string& id, uint16_t port, const std::string& cert, bool read = true)
    {
        // The CA path is always sent so that the script can verify the gateway; an empty cert name
        // connects without a client certificate.
        const Pki& pki = Pki::get();
        json command{{"cmd", "connect"}, {"id", id}, {"port", port}, {"ca", pki.ca}, {"read", read}};
        if (!cert.empty())
        {
            command["cert"] = pki.cert(cert);
            command["key"] = pki.key(cert);
        }
        return (*this)(command);
    }
    json send(const std::string& id, int type, const json& fields)
    {
        return (*this)({{"cmd", "send"}, {"id", id}, {"type", type}, {"fields", fields}});
    }
    json identify(const std::string& id, const std::string& identifier, const std::string& name = "")
    {
        // An Identification message is type 1 with the identifier and name fields.
        return send(id, 1, {{"identifier", identifier}, {"name", name}});
    }
    // The next message but those of the skipped types (by default the
    // gateway's Identification and its health checks).
    json expect(const std::string& id, const std::vector<int>& skip = {1, 2})
    {
        // Types 1 and 2 are skipped unless the caller gives its own list; an empty list returns
        // the very next message.
        return (*this)({{"cmd", "expect"}, {"id", id}, {"skip", skip}});
    }
    bool eof(const std::string& id, int timeoutSeconds = 20)
    {
        // True only when the reply's ok field is exactly true, so the "peer gone" reply and a
        // timeout both give false.
        return (*this)({{"cmd", "eof"}, {"id", id}, {"timeout", timeoutSeconds}})["ok"] == true;
    }
    json close(const std::string& id) { return (*this)({{"cmd", "close"}, {"id", id}}); }

private:
    // -1 and nullptr mark a missing child or stream; the destructor checks them.
    pid_t m_pid = -1;
    int m_in = -1;
    FILE* m_out = nullptr;
};

// Records every event as a line and keeps the records of the last events.
class RecordingHandler : public H2LProtocol::Lanthorne::Events::Handler
{
public:
    using Events = async_test::Events;
    // Each handler below adds one colon-separated line here, which the tests match against.
    Events events;

    static std::string peer(const H2LProtocol::Event& event) { return zq_guid_to_std_string(&event.peerId); }

    void operator()(H2LProtocol::Lanthorne::Events::ClientConnected event) override
    {
        events.add("connected:" + peer(event));
    }
    void operator()(H2LProtocol::Lanthorne::Events::ClientDisconnected event) override
    {
        events.add("disconnected:" + peer(event));
    }
    void operator()(H2LProtocol::Lanthorne::Events::CertificateReceived event) override
    {
        // The trailing field is 1 when the certificate message carries an X509 wrapper and 0
        // otherwise.
        events.add("certificate:" + peer(event) + ":" +
                   std::to_string(bool(event.message->getX509Wrapper())));
    }
    void operator()(H2LProtocol::Lanthorne::Events::ConfigurationReceived event) override
    {
        // The three configuration strings are joined with '|' in the order private, public,
        // protected.
        events.add("configuration:" + peer(event) + ":" + event.message->getPrivateConfiguration() + "|" +
                   event.message->getPublicConfiguration() + "|" + event.message->getProtectedConfiguration());
    }
    void operator()(H2LProtocol::Lanthorne::Events::ServiceRegistrationReceived event) override
    {
        // Every service name is followed by a comma, so ["a","b"] records "a,b," and an empty list
        // records nothing after the last colon; the authentication and conferencing values are
        // written with no separator, so 1 and 0 become "10".
        std::string services;
        for (const std::string& s : event.message->getServices())
        {
            services += s + ",";
        }
        events.add("services:" + peer(event) + ":" + std::to_string(event.message->getAuthentication()) +
                   std::to_string(event.message->getConferencing()) + ":" + services);
    }
    void operator()(H2LProtocol::Lanthorne::Events::ApiResponseReceived event) override
    {
        events.add("api:" + peer(event) + ":" + std::to_string(event.message->getRequestId()) + ":" +
                   std::to_string(event.message->getResponseCode()) + ":" + event.message->getResponseBody());
    }
    void operator()(H2LProtocol::Lanthorne::Events::FileUploadReceived event) override
    {
        const H2LProtocol::H2L::FileUpload& f = *event.message;
        // The data is copied as getDataSize raw bytes, so embedded zero bytes are kept rather than
        // ending the string.
        events.add("file:" + peer(event) + ":" + f.getFileName() + ":" + std::to_string(f.getPosition()) + ":" +
                   std::string(reinterpret_cast<const char*>(f.getDataPointer()), f.getDataSize()) + ":" +
                   std::to_string(f.getLastChunk()));
    }
    void operator()(H2LProtocol::Lanthorne::Events::WebSocketDataMessageReceived event) override
    {
        // Copied into a local because zq_guid_to_std_string takes a pointer.
        const ZqGuid participant = event.message->getParticipantGuid();
        events.add("websocket:" + peer(event) + ":" + event.message->getMessageType() + ":" +
                   zq_guid_to_std_string(&participant) + ":" + event.message->getData());
    }
    void operator()(H2LProtocol::Lanthorne::Events::WebSocketUnroutableMessageReceived event) override
    {
        const ZqGuid participant = event.message->getParticipantGuid();
        events.add("unroutable:" + peer(event) + ":" + event.message->getMessageType() + ":" +
                   zq_guid_to_std_string(&participant));
    }
};
} // namespace lanthorne_test
