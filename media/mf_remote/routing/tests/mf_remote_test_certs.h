#pragma once
// Certificates for secure channel tests, made with openssl at test time in a
// private directory that goes with the object: two authorities, "a" and "b",
// and per name a key and a certificate issued by the authority asked for.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace mf_remote_test {

class TestCertificates
{
public:
    TestCertificates()
    {
        // No option name may stand in the paths: the options parser takes a
        // name's first occurrence, and "/tmp/mf_remote_tls_ca1b2c" would hide
        // "remote_tls_ca" (one directory in about 3,800 did).
        char dir[] = "/tmp/mf_remote_certs_XXXXXX";
        if (mkdtemp(dir) != nullptr)
            m_dir = dir;
    }
    ~TestCertificates()
    {
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }
    const std::string& dir() const { return m_dir; }
    std::string ca(const char* authority) const { return m_dir + "/ca_" + authority + ".pem"; }
    std::string cert(const char* name) const { return m_dir + "/" + name + ".pem"; }
    std::string key(const char* name) const { return m_dir + "/" + name + ".key"; }

    bool make_authority(const char* authority) const
    {
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ca_" +
                   std::string(authority) + " -keyout " + m_dir + "/ca_" + authority + ".key -out " + ca(authority));
    }
    bool make(const char* name, const char* authority) const
    {
        const std::string a = authority;
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                   std::string(name) + " -keyout " + key(name) + " -out " + m_dir + "/" + name + ".csr") &&
               run("openssl x509 -req -days 2 -in " + m_dir + "/" + name + ".csr -CA " + ca(authority) + " -CAkey " +
                   m_dir + "/ca_" + a + ".key -CAcreateserial -out " + cert(name));
    }
    // The remote options naming this identity and the authority it trusts.
    std::string options(const char* name, const char* trusted) const
    {
        return "remote_tls_certificate=" + cert(name) + ";remote_tls_key=" + key(name) + ";remote_tls_ca=" + ca(trusted);
    }

private:
    static bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string m_dir;
};

} // namespace mf_remote_test
