/*
 * Unit tests for the configuration module. Each test puts a capturing logger and a recording file
 * store into the shared modules object, creates a configuration, and feeds it public, protected
 * and private JSON texts through setConfiguration. It then checks the switches, the stored texts,
 * the IVR numbers, the file-store notifications and the log lines. The fixture gives ownership of
 * both modules to modules but keeps raw pointers to inspect them, so they stay valid only until
 * TearDown resets them.
 */
#include "clients/backend/configuration/configuration_impl.h"

#include <gtest/gtest.h>

#include "clients/backend/file_store/file_store_impl.h"
#include "clients/backend/modules/testing/capturing_logging.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

using namespace Client::Backend;

namespace {

// Keeps each customisation file reported to the store as name/sha256/size text, for example
// "a.png/aa/3", so a test can compare both the content and the order of notifications.
class RecordingFileStore : public FileStoreImpl
{
public:
    RecordingFileStore() : FileStoreImpl("/nonexistent", nullptr) {}
    void fileNotified(const std::string& fileName, const std::string& sha256, uint64_t fileSize,
                      const H2LProtocol::PeerId&) override
    {
        notified.push_back(fileName + "/" + sha256 + "/" + std::to_string(fileSize));
    }
    std::vector<std::string> notified;
};

class Configuration : public ::testing::Test
{
protected:
    // Both modules go into modules before createConfiguration is called; the local unique_ptrs are
    // moved out, and only the raw pointers remain for the test.
    void SetUp() override
    {
        auto capturing = std::make_unique<Testing::CapturingLogging>();
        log = capturing.get();
        modules.logging = std::move(capturing);
        auto store = std::make_unique<RecordingFileStore>();
        files = store.get();
        modules.fileStore = std::move(store);
        configuration = createConfiguration();
    }
    // The configuration is stopped and dropped first, so it no longer exists when the file store
    // it reports to and the logging module are reset.
    void TearDown() override
    {
        configuration->stop();
        configuration.reset();
        modules.fileStore.reset();
        modules.logging.reset();
    }
    // The protected and private parts default to an empty object, so a test can vary just the
    // public part; the result is setConfiguration's success flag.
    bool push(const std::string& pub, const std::string& prot = "{}", const std::string& priv = "{}")
    {
        return configuration->setConfiguration(pub, prot, priv, H2LProtocol::PeerId());
    }

    Testing::CapturingLogging* log = nullptr;
    RecordingFileStore* files = nullptr;
    std::unique_ptr<ConfigurationInterface> configuration;
};

} // namespace

TEST_F(Configuration, SwitchesFollowThePushedPublicPart)
{
    EXPECT_FALSE(configuration->isSet());
    // Before any push, the caller's default comes back unchanged, whichever value it is.
    EXPECT_FALSE(configuration->getConfigValue("public.allowSecrets", false));
    EXPECT_TRUE(configuration->getConfigValue("public.allowSecrets", true));
    EXPECT_EQ(configuration->getPublicConfiguration(), "");

    ASSERT_TRUE(push(R"({"allowSecrets":true,"allowPasscodes":"true","nested":{"deep":true}})"));
    EXPECT_TRUE(configuration->isSet());
    EXPECT_TRUE(configuration->getConfigValue("public.allowSecrets", false));
    // The string "true" is not a boolean, so the default false is returned.
    EXPECT_FALSE(configuration->getConfigValue("public.allowPasscodes", false));
    EXPECT_TRUE(configuration->getConfigValue("public.nested.deep", false));
    // A path that goes below a boolean leaf finds nothing and falls back to the default.
    EXPECT_FALSE(configuration->getConfigValue("public.allowSecrets.more", false));
    EXPECT_FALSE(configuration->getConfigValue("public.missing", false));
}

TEST_F(Configuration, PublicTextIsReserialisedProtectedKeptAsSent)
{
    const std::string prot = "{ \"b\": 1,\n  \"a\": [1, 2] , \"ivrNumbers\": [\"+1 555\"] }";
    ASSERT_TRUE(push("{}", prot));
    // The public text is parsed and dumped again, compact and with sorted keys, and ssoEnabled
    // false is added; the protected text is kept byte for byte, whitespace included.
    EXPECT_EQ(configuration->getPublicConfiguration(), R"({"ssoEnabled":false})");
    EXPECT_EQ(configuration->getProtectedConfiguration(), prot);
    EXPECT_EQ(configuration->getIvrNumbers(), nlohmann::json::parse(R"(["+1 555"])"));

    ASSERT_TRUE(push(R"({ "z" : "é", "a" : 1 })", "[]"));
    EXPECT_EQ(configuration->getPublicConfiguration(), R"({"a":1,"ssoEnabled":false,"z":"é"})");
    // When the protected part is an array, it holds no ivrNumbers, and the result is null.
    EXPECT_TRUE(configuration->getIvrNumbers().is_null());
}

TEST_F(Configuration, AFailingPushChangesNothing)
{
    ASSERT_TRUE(push(R"({"allowSecrets":true})", R"({"p":1})"));
    struct Case
    {
        const char* name;
        const char* pub;
        const char* prot;
        const char* priv;
    } cases[] = {
        {"bad public", "{", "{}", "{}"},
        {"bad protected", R"({"allowSecrets":false})", "{\"x\":", "{}"},
        {"bad private", R"({"allowSecrets":false})", "{}", "nope"},
        {"comment", R"({"allowSecrets":false} // c)", "{}", "{}"},
        {"public an array", "[1]", "{}", "{}"},
        {"public a string", "\"text\"", "{}", "{}"},
    };
    // Each push fails as a whole: even when only the protected or private text is bad, the valid
    // public part carrying allowSecrets false is not applied, and the earlier state stays.
    for (const Case& c : cases) {
        EXPECT_FALSE(push(c.pub, c.prot, c.priv)) << c.name;
        EXPECT_TRUE(configuration->isSet()) << c.name;
        EXPECT_TRUE(configuration->getConfigValue("public.allowSecrets", false)) << c.name;
        EXPECT_EQ(configuration->getPublicConfiguration(), R"({"allowSecrets":true,"ssoEnabled":false})") << c.name;
        EXPECT_EQ(configuration->getProtectedConfiguration(), R"({"p":1})") << c.name;
    }
    // A null public part can still take the flag.
    EXPECT_TRUE(push("null"));
    // A null public part is accepted and stored as an object holding only ssoEnabled.
    EXPECT_EQ(configuration->getPublicConfiguration(), R"({"ssoEnabled":false})");
}

TEST_F(Configuration, CustomisationRecordsReachTheFileStore)
{
    ASSERT_TRUE(push("{}", "{}",
                     R"({"customisation":[{"fileName":"a.png","sha256":"aa","fileSize":3},
                         {"fileName":"b.png","fileSize":4},
                         {"fileName":"c.png","sha256":"cc","fileSize":5}]})"));
    // A record without sha256 is skipped and logged once, and the records after it are still
    // reported.
    EXPECT_EQ(files->notified, (std::vector<std::string>{"a.png/aa/3", "c.png/cc/5"}));
    EXPECT_EQ(log->count("Skipping customisation record: Missing field sha256"), 1u);

    files->notified.clear();
    ASSERT_TRUE(push("{}", "{}",
                     R"({"customisation":{"z":{"fileName":"z","sha256":"1","fileSize":1},
                                          "a":{"fileName":"a","sha256":"2","fileSize":2},
                                          "m":{"sha256":"3","fileSize":3}}})"));
    // In the object form, records are reported in key order, a before z, not in text order.
    EXPECT_EQ(files->notified, (std::vector<std::string>{"a/2/2", "z/1/1"}));
    EXPECT_EQ(log->count("Skipping customisation record: Missing field fileName"), 1u);
}

TEST_F(Configuration, BadCustomisationListStopsTheWalkNotThePush)
{
    struct Case
    {
        const char* priv;
        std::vector<std::string> notified;
    } cases[] = {
        {R"({"customisation":[{"fileName":"a","sha256":"1","fileSize":1},{"fileName":7,"sha256":"2","fileSize":2},
                              {"fileName":"c","sha256":"3","fileSize":3}]})",
         {"a/1/1"}},
        {R"({"customisation":[{"fileName":"a","sha256":"1","fileSize":"big"}]})", {}},
        {R"({"customisation":[{"fileName":"a","sha256":"1","fileSize":-1}]})", {}},
        {R"({"customisation":"none"})", {}},
        {R"([1,2])", {}},
    };
    // A wrongly typed field ends the walk, unlike a missing one: in the first case c is never
    // reported, though a was. A string or negative size, a list that is not a list, or a private
    // part that is no object each give one log line, yet the push still succeeds.
    for (const Case& c : cases) {
        files->notified.clear();
        log->lines.clear();
        EXPECT_TRUE(push("{}", "{}", c.priv)) << c.priv;
        EXPECT_EQ(files->notified, c.notified) << c.priv;
        EXPECT_EQ(log->count("had bad customisation file list"), 1u) << c.priv;
    }
}
