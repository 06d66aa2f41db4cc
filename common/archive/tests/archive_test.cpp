// The reader against archives bsdtar and zip make at test time, compared with
// what bsdtar lists; the writer's output read back by bsdtar.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/archive/tests/archive_test_support.h"
#include "common/archive/zq_archive.h"
#include "common/logging/tests/capture_logger.h"

namespace {

using ZqArchive::Archive;

// Returns the whole file, bytes as stored; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the caller archives or reads it.
    std::ofstream(path, std::ios::binary) << data;
}

bool run(const std::string& command)
{
    // True only on a zero exit status, so a missing bsdtar or zip program fails the assertion that
    // wraps it.
    return std::system(command.c_str()) == 0;
}

// What one visit saw of an entry: name, size and, for the small ones, the data.
struct Seen
{
    std::string name;
    int64_t size;
    std::string data;
    bool gotData;
    // The defaulted comparison checks all four fields, so the memory and file walks must agree on
    // data and gotData too, not only on names.
    bool operator==(const Seen&) const = default;
};

class Recorder : public ZqArchive::ArchiveFileVisitor
{
public:
    // The default 1 MiB buffer is larger than any fixture, so whole entries are kept; a size of 0
    // never calls getFileData at all.
    explicit Recorder(uint32_t readSize = 1 << 20) : m_readSize(readSize) {}
    void file(const ZqArchive::ArchiveFile* file) override
    {
        std::vector<uint8_t> buffer(m_readSize);
        // getFileData may be called only once per entry, so this single read is all the data the
        // visit sees.
        bool got = m_readSize != 0 && file->getFileData(buffer.data(), m_readSize);
        const int64_t size = file->getFileSize();
        // Keeps what one read could return: a.txt (size 10) under Recorder(4) keeps 4 bytes,
        // "0123"; with no data, nothing is kept and data stays empty.
        const size_t kept = got ? size_t(std::min<int64_t>(size, m_readSize)) : 0;
        seen.push_back({file->getPathName(), size, std::string(buffer.begin(), buffer.begin() + kept), got});
    }
    std::vector<Seen> seen;

private:
    uint32_t m_readSize;
};

class ArchiveTest : public ::testing::Test
{
protected:
    // Static because initialise keeps both pointers for every archive opened later; s_logger
    // collects the messages the writer tests look for.
    static void SetUpTestSuite()
    {
        static MallocAllocator allocator;
        static ZqArchive::InitialisationParameters parameters{&allocator, &s_logger};
        ZqArchive::initialise(&parameters);
    }
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, giving each test its own fresh directory.
        char pattern[] = "/tmp/zq_archive_XXXXXX";
        dir = mkdtemp(pattern);
        src = dir + "/src";
        mkdir(src.c_str(), 0755);
        mkdir((src + "/dir").c_str(), 0755);
        writeFile(src + "/a.txt", "0123456789");
        std::string big;
        // 3000 bytes with i*7%26 as the letter: i=0 gives 'a', i=1 'h', i=2 'o'; larger than a
        // 4-byte read and not one repeated byte.
        for (int i = 0; i < 3000; ++i)
            big += char('a' + i * 7 % 26);
        writeFile(src + "/dir/b.bin", big);
        // Size 0, so getFileData has nothing to read and the recorder marks it gotData false.
        writeFile(src + "/dir/empty", "");
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Entry names and sizes as bsdtar lists them.
    std::vector<std::pair<std::string, int64_t>> listing(const std::string& archive)
    {
        const std::string out = dir + "/listing";
        // bsdtar -tv prints ls-style lines: the fifth field is the size and the last field the
        // name.
        EXPECT_TRUE(run("bsdtar -tvf " + archive + " > " + out));
        std::vector<std::pair<std::string, int64_t>> entries;
        std::istringstream lines(readFile(out));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;)
                f.push_back(w);
            // Lines with fewer than nine fields are not entry lines and are skipped.
            if (f.size() >= 9)
                entries.emplace_back(f.back(), std::stoll(f[4]));
        }
        return entries;
    }

    static CaptureLogger s_logger;
    std::string dir;
    std::string src;
};

CaptureLogger ArchiveTest::s_logger;

TEST_F(ArchiveTest, EveryFormatOpensFromMemoryAndFromFileWithWhatBsdtarLists)
{
    // One fixture per format and compression the reader must open, each made by bsdtar with the
    // matching option.
    const std::pair<std::string, std::string> fixtures[] = {
        {"x.tar.gz", "bsdtar -czf"},
        {"x.tar.bz2", "bsdtar -cjf"},
        {"x.tar.xz", "bsdtar -cJf"},
        {"x.zip", "bsdtar --format zip -cf"},
        {"x.7z", "bsdtar --format 7zip -cf"},
        {"x.cpio", "bsdtar --format cpio -cf"},
    };
    std::vector<std::string> archives;
    for (const auto& [name, command] : fixtures) {
        ASSERT_TRUE(run(command + " " + dir + "/" + name + " -C " + src + " a.txt dir")) << name;
        archives.push_back(dir + "/" + name);
    }
    // A second zip from the zip program, a different writer from bsdtar's zip.
    ASSERT_TRUE(run("cd " + src + " && zip -q -r " + dir + "/info.zip a.txt dir"));
    archives.push_back(dir + "/info.zip");

    for (const std::string& path : archives) {
        SCOPED_TRACE(path);
        const auto expected = listing(path);
        // The dir/ directory is an entry of its own, so four or more entries are expected.
        ASSERT_GE(expected.size(), 4u); // a.txt, dir/, dir/b.bin, dir/empty

        const std::string bytes = readFile(path);
        Archive* memory = Archive::fromMemory(bytes.data(), uint32_t(bytes.size()));
        ASSERT_NE(memory, nullptr);
        Recorder fromMemory;
        EXPECT_EQ(memory->extract(&fromMemory), expected.size());
        memory->destroy();

        // The file stays open until after destroy, as fromFile requires.
        FILE* file = fopen(path.c_str(), "rb");
        Archive* opened = Archive::fromFile(file);
        ASSERT_NE(opened, nullptr);
        Recorder fromFile;
        EXPECT_EQ(opened->extract(&fromFile), expected.size());
        opened->destroy();
        fclose(file);

        ASSERT_EQ(fromMemory.seen.size(), expected.size());
        // Reading through stdio with seeking must see exactly what the memory read sees.
        EXPECT_EQ(fromFile.seen, fromMemory.seen);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(fromMemory.seen[i].name, expected[i].first);
            EXPECT_EQ(fromMemory.seen[i].size, expected[i].second) << expected[i].first;
            if (expected[i].first == "a.txt")
                EXPECT_EQ(fromMemory.seen[i].data, "0123456789");
            if (expected[i].first == "dir/b.bin")
                EXPECT_EQ(fromMemory.seen[i].data, readFile(src + "/dir/b.bin"));
            if (expected[i].first == "dir/empty")
                EXPECT_FALSE(fromMemory.seen[i].gotData);
        }
    }
}

TEST_F(ArchiveTest, BytesThatAreNotAnArchiveGiveNothing)
{
    const std::string text = "This is plain text, not an archive of any kind at all.\n";
    EXPECT_EQ(Archive::fromMemory(text.data(), uint32_t(text.size())), nullptr);
    EXPECT_EQ(Archive::fromFile(nullptr), nullptr);
}

TEST_F(ArchiveTest, ReadsStopAtTheBufferAndCountingNeedsNoVisitor)
{
    // Only two files are listed, so this archive holds no directory entry.
    ASSERT_TRUE(run("bsdtar -czf " + dir + "/x.tar.gz -C " + src + " a.txt dir/b.bin"));
    const std::string bytes = readFile(dir + "/x.tar.gz");

    Archive* archive = Archive::fromMemory(bytes.data(), uint32_t(bytes.size()));
    ASSERT_NE(archive, nullptr);
    // A 4-byte buffer shows that one read stops at the buffer length, not at the entry size.
    Recorder four(4);
    EXPECT_EQ(archive->extract(&four), 2u);
    ASSERT_EQ(four.seen.size(), 2u);
    EXPECT_EQ(four.seen[0], (Seen{"a.txt", 10, "0123", true}));
    EXPECT_EQ(four.seen[1].data, readFile(src + "/dir/b.bin").substr(0, 4));
    // Forward only: nothing is left for a second walk.
    EXPECT_EQ(archive->extract(nullptr), 0u);
    archive->destroy();

    // A fresh archive over the same bytes starts the stream again, so counting without a visitor
    // sees both entries.
    archive = Archive::fromMemory(bytes.data(), uint32_t(bytes.size()));
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->extract(nullptr), 2u);
    archive->destroy();

    // A visitor that reads nothing still reaches the next entry.
    archive = Archive::fromMemory(bytes.data(), uint32_t(bytes.size()));
    // Recorder(0) reads no data, yet the walk still moves on to the second entry.
    Recorder none(0);
    EXPECT_EQ(archive->extract(&none), 2u);
    EXPECT_EQ(none.seen.size(), 2u);
    archive->destroy();
}

TEST_F(ArchiveTest, CreatedArchivesListInKeyOrderAndRestoreByteEqual)
{
    writeFile(src + "/one", "first file");
    // The map orders its keys, so the archive must list a/first.bin, m.txt, z/last.txt whatever
    // order they are written here.
    const std::map<std::string, std::string> files = {
        {"z/last.txt", src + "/one"}, {"a/first.bin", src + "/dir/b.bin"}, {"m.txt", src + "/a.txt"}};
    const std::string archive = dir + "/out.tar.gz";
    ASSERT_TRUE(ZqArchive::createArchive(archive, files));

    ASSERT_TRUE(run("bsdtar -tzvf " + archive + " > " + dir + "/list"));
    std::istringstream lines(readFile(dir + "/list"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, (std::vector<std::string>{"a/first.bin", "m.txt", "z/last.txt"}));

    const std::string out = dir + "/restored";
    mkdir(out.c_str(), 0755);
    // Extracting with bsdtar and comparing each file with its source checks the content byte for
    // byte.
    ASSERT_TRUE(run("bsdtar -xzf " + archive + " -C " + out));
    for (const auto& [name, source] : files)
        EXPECT_EQ(readFile(out + "/" + name), readFile(source)) << name;
}

TEST_F(ArchiveTest, ADirectoryAsASourceFailsAndLeavesNoFile)
{
    const std::string archive = dir + "/out.tar.gz";
    // A directory as a source fails the whole archive even though a.txt is a regular file, and
    // nothing is left at the path.
    EXPECT_FALSE(ZqArchive::createArchive(archive, {{"a.txt", src + "/a.txt"}, {"b", src + "/dir"}}));
    EXPECT_NE(access(archive.c_str(), F_OK), 0);
    EXPECT_TRUE(s_logger.contains("ZqArchive: Input location " + src + "/dir to be written archive " + archive +
                                  " is not regular file"));

    // A source that does not exist fails too, again without leaving a file.
    EXPECT_FALSE(ZqArchive::createArchive(archive, {{"gone", src + "/missing"}}));
    EXPECT_NE(access(archive.c_str(), F_OK), 0);

    // A location that cannot be opened is left as it is.
    EXPECT_FALSE(ZqArchive::createArchive(dir + "/no/such/dir/out.tar.gz", {{"a.txt", src + "/a.txt"}}));
    // The log names the directory that could not be opened, not the archive file.
    EXPECT_TRUE(s_logger.contains("ZqArchive: Failed to open archive write location " + dir + "/no/such/dir"));
}

TEST_F(ArchiveTest, NoFilterStartsAnOutsideProgram)
{
    // A fake lrzip first on PATH would leave its marker if libarchive ran it.
    const std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    const std::string marker = dir + "/marker";
    writeFile(bin + "/lrzip", "#!/bin/sh\ntouch " + marker + "\ncat >/dev/null\n");
    chmod((bin + "/lrzip").c_str(), 0755);
    const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // The fake program goes first on PATH, so any outside lrzip started would be this script.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    std::string bytes("LRZI\x00\x06", 6);
    bytes += std::string(64, '\x01');
    Archive* archive = Archive::fromMemory(bytes.data(), uint32_t(bytes.size()));
    if (archive != nullptr) {
        archive->extract(nullptr);
        archive->destroy();
    }
    // PATH is restored before the checks, since the environment is shared by every later test in
    // this process.
    setenv("PATH", oldPath.c_str(), 1);
    // The reader offers no lrzip filter, so these bytes are not an archive and nothing is opened.
    EXPECT_EQ(archive, nullptr);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

} // namespace
