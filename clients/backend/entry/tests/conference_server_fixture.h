// lanthorne3 behind nginx on loopback with one scripted conference server
// connected, identified, its certificate and configuration pushed and its
// services registered.
#pragma once

#include <gtest/gtest.h>

#include "clients/backend/entry/tests/background_curl.h"
#include "clients/backend/entry/tests/gateway_setup.h"
#include "clients/backend/entry/tests/peer_support.h"
#include "common/text_utils/zq_guid.h"

namespace lanthorne_test {

class WithConferenceServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The PKI and the "cs" certificate must exist before the gateway starts; cs.crt and cs.key
        // in dir are later read by fingerprint(), token() and sign().
        ASSERT_TRUE(makePki(dir));
        ASSERT_TRUE(makeServerCertificate(dir, "cs"));
        const uint16_t fastCgi = freePort();
        h2lPort = freePort();
        wsPort = freePort();
        // backend.json gets the three freshly chosen ports; the FastCGI port is used here and when
        // starting nginx, and is not kept in a member.
        writeFile(dir.file("backend.json"),
                  "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(fastCgi) +
                      ",\"websocketPort\":" + std::to_string(wsPort) +
                      ",\"hollowgatePort\":" + std::to_string(h2lPort) + "}");
        writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
        gateway = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{gatewayBinary()});
        // nginx is started only after the gateway prints "All services started"; on a time-out the
        // gateway's output is shown with the failure.
        ASSERT_TRUE(gateway->waitForOutput("All services started")) << gateway->output();

        httpPort = freePort();
        nginx = startNginxFront(nginxDir, httpPort, fastCgi, wsPort);

        ASSERT_TRUE(connectPeer(peer, dir, "cs", h2lPort, "cs"));
        // Records are sent in this order: identification with CS_ID, the certificate file, the
        // configuration parts, then the services. Each must be acknowledged with "ok" before the
        // next one is sent.
        ASSERT_EQ(peer.send(1, {{"identifier", CS_ID}, {"name", "cs"}})["ok"], true);
        ASSERT_EQ(peer.send(6, {{"certificate", {{"pem_file", dir.file("cs.crt")}}}})["ok"], true);
        // The public part has spaces, unsorted keys and an escaped é.
        // PushedConfigurationAndFingerprintAreServed expects it back compacted, sorted, with é as
        // UTF-8 and "ssoEnabled" added.
        ASSERT_EQ(peer.send(27, {{"public", "{ \"b\": 1, \"a\" : \"\\u00e9\" }"},
                                 {"protected", PROTECTED},
                                 {"private", "{}"}})["ok"],
                  true);
        ASSERT_EQ(peer.send(31, {{"authentication", true}, {"conferencing", true}, {"services", {"svc"}}})["ok"], true);
        // SetUp returns only once /api/configuration answers 200 through nginx, so each test
        // starts with the whole chain serving.
        ASSERT_TRUE(waitFor([&] { return get("/api/configuration").first == 200; }));
    }
    void TearDown() override
    {
        // nginx is stopped before the gateway. A null pointer, left when SetUp failed before that
        // process was started, is skipped.
        for (auto* process : {nginx.get(), gateway.get()}) {
            if (process) {
                process->signal(SIGTERM);
                process->waitForExit();
            }
        }
    }

    std::pair<int, std::string> get(const std::string& path, const std::string& extra = "") const
    {
        return httpGet(httpPort, path, extra);
    }

    std::string fingerprint() const
    {
        // Keeps only the hex digits after the first '=' of the openssl output, in lower case. For
        // example, "SHA1 Fingerprint=AB:CD" becomes "abcd".
        std::string text = shell("openssl x509 -noout -fingerprint -sha1 -in '" + dir.file("cs.crt") + "'");
        std::string hex;
        for (char c : text.substr(text.find('=') + 1))
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += char(tolower(c));
        return hex;
    }

    std::string token(const std::string& jti) const
    {
        // The JSON text is pasted into the Python source as a dict literal, which works because it
        // holds only strings and one number. The token expires 600 s from now.
        const std::string claims = "{\"sub\":\"alice\",\"iss\":\"" + CS_ID + "\",\"jti\":\"" + jti +
                                   "\",\"fingerprint\":\"" + fingerprint() +
                                   "\",\"exp\":" + std::to_string(time(nullptr) + 600) + "}";
        std::string out = shell("/usr/bin/python3 -c 'import jwt,sys; print(jwt.encode(" + claims +
                                ", open(sys.argv[1]).read(), algorithm=\"RS256\"))' '" + dir.file("cs.key") + "'");
        // Drops the newline that Python's print appends, so the token can go straight into a
        // header.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // A token signed with the conference server's key; claims given are
    // merged over a valid default for alice.
    std::string sign(const json& extra = json::object()) const
    {
        // Unlike token(), each call gets a fresh jti. The claims reach Python as JSON in argv[2],
        // so extra may carry any JSON value. update() replaces the defaults key by key at the top
        // level.
        ZqGuid jti;
        zq_guid_generate(&jti);
        json claims = {{"sub", "alice"}, {"iss", CS_ID}, {"jti", zq_guid_to_std_string(&jti)},
                       {"fingerprint", fingerprint()}, {"exp", time(nullptr) + 600}};
        claims.update(extra);
        std::string out = shell("/usr/bin/python3 -c 'import jwt,sys,json; print(jwt.encode(json.loads(sys.argv[2]), "
                                "open(sys.argv[1]).read(), algorithm=\"RS256\"))' '" +
                                dir.file("cs.key") + "' '" + claims.dump() + "'");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Pushes a public configuration and waits until it is served.
    void pushPublic(json publicPart)
    {
        // SetUp's push has no pushNo, so the first pushPublic is number 1. Waiting for the compact
        // marker, for example "pushNo":2, ensures that this push is served rather than the
        // previous one.
        publicPart["pushNo"] = ++m_pushes;
        ASSERT_EQ(peer.send(27, {{"public", publicPart.dump()}, {"protected", PROTECTED}, {"private", "{}"}})["ok"],
                  true);
        const std::string marker = "\"pushNo\":" + std::to_string(m_pushes);
        ASSERT_TRUE(waitFor([&] { return get("/api/configuration").second.find(marker) != std::string::npos; }));
    }

    using Http = HttpAnswer;
    using Pending = PendingCurl;
    // curl in the background, so that the test can answer for the
    // conference server meanwhile; finish() collects the answer.
    Pending start(const std::string& arguments, const std::string& path)
    {
        // Numbering the requests gives each background curl its own output file, curl-1, curl-2
        // and so on.
        return startCurl(dir.file("curl-" + std::to_string(++m_requests)), httpPort, arguments, path);
    }
    Http finish(const Pending& pending) { return finishCurl(pending); }
    Http http(const std::string& arguments, const std::string& path) { return finish(start(arguments, path)); }

    // The next record of a type from the conference server, identification and health checks skipped.
    json expectRecord(int type, const std::string& id = "cs")
    {
        // Record types 1, 2 and 3 are skipped. A wrong type is reported without stopping the test,
        // and the fields are returned anyway.
        json record = peer({{"cmd", "expect"}, {"id", id}, {"skip", {1, 2, 3}}});
        EXPECT_EQ(record["type"], type) << record.dump();
        return record["fields"];
    }

    static constexpr const char* PROTECTED = " {\"p\" : [1, 2],\n \"ivrNumbers\": []} ";
    ScratchDir dir;
    ScratchDir nginxDir;
    uint16_t h2lPort = 0;
    uint16_t wsPort = 0;
    uint16_t httpPort = 0;
    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<GatewayProcess> nginx;
    PythonPeer peer;
    // Counts only pushPublic calls; the next pushNo is derived from it.
    int m_pushes = 0;
    int m_requests = 0;
};


} // namespace lanthorne_test
