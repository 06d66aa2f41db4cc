/*
 * Builds, on the first call to pki(), a temporary PKI with the openssl command-line tool. It holds
 * a self-signed root, an intermediate signed directly by the root, and leaves issued through the
 * intermediate's openssl ca database, which the OCSP responder later reads. One of those leaves is
 * revoked there, one leaf is signed outside the database, and one certificate is self-signed. Two
 * file-scope values are shared by every test: the_pki and the pid of the responder that
 * ensureOcspResponder starts at most once. A global test environment stops that responder and
 * deletes the whole temporary directory when the process's tests end.
 */
#include "test_pki.h"

#include "test_processes.h"

#include "common/config_reader/config_reader.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_ssl/zq_ssl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zq_ssl_test
{
namespace
{
Pki* the_pki = nullptr;
pid_t ocsp_responder = -1;

// Throws with the full command line and the tool's output when the exit status is not zero, so a
// failed PKI step surfaces in whichever test first called pki().
void must(const std::vector<std::string>& arguments)
{
    std::string output;
    if (runCommand(arguments, &output) != 0)
    {
        std::string line;
        for (const std::string& argument : arguments)
            line += argument + " ";
        throw std::runtime_error("command failed: " + line + "\n" + output);
    }
}

// A P-256 key written without a pass phrase (-nodes), so later tool runs and the tests read it
// with no prompt.
const char* const kEcKey[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

// Takes the arguments by value and returns them with the key options appended.
std::vector<std::string> withKeyOptions(std::vector<std::string> arguments)
{
    arguments.insert(arguments.end(), std::begin(kEcKey), std::end(kEcKey));
    return arguments;
}

// Leaves <name>.key and <name>.csr in the PKI directory.
void request(const Pki& p, const std::string& name, const std::string& subject)
{
    must(withKeyOptions({"openssl", "req", "-new", "-keyout", p.path(name + ".key"), "-out", p.path(name + ".csr"),
                         "-subj", subject}));
}

// Leaf issued through the intermediate's database (known to the responder).
void caLeaf(const Pki& p, const std::string& name, const std::string& subject, const std::string& section,
            const std::vector<std::string>& extra = {})
{
    // The certificate's extensions come from the given section of ext.cnf; extra arguments, such
    // as validity dates, go after the fixed ones.
    request(p, name, subject);
    std::vector<std::string> arguments = {"openssl", "ca", "-batch", "-notext", "-config", p.path("ca.cnf"),
                                          "-in", p.path(name + ".csr"), "-out", p.path(name + ".pem"),
                                          "-extfile", p.path("ext.cnf"), "-extensions", section};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    must(arguments);
}

void makePki(Pki& p)
{
    // mkdtemp replaces the X's in this buffer, so it must be writable; the result names the root
    // directory.
    char dir_template[] = "/tmp/zq_ssl_test_XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        throw std::runtime_error("mkdtemp");
    const std::string root = dir_template;
    p.root = root;
    p.dir = root + "/pki";
    p.work_dir = root + "/work";
    must({"mkdir", "-p", p.dir + "/newcerts", p.work_dir});
    // Chosen before ext.cnf is written, because the responder URL with this port goes into every
    // leaf section's authority information access.
    p.ocsp_port = freeLoopbackPort();
    const std::string aia = "authorityInfoAccess = OCSP;URI:http://127.0.0.1:" + std::to_string(p.ocsp_port) + "/\n";
    writeFile(p.path("index.txt"), "");
    // openssl ca takes its next serial from this file and records each issue in index.txt, which
    // starts empty.
    writeFile(p.path("serial"), "1000\n");
    writeFile(p.path("crlnumber"), "1000\n");
    writeFile(p.path("ca.cnf"), "[ca]\ndefault_ca = int_ca\n[int_ca]\ndir = " + p.dir +
                                    "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
                                    "certificate = $dir/int.pem\nprivate_key = $dir/int.key\nserial = $dir/serial\n"
                                    "crlnumber = $dir/crlnumber\ndefault_md = sha256\ndefault_days = 30\n"
                                    "default_crl_days = 30\npolicy = any\nunique_subject = no\n"
                                    "[any]\ncommonName = supplied\n");
    // Shared by all leaf sections. cnonly adds no subjectAltName, and clientonly builds its own
    // lines without keyUsage or serverAuth.
    const std::string leaf = "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                             "extendedKeyUsage = serverAuth, clientAuth\n" + aia;
    writeFile(p.path("ext.cnf"),
              "[ca_ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign, "
              "digitalSignature\n"
              "[server]\n" + leaf +
                  "subjectAltName = DNS:server.test.local, DNS:*.wild.test.local, IP:127.0.0.1, IP:::1\n"
                  "[other]\n" + leaf + "subjectAltName = DNS:other.test.local, IP:127.0.0.1\n"
                  "[cnonly]\n" + leaf +
                  "[names]\n" + leaf +
                  "subjectAltName = DNS:*.y, otherName:1.3.6.1.5.5.7.8.5;UTF8:chat.test.local, "
                  "otherName:msUPN;UTF8:Alice@Corp.Test\n"
                  "[clientonly]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = clientAuth\n" + aia +
                  "subjectAltName = DNS:server.test.local, IP:127.0.0.1\n");

    must(withKeyOptions({"openssl", "req", "-x509", "-new", "-keyout", p.path("root.key"), "-out",
                         p.path("root.pem"), "-days", "365", "-subj", "/CN=ZQ Test Root", "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
    request(p, "int", "/CN=ZQ Test Intermediate");
    // The intermediate is signed directly with a fixed serial rather than through the database, so
    // the responder holds no entry for it.
    must({"openssl", "x509", "-req", "-in", p.path("int.csr"), "-CA", p.path("root.pem"), "-CAkey",
          p.path("root.key"), "-set_serial", "100", "-days", "365", "-extfile", p.path("ext.cnf"), "-extensions",
          "ca_ext", "-out", p.path("int.pem")});

    caLeaf(p, "server", "/CN=server.test.local", "server");
    caLeaf(p, "other", "/CN=other.test.local", "other");
    caLeaf(p, "cnonly", "/CN=cn.test.local", "cnonly");
    caLeaf(p, "names", "/CN=names.test.local", "names");
    caLeaf(p, "cnip", "/CN=127.0.0.1", "cnonly");
    caLeaf(p, "clientonly", "/CN=clientonly.test.local", "clientonly");
    // The extra dates give this leaf a validity window that has already ended.
    caLeaf(p, "expired", "/CN=expired.test.local", "server",
           {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    caLeaf(p, "revoked", "/CN=revoked.test.local", "server");
    // Revoking marks the entry in index.txt, which both the live responder and the offline
    // responses read. The CRL generated next is appended to the root in root+crl.pem.
    must({"openssl", "ca", "-batch", "-config", p.path("ca.cnf"), "-revoke", p.path("revoked.pem")});
    must({"openssl", "ca", "-batch", "-config", p.path("ca.cnf"), "-gencrl", "-out", p.path("int.crl")});
    // Issued outside the database: the responder has no information on it.
    request(p, "unknown", "/CN=unknown.test.local");
    // Serial 9999 is issued outside index.txt, which is why the responder reports this leaf as
    // unknown.
    must({"openssl", "x509", "-req", "-in", p.path("unknown.csr"), "-CA", p.path("int.pem"), "-CAkey",
          p.path("int.key"), "-set_serial", "9999", "-days", "30", "-extfile", p.path("ext.cnf"), "-extensions",
          "server", "-out", p.path("unknown.pem")});
    // Signed by a root nobody trusts.
    must(withKeyOptions({"openssl", "req", "-x509", "-new", "-keyout", p.path("selfsigned.key"), "-out",
                         p.path("selfsigned.pem"), "-days", "30", "-subj", "/CN=server.test.local", "-addext",
                         "subjectAltName=DNS:server.test.local,IP:127.0.0.1"}));

    // Chains as servers send them: leaf first, then the intermediate.
    const std::string intermediate = readFile(p.path("int.pem"));
    for (const char* name : {"server", "other", "expired", "revoked", "unknown", "clientonly", "names", "cnonly"})
        writeFile(p.path(std::string(name) + "-chain.pem"), readFile(p.path(std::string(name) + ".pem")) + intermediate);
    writeFile(p.path("root+crl.pem"), readFile(p.path("root.pem")) + readFile(p.path("int.crl")));

    // Tests running in work_dir find the server's chain, its key and the root under these names.
    writeFile(p.work_dir + "/cacert.pem", readFile(p.path("server-chain.pem")));
    writeFile(p.work_dir + "/privkey.pem", readFile(p.path("server.key")));
    writeFile(p.work_dir + "/cabundle.pem", readFile(p.path("root.pem")));
}

class SslEnvironment : public ::testing::Environment
{
public:
    void TearDown() override
    {
        // stopProcess ignores -1, so this is harmless when no responder was started.
        stopProcess(ocsp_responder);
        ocsp_responder = -1;
        if (the_pki != nullptr)
            runCommand({"rm", "-rf", the_pki->root});
    }
};

::testing::Environment* const ssl_environment = ::testing::AddGlobalTestEnvironment(new SslEnvironment);
} // namespace

const Pki& pki()
{
    // Built once and never freed; every later caller gets the same object.
    if (the_pki == nullptr)
    {
        the_pki = new Pki();
        makePki(*the_pki);
        // Done after makePki and before the module's initialisation, so files looked up relative
        // to the working directory resolve in work_dir.
        if (chdir(the_pki->work_dir.c_str()) != 0)
            throw std::runtime_error("chdir");
        zq_environment_initialise_multithreading(nullptr, true);
        initConfiguration(CONFIG_READER_MODE_STATIC_FILES, {});
        Ssl::initialise(false, nullptr, true);
    }
    return *the_pki;
}

// Reads only the first certificate in the file. Returns nullptr when the file cannot be opened or
// holds no readable PEM certificate.
X509* loadCertificate(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return certificate;
}

void ensureOcspResponder()
{
    const Pki& p = pki();
    // Checked after pki(), so the PKI exists before the responder is started.
    if (ocsp_responder > 0)
        return;
    // Started with -ignore_err, so a malformed request does not stop the one responder shared by
    // all tests.
    ocsp_responder = startProcess({"openssl", "ocsp", "-index", p.path("index.txt"), "-port",
                                   std::to_string(p.ocsp_port), "-CA", p.path("int.pem"), "-rsigner",
                                   p.path("int.pem"), "-rkey", p.path("int.key"), "-nmin", "10", "-ignore_err"},
                                  p.dir + "/ocsp.log");
    // A probing connection would stall the one-at-a-time responder: watch its log instead.
    waitForText(p.dir + "/ocsp.log", "waiting for OCSP client connections");
}

// Each call overwrites the same config.json in the PKI directory before loading it.
void setConfiguration(const std::string& json)
{
    const std::string file = pki().dir + "/config.json";
    writeFile(file, json);
    getConfigReader()->loadConfiguration({file});
}
} // namespace zq_ssl_test
