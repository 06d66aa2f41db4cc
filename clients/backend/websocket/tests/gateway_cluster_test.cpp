// Two lanthorne3 gateways behind one nginx configured from the shipped cluster
// template, one scripted conference server connected to both. Browsers from
// several loopback addresses sign in, join and keep WebSockets; each stays on
// one gateway. When that gateway stops, the browsers it held are served by the
// other once they sign in again, and nothing only the stopped gateway knew is
// taken by the one left.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "clients/backend/entry/tests/background_curl.h"
#include "clients/backend/entry/tests/gateway_setup.h"
#include "clients/backend/entry/tests/peer_support.h"
#include "clients/backend/websocket/tests/browsers.h"
#include "clients/backend/websocket/tests/gateway_records.h"
#include "common/text_utils/zq_guid.h"

using namespace lanthorne_test;
using websocket_test::Browsers;
using namespace websocket_test::gateway_records;

namespace {

std::string newGuidText()
{
    ZqGuid guid;
    zq_guid_generate(&guid);
    return zq_guid_to_std_string(&guid);
}

json hexGuid(const std::string& text)
{
    return json{{"hex", replaceAll(text, "-", "")}};
}

std::string postJson(const std::string& body)
{
    return "-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'";
}

std::string bearer(const std::string& token)
{
    return "-H 'Authorization: Bearer " + token + "'";
}

struct Gateway
{
    ScratchDir dir;
    uint16_t fastCgi = 0;
    uint16_t websocket = 0;
    uint16_t h2l = 0;
    std::string identifier;
    std::unique_ptr<GatewayProcess> process;
};

// A browser: its source address, the gateway (index) that serves it, its
// sign-in token, and the participant its WebSocket logs in as.
struct Browser
{
    std::string address;
    int gateway = -1;
    std::string token;
    std::string participant;
};

class GatewayCluster : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One CA for both gateways and the conference servers, made in the first gateway's folder.
        ASSERT_TRUE(makePki(gateways[0].dir));
        ASSERT_TRUE(makeServerCertificate(gateways[0].dir, "cs"));
        ASSERT_TRUE(makeServerCertificate(gateways[0].dir, "other"));
        std::string fastCgiServers, websocketServers;
        for (Gateway& g : gateways) {
            g.fastCgi = freePort();
            g.websocket = freePort();
            g.h2l = freePort();
            writeFile(g.dir.file("backend.json"),
                      "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(g.fastCgi) +
                          ",\"websocketPort\":" + std::to_string(g.websocket) +
                          ",\"hollowgatePort\":" + std::to_string(g.h2l) + "}");
            writeFile(g.dir.file("qrvconfig.json"), qrvconfigWithPki(pki()));
            fastCgiServers += "        server 127.0.0.1:" + std::to_string(g.fastCgi) + ";\n";
            websocketServers += "        server 127.0.0.1:" + std::to_string(g.websocket) + ";\n";
        }
        for (Gateway& g : gateways) {
            g.process = std::make_unique<GatewayProcess>(g.dir, std::vector<std::string>{gatewayBinary()});
            ASSERT_TRUE(g.process->waitForOutput("All services started")) << g.process->output();
            std::smatch match;
            const std::string out = g.process->output();
            ASSERT_TRUE(std::regex_search(out, match, std::regex("H2L identifier for this lanthorne: ([0-9a-f-]{36})")));
            g.identifier = match[1];
        }
        ASSERT_NE(gateways[0].identifier, gateways[1].identifier);

        std::string conf = readFile(SOURCE_ROOT + "/clients/configuration/nginx/lanthorne3-cluster.conf.template");
        ASSERT_FALSE(conf.empty());
        conf = replaceAll(conf, "@PREFIX@", nginxDir.path());
        conf = replaceAll(conf, "@HTTP_PORT@", std::to_string(httpPort));
        conf = replaceAll(conf, "@UPLOAD_DIR@", nginxDir.path());
        conf = replaceAll(conf, "@FASTCGI_SERVERS@", fastCgiServers);
        conf = replaceAll(conf, "@WEBSOCKET_SERVERS@", websocketServers);
        writeFile(nginxDir.file("nginx.conf"), conf);
        nginx = std::make_unique<GatewayProcess>(
            nginxDir, std::vector<std::string>{"/usr/sbin/nginx", "-p", nginxDir.path(), "-c",
                                               nginxDir.file("nginx.conf"), "-e", nginxDir.file("error.log")});

        // The same conference server on both gateways: connection "g0" to the first, "g1" to the second.
        for (int i = 0; i < 2; ++i) {
            const std::string id = connection(i);
            ASSERT_TRUE(connectPeer(peer, pki(), id, gateways[i].h2l, "cs"));
            ASSERT_TRUE(send(id, 1, {{"identifier", CS_ID}, {"name", "cs"}}));
            ASSERT_TRUE(send(id, 6, {{"certificate", {{"pem_file", pki().file("cs.crt")}}}}));
            ASSERT_TRUE(send(id, 27, {{"public", "{\"allowUnauthenticatedGuests\":true,\"resolveVestryUris\":true,\"userPortalEnabled\":true}"},
                                      {"protected", "{}"},
                                      {"private", "{}"}}));
            ASSERT_TRUE(send(id, 31, {{"authentication", true}, {"conferencing", true}, {"services", {"svc"}}}));
            ASSERT_TRUE(gateways[i].process->waitForOutput("from hollowgate " + std::string(CS_ID)));
        }
        // A second conference server known to the first gateway only.
        ASSERT_TRUE(connectPeer(peer, pki(), "other", gateways[0].h2l, "other"));
        ASSERT_TRUE(send("other", 1, {{"identifier", OTHER_CS_ID}, {"name", "other"}}));
        ASSERT_TRUE(send("other", 6, {{"certificate", {{"pem_file", pki().file("other.crt")}}}}));
        ASSERT_TRUE(gateways[0].process->waitForOutput("from hollowgate " + std::string(OTHER_CS_ID)));
    }
    void TearDown() override
    {
        if (nginx) {
            nginx->signal(SIGTERM);
            nginx->waitForExit();
        }
        for (Gateway& g : gateways) {
            if (g.process) {
                g.process->signal(SIGTERM);
                g.process->waitForExit();
            }
        }
    }

    const ScratchDir& pki() const { return gateways[0].dir; }
    static std::string connection(int gateway) { return "g" + std::to_string(gateway); }
    bool send(const std::string& id, int type, const json& fields)
    {
        return peer({{"cmd", "send"}, {"id", id}, {"type", type}, {"fields", fields}})["ok"] == true;
    }
    // The next record on a connection, identification and health checks skipped.
    json expectOn(const std::string& id, double timeout = 20)
    {
        return peer({{"cmd", "expect"}, {"id", id}, {"skip", {1, 2, 3}}, {"timeout", timeout}});
    }
    // Records of any type waiting on a connection after a short wait.
    bool quiet(const std::string& id) { return expectOn(id, 0.5)["ok"] != true; }

    // A request through nginx from a source address.
    PendingCurl start(const std::string& from, const std::string& arguments, const std::string& path)
    {
        return startCurl(nginxDir.file("curl-" + std::to_string(++m_requests)), httpPort,
                         "--interface " + from + " " + arguments, path);
    }
    HttpAnswer http(const std::string& from, const std::string& arguments, const std::string& path)
    {
        return finishCurl(start(from, arguments, path));
    }
    // Which gateway answered /api/bridge/info (its H2L identifier), -1 for none.
    int servedBy(const std::string& from)
    {
        const HttpAnswer answer = http(from, "", "/api/bridge/info");
        for (int i = 0; i < 2; ++i)
            if (answer.status == 200 && answer.body == gateways[i].identifier)
                return i;
        return -1;
    }

    std::string fingerprint(const std::string& certificate) const
    {
        const std::string out =
            shell("openssl x509 -noout -fingerprint -sha1 -in '" + pki().file(certificate + ".crt") + "'");
        std::string hex;
        for (char c : out.substr(out.find('=') + 1))
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += char(tolower(c));
        return hex;
    }
    // An RS256 token from a conference server's key (PyJWT).
    std::string sign(json claims, const std::string& server = "cs", const std::string& issuer = CS_ID) const
    {
        claims.update({{"sub", "alice"}, {"iss", issuer}, {"fingerprint", fingerprint(server)},
                       {"exp", time(nullptr) + 600}});
        if (!claims.contains("jti"))
            claims["jti"] = newGuidText();
        std::string out = shell("/usr/bin/python3 -c 'import jwt,sys,json; print(jwt.encode(json.loads(sys.argv[2]), "
                                "open(sys.argv[1]).read(), algorithm=\"RS256\"))' '" +
                                pki().file(server + ".key") + "' '" + claims.dump() + "'");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Sign-in through nginx, answered by the conference server on the browser's gateway.
    void signIn(Browser& b)
    {
        const PendingCurl pending = start(b.address, postJson(R"({"username":"alice","password":"pw"})"), "/api/auth");
        json login = expectOn(connection(b.gateway));
        ASSERT_EQ(login["type"], SIGN_IN) << b.address << " " << login;
        b.token = sign(json::object());
        ASSERT_TRUE(send(connection(b.gateway), SIGN_IN_ANSWER, {{"requestId", login["fields"]["requestId"]}, {"jwt", b.token}}));
        const HttpAnswer answer = finishCurl(pending);
        ASSERT_EQ(answer.status, 200) << b.address;
        ASSERT_EQ(answer.body, "{\"jwt\":\"" + b.token + "\"}");
    }

    // A guest join answered with a participant token.
    void join(Browser& b, const std::string& call)
    {
        const PendingCurl pending =
            start(b.address, postJson(R"({"displayName":"D","userAgent":"UA","uri":"room"})"), "/api/join");
        json record = expectOn(connection(b.gateway));
        ASSERT_EQ(record["type"], GUEST_JOIN) << b.address << " " << record;
        b.participant = newGuidText();
        const std::string joinToken = sign({{"participantGuid", b.participant}, {"guest", true}, {"callGuid", call}});
        ASSERT_TRUE(send(connection(b.gateway), JOIN_SUCCESS, {{"requestId", record["fields"]["requestId"]}, {"jwt", joinToken}}));
        const HttpAnswer answer = finishCurl(pending);
        ASSERT_EQ(answer.status, 200) << b.address;
    }

    // The browser's WebSocket through nginx, logged in as its participant; the
    // conference server sees it come up on the browser's gateway.
    void openWebSocket(Browsers& sockets, const std::string& name, const Browser& b, const std::string& call,
                       bool firstOfCall)
    {
        ASSERT_TRUE(sockets.openFrom(name, "ws://127.0.0.1:" + std::to_string(httpPort) + "/websocket", b.address));
        const json token = sign({{"callGuid", call}, {"participantGuid", b.participant}});
        ASSERT_TRUE(sockets.send(
            name, json{{"requestId", 1}, {"path", LOGIN}, {"data", {{"jwt", token}}}}.dump()));
        json up = expectOn(connection(b.gateway));
        ASSERT_EQ(up["type"], WEBSOCKET_UP) << name << " " << up;
        if (firstOfCall)
            ASSERT_EQ(expectOn(connection(b.gateway))["type"], PUBSUB_SUBSCRIBE);
    }

    // An item the conference server sends to a participant reaches its browser.
    void itemReaches(Browsers& sockets, const std::string& name, const Browser& b, const std::string& item)
    {
        ASSERT_TRUE(send(connection(b.gateway), WEBSOCKET_DATA, {{"participantGuid", hexGuid(b.participant)}, {"data", item}}));
        EXPECT_EQ(sockets.recv(name), item) << name;
    }

    Gateway gateways[2];
    ScratchDir nginxDir;
    uint16_t httpPort = freePort();
    std::unique_ptr<GatewayProcess> nginx;
    PythonPeer peer;
    int m_requests = 0;
};

} // namespace

TEST_F(GatewayCluster, BrowsersStayOnOneGatewayAndMoveToTheOtherWhenItStops)
{
    // Browsers from loopback addresses; each keeps its gateway, and both gateways get some.
    ASSERT_TRUE(waitFor([&] { return servedBy("127.0.0.11") >= 0; }))
        << http("127.0.0.11", "", "/api/bridge/info").headers << readFile(nginxDir.file("error.log"));
    std::vector<Browser> browsers;
    std::map<int, int> perGateway;
    for (int last = 11; last <= 40 && (perGateway[0] < 2 || perGateway[1] < 2); ++last) {
        Browser b;
        b.address = "127.0.0." + std::to_string(last);
        b.gateway = servedBy(b.address);
        ASSERT_GE(b.gateway, 0) << b.address;
        for (int again = 0; again < 3; ++again)
            ASSERT_EQ(servedBy(b.address), b.gateway) << b.address;
        if (perGateway[b.gateway]++ < 2)
            browsers.push_back(b);
    }
    ASSERT_EQ(browsers.size(), 4u) << "one gateway got no browser among 30 addresses";

    // Each signs in, joins and receives items on its WebSocket, all on its own gateway.
    const std::string call = newGuidText();
    Browsers sockets;
    std::set<int> subscribed;
    for (size_t i = 0; i < browsers.size(); ++i) {
        Browser& b = browsers[i];
        signIn(b);
        ASSERT_FALSE(HasFatalFailure());
        join(b, call);
        ASSERT_FALSE(HasFatalFailure());
        openWebSocket(sockets, "w" + std::to_string(i), b, call, subscribed.insert(b.gateway).second);
        ASSERT_FALSE(HasFatalFailure());
        itemReaches(sockets, "w" + std::to_string(i), b, "item for " + b.participant);
        // Its token is the one its gateway holds: no question to the conference server.
        EXPECT_EQ(http(b.address, bearer(b.token), "/api/configuration/authenticated").status, 200);
    }
    for (int g = 0; g < 2; ++g)
        EXPECT_TRUE(quiet(connection(g))) << "a request reached a gateway other than its browser's";

    // A browser on the first gateway joined through the server known only there.
    Browser* onFirst = nullptr;
    for (Browser& b : browsers)
        if (b.gateway == 0 && !onFirst)
            onFirst = &b;
    ASSERT_NE(onFirst, nullptr);
    const std::string otherCall = newGuidText(), otherParticipant = newGuidText();
    const std::string otherToken = sign({{"callGuid", otherCall}, {"participantGuid", otherParticipant}}, "other", OTHER_CS_ID);
    ASSERT_TRUE(sockets.openFrom("via-other", "ws://127.0.0.1:" + std::to_string(httpPort) + "/websocket", onFirst->address));
    ASSERT_TRUE(sockets.send("via-other", json{{"requestId", 2}, {"path", LOGIN}, {"data", {{"jwt", otherToken}}}}.dump()));
    ASSERT_EQ(expectOn("other")["type"], WEBSOCKET_UP);

    // The first gateway stops: its browsers' WebSockets close, the others' stay.
    gateways[0].process->signal(SIGTERM);
    ASSERT_EQ(gateways[0].process->waitForExit(), 0) << gateways[0].process->output();
    for (size_t i = 0; i < browsers.size(); ++i) {
        const std::string name = "w" + std::to_string(i);
        if (browsers[i].gateway == 0)
            EXPECT_NE(sockets.closedWith(name), -1) << name;
        else
            itemReaches(sockets, name, browsers[i], "still here " + browsers[i].participant);
    }
    EXPECT_NE(sockets.closedWith("via-other"), -1);

    for (size_t i = 0; i < browsers.size(); ++i) {
        Browser& b = browsers[i];
        const std::string name = "w" + std::to_string(i);
        if (b.gateway == 1) {
            // Untouched: still on the second gateway with its token.
            EXPECT_EQ(servedBy(b.address), 1) << b.address;
            EXPECT_EQ(http(b.address, bearer(b.token), "/api/configuration/authenticated").status, 200);
            continue;
        }
        // Its next request is answered by the second gateway, not with an error.
        EXPECT_EQ(servedBy(b.address), 1) << b.address;
        // Its old token is not taken on trust there: the second gateway asks the
        // conference server, which has ended that sign-in.
        const PendingCurl pending = start(b.address, bearer(b.token), "/api/configuration/authenticated");
        json query = expectOn(connection(1));
        ASSERT_EQ(query["type"], JWT_QUERY) << query;
        ASSERT_TRUE(send(connection(1), JWT_ANSWER, {{"requestId", query["fields"]["requestId"]}, {"jwtValid", false}}));
        EXPECT_EQ(finishCurl(pending).status, 401) << b.address;
        // Signed in again, it is served there in full: sign-in, WebSocket, items.
        b.gateway = 1;
        signIn(b);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(http(b.address, bearer(b.token), "/api/configuration/authenticated").status, 200);
        openWebSocket(sockets, name + "-again", b, call, false);
        ASSERT_FALSE(HasFatalFailure());
        itemReaches(sockets, name + "-again", b, "moved " + b.participant);
    }

    // The token of the server that only the stopped gateway knew is refused by the other.
    ASSERT_TRUE(sockets.openFrom("via-other-again", "ws://127.0.0.1:" + std::to_string(httpPort) + "/websocket",
                                 onFirst->address));
    ASSERT_TRUE(sockets.send("via-other-again",
                             json{{"requestId", 3}, {"path", LOGIN}, {"data", {{"jwt", otherToken}}}}.dump()));
    EXPECT_EQ(sockets.recv("via-other-again"), "{ \"requestId\": 3, \"status\": 401 }");
    EXPECT_EQ(sockets.closedWith("via-other-again"), 1000);
    EXPECT_TRUE(quiet(connection(1)));

    // nginx answered every request from a gateway: none failed over with an error page.
    const std::string access = readFile(nginxDir.file("access.log"));
    EXPECT_EQ(access.find("\" 502 "), std::string::npos) << access;
    EXPECT_EQ(access.find("\" 504 "), std::string::npos) << access;
}
