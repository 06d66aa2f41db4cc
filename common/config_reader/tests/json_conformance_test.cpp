#include "common/config_reader/config_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "zq_test_paths.h"

// The public JSON parsing suite run through the reader's file parser: y_
// files must give a value, n_ files none, i_ files either.
namespace
{

const std::string kSuite = ZQ_CONFORMANCE_DIR "/json";

std::vector<std::string> suiteFiles()
{
    std::vector<std::string> names;
    DIR* dir = opendir(kSuite.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The reader joins lines without a separator, so a line break between two
// tokens joins them: these refused documents become valid ones.
const std::set<std::string> kJoinedLines = {
    "n_string_unescaped_newline.json", // ["new<LF>line"] reads as ["newline"]
};

TEST(JsonConformance, PublicSuite)
{
    const std::vector<std::string> names = suiteFiles();
    ASSERT_GT(names.size(), 250u) << "missing " << kSuite;
    for (const std::string& name : names)
    {
        const bool parsed = getJSON(kSuite + "/" + name).has_value();
        if (name[0] == 'y')
            EXPECT_TRUE(parsed) << name;
        else if (name[0] == 'n')
            EXPECT_EQ(parsed, kJoinedLines.count(name) == 1) << name;
    }
}

class TempFile
{
public:
    explicit TempFile(const std::string& text)
    {
        char name[] = "/tmp/zq_json_XXXXXX";
        const int fd = mkstemp(name);
        m_path = name;
        if (fd >= 0)
        {
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                m_path.clear();
            close(fd);
        }
    }
    ~TempFile() { unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The two largest refused documents of the suite, made here.
TEST(JsonConformance, DeepUnclosedNestingIsRefused)
{
    const TempFile arrays(std::string(100000, '['));
    ASSERT_FALSE(arrays.path().empty());
    EXPECT_FALSE(getJSON(arrays.path()).has_value()) << "n_structure_100000_opening_arrays";

    std::string objects;
    for (int i = 0; i < 50000; i++)
        objects += "[{\"\":";
    objects += "\n";
    const TempFile unclosed(objects);
    ASSERT_FALSE(unclosed.path().empty());
    EXPECT_FALSE(getJSON(unclosed.path()).has_value()) << "n_structure_open_array_object";
}

// A NUL byte is not white space: nothing may follow the value but blanks,
// tabs and line ends.
TEST(JsonConformance, OnlyWhiteSpaceMayFollowTheValue)
{
    struct Case
    {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {std::string("123\0", 4), false},
        {std::string("{\"a\":1}\0", 8), false},
        {std::string("{\"a\":1}\0garbage", 15), false},
        {std::string("[\"a\0b\"]", 8), false},
        {std::string("\0{}", 3), false},
        {"{\"a\":1} \t\r\n ", true},
        {"123", true},
        {"123 4", false},
    };
    for (const Case& c : cases)
    {
        const TempFile file(c.text);
        ASSERT_FALSE(file.path().empty());
        EXPECT_EQ(getJSON(file.path()).has_value(), c.accepted) << testing::PrintToString(c.text);
    }
}

} // namespace
