/*
 * Checks how the gateway starts and stops. Each test writes backend.json, and usually
 * qrvconfig.json, into a scratch directory and runs the binary there. It then judges the run by
 * exit status, console text and the socket table. The Startup fixture makes the test PKI and draws
 * three fresh ports per test, which consoleBackend writes together with a relative branding file
 * name. The cases cover missing key material, SIGTERM, a FastCGI port already taken, out-of-range
 * ports and a port given as text.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "clients/backend/entry/tests/gateway_process.h"

using namespace lanthorne_test;

namespace {

// Read from the socket table rather than by connecting: a probe connection
// still being accepted when the gateway exits would show up as a leak.
bool isListening(uint16_t port)
{
    // ss prints one line per TCP socket listening on that local port, and -H drops the header, so
    // reading any line means a listener exists.
    FILE* pipe = popen(("ss -Hltn sport = :" + std::to_string(port)).c_str(), "r");
    char buffer[512];
    const bool any = fgets(buffer, sizeof(buffer), pipe) != nullptr;
    pclose(pipe);
    return any;
}

// Default member initializers draw the ports, so each fixture instance, created once per test,
// gets three new ones.
struct Ports
{
    uint16_t fastCgi = freePort();
    uint16_t websocket = freePort();
    uint16_t hollowgate = freePort();
};

// branding.zip resolves inside the scratch directory, which is the gateway's working directory;
// each test decides whether the file exists.
std::string consoleBackend(const Ports& ports)
{
    return "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(ports.fastCgi) +
           ",\"websocketPort\":" + std::to_string(ports.websocket) +
           ",\"hollowgatePort\":" + std::to_string(ports.hollowgate) + ",\"brandingFile\":\"branding.zip\"}";
}

class Startup : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(makePki(dir)); }
    ScratchDir dir;
    Ports ports;
};

} // namespace

// No qrvconfig.json is written, so no key or certificate is found. Exit status 1 is expected, and
// the stop line must still appear.
TEST(StartupNoPki, WithoutKeyOrCertificateEndsWithOne)
{
    ScratchDir dir;
    writeFile(dir.file("backend.json"), "{\"useSyslog\":false}");
    GatewayProcess gateway(dir, {gatewayBinary()});
    EXPECT_EQ(gateway.waitForExit(), 1);
    const std::string out = gateway.output();
    EXPECT_NE(out.find("Couldn't start lanthorne backend; unable to find key or certificate"), std::string::npos)
        << out;
    EXPECT_NE(out.find("All services stopped"), std::string::npos) << out;
}

TEST_F(Startup, SigtermStopsInOrderWithZero)
{
    writeFile(dir.file("backend.json"), consoleBackend(ports));
    writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
    GatewayProcess gateway(dir, {gatewayBinary()});
    // The listening checks wait for this line so that all three listeners have had time to open.
    ASSERT_TRUE(gateway.waitForOutput("H2L identifier for this lanthorne:")) << gateway.output();
    EXPECT_TRUE(isListening(ports.fastCgi));
    EXPECT_TRUE(isListening(ports.websocket));
    EXPECT_TRUE(isListening(ports.hollowgate));
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.waitForExit(), 0) << gateway.output();
    const std::string out = gateway.output();
    const size_t caught = out.find("Caught a SIGTERM event, stopping lanthorne3");
    const size_t stopped = out.find("All services stopped");
    ASSERT_NE(caught, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    // Comparing offsets in the output proves the signal line comes before the stop line.
    EXPECT_LT(caught, stopped);
    // branding.zip is never written in this test, hence the missing-file message.
    EXPECT_NE(out.find("No locally hosted branding file"), std::string::npos) << out;
    // Checked after exit, so the FastCGI listener must already be closed by then.
    EXPECT_FALSE(isListening(ports.fastCgi));
}

TEST_F(Startup, TakenFastCgiPortStopsWithZeroAndStartsNothingElse)
{
    // Hold the FastCGI port with a listener of our own.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(ports.fastCgi);
    // The holder is bound and listening before the gateway starts and is closed only after it
    // exits, so the port stays taken for the whole run.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    writeFile(dir.file("backend.json"), consoleBackend(ports));
    writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
    // An empty branding.zip exists, so the branding step reads it and reports a read error rather
    // than a missing file.
    writeFile(dir.file("branding.zip"), "");
    GatewayProcess gateway(dir, {gatewayBinary()});
    // Failing to start a service still ends with status 0, unlike the bad configurations, which
    // end with 1.
    EXPECT_EQ(gateway.waitForExit(), 0);
    close(holder);
    const std::string out = gateway.output();
    EXPECT_NE(out.find("Not starting because not all services started"), std::string::npos) << out;
    EXPECT_NE(out.find("All services stopped"), std::string::npos) << out;
    EXPECT_EQ(out.find("All services started"), std::string::npos) << out;
    EXPECT_EQ(out.find("H2L     : Started server"), std::string::npos) << out;
    // The branding archive is still read; the store keeps no files yet.
    EXPECT_NE(out.find("Error reading locally hosted branding file"), std::string::npos) << out;
}

TEST_F(Startup, PortOutsideRangeIsRefusedByName)
{
    struct Case
    {
        const char* key;
        long value;
    } cases[] = {{"fastCgiPort", 65536}, {"websocketPort", 0}, {"hollowgatePort", -1}, {"fastCgiPort", 74537}};
    writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
    for (const Case& c : cases) {
        writeFile(dir.file("backend.json"),
                  std::string("{\"useSyslog\":false,\"") + c.key + "\":" + std::to_string(c.value) + "}");
        // Each case runs a fresh process with the same qrvconfig.json, and its error must name the
        // key as backend.<key>.
        GatewayProcess gateway(dir, {gatewayBinary()});
        EXPECT_EQ(gateway.waitForExit(), 1) << c.key << " " << c.value;
        const std::string out = gateway.output();
        EXPECT_NE(out.find(std::string("backend.") + c.key), std::string::npos) << out;
        EXPECT_EQ(out.find("Started server"), std::string::npos) << out;
    }
}

TEST_F(Startup, PortGivenAsTextCountsAsMissing)
{
    // A string is not an integer: the default 9000 applies, so the port given
    // as text stays closed.
    writeFile(dir.file("backend.json"),
              "{\"useSyslog\":false,\"fastCgiPort\":\"" + std::to_string(ports.fastCgi) +
                  "\",\"websocketPort\":" + std::to_string(ports.websocket) +
                  ",\"hollowgatePort\":" + std::to_string(ports.hollowgate) + "}");
    writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
    GatewayProcess gateway(dir, {gatewayBinary()});
    ASSERT_TRUE(gateway.waitForOutput("Lanthorne3 is starting services...")) << gateway.output();
    // "All services st" matches both "started" and "stopped", so this waits for the start phase to
    // end either way.
    ASSERT_TRUE(gateway.waitForOutput("All services st")) << gateway.output();
    // The port given as text is never bound, so it must not be listening.
    EXPECT_FALSE(isListening(ports.fastCgi));
    gateway.signal(SIGTERM);
    gateway.waitForExit();
}
