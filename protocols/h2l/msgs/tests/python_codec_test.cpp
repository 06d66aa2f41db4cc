// Runs the comparison with the independent Python codec against the test
// driver: both directions, mutated and broken messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "zq_test_paths.h"

namespace
{
TEST(H2LPythonCodec, DriverAgreesWithTheIndependentCodec)
{
    const char* python = "/usr/bin/python3";
    ASSERT_EQ(access(python, X_OK), 0) << "python3 is needed for the comparison";
    const std::string command = std::string(python) + " -B " + H2L_PYTHON_CODEC_DIR + "/h2l_codec_check.py " +
                                H2L_CODEC_DRIVER + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    {
        output.append(chunk, n);
    }
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(" 0 mismatches"), std::string::npos) << output;
    std::printf("%s", output.c_str());
}
} // namespace
