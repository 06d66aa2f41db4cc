// lanthorne3 with syslog on, in a mount namespace whose /dev/log is ours.
#include <functional>

#include <gtest/gtest.h>

#include "clients/backend/entry/tests/gateway_process.h"
#include "zq_test_paths.h"

using namespace lanthorne_test;

namespace {

// Resolved from the build-time shared test data directory and handed to unshare -m, so the script
// runs in a fresh mount namespace.
std::string script()
{
    return std::string(ZQ_SHARED_TEST_DATA_DIR) + "/syslog_namespace.sh";
}

bool processExists(pid_t pid)
{
    // Signal 0 sends nothing and only tests existence and permission, so a process that exists but
    // cannot be signalled also reads as gone.
    return kill(pid, 0) == 0;
}

// The children of pid, from /proc.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    // Reads the main thread's children file, a space-separated pid list, so children started by
    // other threads of the gateway are not listed.
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child;
    while (in >> child)
        children.push_back(child);
    return children;
}

} // namespace

TEST(Syslog, SinkLinesCarryPrioritiesAndLoggerEndsWithGateway)
{
    ScratchDir dir;
    ASSERT_TRUE(makePki(dir));
    const uint16_t fastCgi = freePort();
    writeFile(dir.file("backend.json"), "{\"fastCgiPort\":" + std::to_string(fastCgi) +
                                            ",\"websocketPort\":" + std::to_string(freePort()) +
                                            ",\"hollowgatePort\":" + std::to_string(freePort()) + "}");
    writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
    GatewayProcess wrapper(dir,
                           {"/usr/bin/unshare", "-m", script(), "-o", dir.file("out.txt"), dir.path(), gatewayBinary()});
    const std::string syslogFile = dir.file("syslog.txt");
    ASSERT_TRUE(waitFor([&] { return readFile(syslogFile).find("All services started") != std::string::npos; }))
        << readFile(syslogFile) << readFile(dir.file("out.txt"));

    // The test takes the pid written to command.pid as the gateway's; std::stoi throws if the file
    // holds no number.
    const pid_t gateway = std::stoi(readFile(dir.file("command.pid")));
    const std::vector<pid_t> children = childrenOf(gateway);
    // Exactly one child is required, so children[0] below is the logger and not an arbitrary pick.
    ASSERT_EQ(children.size(), 1u);
    const pid_t loggerChild = children[0];
    EXPECT_NE(readFile("/proc/" + std::to_string(loggerChild) + "/cmdline").find("/usr/bin/logger"),
              std::string::npos);

    // Text written straight on the gateway's standard output and error reaches
    // syslog through the child.
    for (int fd : {1, 2}) {
        // Opening /proc/<pid>/fd/N reaches the same pipe the gateway's descriptor refers to, so
        // the text skips the gateway's own logging.
        const std::string path = "/proc/" + std::to_string(gateway) + "/fd/" + std::to_string(fd);
        const std::string text = "direct text on " + std::to_string(fd) + "\n";
        int out = open(path.c_str(), O_WRONLY);
        ASSERT_GE(out, 0) << path;
        ASSERT_EQ(write(out, text.data(), text.size()), ssize_t(text.size()));
        close(out);
    }
    // Descriptor 2 is written last, so once its text has arrived descriptor 1 is checked once
    // without waiting again.
    EXPECT_TRUE(waitFor([&] { return readFile(syslogFile).find("direct text on 2") != std::string::npos; }));
    EXPECT_NE(readFile(syslogFile).find("direct text on 1"), std::string::npos);

    // SIGTERM should give a clean stop: the wrapper exits 0 and the script's recorded status in
    // rc.txt is "0\n".
    kill(gateway, SIGTERM);
    EXPECT_EQ(wrapper.waitForExit(), 0);
    EXPECT_EQ(readFile(dir.file("rc.txt")), "0\n");
    // The child has no write end of its own: it ends once the gateway has gone.
    EXPECT_TRUE(waitFor([&] { return !processExists(loggerChild); }));

    const std::string lines = readFile(syslogFile);
    // The user facility (8) plus LOG_INFO (6).
    for (const char* text : {"INFO    : GENERAL : All services started", "INFO    : GENERAL : All services stopped"}) {
        const size_t at = lines.find(text);
        ASSERT_NE(at, std::string::npos) << lines;
        // Start of the line holding the text: one past the previous newline, or 0 when the text is
        // on the first line.
        const size_t lineStart = lines.rfind('\n', at) == std::string::npos ? 0 : lines.rfind('\n', at) + 1;
        // compare returns 0 only if the four bytes at the line start are exactly "<14>", the 8 + 6
        // header.
        EXPECT_EQ(lines.compare(lineStart, 4, "<14>"), 0) << lines.substr(lineStart, at - lineStart);
    }
    // Nothing went to the console copy.
    EXPECT_EQ(readFile(dir.file("out.txt")).find("All services started"), std::string::npos);
}
