// Fixtures of the connection framework's tests: a throwaway CA with server and
// client certificates, and delegates that record what reaches them.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/async_comm/client.h"
#include "common/async_comm/server.h"
#include "common/network_socket_async/tests/test_support.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "zq_test_paths.h"

namespace comm_test {

using namespace async_test;
using async_comm::ByteVector;
using async_comm::ByteVectorPtr;
using async_comm::ConnectionPtr;
using async_comm::WebSocketPtr;

// Multithreading is set up only while no allocator exists, so a second call leaves it alone. The
// timer is initialised at every call.
inline void environment()
{
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
    zq_timer_init();
}

inline std::string dataFile(const std::string& name)
{
    return std::string(ZQ_TEST_DATA_DIR) + "/" + name;
}

// A CA and leaf certificates signed by it, made once per test binary.
class Pki
{
public:
    // A function-local static, so the certificates are generated at most once per test binary, on
    // first use.
    static const Pki& get()
    {
        static Pki instance;
        return instance;
    }
    bool ok = false;
    std::string dir;
    std::string ca;
    std::string cert(const std::string& name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }

private:
    Pki()
    {
        // Static, so the directory and its files last as long as the process.
        static TempDir tmp;
        dir = tmp.path();
        ca = dir + "/ca.pem";
        ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                 "-subj /CN=TestCA -keyout " + dir + "/ca.key -out " + ca) &&
             leaf("srv_ip", "subjectAltName=IP:127.0.0.1,DNS:good.example\nextendedKeyUsage=serverAuth") &&
             leaf("srv_noip", "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth") &&
             leaf("cli_ok", "extendedKeyUsage=clientAuth") &&
             leaf("cli_srv", "extendedKeyUsage=serverAuth");
    }
    // Writes the extension file, makes a key and a signing request, then has the CA sign it. Fails
    // if the file cannot be opened or if either command fails.
    bool leaf(const std::string& name, const std::string& extensions)
    {
        std::string ext = dir + "/" + name + ".ext";
        FILE* f = fopen(ext.c_str(), "w");
        if (f == nullptr)
            return false;
        fprintf(f, "basicConstraints=CA:FALSE\n%s\n", extensions.c_str());
        fclose(f);
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
                   " -keyout " + key(name) + " -out " + dir + "/" + name + ".csr") &&
               run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + ca + " -CAkey " + dir +
                   "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + cert(name));
    }
    // All output is discarded. Success means the command exited with status 0.
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
};

// What one verifyCallback saw.
struct Verdict
{
    bool preverified;
    int error;
    int depth;
};

// Takes the error and depth recorded in the store context for the certificate being checked.
inline Verdict readVerdict(bool preverified, X509_STORE_CTX* context)
{
    return Verdict{preverified, X509_STORE_CTX_get_error(context), X509_STORE_CTX_get_error_depth(context)};
}

// A byte-stream delegate; the hooks run on the service thread.
class StreamDelegate : public async_comm::ConnectionDelegate
{
public:
    Events events;
    std::vector<Verdict> verdicts;
    std::vector<std::string> reads;
    std::string unread;
    std::string unwritten;
    bool hadUnread = false;
    bool hadUnwritten = false;

    std::function<void(ConnectionPtr)> onEstablished;
    std::function<void(ConnectionPtr, ByteVectorPtr)> onRead;
    std::function<void(ConnectionPtr, ByteVectorPtr)> onWritten;

    // Returns OpenSSL's own verdict, so the connection accepts exactly the certificates that
    // passed.
    bool verifyCallback(bool preverified, X509_STORE_CTX* context) override
    {
        verdicts.push_back(readVerdict(preverified, context));
        events.add("verify");
        return preverified;
    }
    void connectionEstablished(ConnectionPtr connection) override
    {
        events.add("established");
        if (onEstablished)
            onEstablished(connection);
    }
    void connectionFailed(ConnectionPtr) override { events.add("failed"); }
    void resolutionFailed(ConnectionPtr) override { events.add("resolutionFailed"); }
    // The bytes are recorded before the hook runs, because the hook may move the buffer into
    // another read.
    void messageRead(ConnectionPtr connection, ByteVectorPtr buffer) override
    {
        reads.emplace_back(buffer->begin(), buffer->end());
        events.add("read:" + reads.back());
        if (onRead)
            onRead(connection, std::move(buffer));
    }
    void messageWritten(ConnectionPtr connection, ByteVectorPtr buffer) override
    {
        events.add("written:" + std::string(buffer->begin(), buffer->end()));
        if (onWritten)
            onWritten(connection, std::move(buffer));
    }
    // The flags record whether a buffer came back at all, which an empty string alone cannot tell.
    void connectionClosed(ConnectionPtr, ByteVectorPtr unreadBuffer, ByteVectorPtr unwrittenBuffer) override
    {
        hadUnread = bool(unreadBuffer);
        hadUnwritten = bool(unwrittenBuffer);
        if (unreadBuffer)
            unread.assign(unreadBuffer->begin(), unreadBuffer->end());
        if (unwrittenBuffer)
            unwritten.assign(unwrittenBuffer->begin(), unwrittenBuffer->end());
        events.add("closed");
    }
};

// A WebSocket delegate; the hooks run on the service thread.
class SocketDelegate : public async_comm::WebsocketDelegate
{
public:
    Events events;
    std::vector<std::string> messages;
    boost::optional<std::string> reason;
    std::function<void(WebSocketPtr)> onEstablished;
    std::function<void(WebSocketPtr, const std::string&)> onMessage;

    // Passes OpenSSL's verdict through without recording it.
    bool verifyCallback(bool preverified, X509_STORE_CTX*) override { return preverified; }
    void connectionEstablished(WebSocketPtr websocket) override
    {
        events.add("established");
        if (onEstablished)
            onEstablished(websocket);
    }
    void connectionFailed(WebSocketPtr) override { events.add("failed"); }
    void resolutionFailed(WebSocketPtr) override { events.add("resolutionFailed"); }
    void messageRead(WebSocketPtr websocket, std::string&& message) override
    {
        messages.push_back(message);
        events.add("message:" + message);
        if (onMessage)
            onMessage(websocket, message);
    }
    void connectionClosed(WebSocketPtr, const boost::optional<std::string>& closeReason) override
    {
        reason = closeReason;
        events.add("closed");
    }
};

// Keeps every accepted connection and gives each a delegate made by makeDelegate.
template <class Delegate>
class Acceptor : public async_comm::ServerDelegate
{
public:
    Events events;
    std::vector<boost::shared_ptr<async_comm::BaseConnection>> connections;
    std::vector<std::shared_ptr<Delegate>> delegates;
    std::function<void(Delegate&)> setup;

    // The acceptor owns both the connection and its delegate, because the connection holds the
    // delegate only weakly. setup runs before setDelegate, so hooks are in place before any event.
    // The cast is chosen at compile time by the delegate's kind; using it with a server of the
    // other kind trips the fatal assert.
    void connectionCreated(boost::shared_ptr<async_comm::BaseConnection> connection) override
    {
        auto delegate = std::make_shared<Delegate>();
        if (setup)
            setup(*delegate);
        if constexpr (std::is_base_of_v<async_comm::ConnectionDelegate, Delegate>)
            async_comm::castToConnectionPtr(connection)->setDelegate(delegate);
        else
            async_comm::castToWebSocketPtr(connection)->setDelegate(delegate);
        connections.push_back(connection);
        delegates.push_back(delegate);
        events.add("created");
    }
};

// Copies the characters of text into a new byte vector, so string literals can be handed to
// writeMessage or readMessage.
inline ByteVectorPtr bytes(const std::string& text)
{
    return std::make_unique<ByteVector>(text.begin(), text.end());
}

inline IpAddress loopback()
{
    IpAddress ip;
    ipAddressFromString(&ip, "127.0.0.1", 9);
    return ip;
}

} // namespace comm_test
