/*
 * Checks getOptionalJsonValue on parsed nlohmann::json values. A string comes back only when the
 * dotted path walks through objects to a string member, with an empty name reaching the
 * empty-named member; anything else gives nullopt. For std::vector<json> it copies an array
 * member's elements in order and gives an empty vector for an empty array. A string member or a
 * root that is not an object gives nullopt.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config_reader/config_reader.h"

namespace
{
using nlohmann::json;

TEST(OptionalJsonValue, StringsOnlyFromObjectsWithAStringMember)
{
    const json object = json::parse(R"({"alg":"RS256","n":5,"a":["x"],"o":{"alg":"HS256"},"":"empty"})");
    EXPECT_EQ(getOptionalJsonValue<std::string>(object, "alg"), "RS256");
    EXPECT_EQ(getOptionalJsonValue<std::string>(object, "o.alg"), "HS256");
    EXPECT_EQ(getOptionalJsonValue<std::string>(object, ""), "empty");
    for (const char* name : {"n", "a", "o", "missing", "alg.x"})
    {
        EXPECT_FALSE(getOptionalJsonValue<std::string>(object, name)) << name;
    }
    for (const json& other : {json(nullptr), json::parse("[\"alg\"]"), json("alg"), json(1)})
    {
        EXPECT_FALSE(getOptionalJsonValue<std::string>(other, "alg")) << other.dump();
    }
}

TEST(OptionalJsonValue, ArraysAreCopiedInOrder)
{
    const json object = json::parse(R"({"x5c":["a",1,null],"s":"t","e":[]})");
    const auto list = getOptionalJsonValue<std::vector<json>>(object, "x5c");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<json>{"a", 1, nullptr}));
    EXPECT_EQ(getOptionalJsonValue<std::vector<json>>(object, "e"), std::vector<json>{});
    EXPECT_FALSE(getOptionalJsonValue<std::vector<json>>(object, "s"));
    EXPECT_FALSE(getOptionalJsonValue<std::vector<json>>(json::array({1}), "x5c"));
}
} // namespace
