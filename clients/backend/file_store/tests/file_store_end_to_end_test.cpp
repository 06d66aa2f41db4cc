// The file store in the running program: the local branding archive at
// start-up, and files a scripted conference server announces and uploads in
// H2L FileUpload chunks.
#include <gtest/gtest.h>

#include "clients/backend/entry/tests/gateway_setup.h"
#include "clients/backend/entry/tests/peer_support.h"
#include "zq_test_paths.h"

using namespace lanthorne_test;

namespace {

// Lowercase hex of raw bytes, the form the peer's data field carries.
std::string hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

class FileStoreEndToEnd : public ::testing::Test
{
protected:
    // Builds a zip with three configured files and one unlisted file, leaves a stale file in www,
    // points uploadPath and brandingFile at them, starts the gateway and connects the scripted
    // peer as cs.
    void SetUp() override
    {
        ASSERT_TRUE(makePki(dir));
        ASSERT_TRUE(makeServerCertificate(dir, "cs"));
        // The branding archive, and an upload directory holding a file of an earlier run.
        runShell("mkdir -p '" + dir.file("src/img") + "' '" + dir.file("src/css") + "' '" + dir.file("www") + "' '" +
                 dir.file("clients/configuration/backend") + "'");
        writeFile(dir.file("src/img/logo.svg"), "<svg/>");
        writeFile(dir.file("src/css/site.css"), "body{}");
        writeFile(dir.file("src/index.html"), "<html/>");
        writeFile(dir.file("src/notes.txt"), "not configured");
        // Start-up must remove this, because the store empties the upload directory; the diff in
        // the first test would otherwise report it.
        writeFile(dir.file("www/stale.html"), "earlier run");
        ASSERT_EQ(runShell("cd '" + dir.file("src") + "' && zip -qr ../web_branding.zip img css index.html notes.txt"), 0);
        runShell("cp '" + std::string(ZQ_TEST_DATA_DIR) + "/branding_configuration.json' '" +
                 dir.file("clients/configuration/backend/") + "'");

        const uint16_t h2lPort = freePort();
        writeFile(dir.file("backend.json"),
                  "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(freePort()) +
                      ",\"websocketPort\":" + std::to_string(freePort()) + ",\"hollowgatePort\":" +
                      std::to_string(h2lPort) + ",\"uploadPath\":\"" + dir.file("www") + "\",\"brandingFile\":\"" +
                      dir.file("web_branding.zip") + "\"}");
        writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
        gateway = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{gatewayBinary()});
        ASSERT_TRUE(gateway->waitForOutput("All services started")) << gateway->output();

        ASSERT_TRUE(connectPeer(peer, dir, "cs", h2lPort, "cs"));
        ASSERT_EQ(peer.send(1, {{"identifier", CS_ID}, {"name", "cs"}})["ok"], true);
    }
    void TearDown() override
    {
        if (gateway) {
            gateway->signal(SIGTERM);
            gateway->waitForExit();
            if (HasFailure())
                fprintf(stderr, "%s\n", gateway->output().c_str());
        }
    }

    // The system sha256sum computes the digest independently of the store; its first 64 characters
    // are the hex digest.
    std::string sha256sum(const std::string& content)
    {
        writeFile(dir.file("digest.in"), content);
        return shell("sha256sum '" + dir.file("digest.in") + "'").substr(0, 64);
    }

    // Announces files in a pushed configuration's customisation list.
    void announce(const json& records)
    {
        ASSERT_EQ(peer.send(27, {{"public", "{}"}, {"protected", "{}"},
                                 {"private", json({{"customisation", records}}).dump()}})["ok"],
                  true);
    }

    // The next file the gateway asks for.
    std::string expectFileRequest()
    {
        const json record = peer({{"cmd", "expect"}, {"id", "cs"}, {"skip", {1, 2, 3}}});
        EXPECT_EQ(record["type"], 29) << record.dump();
        const json& files = record["fields"]["files"];
        // Returns empty unless exactly one file is requested, so the caller's equality check
        // fails.
        return files.is_array() && files.size() == 1 ? files[0].get<std::string>() : std::string();
    }

    void upload(const std::string& name, const std::string& content, size_t chunk)
    {
        size_t position = 0;
        // The do-while sends at least one chunk, so empty content still goes out as a single last
        // chunk.
        do {
            const size_t count = std::min(chunk, content.size() - position);
            ASSERT_EQ(peer.send(30, {{"fileName", name},
                                     {"fileSize", content.size()},
                                     {"position", position},
                                     {"data", {{"hex", hex(content.substr(position, count))}}},
                                     {"lastChunk", position + count == content.size()}})["ok"],
                      true);
            position += count;
        } while (position < content.size());
    }

    ScratchDir dir;
    std::unique_ptr<GatewayProcess> gateway;
    PythonPeer peer;
};

} // namespace

TEST_F(FileStoreEndToEnd, TheLocalArchiveFillsTheUploadDirectoryAtStartUp)
{
    const std::string expected = dir.file("expected");
    // Unzipping everything except notes.txt builds the tree the store should have produced, and
    // diff -r also proves stale.html is gone.
    ASSERT_EQ(runShell("unzip -q '" + dir.file("web_branding.zip") + "' -d '" + expected + "' -x notes.txt"), 0);
    EXPECT_EQ(runShell("diff -r '" + expected + "' '" + dir.file("www") + "'"), 0);
    // The directory entries img/ and css/ and the unlisted notes.txt are refused.
    EXPECT_NE(gateway->output().find("Extracted 3 (rejected 3) of 6 files from web_branding.zip from local storage"),
              std::string::npos);
}

TEST_F(FileStoreEndToEnd, AnnouncedFilesArriveInChunksAndABadDigestIsFetchedAgain)
{
    std::string logo(70000, '\0');
    for (size_t i = 0; i < logo.size(); ++i)
        logo[i] = char(i * 37 + 11);
    // A record's value holds at most 65535 bytes, file name and position included,
    // so 32768 (the sender's own chunk size) is the large case here; the store's
    // buffer takes 65535-byte chunks as well (file_store_test).
    for (size_t chunk : {size_t(1), size_t(7), size_t(32768)}) {
        logo[0] = char(chunk); // a new version each round
        // A digest equal to the record's would make the store skip the request, which is why each
        // round changes the first byte.
        announce({{{"fileName", "logo.png"}, {"sha256", sha256sum(logo)}, {"fileSize", logo.size()}}});
        ASSERT_EQ(expectFileRequest(), "logo.png");
        // One-byte chunks cover the head of the file only, to keep the run short.
        const size_t head = chunk == 1 ? 64 : 0;
        for (size_t position = 0; position < head; ++position)
            ASSERT_EQ(peer.send(30, {{"fileName", "logo.png"}, {"fileSize", logo.size()}, {"position", position},
                                     {"data", {{"hex", hex(logo.substr(position, 1))}}}, {"lastChunk", false}})["ok"],
                      true);
        for (size_t position = head; position < logo.size();) {
            // After the one-byte head, the rest is sent in 32768-byte chunks so the round stays
            // short.
            const size_t count = std::min(chunk == 1 ? size_t(32768) : chunk, logo.size() - position);
            const json sent = peer.send(30, {{"fileName", "logo.png"}, {"fileSize", logo.size()}, {"position", position},
                                             {"data", {{"hex", hex(logo.substr(position, count))}}},
                                             {"lastChunk", position + count == logo.size()}});
            ASSERT_EQ(sent["ok"], true) << sent.dump();
            position += count;
        }
        // Saving happens inside the gateway after the last chunk arrives, so the file is polled
        // for.
        EXPECT_TRUE(waitFor([&] { return readFile(dir.file("www/logo.png")) == logo; })) << chunk;
    }

    // Tokens, with bytes that differ from the announced digest first.
    const std::string tokens = R"({"title": "Titre \"officiel\""})";
    announce({{{"fileName", "tokens_FR.json"}, {"sha256", sha256sum(tokens)}, {"fileSize", tokens.size()}}});
    ASSERT_EQ(expectFileRequest(), "tokens_FR.json");
    std::string forged = tokens;
    // Changes one byte inside the title text, so the uploaded digest differs from the announced
    // one.
    forged[12] = 'X';
    upload("tokens_FR.json", forged, 7);
    EXPECT_TRUE(waitFor([&] { return gateway->output().find("Bad SHA256 hash") != std::string::npos; }));
    // A refused save writes no strings file.
    EXPECT_NE(access(dir.file("www/lang/fr.json").c_str(), F_OK), 0);
    // The same announcement again: the refused save cleared the stored digest text, so the store
    // requests the file again.
    announce({{{"fileName", "tokens_FR.json"}, {"sha256", sha256sum(tokens)}, {"fileSize", tokens.size()}}});
    ASSERT_EQ(expectFileRequest(), "tokens_FR.json");
    upload("tokens_FR.json", tokens, 7);
    ASSERT_TRUE(waitFor([&] { return access(dir.file("www/lang/fr.json").c_str(), F_OK) == 0; }));
    // The expected bytes follow formatStringsFile's layout with JSON-escaped quotes; the name is
    // lowercase fr because findFile lowercases captured groups.
    EXPECT_EQ(readFile(dir.file("www/lang/fr.json")), "{\n  \"title\": \"Titre \\\"officiel\\\"\"\n}\n");
    // Confirms that the escaped quotes still leave the file valid JSON.
    EXPECT_EQ(runShell("/usr/bin/python3 -m json.tool '" + dir.file("www/lang/fr.json") + "' >/dev/null"), 0);
}
