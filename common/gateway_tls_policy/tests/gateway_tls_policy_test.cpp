// The gateway's answers must replace the configurable ones of the TLS layer,
// whatever the configuration holds; only the FIPS switch is read from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/config_reader/config_reader.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_ssl/tls_policy.h"
#include "common/zq_ssl/zq_ssl.h"

namespace {

class PolicyTest : public ::testing::Test
{
protected:
    // Runs once before the suite: the multithreading environment is set up only when no memory
    // allocator exists yet, then a temporary directory is made and the configuration reader starts
    // in static-file mode with no files, so configure() can load one later.
    static void SetUpTestSuite()
    {
        if (zq_environment_memory_allocator == nullptr)
            zq_environment_initialise_multithreading(nullptr, true);
        // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/zq_gateway_tls_XXXXXX";
        s_dir = mkdtemp(pattern);
        initConfiguration(CONFIG_READER_MODE_STATIC_FILES, {});
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + s_dir).c_str()); }

    // Replaces the configuration by one file "config.json" with this text.
    static void configure(const std::string& json)
    {
        const std::string path = s_dir + "/config.json";
        FILE* f = fopen(path.c_str(), "w");
        fputs(json.c_str(), f);
        fclose(f);
        // Each call rewrites the same file and reloads it, so a test case sees only the text it
        // has just passed.
        getConfigReader()->loadConfiguration({path});
    }

    static std::string s_dir;
};

std::string PolicyTest::s_dir;

// A configuration that would weaken every answer of the configurable policy.
const char kWeakening[] = R"({"tls": {"sip": {"flags": 0, "trusted": "ca.pem", "cipher_string": "RSA+3DES",
                                      "tls_min_version": "1.0"},
                                "dtls": {"min_version": "1.0"}}})";

TEST_F(PolicyTest, AnswersAreFixedWhateverTheConfigurationSays)
{
    // The empty configuration and the weakening one must give the same answers; SCOPED_TRACE tags
    // any failure with the JSON in use.
    for (const char* json : {"{}", kWeakening}) {
        SCOPED_TRACE(json);
        configure(json);
        // Includes a use name the configuration lacks and the empty name, since every answer
        // ignores its argument.
        for (const char* use : {"sip", "h2l", ""}) {
            EXPECT_EQ(crypto::tls::get_trusted_certs(use), "");
            EXPECT_EQ(crypto::tls::get_cipher_string(use),
                      "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:!aNULL:!MD5:!DSS");
            EXPECT_EQ(crypto::tls::get_tls_flags(use), 1);
            EXPECT_EQ(crypto::tls::get_tls_min_version(use), "1.2");
        }
        EXPECT_EQ(crypto::tls::get_dtls_min_version(), "1.2");
    }
}

TEST_F(PolicyTest, FipsFollowsTheConfigurationSwitch)
{
    // An absent switch and an absent fips object both read as false, through value_or(false) in
    // fips_enabled().
    const std::pair<const char*, bool> cases[] = {
        {"{}", false},
        {R"({"fips": {"enabled": true}})", true},
        {R"({"fips": {"enabled": false}})", false},
        {R"({"fips": {}})", false},
    };
    for (const auto& [json, expected] : cases) {
        configure(json);
        EXPECT_EQ(fips_enabled(), expected) << json;
    }
}

} // namespace
