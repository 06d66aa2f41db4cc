// Chunk writer bytes and the reader rebuilding what the writer made, cut at
// every byte across two blocks.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "apps/quenda/protocols/rtmp/rtmp_chunk_stream.h"
#include "common/logging/tests/capture_logger.h"

using namespace Quenda::Cmgr;

namespace {

using Bytes = std::vector<uint8_t>;

struct Written
{
    Bytes bytes;
    std::vector<Bytes> chunks;
};

class Writer
{
public:
    Writer() : writer(&logger, "w:") {}
    uint32_t write(uint32_t length, uint8_t type, uint32_t cs_id, uint32_t msid, uint64_t time, Written* out)
    {
        Bytes payload(length);
        for (uint32_t i = 0; i < length; ++i)
            payload[i] = uint8_t(i * 7 + length);
        return writer.write(payload.data(), length, type, cs_id, msid, time, [&](const uint8_t* d, uint32_t n) {
            out->bytes.insert(out->bytes.end(), d, d + n);
            out->chunks.emplace_back(d, d + n);
        });
    }
    CaptureLogger logger;
    RtmpChunkWriter writer;
};

struct Message
{
    uint32_t cs_id, msid, length, time;
    uint8_t type;
    Bytes payload;
    bool operator==(const Message& o) const
    {
        return cs_id == o.cs_id && msid == o.msid && length == o.length && type == o.type && payload == o.payload &&
               time == o.time;
    }
};

class Reader final : public RtmpParser
{
public:
    Reader() : RtmpParser(&logger, "r:", chunk_size, streams) {}
    void processChunkMsg(const RtmpStream& m, uint32_t cs_id) override
    {
        messages.push_back({cs_id, m.msg_stream_id, m.msg_length, m.time_stamp, m.msg_type,
                            Bytes(m.msg_buffer.data(), m.msg_buffer.data() + m.msg_length)});
    }
    CaptureLogger logger;
    uint32_t chunk_size = 128;
    std::map<uint32_t, RtmpStream> streams;
    std::vector<Message> messages;
};

uint8_t fmtOf(const Bytes& chunk)
{
    return chunk[0] >> 6;
}

}  // namespace

TEST(RtmpChunkWriter, ALongMessageGoesOutAsAFirstChunkAndContinuations)
{
    Writer w;
    w.writer.setChunkSize(4096);
    Written out;
    uint32_t n = w.write(10000, RtmpMessageType_Video, 5, 1, 40, &out);
    ASSERT_EQ(out.chunks.size(), 3u);
    EXPECT_EQ(fmtOf(out.chunks[0]), 0);
    EXPECT_EQ(out.chunks[0].size(), 1u + 11 + 4096);
    EXPECT_EQ(out.chunks[1], Bytes(out.chunks[1].begin(), out.chunks[1].end()));
    EXPECT_EQ(out.chunks[1][0], 0xC5);  // fmt 3, chunk stream 5
    EXPECT_EQ(out.chunks[2].size(), 1u + 1808);
    EXPECT_EQ(n, 1u + 11 + 4096 + 1 + 4096 + 1 + 1808);
    // Type-0 header: time, length, type, little-endian message stream id.
    EXPECT_EQ(Bytes(out.chunks[0].begin() + 1, out.chunks[0].begin() + 12),
              (Bytes{0, 0, 40, 0, 0x27, 0x10, 9, 1, 0, 0, 0}));
}

TEST(RtmpChunkWriter, HeaderTypesFollowTheStreamsHistory)
{
    struct Step
    {
        uint32_t length;
        uint8_t type;
        uint32_t msid;
        uint64_t time;
        uint8_t fmt;
    };
    // Equal audio messages at 0, 21, 44 and 67 ms, then a longer one, an
    // earlier time and another message stream.
    const Step steps[] = {{20, 8, 1, 0, 0},  {20, 8, 1, 21, 2}, {20, 8, 1, 44, 2}, {20, 8, 1, 67, 3},
                          {30, 8, 1, 90, 1}, {30, 9, 1, 100, 1}, {30, 9, 1, 50, 0}, {30, 9, 2, 60, 0}};
    Writer w;
    for (const Step& s : steps) {
        Written out;
        w.write(s.length, s.type, 6, s.msid, s.time, &out);
        ASSERT_EQ(out.chunks.size(), 1u);
        EXPECT_EQ(fmtOf(out.chunks[0]), s.fmt) << "time " << s.time;
    }
}

TEST(RtmpChunkWriter, LargeTimesUseTheExtendedFieldInEveryChunk)
{
    Writer w;
    Written out;
    w.write(300, RtmpMessageType_Video, 5, 1, 0x1000000, &out);
    ASSERT_EQ(out.chunks.size(), 3u);
    EXPECT_EQ(Bytes(out.chunks[0].begin() + 1, out.chunks[0].begin() + 4), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(out.chunks[0].begin() + 12, out.chunks[0].begin() + 16), (Bytes{1, 0, 0, 0}));
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ(Bytes(out.chunks[i].begin() + 1, out.chunks[i].begin() + 5), (Bytes{1, 0, 0, 0})) << i;
}

TEST(RtmpChunkWriter, EmptyMessageWritesNothing)
{
    Writer w;
    Written out;
    EXPECT_EQ(w.write(0, RtmpMessageType_Audio, 6, 1, 0, &out), 0u);
    EXPECT_TRUE(out.bytes.empty());
}

TEST(RtmpChunkWriter, BasicHeaderForms)
{
    const std::pair<uint32_t, Bytes> cases[] = {
        {2, {0x02}}, {63, {0x3F}}, {64, {0x00, 0x00}}, {319, {0x00, 0xFF}}, {320, {0x01, 0x00, 0x01}},
        {65599, {0x01, 0xFF, 0xFF}}};
    for (const auto& [id, expected] : cases) {
        Writer w;
        Written out;
        w.write(1, RtmpMessageType_Audio, id, 1, 0, &out);
        EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + expected.size()), expected) << id;
    }
}

TEST(RtmpChunkReader, RebuildsWhatTheWriterMadeWhereverTheBlocksAreCut)
{
    struct Send
    {
        uint32_t length;
        uint8_t type;
        uint32_t cs_id, msid;
        uint64_t time;
    };
    const Send sends[] = {{300, 20, 3, 0, 0},    {20, 8, 6, 1, 10},   {20, 8, 6, 1, 31},  {20, 8, 6, 1, 52},
                          {1000, 9, 5, 1, 40},   {1000, 9, 5, 1, 73}, {5, 9, 400, 1, 90}, {200, 9, 5, 1, 0x1000010},
                          {200, 9, 5, 1, 0x1000050}};
    Writer w;
    Written all;
    std::vector<Message> expected;
    for (const Send& s : sends) {
        w.write(s.length, s.type, s.cs_id, s.msid, s.time, &all);
        Bytes payload(s.length);
        for (uint32_t i = 0; i < s.length; ++i)
            payload[i] = uint8_t(i * 7 + s.length);
        expected.push_back({s.cs_id, s.msid, s.length, uint32_t(s.time), s.type, payload});
    }
    {
        Reader whole;
        EXPECT_EQ(whole.parseChunks(all.bytes.data(), all.bytes.size()), RtmpParser::Result_Ok);
        ASSERT_EQ(whole.messages.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(whole.messages[i] == expected[i]) << i;
    }
    for (size_t cut = 1; cut < all.bytes.size(); ++cut) {
        Reader r;
        r.parseChunks(all.bytes.data(), cut);
        r.parseChunks(all.bytes.data() + cut, all.bytes.size() - cut);
        ASSERT_EQ(r.messages.size(), expected.size()) << "cut at " << cut;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(r.messages[i] == expected[i]) << "cut at " << cut << " message " << i;
    }
    // One byte at a time.
    Reader bytewise;
    for (uint8_t b : all.bytes)
        bytewise.parseChunks(&b, 1);
    EXPECT_EQ(bytewise.messages.size(), expected.size());
}

TEST(RtmpChunkReader, TypeThreeAfterTypeZeroRepeatsTheTimeAsDelta)
{
    // fmt 0 at time 100 on stream 4, then a fmt 3 message of the same shape.
    Bytes block = {0x04, 0, 0, 100, 0, 0, 1, 8, 1, 0, 0, 0, 0xAA, 0xC4, 0xBB};
    Reader r;
    r.parseChunks(block.data(), block.size());
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].time, 100u);
    EXPECT_EQ(r.messages[1].time, 200u);
    EXPECT_EQ(r.messages[1].payload, Bytes{0xBB});
}

TEST(RtmpChunkReader, FirstHeaderOfTypeOneIsReportedAndTakesItsDelta)
{
    Bytes block = {0x45, 0, 0, 30, 0, 0, 1, 9, 0x77};
    Reader r;
    r.parseChunks(block.data(), block.size());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].time, 30u);
    EXPECT_TRUE(r.logger.contains("r: RTMP Invalid first header type on stream 5"));
}
