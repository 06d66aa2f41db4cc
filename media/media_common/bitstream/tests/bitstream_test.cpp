/*
 * Checks the bit writer and reader against hand-worked bit strings, reader edge cases, raw-byte
 * access and byte removal, and fatal assertions on out-of-buffer flushes. A random round trip
 * compares direct writes with the batched code cache and reads everything back. The last test
 * takes a real H.264 stream from the h264_trace helpers. It reads each traced header field at its
 * traced position, rewrites the parameter sets with the writer, and traces the rebuilt stream
 * again to compare every field.
 */
#include "media/media_common/bitstream/bitstream.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/bitstream/tests/h264_trace.h"

namespace {

// The written stream as a string of '0' and '1' (flushes a copy).
std::string bits_of(const bs_wr_t& w)
{
    bs_wr_t copy = w;
    // The copy shares buf, so its flush stores the pending bits where the loop below reads them
    // while w stays const.
    bs_wr_flush(&copy);
    std::string s;
    // Bit i sits in byte i/8, most significant first: i = 9 is byte 1 shifted right by 6.
    for (int i = 0; i < bs_wr_num_bits(&w); i++)
        s += ((w.buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

struct Writer
{
    // Filling with 0xAA lets a test tell bytes the writer never stored from written zeros.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(256, 0xAA);
    bs_wr_t w{};
    Writer() { bs_wr_init(&w, buffer.data(), int(buffer.size())); }
};

TEST(Bitstream, ExpGolombCodes)
{
    struct Case { bool se; int32_t v; const char* code; };
    // ue writes v+1 in binary after as many zeros as that has bits minus one: v = 3 gives 100, so
    // 00100. se maps positive v to 2v-1 and the rest to -2v, so -2 becomes 4 and then 00101. 65534
    // gives 15 zeros and 16 ones, the longest code the writer takes.
    const Case cases[] = {
        {false, 0, "1"}, {false, 1, "010"}, {false, 2, "011"}, {false, 3, "00100"}, {false, 6, "00111"},
        {false, 7, "0001000"}, {false, 65534, "0000000000000001111111111111111"},
        {true, 1, "010"}, {true, -1, "011"}, {true, 0, "1"}, {true, 2, "00100"}, {true, -2, "00101"},
        {true, 3, "00110"},
    };
    for (const Case& c : cases) {
        Writer wr;
        if (c.se)
            bs_wr_write_se(&wr.w, c.v);
        else
            bs_wr_write_ue(&wr.w, uint32_t(c.v));
        EXPECT_EQ(bits_of(wr.w), c.code) << (c.se ? "se " : "ue ") << c.v;
        // The reader loads from the buffer, so the pending bits must be stored first.
        bs_wr_flush(&wr.w);
        bs_rd_t r;
        bs_rd_init(&r, wr.buffer.data(), bs_wr_num_bits(&wr.w));
        if (c.se)
            EXPECT_EQ(bs_rd_read_se(&r), c.v);
        else
            EXPECT_EQ(bs_rd_read_ue(&r, 0xffffffffu), uint32_t(c.v));
        // The read consumed exactly the code, and the reader's size was the code length, so
        // nothing is left.
        EXPECT_EQ(bs_rd_bits_used(&r), int(strlen(c.code)));
        EXPECT_EQ(bs_rd_bits_left(&r), 0);
    }
}

TEST(Bitstream, AlignmentAndFlush)
{
    Writer a;
    bs_wr_write(&a.w, 0, 7);
    // Seven zeros leave one bit to the boundary, and aligning with 1 fills it. The second align
    // finds mb_used a multiple of 8 and writes nothing.
    bs_wr_byte_align(&a.w, 1);
    EXPECT_EQ(bits_of(a.w), "00000001");
    bs_wr_byte_align(&a.w, 1);
    EXPECT_EQ(bs_wr_num_bits(&a.w), 8);
    bs_wr_write(&a.w, 1, 1);
    // After nine bits, aligning with 0 adds seven zeros.
    bs_wr_byte_align(&a.w, 0);
    EXPECT_EQ(bits_of(a.w), "0000000110000000");

    Writer f;
    bs_wr_write(&f.w, 0x12345678, 32);
    bs_wr_write(&f.w, 0x9A, 8);
    // 40 bits: one word stored, 8 pending. The flush writes the pending byte left-aligned with
    // three zero bytes after it and changes no count. Byte 8 keeps its 0xAA.
    bs_wr_flush(&f.w);
    EXPECT_EQ(f.w.buf_used, 4);
    EXPECT_EQ(f.w.mb_used, 8);
    const uint8_t want[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 0, 0xAA};
    EXPECT_EQ(std::vector<uint8_t>(f.buffer.begin(), f.buffer.begin() + 9), std::vector<uint8_t>(want, want + 9));
}

TEST(Bitstream, ReaderEdges)
{
    uint8_t zeros_after_one[16] = {0x80};
    bs_rd_t r;
    bs_rd_init(&r, zeros_after_one, 64);
    EXPECT_EQ(bs_rd_read(&r, 0), 0u);   // nothing read
    EXPECT_EQ(bs_rd_bits_used(&r), 0);
    // 0x80 starts with a 1, which is ue 0 in one bit; after 20 more zero bits, 64 - 21 = 43
    // remain.
    EXPECT_EQ(bs_rd_read_ue(&r, 100), 0u);
    EXPECT_EQ(bs_rd_read(&r, 20), 0u);
    EXPECT_EQ(bs_rd_bits_left(&r), 43);

    // No valid code in the window: the value is the largest and 65 bits go.
    uint8_t all_zero[24] = {};
    bs_rd_init(&r, all_zero, 128);
    bool error = false;
    // With 32 zero bits in the window, 65 bits are consumed and 0xffffffff comes back, clamped to
    // 50 with the flag set; plain ue clamps without a flag.
    EXPECT_EQ(bs_rd_read_ue_with_error_check(&r, 50, &error), 50u);
    EXPECT_TRUE(error);
    EXPECT_EQ(bs_rd_bits_used(&r), 65);
    bs_rd_init(&r, all_zero, 128);
    EXPECT_EQ(bs_rd_read_ue(&r, 7), 7u);

    // A value within the maximum leaves the error flag alone.
    uint8_t three[16] = {0x20};
    bs_rd_init(&r, three, 8);
    error = true;
    // 0x20 is 00100, ue 3. The check only ever sets the flag, so a true flag stays true.
    EXPECT_EQ(bs_rd_read_ue_with_error_check(&r, 10, &error), 3u);
    EXPECT_TRUE(error);

    // Reading past the end gives a negative count of bits left.
    bs_rd_init(&r, three, 8);
    // Past the data, zero words are shifted in; 64 bits read of an 8-bit input leaves 8 - 64.
    bs_rd_read(&r, 32);
    bs_rd_read(&r, 32);
    EXPECT_EQ(bs_rd_bits_left(&r), 8 - 64);
}

TEST(Bitstream, RawBytesAndAlign)
{
    uint8_t data[24] = {0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    bs_rd_t r;
    bs_rd_init(&r, data, 11 * 8);
    bs_rd_read(&r, 3);
    // After 3 bits the reader is off a byte boundary, so nothing is returned and no bit is
    // consumed.
    EXPECT_EQ(bs_rd_get_raw_bytes(&r, 2), nullptr);
    EXPECT_EQ(bs_rd_bits_used(&r), 3);
    bs_rd_align(&r, 8);
    EXPECT_EQ(bs_rd_bits_used(&r), 8);
    // Aligned at bit 8, seven cached bytes remain, so the pointer is data + 1. Skipping seven
    // bytes lands on byte 8 (0x88), and after reading it, a zero-byte request returns data + 9.
    const uint8_t* p = bs_rd_get_raw_bytes(&r, 7);
    EXPECT_EQ(p, data + 1);
    EXPECT_EQ(bs_rd_read(&r, 8), 0x88u);
    EXPECT_EQ(bs_rd_get_raw_bytes(&r, 0), data + 9);
}

// Random fields written one by one, through the code cache, and read back.
TEST(Bitstream, RandomRoundTripAndCodeCache)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        std::vector<std::pair<uint32_t, int>> codes;
        const int count = int(rng() % 300) + 1;
        for (int i = 0; i < count; i++) {
            // An item holds 27 bits of value: longer codes start with zeros.
            const int n = int(rng() % 32);
            // An item keeps its value in bits 5 to 31, so values are capped at 27 bits; longer
            // codes begin with zeros.
            const int value_bits = n < 27 ? n : 27;
            codes.push_back({value_bits == 0 ? 0 : uint32_t(rng()) & ((1u << value_bits) - 1), n});
        }
        std::vector<uint8_t> one(4096, 0), two(4096, 0);
        bs_wr_t a, b;
        bs_wr_init(&a, one.data(), int(one.size()));
        bs_wr_init(&b, two.data(), int(two.size()));
        // A few bits pending in the writer before the cache is emptied into it.
        const int lead = int(rng() % 32);
        bs_wr_write(&a, 0, lead);
        bs_wr_write(&b, 0, lead);
        // The flush writes a zero item at index n and reads items in pairs, so an odd count pairs
        // its last code with that empty item.
        std::vector<uint32_t> items(codes.size() + 2);
        bs_wr_cache_t cache{items.data(), uint32_t(items.size()), 0};
        for (const auto& [value, n] : codes) {
            bs_wr_write(&a, value, n);
            items[cache.n++] = (value << 5) | uint32_t(n);
        }
        bs_wr_cache_flush(&cache, &b);
        EXPECT_EQ(cache.n, 0u);
        // The cache flush leaves fewer than 8 bits pending, but the total bit count must match the
        // direct writer.
        EXPECT_LT(b.mb_used, 8);
        ASSERT_EQ(bs_wr_num_bits(&a), bs_wr_num_bits(&b));
        bs_wr_flush(&a);
        // Both buffers start zeroed and both stores zero-pad, so the partial last byte must match
        // too.
        const int bytes = (bs_wr_num_bits(&a) + 7) / 8;
        ASSERT_EQ(std::vector<uint8_t>(one.begin(), one.begin() + bytes),
                  std::vector<uint8_t>(two.begin(), two.begin() + bytes)) << "round " << round;

        bs_rd_t r;
        bs_rd_init(&r, one.data(), bs_wr_num_bits(&a));
        if (lead > 0)
            EXPECT_EQ(bs_rd_read(&r, lead), 0u);
        for (const auto& [value, n] : codes) {
            if (n > 0)
                ASSERT_EQ(bs_rd_read(&r, n), value);
        }
        EXPECT_EQ(bs_rd_bits_left(&r), 0);
    }
}

TEST(Bitstream, RemoveBytesFromStart)
{
    Writer wr;
    for (uint32_t i = 0; i < 10; i++)
        bs_wr_write(&wr.w, 0xA0 + i, 8);
    // Ten bytes give two stored words and 16 pending bits. Removing 3 moves five stored bytes
    // forward, and store_pending writes the pending A8 A9 right after them.
    bs_wr_remove_bytes_from_start(&wr.w, 3);
    EXPECT_EQ(bs_wr_num_bits(&wr.w), 56);
    const uint8_t want[] = {0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    EXPECT_EQ(std::vector<uint8_t>(wr.buffer.begin(), wr.buffer.begin() + 7), std::vector<uint8_t>(want, want + 7));
    // Beyond the stored bytes the oldest pending bits go.
    bs_wr_remove_bytes_from_start(&wr.w, 5);
    EXPECT_EQ(bs_wr_num_bits(&wr.w), 16);
    EXPECT_EQ(wr.buffer[0], 0xA8);
    EXPECT_EQ(wr.buffer[1], 0xA9);
}

TEST(BitstreamDeathTest, FlushOutsideTheBufferIsFatal)
{
    // 40 bits in an 8-byte buffer: the flush word would reach byte 8.
    std::vector<uint8_t> buffer(16);
    bs_wr_t w;
    // buf_len 7 within a 16-byte vector: the first 32 bits store unchecked, but the flush needs
    // bytes 4 to 7.
    bs_wr_init(&w, buffer.data(), 7);
    bs_wr_write(&w, 0, 32);
    bs_wr_write(&w, 1, 8);
    EXPECT_DEATH(bs_wr_flush(&w), "buf_used \\+ 4 <= w->buf_len");
    bs_wr_init(&w, buffer.data(), 8);
    bs_wr_write(&w, 0, 32);
    bs_wr_write(&w, 1, 8);
    bs_wr_flush(&w);
    // With buf_len 8 the flush fits, and the pending byte 0x01 lands at byte 4.
    EXPECT_EQ(buffer[4], 1);
    // Four stored bytes leave two more to take from 8 pending bits, and 16 bits exceed that.
    EXPECT_DEATH(bs_wr_remove_bytes_from_start(&w, 6), "mb_used");
}

// Reads the traced fields of one NAL unit in order; every field must start
// where the trace says and hold its value.
void check_fields(const std::vector<uint8_t>& rbsp, const h264_trace::Nal& nal)
{
    std::vector<uint8_t> padded(rbsp);
    // The reader loads 8 bytes at init and may load past the end, so the payload gets
    // BS_RD_PADDING zero bytes.
    padded.resize(rbsp.size() + BS_RD_PADDING);
    bs_rd_t r;
    bs_rd_init(&r, padded.data(), int(rbsp.size() * 8));
    for (const auto& f : nal.fields) {
        // The traced position is checked before each read, so a drift shows at the first wrong
        // field.
        ASSERT_EQ(bs_rd_bits_used(&r), f.position) << nal.kind << " " << f.name;
        long long v;
        switch (h264_trace::coding_of(f.name)) {
        case h264_trace::Coding::Ue: v = bs_rd_read_ue(&r, 0xffffffffu); break;
        case h264_trace::Coding::Se: v = bs_rd_read_se(&r); break;
        default: v = bs_rd_read(&r, int(f.bits.size())); break;
        }
        ASSERT_EQ(v, f.value) << nal.kind << " " << f.name << " at " << f.position;
        ASSERT_EQ(bs_rd_bits_used(&r), f.position + int(f.bits.size())) << f.name;
    }
    // All traced fields were read within the payload's bits.
    EXPECT_GE(bs_rd_bits_left(&r), 0);
}

// Writes the traced fields again, field by field.
std::vector<uint8_t> rewrite(const h264_trace::Nal& nal, size_t size)
{
    // Eight spare bytes leave room for the word the final flush stores beyond buf_used.
    std::vector<uint8_t> out(size + 8, 0);
    bs_wr_t w;
    bs_wr_init(&w, out.data(), int(out.size()));
    for (const auto& f : nal.fields) {
        switch (h264_trace::coding_of(f.name)) {
        case h264_trace::Coding::Ue: bs_wr_write_ue(&w, uint32_t(f.value)); break;
        case h264_trace::Coding::Se: bs_wr_write_se(&w, int32_t(f.value)); break;
        default: bs_wr_write(&w, uint32_t(f.value), int(f.bits.size())); break;
        }
    }
    bs_wr_flush(&w);
    // Trimmed to whole bytes; the last partial byte is zero-padded by the flush.
    out.resize(size_t(bs_wr_num_bits(&w) + 7) / 8);
    return out;
}

TEST(Bitstream, HeadersEqualTheTraceOfALibx264Stream)
{
    const std::string dir = h264_trace::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/a.264";
    ASSERT_TRUE(h264_trace::make_stream(path));
    const auto nals = h264_trace::split_nals(h264_trace::read_file(path));
    const auto traced = h264_trace::parse_trace(h264_trace::trace(path));
    // NAL units and traced units are paired by index, so their counts must agree.
    ASSERT_EQ(nals.size(), traced.size());

    int sps = 0, pps = 0, slices = 0;
    std::vector<std::vector<uint8_t>> rewritten;
    for (size_t i = 0; i < nals.size(); i++) {
        const auto rbsp = h264_trace::unescape(nals[i]);
        const auto& t = traced[i];
        // Units not rewritten below go into the second stream unchanged.
        rewritten.push_back(nals[i]);
        if (t.kind == "Supplemental Enhancement Information")
            continue;
        ASSERT_FALSE(t.fields.empty());
        check_fields(rbsp, t);
        if (t.kind == "Sequence Parameter Set" || t.kind == "Picture Parameter Set") {
            (t.kind[0] == 'S' ? sps : pps)++;
            const auto again = rewrite(t, rbsp.size());
            // The rewritten fields must equal the payload byte for byte before being escaped into
            // the new stream.
            EXPECT_EQ(again, rbsp) << t.kind;
            rewritten.back() = h264_trace::escape(again);
        } else {
            slices++;
        }
    }
    EXPECT_EQ(sps, 1);
    EXPECT_EQ(pps, 1);
    EXPECT_EQ(slices, 5);

    // The stream with its parameter sets written by bs_wr traces the same.
    const std::string path2 = dir + "/b.264";
    // The rebuilt stream must trace to the same bits and values for every field of every unit.
    h264_trace::write_file(path2, h264_trace::annex_b(rewritten));
    const auto traced2 = h264_trace::parse_trace(h264_trace::trace(path2));
    ASSERT_EQ(traced2.size(), traced.size());
    for (size_t i = 0; i < traced.size(); i++) {
        ASSERT_EQ(traced2[i].fields.size(), traced[i].fields.size());
        for (size_t k = 0; k < traced[i].fields.size(); k++) {
            EXPECT_EQ(traced2[i].fields[k].bits, traced[i].fields[k].bits);
            EXPECT_EQ(traced2[i].fields[k].value, traced[i].fields[k].value);
        }
    }
    h264_trace::remove_dir(dir);
}

} // namespace
