// What the client keeps of received commands.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "apps/quenda/protocols/rtmp/rtmp_amf.h"

using namespace Quenda::Cmgr;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes str(const std::string& s)
{
    Bytes b = {0x02, uint8_t(s.size() >> 8), uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

Bytes key(const std::string& s)
{
    Bytes b = {uint8_t(s.size() >> 8), uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

Bytes num(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    Bytes b = {0x00};
    for (int i = 7; i >= 0; --i)
        b.push_back(uint8_t(bits >> (8 * i)));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kNull = {0x05};
const Bytes kObject = {0x03};
const Bytes kEnd = {0x00, 0x00, 0x09};

}  // namespace

TEST(RtmpAmf, KeepsNameNumbersCodeAndDescription)
{
    struct Case
    {
        const char* what;
        Bytes message;
        const char* name;
        int32_t tid, second;
        const char* code;
        const char* description;
    } cases[] = {
        {"connect answer", cat({str("_result"), num(1), kObject, key("fmsVer"), str("FMS/3"), kEnd, kObject,
                                key("level"), str("status"), key("code"), str("NetConnection.Connect.Success"),
                                key("description"), str("ok"), kEnd}),
         "_result", 1, 0, "NetConnection.Connect.Success", "ok"},
        {"createStream answer", cat({str("_result"), num(4), kNull, num(1)}), "_result", 4, 1, "", ""},
        {"onStatus", cat({str("onStatus"), num(0), kNull, kObject, key("code"), str("NetStream.Publish.Start"), kEnd}),
         "onStatus", 0, 0, "NetStream.Publish.Start", ""},
        {"key in another case", cat({str("x"), num(2), kObject, key("Code"), str("C"), key("DESCRIPTION"), str("D"), kEnd}),
         "x", 2, 0, "C", "D"},
        {"ECMA array inside the object keeps the depth balanced",
         cat({str("_error"), num(1), kObject, key("data"), Bytes{0x08, 0, 0, 0, 1}, key("v"), str("inner"), kEnd,
              key("other"), str("not a name"), kEnd}),
         "_error", 1, 0, "", ""},
        {"a first number 0 leaves the transaction id open", cat({str("n"), num(0), num(7)}), "n", 7, 0, "", ""},
        {"numbers are truncated towards zero", cat({str("n"), num(-2.9), num(3.7)}), "n", -2, 3, "", ""},
        {"the last string outside objects is the name", cat({str("releaseStream"), num(2), kNull, str("key")}), "key",
         2, 0, "", ""},
        {"code with a number value", cat({str("n"), num(1), kObject, key("code"), num(5), key("description"),
                                          str("d"), kEnd}),
         "n", 1, 0, "", "d"},
    };
    for (const Case& c : cases) {
        RtmpAmf amf(nullptr);
        ASSERT_TRUE(amf.parse(c.message.data(), uint32_t(c.message.size()))) << c.what;
        EXPECT_EQ(amf.name(), c.name) << c.what;
        EXPECT_EQ(amf.transactionId(), c.tid) << c.what;
        EXPECT_EQ(amf.secondNumber(), c.second) << c.what;
        EXPECT_EQ(amf.code(), c.code) << c.what;
        EXPECT_EQ(amf.description(), c.description) << c.what;
    }
}

TEST(RtmpAmf, HugeAndOddNumbersStayInRange)
{
    Bytes message = cat({str("n"), num(1e300), num(std::nan(""))});
    RtmpAmf amf(nullptr);
    ASSERT_TRUE(amf.parse(message.data(), uint32_t(message.size())));
    EXPECT_EQ(amf.transactionId(), INT32_MAX);
    EXPECT_EQ(amf.secondNumber(), 0);
}
