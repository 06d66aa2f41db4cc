#include "clients/backend/util/json_depth.h"

#include <string>

#include <gtest/gtest.h>

using Client::Backend::Util::jsonNestingWithin;

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings)
{
    const std::string deep32 = std::string(32, '[') + std::string(32, ']');
    const std::string deep33 = std::string(33, '[') + std::string(33, ']');
    const struct
    {
        std::string text;
        bool within;
    } cases[] = {
        {"", true},
        {R"({"username":"a","password":"p"})", true},
        {deep32, true},
        {deep33, false},
        {"{\"a\":" + deep32 + "}", false},
        // Brackets inside strings, escaped quotes included, are text.
        {"\"" + std::string(100, '[') + "\"", true},
        {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
        {R"(["\\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)", false},
        // Closing brackets beyond the opening ones do not earn depth.
        {std::string(40, ']') + deep32, true},
        // Depth comes back down between siblings.
        {"[" + deep32.substr(1, 62) + "," + deep32.substr(1, 62) + "]", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonNestingWithin(c.text), c.within) << c.text;
    EXPECT_FALSE(jsonNestingWithin(std::string(1000000, '[') + std::string(1000000, ']')));
}
