// Frame reader of the remote transport and the checks of received payloads.
#include "media/mf_remote/routing/mf_remote_frame.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/mf_remote/routing/mf_remote.h"

namespace {

// Records what the parser passes on. accept_sender is the answer frame_sender_changed gives, and a
// false answer makes the parser stop with EPROTO.
struct Recorder : mf_remote_frame_handler_t
{
    bool accept_sender = true;
    std::vector<uint8_t> senders_seen;
    std::vector<std::pair<uint8_t, std::string>> payloads;
    bool frame_sender_changed(uint8_t sender) override
    {
        senders_seen.push_back(sender);
        return accept_sender;
    }
    void frame_payload(uint8_t sender, uint8_t* payload, uint32_t length) override
    {
        payloads.emplace_back(sender, std::string(reinterpret_cast<char*>(payload), length));
    }
};

// Builds a frame byte by byte: the magic and the length as 4-byte little-endian words, then the
// sender byte, then the payload. The length is taken as given, so tests can write lengths that
// disagree with the payload.
std::vector<uint8_t> frame(uint32_t magic, uint32_t length, uint8_t sender, const std::string& payload)
{
    std::vector<uint8_t> out(9);
    for (int i = 0; i < 4; ++i) {
        out[i] = uint8_t(magic >> (8 * i));
        out[4 + i] = uint8_t(length >> (8 * i));
    }
    out[8] = sender;
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
// The length counts the sender byte plus the payload: frame(2, "hello") has length 6 and is 9 + 5
// = 14 bytes long.
std::vector<uint8_t> frame(uint8_t sender, const std::string& payload)
{
    return frame(MF_REMOTE_FRAME_MAGIC, uint32_t(payload.size() + 1), sender, payload);
}

TEST(MfRemoteFrame, HeaderIsMagicLengthAndSenderLittleEndian)
{
    uint8_t header[9];
    mf_remote_frame_header(header, 7, 3);
    // Length 4 is the sender byte plus three payload bytes, and byte 8 is sender 7.
    const uint8_t expected[9] = {0x01, 0x56, 0x34, 0x12, 4, 0, 0, 0, 7};
    EXPECT_EQ(memcmp(header, expected, 9), 0);
}

// Setting bit 31 of the magic is accepted. Clearing the low bit, changing the third byte, setting
// bit 30 or sending zero is refused.
TEST(MfRemoteFrame, MagicWithBit31IsTakenAnyOtherDifferenceIsRefused)
{
    struct Case
    {
        uint32_t magic;
        bool taken;
    } cases[] = {{0x12345601u, true}, {0x92345601u, true}, {0x12345600u, false}, {0x12345701u, false},
                 {0x52345601u, false}, {0u, false}};
    for (const Case& c : cases) {
        Recorder recorder;
        uint8_t peer = 3;
        // Length 3 is the sender byte plus "ab", so an accepted frame is consumed whole.
        auto bytes = frame(c.magic, 3, 3, "ab");
        // Starting at -1 shows that the parser writes 0 on success rather than leaving error
        // alone.
        int error = -1;
        size_t used = mf_remote_parse_frames(bytes.data(), bytes.size(), &peer, &recorder, &error);
        EXPECT_EQ(error, c.taken ? 0 : EPROTO) << std::hex << c.magic;
        EXPECT_EQ(used, c.taken ? bytes.size() : 0u) << std::hex << c.magic;
        EXPECT_EQ(recorder.payloads.size(), c.taken ? 1u : 0u) << std::hex << c.magic;
    }
}

TEST(MfRemoteFrame, LengthLimits)
{
    // Length 0 and anything above 1 + 1 MiB close the connection; the
    // largest accepted frame arrives whole.
    for (uint32_t length : {0u, 0x100002u, 0xFFFFFFFFu}) {
        Recorder recorder;
        uint8_t peer = 1;
        auto bytes = frame(MF_REMOTE_FRAME_MAGIC, length, 1, "");
        int error = 0;
        EXPECT_EQ(mf_remote_parse_frames(bytes.data(), bytes.size(), &peer, &recorder, &error), 0u);
        EXPECT_EQ(error, EPROTO) << length;
    }
    Recorder recorder;
    uint8_t peer = 1;
    std::string big(0x100000, 'z');
    // A 1 MiB payload gives length 0x100001, the largest accepted.
    auto bytes = frame(1, big);
    int error = 0;
    EXPECT_EQ(mf_remote_parse_frames(bytes.data(), bytes.size(), &peer, &recorder, &error), bytes.size());
    EXPECT_EQ(error, 0);
    ASSERT_EQ(recorder.payloads.size(), 1u);
    EXPECT_EQ(recorder.payloads[0].second.size(), 0x100000u);
}

TEST(MfRemoteFrame, IdentificationFrameOnlyNamesTheSender)
{
    Recorder recorder;
    uint8_t peer = 255;
    // An empty payload gives length 1, a frame holding only the sender byte.
    auto bytes = frame(4, "");
    int error = 0;
    EXPECT_EQ(mf_remote_parse_frames(bytes.data(), bytes.size(), &peer, &recorder, &error), bytes.size());
    // The parser writes the new sender back through peer and tells the handler once, delivering no
    // payload.
    EXPECT_EQ(peer, 4);
    EXPECT_EQ(recorder.senders_seen, std::vector<uint8_t>{4});
    EXPECT_TRUE(recorder.payloads.empty());

    // A refused sender ends parsing.
    Recorder refusing;
    refusing.accept_sender = false;
    peer = 255;
    // error still holds 0 from the first parse, so EPROTO here comes from the refusal.
    EXPECT_EQ(mf_remote_parse_frames(bytes.data(), bytes.size(), &peer, &refusing, &error), 0u);
    EXPECT_EQ(error, EPROTO);
    // A refused sender is not stored: peer keeps its old value.
    EXPECT_EQ(peer, 255);
}

TEST(MfRemoteFrame, TwoFramesAtOnceAndAFrameSplitAnywhere)
{
    // The two frames are 14 and 15 bytes long, 29 in all.
    auto first = frame(2, "hello");
    auto second = frame(2, "world!");
    std::vector<uint8_t> stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    Recorder both;
    uint8_t peer = 2;
    int error = 0;
    EXPECT_EQ(mf_remote_parse_frames(stream.data(), stream.size(), &peer, &both, &error), stream.size());
    ASSERT_EQ(both.payloads.size(), 2u);
    EXPECT_EQ(both.payloads[0].second, "hello");
    EXPECT_EQ(both.payloads[1].second, "world!");

    // Fed a byte at a time the way the connection buffers it: each frame
    // arrives once, when complete; eight bytes or fewer wait.
    Recorder split;
    peer = 2;
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < stream.size(); ++i) {
        buffer.push_back(stream[i]);
        size_t used = mf_remote_parse_frames(buffer.data(), buffer.size(), &peer, &split, &error);
        ASSERT_EQ(error, 0);
        // The parser returns how many bytes it consumed. Only whole frames are removed from the
        // front, which leaves any partial frame in place to grow.
        buffer.erase(buffer.begin(), buffer.begin() + long(used));
        // Up to index 13, the first frame's last byte, nothing may have been delivered.
        if (i < first.size() - 1)
            EXPECT_TRUE(split.payloads.empty()) << i;
    }
    ASSERT_EQ(split.payloads.size(), 2u);
    EXPECT_EQ(split.payloads[1].second, "world!");
    // Both frames were consumed completely, leaving no bytes over.
    EXPECT_TRUE(buffer.empty());
}

// ---- received payloads ----

struct Seen
{
    std::string kind;
    mf_handle_t framework;
    mf_object_handle_t object;
    std::string text;
    std::string data;
};
std::vector<Seen>& seen()
{
    // Allocated once and never destroyed, so the record stays valid for callbacks at any time.
    static auto* s = new std::vector<Seen>();
    return *s;
}
void seen_status(mf_handle_t framework, mf_object_handle_t object, mf_status_t type, const char* text)
{
    // kind holds the status type as a number, so type 1 is recorded as "status1".
    seen().push_back({"status" + std::to_string(int(type)), framework, object, text, ""});
}
void seen_data(mf_handle_t framework, mf_object_handle_t object, const char* tag, const uint8_t* data,
               uint32_t length)
{
    seen().push_back({"data", framework, object, tag, std::string(reinterpret_cast<const char*>(data), length)});
}
std::vector<mf_handle_t>& deaths()
{
    static auto* s = new std::vector<mf_handle_t>();
    return *s;
}

// Appends little-endian words, the byte order the payload checks read.
void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (8 * i)));
}
void put64(std::string& s, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s.push_back(char(v >> (8 * i)));
}
// The common 20-byte head: the tag, then the framework and object handles as 64-bit words.
std::string head(uint32_t tag, mf_handle_t framework, mf_object_handle_t object)
{
    std::string s;
    put32(s, tag);
    put64(s, framework);
    put64(s, object);
    return s;
}
// Tag 0 with object 9. After the head come the type word and the text with its NUL, so the text
// starts at offset 24.
std::string status_payload(mf_handle_t framework, uint32_t type, const std::string& text)
{
    std::string s = head(0, framework, 9);
    put32(s, type);
    s += text;
    s.push_back('\0');
    return s;
}
// Tag 1 with object 9. t is the length of the tag text including its NUL and d is the length of
// the data; both come before the body, which starts at offset 28.
std::string data_payload(mf_handle_t framework, uint32_t t, uint32_t d, const std::string& body)
{
    std::string s = head(1, framework, 9);
    put32(s, t);
    put32(s, d);
    return s + body;
}

void deliver(uint8_t sender, std::string payload)
{
    // The payload is taken by value, which gives a mutable buffer that lives for the whole call.
    mf_remote_packet_in(sender, reinterpret_cast<uint8_t*>(payload.data()), uint32_t(payload.size()));
}

class MfRemotePacketIn : public ::testing::Test
{
protected:
    // Each test starts with empty records and the recording callbacks installed; TearDown removes
    // them.
    void SetUp() override
    {
        seen().clear();
        deaths().clear();
        mf_remote_set_received_callbacks(seen_status, seen_data);
    }
    void TearDown() override { mf_remote_set_received_callbacks(nullptr, nullptr); }
};

TEST_F(MfRemotePacketIn, StatusAndDataReachTheCallbacksAndRecordTheHost)
{
    // Sender 6 with framework 0xBEEF0602: the accepted payload records that handle as host 6,
    // which is checked at the end.
    deliver(6, status_payload(0xBEEF0602u, 1, "Register\nName x"));
    // T = 5: the tag text from offset 28, the data from offset 33.
    deliver(6, data_payload(0xBEEF0602u, 5, 3, std::string("RTP\0\0", 5) + "abc"));
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].kind, "status1");
    EXPECT_EQ(seen()[0].framework, 0xBEEF0602u);
    EXPECT_EQ(seen()[0].object, 9u);
    EXPECT_EQ(seen()[0].text, "Register\nName x");
    EXPECT_EQ(seen()[1].kind, "data");
    EXPECT_EQ(seen()[1].text, "RTP");
    EXPECT_EQ(seen()[1].data, "abc");
    EXPECT_EQ(mf_remote_host_handle(6), 0xBEEF0602u);
}

TEST_F(MfRemotePacketIn, PayloadsThatLieAboutTheirLengthsAreDropped)
{
    // A tag 3 head, then a text length of 40 and an attachment length of 0, but only "ping" and
    // its NUL, 5 bytes, follow.
    std::string control = head(3, 0xBEEF0700u, 0);
    put32(control, 40);  // text longer than what follows
    put32(control, 0);
    control += "ping";
    control.push_back('\0');
    // A text length of 4 fits "ping", but an attachment length of 100 runs past the 7 bytes that
    // follow.
    std::string attachment = head(3, 0xBEEF0700u, 0);
    put32(attachment, 4);
    put32(attachment, 100);  // attachment beyond the payload
    control += "";
    attachment += std::string("ping\0xy", 7);
    // Tag 2 claims 10 bytes of data where only 4 follow.
    std::string object_data = head(2, 0xBEEF0700u, 5);
    put32(object_data, 10);
    object_data += std::string("\x01" "abc", 4);

    const struct
    {
        const char* name;
        uint8_t sender;
        std::string payload;
    } cases[] = {
        {"sender 255", 255, status_payload(0xBEEF0700u, 2, "hi")},
        {"unknown tag", 7, head(5, 0xBEEF0700u, 0) + std::string(40, 'x')},
        {"short header", 7, std::string(19, '\0')},
        {"bad handle", 7, status_payload(0x1BEEF0700u, 2, "hi")},
        {"status without NUL", 7, status_payload(0xBEEF0700u, 2, "hi").substr(0, 26)},
        {"status header only", 7, head(0, 0xBEEF0700u, 0)},
        {"JSON report pointer", 7, status_payload(0xBEEF0700u, 9, "x")},
        {"data tag past end", 7, data_payload(0xBEEF0700u, 50, 0, std::string("RTP\0", 4))},
        {"data past end", 7, data_payload(0xBEEF0700u, 4, 9, std::string("RTP\0", 4) + "ab")},
        {"data tag without NUL", 7, data_payload(0xBEEF0700u, 3, 0, "RTP")},
        {"data empty tag", 7, data_payload(0xBEEF0700u, 0, 0, "")},
        {"data lengths wrapping", 7, data_payload(0xBEEF0700u, 0xFFFFFFF0u, 0x20, std::string("RTP\0", 4))},
        {"control text past end", 7, control},
        {"control attachment past end", 7, attachment},
        {"data to object past end", 7, object_data},
        {"short back channel", 7, head(4, 0xBEEF0700u, 0) + std::string(20, 'r')},
    };
    // A refused payload must reach neither callback and must not record sender 7 as a host. The
    // wrapping case must be dropped even though 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32-bit
    // arithmetic, a sum that would fit.
    for (const auto& c : cases) {
        deliver(c.sender, c.payload);
        EXPECT_TRUE(seen().empty()) << c.name;
        EXPECT_EQ(mf_remote_host_handle(7), 0u) << c.name;
    }
}

TEST_F(MfRemotePacketIn, DeathOfAHostGoesToTheDeathCallbackOrAsAFatalStatus)
{
    // Never heard of: nothing is called.
    mf_remote_slave_dead(42);
    EXPECT_TRUE(seen().empty());

    deliver(8, status_payload(0xBEEF0803u, 2, "hello"));
    seen().clear();
    // With no death callback set, the death arrives as a status of type 0 with a fixed text, and
    // the host entry is removed.
    mf_remote_slave_dead(8);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].kind, "status0");
    EXPECT_EQ(seen()[0].framework, 0xBEEF0803u);
    EXPECT_EQ(seen()[0].text, "mf_remote: slave dead");
    EXPECT_EQ(mf_remote_host_handle(8), 0u);

    // A new status from sender 8 records the host again before the death-callback case.
    deliver(8, status_payload(0xBEEF0803u, 2, "back"));
    seen().clear();
    mf_remote_set_death_callback([](mf_handle_t framework) { deaths().push_back(framework); });
    mf_remote_slave_dead(8);
    // The second call finds no entry and reports nothing.
    mf_remote_slave_dead(8);  // reported once: the entry is gone
    // The callback is reset so that later tests get the status form again.
    mf_remote_set_death_callback(nullptr);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(deaths(), std::vector<mf_handle_t>{0xBEEF0803u});
}

} // namespace
