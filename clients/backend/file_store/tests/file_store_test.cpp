/*
 * Runs FileStoreImpl against real directories under /tmp, checking its results only through the
 * filesystem, the captured log lines and the file requests recorded by the fake server connection.
 * The fixture builds a scratch directory, installs the capturing logger and the recording
 * connection into the global modules, and creates a store over scratch/www from a JSON
 * configuration. Announced downloads are driven in the same order the H2L handler uses:
 * fileNotified, then getFileUpload per chunk, then fileUploadComplete on the last one. Archives
 * and digests come from external tools (zip, tar, bsdtar, unzip, sha256sum, python3), so these
 * must be installed, and the root-directory test also needs the right to unshare and mount.
 */
#include "clients/backend/file_store/file_store_impl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "clients/backend/file_store/strings_file.h"
#include "clients/backend/file_store/tests/recording_connection.h"
#include "clients/backend/modules/testing/capturing_logging.h"
#include "common/archive/zq_archive.h"
#include "common/memory_allocator/memory_allocator.h"
#include "protocols/h2l/msgs/msg_file_upload.h"

using namespace Client::Backend;
using nlohmann::json;

namespace {

// Wraps the text in single quotes and turns each embedded quote into close-quote, escaped quote,
// reopen, so it's becomes 'it'\''s'; every path handed to the shell passes through here.
std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Returns system()'s raw wait status, so comparing it with 0 holds only when the shell ran and
// exited with status 0.
int run(const std::string& command)
{
    return system(command.c_str());
}

// Collects the command's whole standard output in 4096-byte reads until fread returns 0; standard
// error and the exit status are not kept.
std::string capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, got);
    pclose(pipe);
    return out;
}

void writeText(const std::string& path, const std::string& content)
{
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // any following read of the same path.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readText(const std::string& path)
{
    // Binary mode keeps every byte as stored, including NULs and CR/LF pairs, which the byte-exact
    // checks depend on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path)
{
    // lstat rather than stat, so a symbolic link counts as present even when dangling, and its
    // target is never consulted.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    return bytesOf(readText(path));
}

// The digest a conference server announces, as sha256sum prints it.
std::string sha256Hex(const std::vector<uint8_t>& bytes)
{
    // The bytes go to a temporary file because sha256sum is run on a path; its output is the hex
    // digest followed by the file name, so the first 64 characters are the digest in lower case.
    // On a failed create or short write the result is an empty string.
    char pattern[] = "/tmp/lanthorne-digest-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        return "";
    close(fd);
    const std::string out = capture(std::string("sha256sum ") + pattern);
    unlink(pattern);
    return out.substr(0, 64);
}

H2LProtocol::PeerId peer(const char* text)
{
    // Parses the GUID text into a peer id; the two server ids below differ only in their first
    // group, so logs and request records can tell them apart.
    ZqGuid guid;
    zq_guid_from_string(&guid, text);
    return H2LProtocol::PeerId(guid);
}

const char* const kServerA = "11111111-2222-3333-4444-555555555555";
const char* const kServerB = "99999999-2222-3333-4444-555555555555";

// Every entry below a directory, as "path" lines, links and files alike.
std::string treeListing(const std::string& dir)
{
    // Sorting under the C locale orders lines by bytes, so listings compare equal whatever the
    // host locale; -mindepth 1 leaves out the directory itself, so an empty directory yields an
    // empty string.
    return capture("cd " + shellQuote(dir) + " && find . -mindepth 1 | LC_ALL=C sort");
}

// Shared fixture: each test gets its own scratch directory and fresh logging and connection
// modules, and at most one live store, replaced by create().
class FileStoreTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The allocator and parameters are function statics because initialise receives a pointer
        // to them and they must outlive every test in the process; this runs once per suite.
        static MemoryAllocatorProviderBasic* allocator = MemoryAllocatorProviderBasic::Create(16);
        static ZqArchive::InitialisationParameters parameters{allocator, nullptr};
        ZqArchive::initialise(&parameters);
    }
    void SetUp() override
    {
        char pattern[] = "/tmp/lanthorne-files-XXXXXX";
        // mkdtemp fills in the X's and creates the directory; upload is only a path here, left
        // uncreated so tests can check that the store makes it.
        scratch = mkdtemp(pattern);
        upload = scratch + "/www";
        // The modules own the logger and connection; the raw pointers stay valid for inspection
        // until TearDown resets the modules.
        auto capturing = std::make_unique<Testing::CapturingLogging>();
        log = capturing.get();
        modules.logging = std::move(capturing);
        auto connection = std::make_unique<Testing::RecordingConnection>();
        server = connection.get();
        modules.hollowgateConnection = std::move(connection);
    }
    void TearDown() override
    {
        // The captured log is printed only for a failed test, giving the store's own account of
        // what it did.
        if (HasFailure())
            for (const std::string& line : log->lines)
                fprintf(stderr, "log: %s\n", line.c_str());
        // The store goes first, while the logging and connection modules created alongside it
        // still exist; the scratch tree is removed last.
        store.reset();
        modules.hollowgateConnection.reset();
        modules.logging.reset();
        run("rm -rf " + shellQuote(scratch));
    }
    FileStoreImpl& create(json configuration)
    {
        // make_unique builds the new store before the assignment destroys any earlier one, so a
        // second create() empties the upload directory again with the new configuration.
        store = std::make_unique<FileStoreImpl>(upload, std::move(configuration));
        return *store;
    }
    // Hands the bytes over as the H2L handler does: one FileUpload record per
    // chunk, copied through the record into the store's buffer.
    void upload_chunks(const std::string& name, const std::vector<uint8_t>& bytes, size_t chunk,
                       const H2LProtocol::PeerId& from)
    {
        // A do-while so that empty content still sends one record, of zero bytes with the
        // last-chunk flag set. Example: ten bytes in chunks of 4 send positions 0, 4 and 8 with
        // counts 4, 4 and 2, the third marked last.
        size_t position = 0;
        do {
            const size_t count = std::min(chunk, bytes.size() - position);
            // Each record carries the full file size, not the chunk size, alongside its own
            // position.
            H2LProtocol::H2L::FileUpload record(name, bytes.size());
            record.setPosition(position);
            record.setDataOnly(bytes.data() + position, count);
            position += count;
            record.setLastChunk(position == bytes.size());
            // A buffer is asked for on every chunk; when the store is not expecting this name from
            // this peer it returns none and the rest of the upload is dropped.
            const auto buffer = store->getFileUpload(name, from);
            if (!buffer)
                return;
            record.saveData(buffer->data, buffer->length);
            // Completion is signalled only after the last chunk's data has been copied into the
            // buffer.
            if (record.getLastChunk())
                store->fileUploadComplete(name, from);
        } while (position < bytes.size());
    }

    // Per-test directory under /tmp holding the upload directory and any test inputs.
    std::string scratch;
    std::string upload;
    Testing::CapturingLogging* log = nullptr;
    Testing::RecordingConnection* server = nullptr;
    std::unique_ptr<FileStoreImpl> store;
};

// Covers each entry kind: literal and "regex:" keys, a size limit, a language taken from capture
// group 1, a token list and "*", destinations into missing and present directories, an unknown
// type, and archives whose member rules match by literal name or expression.
json simpleConfiguration()
{
    return json::parse(R"({
        "files": {
            "logo.png": {"max_size": 100},
            "regex:^banner_([a-z]+)\\.png$": {},
            "regex:^tokens_([A-Za-z]+)\\.json$": {"type": "tokens", "language": "\\1", "tokens": ["title", "greeting"]},
            "all.json": {"type": "tokens", "language": "", "tokens": "*"},
            "deep.png": {"destination": "missing/dir/deep.png"},
            "renamed.css": {"destination": "css/site.css"},
            "odd.bin": {"type": "video"}
        },
        "archives": {
            "web_branding.zip": {
                "regex:\\.png$": {},
                "regex:^css/": {"destination": "styles/site.css"},
                "strings/en.json": {"type": "tokens", "language": "en", "tokens": "*"},
                "regex:[.]txt$": {}
            },
            "regex:^theme_.*\\.tgz$": {"regex:.": {}}
        }
    })");
}

} // namespace

// --- Creation ---------------------------------------------------------------

TEST_F(FileStoreTest, AValidConfigurationEmptiesTheUploadDirectoryButNotWhatItsLinksPointAt)
{
    // Prepares a nested directory, a stray file and a link to a directory outside the upload tree
    // holding a canary file.
    mkdir(upload.c_str(), 0755);
    mkdir((upload + "/old").c_str(), 0755);
    writeText(upload + "/old/page.html", "x");
    writeText(upload + "/stale.png", "x");
    mkdir((scratch + "/outside").c_str(), 0755);
    writeText(scratch + "/outside/keep.txt", "canary");
    ASSERT_EQ(symlink((scratch + "/outside").c_str(), (upload + "/link").c_str()), 0);

    create(simpleConfiguration());

    // The link itself is removed without its target being emptied, and each removed file is logged
    // by its full path.
    EXPECT_EQ(treeListing(upload), "");
    EXPECT_TRUE(exists(upload));
    EXPECT_EQ(readText(scratch + "/outside/keep.txt"), "canary");
    EXPECT_EQ(log->count("Removed file " + upload + "/old/page.html"), 1u);
}

TEST_F(FileStoreTest, AMissingUploadDirectoryIsCreated)
{
    // Nothing exists beforehand; construction alone must make the directory and log it once.
    create(simpleConfiguration());
    struct stat info;
    ASSERT_EQ(stat(upload.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(log->count("Created directory " + upload), 1u);
}

TEST_F(FileStoreTest, AnInvalidConfigurationTouchesNothingAndTakesNoFile)
{
    // The first two lack "archives" or "files" respectively, then a non-object and a null; each
    // must leave existing content alone and refuse saves.
    const json cases[] = {
        json::parse(R"({"files": {"logo.png": {}}})"),
        json::parse(R"({"archives": {}})"),
        json::array(),
        json(),
    };
    for (const json& configuration : cases) {
        // After the first round the directory already exists and mkdir simply fails; only
        // earlier.png matters.
        mkdir(upload.c_str(), 0755);
        writeText(upload + "/earlier.png", "kept");
        log->lines.clear();
        create(configuration);
        EXPECT_EQ(readText(upload + "/earlier.png"), "kept") << configuration;
        EXPECT_FALSE(store->saveFile("logo.png", bytesOf("png")));
        EXPECT_FALSE(exists(upload + "/logo.png"));
        // Lines are cleared before each create(), so the count of two belongs to this
        // configuration alone.
        EXPECT_EQ(log->count("Invalid branding configuration"), 2u) << configuration;
    }
}

// The refusal to empty "/" runs in a throwaway root: a child in its own mount
// namespace, chrooted into a tmpfs holding a canary tree.
TEST_F(FileStoreTest, TheRootDirectoryIsNeverEmptiedNorWrittenInto)
{
    const std::string root = scratch + "/root";
    mkdir(root.c_str(), 0755);
    // Only the child changes its mount namespace and root, so the test process and host filesystem
    // are never exposed to the store's behaviour on "/".
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The logging hub's thread does not exist here.
        (void)modules.logging.release();
        // Recursive MS_PRIVATE keeps the tmpfs mount from propagating back to the parent
        // namespace; exit codes 10 and 11 mark setup failures apart from counted ones.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root.c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(10);
        writeText(root + "/canary.txt", "canary");
        mkdir((root + "/etc").c_str(), 0755);
        writeText(root + "/etc/passwd", "root");
        // The link to "/" inside the new root lets "/toroot" test a path that reaches the root
        // only through a link.
        if (symlink("/", (root + "/toroot").c_str()) != 0 || chroot(root.c_str()) != 0 || chdir("/") != 0)
            _exit(11);
        int failures = 0;
        // Every spelling names the root: empty, doubled slash, dot segment, a link, and a parent
        // step; each must refuse both a single file and an archive.
        for (const char* path : {"/", "", "//", "/./", "/toroot", "/etc/.."}) {
            FileStoreImpl refused(path, simpleConfiguration());
            failures += refused.saveFile("logo.png", bytesOf("png")) ? 1 : 0;
            failures += refused.saveFile("web_branding.zip", bytesOf("PK")) ? 1 : 0;
        }
        failures += readText("/canary.txt") == "canary" ? 0 : 1;
        failures += readText("/etc/passwd") == "root" ? 0 : 1;
        failures += exists("/logo.png") ? 1 : 0;
        // The exit status is the failure count; at most 6×2+3 = 15, well within the eight bits an
        // exit status keeps.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this assertion keeps a crash from reading
    // as zero failures.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- Name matching and sizes --------------------------------------------------

TEST_F(FileStoreTest, NamesMatchLiteralKeysFirstThenExpressionsInKeyOrder)
{
    // JSON objects here iterate in sorted key order, which is the "key order" the expressions are
    // tried in; the invalid "[" and the non-object value must not break matching of other names.
    const json configuration = json::parse(R"({
        "files": {
            "regex:png": {"destination": "by-png.txt"},
            "regex:^exact$": {"destination": "anchored.txt"},
            "regex:a": {"destination": "by-a.txt"},
            "regex:[": {"destination": "never.txt"},
            "plain.png": {"destination": "literal.txt"},
            "regex:notobject": 7,
            "regex:^x": {"destination": "x.txt"}
        },
        "archives": {}
    })");
    struct Case
    {
        const char* name;
        const char* written; // nullptr: refused
    } cases[] = {
        {"plain.png", "literal.txt"}, // the literal key beats "regex:a" and "regex:png"
        {"b.png", "by-png.txt"},      // found at the end
        {"pngb", "by-png.txt"},       // and at the start
        {"cat.png", "by-a.txt"},      // "regex:a" sorts before "regex:png"; the invalid "regex:[" matches nothing
        {"exact", "anchored.txt"},    // "regex:^exact$" sorts before "regex:a"
        {"exactly", "by-a.txt"},      // the anchored expression wants the whole name
        {"regex:png", nullptr},       // a name beginning "regex:" matches nothing, not even its own key
        {"xenon", "x.txt"},
        {"notobject", nullptr},       // its only match is no object
    };
    // One store serves all cases, so any state from an earlier save carries over between names.
    create(configuration);
    for (const Case& c : cases) {
        // The glob stands outside the quotes so the shell expands it; it clears visible entries
        // between cases so each listing shows only that case's output.
        run("rm -rf " + shellQuote(upload) + "/*");
        EXPECT_EQ(store->saveFile(c.name, bytesOf(c.name)), c.written != nullptr) << c.name;
        if (c.written != nullptr)
            EXPECT_EQ(readText(upload + "/" + c.written), c.name) << c.name;
        else
            EXPECT_EQ(treeListing(upload), "") << c.name;
    }
    // The name that looks like a key is logged as unknown exactly once, proving it was refused at
    // matching, not later.
    EXPECT_EQ(log->count("Unknown branding file regex:png from local storage"), 1u);
}

TEST_F(FileStoreTest, ANameInBothFilesAndArchivesIsRefused)
{
    // "both.zip" matches a literal file key and the archive expression "zip$", and is refused
    // rather than taking either.
    create(json::parse(R"({"files": {"both.zip": {}}, "archives": {"regex:zip$": {}}})"));
    EXPECT_FALSE(store->saveFile("both.zip", bytesOf("x")));
    EXPECT_EQ(log->count("Branding file both.zip appears as both file and archive"), 1u);
}

TEST_F(FileStoreTest, SizesUpToTheLimitAreTaken)
{
    create(simpleConfiguration());
    // A limit of 100 takes exactly 100 bytes and refuses 101, with a message naming both numbers.
    EXPECT_TRUE(store->saveFile("logo.png", std::vector<uint8_t>(100, 'p')));
    EXPECT_FALSE(store->saveFile("logo.png", std::vector<uint8_t>(101, 'p')));
    EXPECT_EQ(log->count("Rejecting logo.png as too large (101 bytes; max 100 bytes)"), 1u);
    EXPECT_EQ(readBytes(upload + "/logo.png").size(), 100u); // the refused one left the file alone
    // banner entries give no max_size, and the limit seen here is 1048576 bytes taken, 1048577
    // refused.
    EXPECT_TRUE(store->saveFile("banner_a.png", std::vector<uint8_t>(1048576, 'b')));
    EXPECT_FALSE(store->saveFile("banner_b.png", std::vector<uint8_t>(1048577, 'b')));
}

TEST_F(FileStoreTest, SingleFilesNeedTheirDirectoryAndAKnownType)
{
    create(simpleConfiguration());
    // Parent directories are not created for single files, so the missing "missing/dir" makes the
    // write fail and be logged.
    EXPECT_FALSE(store->saveFile("deep.png", bytesOf("deep")));
    EXPECT_EQ(log->count("Failed to save file to " + upload + "/missing/dir/deep.png"), 1u);
    mkdir((upload + "/css").c_str(), 0755);
    EXPECT_TRUE(store->saveFile("renamed.css", bytesOf("body{}")));
    EXPECT_EQ(readText(upload + "/css/site.css"), "body{}");
    EXPECT_FALSE(store->saveFile("odd.bin", bytesOf("x")));
    EXPECT_EQ(log->count("Unknown file type for odd.bin"), 1u);
    // A link at the destination is replaced, its target left alone.
    writeText(scratch + "/target.txt", "outside");
    // The destination is a link to a file outside the upload directory; saving must replace the
    // link, not write through it.
    ASSERT_EQ(symlink((scratch + "/target.txt").c_str(), (upload + "/logo.png").c_str()), 0);
    EXPECT_TRUE(store->saveFile("logo.png", bytesOf("new")));
    EXPECT_EQ(readText(scratch + "/target.txt"), "outside");
    EXPECT_EQ(readText(upload + "/logo.png"), "new");
    // A linked directory on the way is not followed either.
    mkdir((scratch + "/elsewhere").c_str(), 0755);
    run("rm -rf " + shellQuote(upload + "/css"));
    // The css directory is swapped for a link to another directory, so the destination's parent is
    // reached only by following a link.
    ASSERT_EQ(symlink((scratch + "/elsewhere").c_str(), (upload + "/css").c_str()), 0);
    EXPECT_FALSE(store->saveFile("renamed.css", bytesOf("body{}")));
    EXPECT_FALSE(exists(scratch + "/elsewhere/site.css"));
}

TEST_F(FileStoreTest, DestinationsAndNamesThatLeaveTheUploadDirectoryAreUnknown)
{
    // "regex:png$" would match every bad name tried, so each refusal comes from the path check
    // rather than from matching.
    create(json::parse(R"({
        "files": {
            "up.png": {"destination": "../escaped.png"},
            "abs.png": {"destination": "/tmp/escaped.png"},
            "regex:png$": {}
        },
        "archives": {}
    })"));
    // Destinations and names going up a level, starting at "/", or climbing back out after a
    // subdirectory are all refused.
    for (const char* name : {"up.png", "abs.png", "../x.png", "/x.png", "a/../../x.png"})
        EXPECT_FALSE(store->saveFile(name, bytesOf("x"))) << name;
    EXPECT_FALSE(exists(scratch + "/escaped.png"));
    EXPECT_FALSE(exists("/tmp/escaped.png"));
    EXPECT_FALSE(exists(scratch + "/x.png"));
    EXPECT_EQ(treeListing(upload), "");
}

// --- Announcements and uploads --------------------------------------------------

TEST_F(FileStoreTest, AnAnnouncedFileArrivesInChunksOfAnySizeAndIsSavedByteExact)
{
    // Bytes follow i*131+7 modulo 256, so a chunk written at the wrong position changes the
    // result; 70000 bytes exceed one 65535-byte chunk.
    std::vector<uint8_t> content(70000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 131 + 7);
    json configuration = simpleConfiguration();
    // big.bin is added as a known entry so its announcements are accepted.
    configuration["files"]["big.bin"] = {{"max_size", 100000}};
    create(configuration);
    // 1-byte chunks give 70000 records, 7-byte chunks exactly 10000, and 65535-byte chunks two
    // records of 65535 and 4465.
    for (size_t chunk : {size_t(1), size_t(7), size_t(65535)}) {
        // The previous round's file is removed so the read below proves this round's write.
        unlink((upload + "/big.bin").c_str());
        // Changing the first byte changes the digest, so the store sees a new version and asks
        // again each round.
        content[0] = uint8_t(chunk); // a new text each round
        const std::string digest = sha256Hex(content);
        store->fileNotified("big.bin", digest, content.size(), peer(kServerA));
        // Each announcement of a new version records one request, a pair of peer and file name.
        ASSERT_EQ(server->fileRequests.size(), 1u);
        EXPECT_EQ(server->fileRequests.back().second, "big.bin");
        server->fileRequests.clear();
        upload_chunks("big.bin", content, chunk, peer(kServerA));
        EXPECT_EQ(readBytes(upload + "/big.bin"), content) << chunk;
        // After completion the entry is no longer downloading and its chunk buffer has been
        // emptied.
        EXPECT_FALSE(store->storedFiles().at("big.bin").downloading);
        EXPECT_TRUE(store->storedFiles().at("big.bin").data.empty());
    }
}

TEST_F(FileStoreTest, TheSameTextIsFetchedOnceAndAnyOtherTextAgain)
{
    create(simpleConfiguration());
    const std::vector<uint8_t> content = bytesOf("logo bytes");
    std::string digest = sha256Hex(content);
    store->fileNotified("logo.png", digest, content.size(), peer(kServerA));
    upload_chunks("logo.png", content, 4, peer(kServerA));
    // Announcing the digest already saved asks for nothing more.
    store->fileNotified("logo.png", digest, content.size(), peer(kServerA));
    EXPECT_EQ(server->fileRequests.size(), 1u);
    // The same digest in upper case is treated as another text and fetched again, raising the
    // count to 2.
    for (char& c : digest)
        c = char(toupper(c));
    store->fileNotified("logo.png", digest, content.size(), peer(kServerA));
    EXPECT_EQ(server->fileRequests.size(), 2u);

    // Invalid texts and oversized or unknown files are not asked for.
    store->fileNotified("logo.png", "abcd", 4, peer(kServerA));
    store->fileNotified("logo.png", std::string(64, 'g'), 4, peer(kServerA));
    store->fileNotified("logo.png", sha256Hex(content), 101, peer(kServerA));
    store->fileNotified("unknown.png", sha256Hex(content), 4, peer(kServerA));
    store->fileNotified("../logo.png", sha256Hex(content), 4, peer(kServerA));
    EXPECT_EQ(server->fileRequests.size(), 2u);
    EXPECT_EQ(log->count("logo.png: Rejecting from " + std::string(kServerA) + " as invalid hash"), 2u);
}

TEST_F(FileStoreTest, ASecondServerTakesOverADownloadAndTheFirstIsIgnored)
{
    create(simpleConfiguration());
    const std::vector<uint8_t> first = bytesOf("from server A");
    const std::vector<uint8_t> second = bytesOf("from server B!");
    store->fileNotified("logo.png", sha256Hex(first), first.size(), peer(kServerA));
    // A second announcement while the first is still downloading sends a new request to the second
    // server.
    store->fileNotified("logo.png", sha256Hex(second), second.size(), peer(kServerB));
    ASSERT_EQ(server->fileRequests.size(), 2u);
    EXPECT_TRUE(server->fileRequests[1].first == peer(kServerB));
    EXPECT_EQ(log->count("logo.png: Notified of new version from " + std::string(kServerB) +
                         " while already downloading from " + kServerA),
              1u);

    // The first server no longer gets a buffer, and its completion is logged as unexpected and
    // ignored: the entry stays downloading and nothing is written.
    EXPECT_FALSE(store->getFileUpload("logo.png", peer(kServerA)).has_value());
    store->fileUploadComplete("logo.png", peer(kServerA));
    EXPECT_EQ(log->count("logo.png: File upload complete from unexpected source " + std::string(kServerA)), 1u);
    EXPECT_TRUE(store->storedFiles().at("logo.png").downloading);
    EXPECT_FALSE(exists(upload + "/logo.png"));

    upload_chunks("logo.png", second, 3, peer(kServerB));
    EXPECT_EQ(readBytes(upload + "/logo.png"), second);
}

TEST_F(FileStoreTest, BytesWithAnotherDigestAreNotSavedAndTheSameAnnouncementFetchesThemAgain)
{
    create(simpleConfiguration());
    const std::vector<uint8_t> content = bytesOf("real logo");
    const std::string digest = sha256Hex(content);
    store->fileNotified("logo.png", digest, content.size(), peer(kServerA));
    // The uploaded bytes differ from the announced digest, so they are not saved and a hash
    // mismatch is logged.
    upload_chunks("logo.png", bytesOf("fake logo"), 100, peer(kServerA));
    EXPECT_FALSE(exists(upload + "/logo.png"));
    EXPECT_EQ(log->count("Bad SHA256 hash"), 1u);

    // The failed download is not remembered as stored, so the same announcement fetches again.
    store->fileNotified("logo.png", digest, content.size(), peer(kServerA));
    EXPECT_EQ(server->fileRequests.size(), 2u);
    upload_chunks("logo.png", content, 100, peer(kServerA));
    EXPECT_EQ(readBytes(upload + "/logo.png"), content);
}

TEST_F(FileStoreTest, AFailedWriteIsFetchedAgainAndARefusedPushedSaveForgetsTheName)
{
    create(simpleConfiguration());
    const std::vector<uint8_t> content = bytesOf("deep");
    store->fileNotified("deep.png", sha256Hex(content), content.size(), peer(kServerA));
    // deep.png's destination lies under a missing directory, so the write fails and no directory
    // is created for it.
    upload_chunks("deep.png", content, 100, peer(kServerA));
    EXPECT_FALSE(exists(upload + "/missing"));
    // A failed write also leaves the digest unrecorded, so announcing it again sends a second
    // request.
    store->fileNotified("deep.png", sha256Hex(content), content.size(), peer(kServerA));
    EXPECT_EQ(server->fileRequests.size(), 2u);

    // A local save that is refused keeps nothing and removes nothing.
    EXPECT_TRUE(store->saveFile("logo.png", bytesOf("local")));
    // A local save records the digest of the saved bytes in the same lower-case hex form sha256sum
    // prints.
    EXPECT_EQ(store->storedFiles().at("logo.png").sha256Text, sha256Hex(bytesOf("local")));
    // 200 bytes exceed logo.png's limit of 100; the earlier entry stays in storedFiles.
    EXPECT_FALSE(store->saveFile("logo.png", std::vector<uint8_t>(200, 'x')));
    EXPECT_EQ(store->storedFiles().count("logo.png"), 1u);
}

TEST_F(FileStoreTest, AnEmptyAnnouncedFileCompletes)
{
    create(simpleConfiguration());
    // The digest of no bytes and a size of zero; upload_chunks sends one empty last record.
    store->fileNotified("logo.png", sha256Hex({}), 0, peer(kServerA));
    upload_chunks("logo.png", {}, 10, peer(kServerA));
    EXPECT_TRUE(exists(upload + "/logo.png"));
    EXPECT_EQ(readText(upload + "/logo.png"), "");
}

// --- Archives ---------------------------------------------------------------------

class ArchiveStoreTest : public FileStoreTest
{
protected:
    // Every archive test packs from this source tree: a binary image holding a NUL and a 0xff
    // byte, a 5000-byte icon two levels down, a text file, a stylesheet, a strings file whose
    // values need JSON escapes, and one file no rule takes.
    void SetUp() override
    {
        FileStoreTest::SetUp();
        source = scratch + "/src";
        run("mkdir -p " + shellQuote(source + "/img/icons") + " " + shellQuote(source + "/css") + " " +
            shellQuote(source + "/strings"));
        // The length argument keeps the embedded NUL and the bytes after it in the string.
        writeText(source + "/logo.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
        writeText(source + "/img/icons/home.png", std::string(5000, 'h'));
        writeText(source + "/img/notes.txt", "notes");
        writeText(source + "/css/main.css", "body { color: red; }");
        writeText(source + "/strings/en.json", R"({"title": "Hello \"there\"", "path": "C:\\web"})");
        writeText(source + "/unlisted.html", "<html/>");
    }
    // Runs the packer inside the source tree with its output hidden, expects status 0, and returns
    // the produced archive's bytes.
    std::vector<uint8_t> pack(const std::string& command, const std::string& output)
    {
        EXPECT_EQ(run("cd " + shellQuote(source) + " && " + command + " >/dev/null 2>&1"), 0) << command;
        return readBytes(output);
    }
    std::string source;
};

TEST_F(ArchiveStoreTest, ArchivesOfEveryMakerExtractLikeUnzip)
{
    const std::string archive = scratch + "/pack.zip"; // zip would add the extension
    struct Maker
    {
        const char* name;
        std::string command;
    } makers[] = {
        {"zip", "zip -qr " + shellQuote(archive) + " logo.png img strings unlisted.html"},
        {"tar czf", "tar czf " + shellQuote(archive) + " logo.png img strings unlisted.html"},
        {"bsdtar zip", "bsdtar --format zip -cf " + shellQuote(archive) + " logo.png img strings unlisted.html"},
        {"bsdtar 7z", "bsdtar --format 7zip -cf " + shellQuote(archive) + " logo.png img strings unlisted.html"},
    };
    // What unzip makes of the members the configuration takes.
    const std::string expected = scratch + "/expected";
    // The reference holds the members the rules take: both PNG files and the text file keep their
    // paths, while css is not packed and unlisted.html matches nothing.
    run("cd " + shellQuote(source) + " && zip -qr ../reference.zip logo.png img/icons/home.png img/notes.txt");
    ASSERT_EQ(run("unzip -q " + shellQuote(scratch + "/reference.zip") + " -d " + shellQuote(expected)), 0);
    // The tokens member becomes en.json at the top level, in the strings-file layout with keys
    // sorted, so "path" precedes "title".
    writeText(expected + "/en.json", "{\n  \"path\": \"C:\\\\web\",\n  \"title\": \"Hello \\\"there\\\"\"\n}\n");

    for (const Maker& maker : makers) {
        // Removing the previous archive keeps zip from adding to it instead of starting over.
        unlink(archive.c_str());
        const std::vector<uint8_t> bytes = pack(maker.command, archive);
        create(simpleConfiguration());
        log->lines.clear();
        ASSERT_TRUE(store->saveFile("web_branding.zip", bytes)) << maker.name;
        // diff -r fails on any extra, missing or differing file between the reference and the
        // upload directory.
        EXPECT_EQ(run("diff -r " + shellQuote(expected) + " " + shellQuote(upload)), 0) << maker.name;
        EXPECT_EQ(run("/usr/bin/python3 -m json.tool " + shellQuote(upload + "/en.json") + " >/dev/null"), 0);
        // unlisted.html is refused, and so are the directory entries of the tar and zip makers.
        bool summary = false;
        for (const std::string& line : log->lines)
            summary = summary || (line.find("Extracted 4 (rejected ") != std::string::npos &&
                                  line.find(" from web_branding.zip from local storage") != std::string::npos);
        EXPECT_TRUE(summary) << maker.name;
    }
}

TEST_F(ArchiveStoreTest, AnArchiveOfUnconfiguredMembersIsStillSaved)
{
    // The zip holds unlisted.html, the css directory entry and css/main.css, three members, none
    // matching "^img/".
    const std::vector<uint8_t> bytes = pack("zip -qr ../other.zip unlisted.html css", scratch + "/other.zip");
    create(json::parse(R"({"files": {}, "archives": {"web_branding.zip": {"regex:^img/": {}}}})"));
    EXPECT_TRUE(store->saveFile("web_branding.zip", bytes));
    // Extracting nothing is still a successful save.
    EXPECT_EQ(log->count("Extracted 0 (rejected 3) of 3 files from web_branding.zip from local storage"), 1u);
    EXPECT_EQ(treeListing(upload), "");
    EXPECT_FALSE(store->saveFile("web_branding.zip", bytesOf("not an archive at all")));
    EXPECT_EQ(log->count("Invalid archive format on web_branding.zip from local storage"), 1u);
}

TEST_F(ArchiveStoreTest, ArchivesMatchedByExpressionExtractUnderTheirEntry)
{
    // The archive name matches "^theme_.*\.tgz$", whose single rule "." takes every member with a
    // non-empty name.
    const std::vector<uint8_t> bytes = pack("tar czf ../t.tgz css/main.css", scratch + "/t.tgz");
    create(simpleConfiguration());
    EXPECT_TRUE(store->saveFile("theme_dark.tgz", bytes));
    // The member keeps its own path below the upload directory.
    EXPECT_EQ(readText(upload + "/css/main.css"), "body { color: red; }");
}

// Members whose names are hostile, odd or merely long: the good ones land
// byte-exact under their own names, the bad ones are counted and nothing
// appears outside the upload directory. Zip declares its names UTF-8, which
// the archive library hands over in composed form, so the decomposed name is
// proved byte-exact in the tar (raw bytes) and as its composed form in the zip.
TEST_F(ArchiveStoreTest, HostileMemberNamesLoseNothingAndEscapeNothing)
{
    const std::string canary = scratch + "/canary";
    // A canary tree outside the upload directory is the target of the link members; its listing
    // before and after must match.
    run("mkdir -p " + shellQuote(canary + "/inner"));
    writeText(canary + "/inner/keep.txt", "canary");
    const std::string before = treeListing(canary);
    // The good members cover a plain name, non-ASCII names, an emoji and a nested path; the bad
    // ones climb out, start at "/", climb out after a subdirectory, have a 304-character
    // component, or form a path of over 5000 characters.
    const std::string script = R"PY(
import io, sys, zipfile, tarfile, stat
kind, path = sys.argv[1], sys.argv[2]
long_component = "c" * 300 + ".txt"
long_path = "/".join(["d" * 200] * 25) + "/long.txt"
good = [("plain.txt", b"plain"), ("caf\u00e9.txt", b"nfc"), ("\U0001F600-smile.txt", b"emoji"),
        ("sub/dir/nested.txt", b"nested")]
if kind == "tar":
    good.append(("cafe\u0301.txt", b"nfd"))
bad = [("../evil.txt", b"evil"), ("/abs.txt", b"abs"), ("a/../../x.txt", b"x"), (long_component, b"long"),
       (long_path, b"deep")]
target = "../../canary/inner/keep.txt"
if kind == "zip":
    with zipfile.ZipFile(path, "w") as z:
        for name, data in good + bad:
            z.writestr(zipfile.ZipInfo(name), data)
        link = zipfile.ZipInfo("link.txt")
        link.external_attr = (stat.S_IFLNK | 0o777) << 16
        link.create_system = 3
        z.writestr(link, target)
else:
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT, encoding="utf-8") as t:
        for name, data in good + bad:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo("link.txt")
        link.type = tarfile.SYMTYPE
        link.linkname = target
        t.addfile(link)
)PY";
    writeText(scratch + "/make.py", script);
    // zip gets 4 good, 5 bad and one link, 10 members; tar adds the decomposed name, 11.
    for (const char* kind : {"zip", "tar"}) {
        const std::string archivePath = scratch + "/hostile." + kind;
        // The script sets its name encodings itself, so the C locale does not change the bytes
        // written into either archive.
        ASSERT_EQ(run("LANG=C LC_ALL=C /usr/bin/python3 " + shellQuote(scratch + "/make.py") + " " + kind + " " +
                      shellQuote(archivePath)),
                  0);
        // "^hostile" matches both archive names, and "txt$" matches every member including
        // link.txt, so each rejection comes from the name or entry type, not from the rules.
        create(json::parse(R"({"files": {}, "archives": {"regex:^hostile": {"regex:txt$": {}}}})"));
        log->lines.clear();
        ASSERT_TRUE(store->saveFile(std::string("hostile.") + kind, readBytes(archivePath))) << kind;

        const bool tar = std::string(kind) == "tar";
        EXPECT_EQ(log->count(tar ? "Extracted 5 (rejected 6) of 11 files from hostile.tar"
                                 : "Extracted 4 (rejected 6) of 10 files from hostile.zip"),
                  1u)
            << kind;
        EXPECT_EQ(readText(upload + "/plain.txt"), "plain");
        EXPECT_EQ(readText(upload + "/caf\xc3\xa9.txt"), "nfc");
        if (tar)
            EXPECT_EQ(readText(upload + "/cafe\xcc\x81.txt"), "nfd");
        EXPECT_EQ(readText(upload + "/\xf0\x9f\x98\x80-smile.txt"), "emoji");
        EXPECT_EQ(readText(upload + "/sub/dir/nested.txt"), "nested");
        // The link member is refused outright; no link is created pointing at the canary.
        EXPECT_FALSE(exists(upload + "/link.txt"));
        EXPECT_EQ(treeListing(canary), before);
        EXPECT_EQ(readText(canary + "/inner/keep.txt"), "canary");
        EXPECT_FALSE(exists(scratch + "/evil.txt"));
        EXPECT_FALSE(exists("/abs.txt"));
        EXPECT_FALSE(exists(scratch + "/x.txt"));
        // Nothing but the good members, and no temporary file left by the failed writes.
        EXPECT_EQ(capture("cd " + shellQuote(upload) + " && find . -type f | wc -l"), tar ? "5\n" : "4\n");
    }
}

// --- Token overrides ----------------------------------------------------------------

TEST_F(FileStoreTest, TokenFilesMergePerLanguageWithTheirAllowedTokens)
{
    create(simpleConfiguration());
    // tokens_FR.json captures "FR" as the language, and the file lands in fr.json; only title and
    // greeting are allowed, so secret is refused and logged while the rest load.
    EXPECT_TRUE(store->saveFile("tokens_FR.json", bytesOf(R"({"title": "Titre", "secret": "no", "greeting": "Salut"})")));
    EXPECT_EQ(log->count("Rejected token override for token secret"), 1u);
    EXPECT_EQ(log->count("Successfully loaded tokens from tokens_FR.json"), 1u);
    EXPECT_EQ(readText(upload + "/fr.json"), "{\n  \"greeting\": \"Salut\",\n  \"title\": \"Titre\"\n}\n");

    // A second file for the same language merges into fr.json: greeting is kept from before, and
    // title is replaced with a value whose quote and newline are escaped.
    EXPECT_TRUE(store->saveFile("tokens_fr.json", bytesOf(R"({"title": "Nouveau \"titre\"\n"})")));
    EXPECT_EQ(readText(upload + "/fr.json"),
              "{\n  \"greeting\": \"Salut\",\n  \"title\": \"Nouveau \\\"titre\\\"\\n\"\n}\n");
    EXPECT_EQ(run("/usr/bin/python3 -m json.tool " + shellQuote(upload + "/fr.json") + " >/dev/null"), 0);

    // "*" takes every token; an array's elements are tokens named by index; an empty language writes strings.json.
    EXPECT_TRUE(store->saveFile("all.json", bytesOf(R"(["zero", "one"])")));
    EXPECT_EQ(readText(upload + "/strings.json"), "{\n  \"0\": \"zero\",\n  \"1\": \"one\"\n}\n");
}

TEST_F(FileStoreTest, BadTokenFilesFailWithoutWritingTheirFile)
{
    json configuration = simpleConfiguration();
    // Stored as JSON, "\\x" is the text \x, a reference to no group, and "\\2" refers to a group
    // on a literal key, which has none.
    configuration["files"]["badref.json"] = {{"type", "tokens"}, {"language", "\\x"}, {"tokens", "*"}};
    configuration["files"]["farref.json"] = {{"type", "tokens"}, {"language", "\\2"}, {"tokens", "*"}};
    // The token list holds the number 5, which is not a token name.
    configuration["files"]["nonstring.json"] = {{"type", "tokens"}, {"language", "ns"}, {"tokens", {"a", 5}}};
    // The language takes "sl" from group 1, giving "a/sl", which contains a slash.
    configuration["files"]["regex:^(sl)ash\\.json$"] = {{"type", "tokens"}, {"language", "a/\\1"}, {"tokens", "*"}};
    configuration["files"]["escape.json"] = {
        {"type", "tokens"}, {"language", "es"}, {"tokens", "*"}, {"destination", "../out"}};
    // empty.json gives no "tokens" list at all.
    configuration["files"]["empty.json"] = {{"type", "tokens"}, {"language", "em"}};
    create(configuration);
    struct Case
    {
        const char* name;
        const char* content;
        const char* message;
    } cases[] = {
        {"badref.json", "{}", "Invalid capture group id x"},
        {"farref.json", "{}", "Capture group id 2 exceeds number of groups 0"},
        {"nonstring.json", "{}", "Failed to load tokens from nonstring.json"},
        {"slash.json", "{}", "Failed to load tokens from slash.json"},
        {"escape.json", "{}", "Failed to load tokens from escape.json"},
        {"tokens_de.json", "{\"title\": 5}", "Failed to load tokens from tokens_de.json"},
        {"tokens_it.json", "{not json", "Failed to load tokens from tokens_it.json"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(store->saveFile(c.name, bytesOf(c.content))) << c.name;
        EXPECT_EQ(log->count(c.message), 1u) << c.name;
    }
    // None of the failed token files wrote anything, and the escaping destination left nothing
    // beside scratch.
    EXPECT_EQ(treeListing(upload), "");
    EXPECT_FALSE(exists(scratch + "/out"));

    // Without "tokens" nothing may be overridden; the file is still written.
    EXPECT_TRUE(store->saveFile("empty.json", bytesOf(R"({"a": "b"})")));
    // With no allowed tokens the pair is dropped and the file holds the empty layout.
    EXPECT_EQ(readText(upload + "/em.json"), "{\n\n}\n");
}

TEST(StringsFile, LayoutEscapesWhatJsonNeeds)
{
    // An empty map gives an opening brace, a blank line and a closing brace followed by a newline.
    EXPECT_EQ(FileStore::formatStringsFile({}), "{\n\n}\n");
    // Keys and values each have their quote, backslash and tab escaped, entries are indented by
    // two spaces, and the non-ASCII bytes pass through unchanged.
    EXPECT_EQ(FileStore::formatStringsFile({{"a\"b", "x\\y\t"}, {"c", "\xc3\xa9"}}),
              "{\n  \"a\\\"b\": \"x\\\\y\\t\",\n  \"c\": \"\xc3\xa9\"\n}\n");
}
