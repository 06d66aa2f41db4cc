// RTMPS against nginx's stream module (TLS in front of its RTMP module) with a
// test CA. The client trusts "/tls-rtmps-bundle.crt", so each run happens in a
// child of this test program with a private mount namespace and a root of
// its own that holds the bundle; the machine's own files are never touched.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"
#include "apps/quenda/protocols/tcp/rtmp_tcp_connection.h"

using namespace Quenda::Cmgr;
using namespace rtmp_test;

namespace {

// True only in the child that runChild starts, because it sets ZQ_RTMPS_FRESH just for that start.
bool inFresh()
{
    return getenv("ZQ_RTMPS_FRESH") != nullptr;
}


// A root of tmpfs that shows the machine's top-level folders through bind
// mounts, plus the bundle file; the process then lives in it.
bool enterRootWithBundle(const std::string& bundle_source)
{
    // A new mount namespace, made recursively private, keeps the mounts below from propagating
    // back to the machine's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    char pattern[] = "/tmp/zq_rtmps_root_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    std::string root = pattern;
    // A small tmpfs over the temporary folder, so everything placed in the new root lives in
    // memory.
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=8m") != 0)
        return false;
    DIR* top = opendir("/");
    if (top == nullptr)
        return false;
    // Each top-level entry is mirrored. Symbolic links are recreated with the same target, and
    // folders are bind-mounted recursively. Any other kind of entry is skipped.
    while (dirent* entry = readdir(top)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string from = "/" + name, to = root + "/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink does not terminate the string, so one byte is held back for the terminator
            // written next.
            ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = 0;
                if (symlink(target, to.c_str()) != 0) {
                }
            }
        } else if (S_ISDIR(st.st_mode)) {
            mkdir(to.c_str(), 0755);
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        }
    }
    closedir(top);
    // The bundle is copied before chroot, while its source path still resolves in the machine's
    // tree.
    std::ifstream in(bundle_source, std::ios::binary);
    std::ofstream out(root + Quenda::RTMPS_TRUST_BUNDLE_PATH, std::ios::binary);
    out << in.rdbuf();
    out.close();
    // chdir after chroot puts the working folder inside the new root.
    return chroot(root.c_str()) == 0 && chdir("/") == 0;
}

struct Pki
{
    std::string dir;
    bool make()
    {
        char pattern[] = "/tmp/zq_rtmps_pki_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        dir = pattern;
        std::ofstream ext(dir + "/server.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
        ext.close();
        // Two self-signed CAs, "ca" and "other". Only "ca" signs the server certificate below, so
        // "other" gives a bundle that cannot verify the server.
        for (const char* ca : {"ca", "other"})
            runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", std::string("/CN=RTMPS test ") + ca, "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                        "-keyout", dir + "/" + ca + ".key", "-out", dir + "/" + ca + ".pem"});
        runQuietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    "/CN=localhost", "-keyout", dir + "/server.key", "-out", dir + "/server.csr"});
        runQuietly({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                    dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out",
                    dir + "/server.pem"});
        // runQuietly results are not checked, so success is judged by the output files being
        // readable.
        return access((dir + "/server.pem").c_str(), R_OK) == 0 && access((dir + "/other.pem").c_str(), R_OK) == 0;
    }
    ~Pki()
    {
        if (!dir.empty())
            runQuietly({"rm", "-rf", dir});
    }
};

// Runs one RTMPS publish in a fresh child; its output says how it went.
std::string runChild(const std::string& bundle, uint16_t port)
{
    // The variables are set so the child inherits them. They are removed right after start, so
    // later checks in this process do not see ZQ_RTMPS_FRESH.
    setenv("ZQ_RTMPS_FRESH", "1", 1);
    setenv("ZQ_RTMPS_BUNDLE", bundle.c_str(), 1);
    setenv("ZQ_RTMPS_PORT", std::to_string(port).c_str(), 1);
    ChildProcess child;
    // Re-runs this same test program, limited to the child's test.
    bool started = child.start({"/proc/self/exe", "--gtest_filter=RtmpsFresh.Publish"});
    unsetenv("ZQ_RTMPS_FRESH");
    unsetenv("ZQ_RTMPS_BUNDLE");
    unsetenv("ZQ_RTMPS_PORT");
    if (!started)
        return "";
    child.closeInput();
    // The marker is one the child does not print, so this call serves as a wait of up to 90000 ms
    // on the child's output.
    child.waitForOutput("\x01never", 90000);
    std::string out = child.output();
    child.stop();
    return out;
}

}  // namespace

// The child's part: only runs when started by the test below.
TEST(RtmpsFresh, Publish)
{
    if (!inFresh())
        GTEST_SKIP() << "runs in a child of RtmpsNginx";
    // The parent looks for NO_NAMESPACE and skips rather than fails when the private root cannot
    // be built.
    if (!enterRootWithBundle(getenv("ZQ_RTMPS_BUNDLE"))) {
        printf("NO_NAMESPACE\n");
        return;
    }
    CaptureLogger logger;
    MemoryAllocator* allocator = testEnvironment(&logger);
    Owner owner;
    RtmpClientParameters p;
    p.allocator = allocator;
    p.logger = &logger;
    // This prefix starts the client's log lines, as the parent's expected "tls: RTMPS trust bundle
    // present" line shows.
    p.name = "tls:";
    p.local_ipv4 = loopbackV4();
    ipAddressMakeInvalid(&p.local_ipv6);
    auto client = RtmpClient::Create(std::move(p), &owner);
    ASSERT_TRUE(client);
    RtmpClientConnectParameters c;
    c.stream_address = std::string("rtmps://127.0.0.1:") + getenv("ZQ_RTMPS_PORT") + "/live/tls";
    ASSERT_TRUE(client->connect(std::move(c)));
    owner.waitFor([&] { return owner.connected == 1 || owner.teardowns > 0; });
    // The outcome and every log line go to stdout, because the parent only sees the child's
    // output.
    printf(owner.connected == 1 ? "RESULT PUBLISHED\n" : "RESULT TEARDOWN\n");
    for (const std::string& line : logger.lines())
        printf("LOG %s\n", line.c_str());
    fflush(stdout);
    // The weak pointer shows when the client is really gone after markForDelete and the last
    // strong reference is dropped. The wait is bounded to 30 s.
    std::weak_ptr<RtmpClient> weak = client;
    client->markForDelete();
    client.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waitForConnectionThreads();
}

TEST(RtmpsNginx, PublishesOnlyToAServerTheBundleVouchesFor)
{
    // Also skipped in the child, which runs only RtmpsFresh.Publish through the filter.
    if (inFresh())
        GTEST_SKIP();
    Pki pki;
    ASSERT_TRUE(pki.make());
    uint16_t rtmp_port = freeTcpPort();
    uint16_t tls_port = freeTcpPort();
    // The two listeners need different ports.
    while (tls_port == rtmp_port)
        tls_port = freeTcpPort();
    std::ofstream conf(pki.dir + "/nginx.conf");
    // nginx serves RTMP on rtmp_port and terminates TLS on tls_port, forwarding the decrypted
    // stream to rtmp_port.
    conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
            "daemon off;\nmaster_process off;\npid "
         << pki.dir << "/nginx.pid;\nerror_log " << pki.dir << "/error.log info;\nevents {}\n"
         << "rtmp { server { listen 127.0.0.1:" << rtmp_port
         << "; application live { live on; } } }\n"
            "stream { server { listen 127.0.0.1:"
         << tls_port << " ssl; ssl_certificate " << pki.dir << "/server.pem; ssl_certificate_key " << pki.dir
         << "/server.key; proxy_pass 127.0.0.1:" << rtmp_port << "; } }\n";
    conf.close();
    ChildProcess nginx;
    ASSERT_TRUE(nginx.start({"nginx", "-e", pki.dir + "/error.log", "-p", pki.dir, "-c", pki.dir + "/nginx.conf"}));
    ASSERT_TRUE(waitForPort(rtmp_port) && waitForPort(tls_port));

    // The same server certificate is used in both runs; only the CA bundle placed in the child's
    // root changes.
    std::string trusted = runChild(pki.dir + "/ca.pem", tls_port);
    if (trusted.find("NO_NAMESPACE") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_NE(trusted.find("RESULT PUBLISHED"), std::string::npos) << trusted;
    EXPECT_NE(trusted.find("tls: RTMPS trust bundle present: verifying 127.0.0.1, purpose=server"), std::string::npos)
        << trusted;
    EXPECT_NE(trusted.find("new outgoing TLS connection"), std::string::npos);

    // A bundle of another CA: the handshake fails and the call ends.
    std::string untrusted = runChild(pki.dir + "/other.pem", tls_port);
    EXPECT_NE(untrusted.find("RESULT TEARDOWN"), std::string::npos) << untrusted;
    EXPECT_EQ(untrusted.find("Connected to RTMP server"), std::string::npos);
    nginx.stop();
}
