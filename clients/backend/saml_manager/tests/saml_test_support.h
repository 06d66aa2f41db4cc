// For the sign-on tests: the request and answer of one sign-on step, a pushed
// configuration that is or is not there, and the pysaml2 identity provider.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "clients/backend/modules/backend_modules.h"
#include "common/text_utils/zq_text_encoders.h"
#include "zq_test_paths.h"

// Declared so that serve() can hand the test's own environment to the spawned Python server
// through posix_spawn.
extern char** environ;

namespace Client::Backend::Testing {

// A sign-on request whose body is given at construction, whose handle defaults to 4242 and whose
// remote address is always the loopback 127.0.0.9.
class FakeSsoRequest : public SSORequest
{
public:
    explicit FakeSsoRequest(std::string body, uint32_t handle = 4242) : m_body(std::move(body)), m_handle(handle)
    {
        // The address is parsed once here, so every getRemoteAddr() call returns the same value.
        ipAddressFromString(&m_address, std::string("127.0.0.9"));
    }
    std::string getRequestData() const override { return m_body; }
    IpAddress getRemoteAddr() const override { return m_address; }
    uint32_t getHandle() const override { return m_handle; }

private:
    std::string m_body;
    uint32_t m_handle;
    IpAddress m_address;
};

// Records the answer the code under test gives: setResponse fills status and text, setJsonResponse
// fills status and body, and whichever ran last decides status; tests read the public fields
// directly.
class FakeSsoResponse : public SSOResponse
{
public:
    void setResponse(uint16_t code, const char* message) override
    {
        status = code;
        text = message;
    }
    void setJsonResponse(uint16_t code, nlohmann::json&& value) override
    {
        status = code;
        body = std::move(value);
    }
    void notifyForwardedToServer() override { forwarded = true; }

    // The failure document's text, or the plain text.
    std::string error() const { return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : text; }

    // -1 means no answer was set yet, since no response code is negative.
    int status = -1;
    std::string text;
    nlohmann::json body;
    // Set by notifyForwardedToServer and never cleared.
    bool forwarded = false;
};

// A configuration whose presence is the public set flag: setConfiguration stores nothing and
// returns true, the getters return an empty string, the given default or an empty array, and
// refreshSSOEnabled only counts its calls.
class FakeConfiguration : public ConfigurationInterface
{
public:
    void stop() override {}
    bool setConfiguration(std::string, std::string, std::string, const H2LProtocol::PeerId&) override { return true; }
    bool isSet() const override { return set; }
    // Both getters return a reference to the same empty member, valid as long as this object
    // lives.
    const std::string& getPublicConfiguration() const override { return m_empty; }
    const std::string& getProtectedConfiguration() const override { return m_empty; }
    bool getConfigValue(const char*, bool defaultValue) const override { return defaultValue; }
    nlohmann::json getIvrNumbers() const override { return nlohmann::json::array(); }
    // Counted so a test can check how often a refresh was asked for.
    void refreshSSOEnabled() override { ++refreshes; }

    bool set = true;
    int refreshes = 0;

private:
    std::string m_empty;
};

// Runs the command through the shell and returns everything it wrote to stdout, read in 4096-byte
// chunks until fread returns 0; stderr is not captured and the exit status from pclose is dropped.
inline std::string runCapture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, got);
    pclose(pipe);
    return out;
}

// Keeps letters, digits and -_.~ and writes every other byte as %XX in upper case: a space becomes
// %20, "@" becomes %40 and the UTF-8 byte 0xD0 becomes %D0.
inline std::string percentEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes above 127 non-negative for isalnum and makes c >> 4
    // and c & 15 both fall in 0..15.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Encodes the raw bytes of text; used for the AuthnRequest file and for the RelayState form field.
inline std::string base64(const std::string& text)
{
    return writeBase64ByteArray(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

// The pysaml2 identity provider of tests/data/saml_idp.py, on 127.0.0.1.
class IdentityProvider
{
public:
    static std::string script() { return std::string(ZQ_TEST_DATA_DIR) + "/saml_idp.py"; }

    // Makes keys, metadata and archives in dir and starts the server.
    bool start(const std::string& dir) { return make(dir) && serve(); }

    // Keys, metadata and archives in dir, without the server.
    bool make(const std::string& dir)
    {
        // The directory is remembered here, so make (or start) must run before serve or post.
        m_dir = dir;
        // system runs the command through the shell; success means the script exited with status
        // 0.
        return system(("/usr/bin/python3 " + script() + " make '" + dir + "'").c_str()) == 0;
    }
    // The server on the files make wrote.
    bool serve()
    {
        // The server writes its port into this file, and the loop below polls for it.
        const std::string portFile = m_dir + "/port";
        const std::string scriptPath = script();
        const char* argv[] = {"/usr/bin/python3", scriptPath.c_str(), "serve", m_dir.c_str(), portFile.c_str(), nullptr};
        // The script is started directly, without a shell; m_pid is kept so stop() can end the
        // process.
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return false;
        // Generous: pysaml2 loads slowly on a busy machine.
        for (int i = 0; i < 1200; ++i) {
            // Each try reopens the file, so a port written after an earlier failed read is seen;
            // 1200 tries of 50 ms give the server about 60 seconds.
            std::ifstream in(portFile);
            // Succeeds only once an integer can be read, so a missing or still-empty file keeps
            // the loop going.
            if (in >> m_port)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // On timeout the spawned process is left running; stop() or the destructor still ends it.
        return false;
    }
    void stop()
    {
        // Resetting m_pid to -1 makes a second stop(), including the one in the destructor, do
        // nothing.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Waiting reaps the terminated child.
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    ~IdentityProvider() { stop(); }

    // The browser's post of an AuthnRequest; extra is more form fields ("&mode=...").
    nlohmann::json post(const std::string& authnRequest, const std::string& relayState, const std::string& extra)
    {
        // The encoded request goes through a file that curl reads with @, so the long base64 text
        // is not placed on the command line.
        const std::string requestFile = m_dir + "/request.b64";
        std::ofstream(requestFile) << base64(authnRequest);
        // --data-urlencode encodes SAMLRequest and RelayState, but extra is passed with --data
        // unchanged, so the caller must supply it already form-encoded.
        const std::string out = runCapture("curl -s --max-time 120 --data-urlencode SAMLRequest@" + requestFile +
                                           " --data-urlencode 'RelayState=" + relayState + "' --data '" + extra +
                                           "' http://127.0.0.1:" + std::to_string(m_port) + "/sso");
        try {
            return nlohmann::json::parse(out);
        } catch (const nlohmann::json::exception&) {
            // Empty or non-JSON output gives a null json, whose missing fields callers then see as
            // null.
            return nlohmann::json();
        }
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    // Stays 0 until serve() reads the port file.
    int m_port = 0;
};

} // namespace Client::Backend::Testing
