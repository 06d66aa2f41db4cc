/*
 * Checks the HTTP method table in both directions, the method-mask writer and the status reason
 * table; names must match exactly, and anything outside the tables must give an empty text,
 * HTTP_METHOD_NONE or null.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/http_methods/zq_http_method.h"
#include "common/http_methods/zq_http_status.h"

namespace
{
using namespace ZqHttpMethod;

const char* const ALL = "GET,HEAD,POST,PUT,DELETE,OPTIONS,PATCH,TRACE";

TEST(HttpMethod, EveryRowMapsBothWays)
{
    const struct
    {
        uint32_t value;
        const char* text;
    } rows[] = {{0, ""},       {1, "GET"},       {2, "HEAD"},     {4, "POST"},   {8, "PUT"},
                {16, "DELETE"}, {32, "OPTIONS"}, {64, "PATCH"},   {128, "TRACE"}, {255, ALL}};
    // Every row must round-trip: the value's name is the text, and the text parses back to the
    // value, including 0 with the empty text and 255 with the full list.
    for (const auto& row : rows)
    {
        EXPECT_EQ(httpMethodToString(static_cast<HttpMethod>(row.value)), row.text) << row.value;
        EXPECT_EQ(getMethodFromString(row.text), row.value) << row.text;
    }
}

TEST(HttpMethod, ValuesAndTextsOutsideTheTable)
{
    // Combined values such as 3 (GET|HEAD) have no row of their own, so they give the empty text.
    for (uint32_t value : {3u, 6u, 256u, 511u})
    {
        EXPECT_EQ(httpMethodToString(static_cast<HttpMethod>(value)), "") << value;
    }
    // Matching is case- and space-sensitive, and a list of names or a method outside the eight
    // gives 0.
    for (const char* text : {"get", " GET", "GET ", "GET,HEAD", "Patch", "CONNECT"})
    {
        EXPECT_EQ(getMethodFromString(text), HTTP_METHOD_NONE) << text;
    }
}

TEST(HttpMethod, MasksAsText)
{
    const struct
    {
        int mask;
        const char* text;
    } cases[] = {{0, ""},           {255, ALL},        {511, ALL},         {5, "GET,POST"},
                 {130, "HEAD,TRACE"}, {256, ""},        {64, "PATCH"},      {3, "GET,HEAD"},
                 {128 | 1024, "TRACE"}, {254, "HEAD,POST,PUT,DELETE,OPTIONS,PATCH,TRACE"}};
    // Only the low eight bits count: 511 prints like 255, 256 gives the empty text and 128|1024
    // gives TRACE.
    for (const auto& c : cases)
    {
        EXPECT_EQ(httpMethodMaskToString(c.mask), c.text) << c.mask;
    }
}

TEST(HttpMethod, MaskHelperPutsCommasBetweenNames)
{
    std::string text;
    bool first = true;
    httpMethodMaskToStringHelper(text, "GET", first);
    EXPECT_FALSE(first);
    httpMethodMaskToStringHelper(text, "PUT", first);
    EXPECT_EQ(text, "GET,PUT");
}

TEST(HttpStatus, ReasonTexts)
{
    EXPECT_STREQ(ZqHttpStatus::reasonText(200), "OK");
    EXPECT_STREQ(ZqHttpStatus::reasonText(307), "Temporary edirection");
    EXPECT_STREQ(ZqHttpStatus::reasonText(404), "Not Found");
    EXPECT_STREQ(ZqHttpStatus::reasonText(403), "Access to Resource Forbidden");
    EXPECT_STREQ(ZqHttpStatus::reasonText(503), "Service Unavailable");
    int rows = 0;
    // Scanning every 16-bit code counts the codes that answer, so a total of 21 shows that each
    // table row has its own code.
    for (uint32_t code = 0; code <= 0xffff; ++code)
    {
        rows += ZqHttpStatus::reasonText(static_cast<uint16_t>(code)) != nullptr;
    }
    EXPECT_EQ(rows, 21);
    for (uint16_t code : {204, 406, 502, 0})
    {
        EXPECT_EQ(ZqHttpStatus::reasonText(code), nullptr) << code;
    }
}
} // namespace
