/*
 * Checks the CABAC decoding engine of h264_cabac.h against an arithmetic encoder built into the
 * test. Encoder turns decisions, bypass bins, terminating bins and raw bytes into a bit stream,
 * and Decoder pads those bytes and starts the engine on them. Both sides start from identical
 * copies of random contexts, so their states must change in step, and each round ends by comparing
 * them. The tests cover a mixed round trip over three decision paths, the binarisation decoders,
 * the edges of start, pause and direct byte reads, a bound on unary runs, and fatal asserts when
 * pause and resume come in the wrong order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>

#include "media/video/h264/h264_cabac.h"

namespace {

// The arithmetic encoder of the standard (9.3.4.2), writing bits MSB first.
class Encoder
{
public:
    std::vector<uint8_t> bytes;

    Encoder() { init(); }

    // The coder restarts with low 0 and range 510. first_ makes the next put drop its first bit,
    // as the standard's encoder does; the raw-byte case calls this again to restart after the
    // bytes.
    void init()
    {
        low_ = 0;
        range_ = 510;
        first_ = true;
        outstanding_ = 0;
    }

    // The context byte holds the state in bits 1 to 6 and the likely symbol in bit 0. The LPS
    // range is indexed by bits 6 and 7 of range: 510 gives (510 >> 6) & 3 = 3. An LPS in state 0
    // swaps the likely symbol.
    void decision(uint8_t* ctx, int bin)
    {
        int state = *ctx >> 1, mps = *ctx & 1;
        const uint32_t lps = h264_cabac_range_lps[state][(range_ >> 6) & 3];
        range_ -= lps;
        if (bin != mps) {
            low_ += range_;
            range_ = lps;
            if (state == 0)
                mps = 1 - mps;
            state = h264_cabac_trans_lps[state];
        } else {
            state = h264_cabac_trans_mps[state];
        }
        *ctx = uint8_t((state << 1) | mps);
        renorm();
    }

    // low is doubled and range added for a 1. At 1024 or more the bit is 1, below 512 it is 0, and
    // between them the bit is held back as outstanding until the next put settles it.
    void bypass(int bin)
    {
        low_ <<= 1;
        if (bin)
            low_ += range_;
        if (low_ >= 1024) {
            put(1);
            low_ -= 1024;
        } else if (low_ < 512) {
            put(0);
        } else {
            low_ -= 512;
            outstanding_++;
        }
    }

    // Terminating with 1 flushes the coder: after renormalising, it puts bit 9 of low, then writes
    // bits 8 and 7 with the last one forced to 1 as the stop bit. Terminating with 0 only
    // renormalises.
    void terminate(int bin)
    {
        range_ -= 2;
        if (bin) {
            low_ += range_;
            range_ = 2;
            renorm();
            put((low_ >> 9) & 1);
            write(((low_ >> 7) & 3) | 1, 2);
        } else {
            renorm();
        }
    }

    void align_zero()
    {
        while (bits_ % 8)
            write(0, 1);
    }

    void raw(uint8_t b) { write(b, 8); }
    int bit_count() const { return bits_; }

private:
    uint32_t low_ = 0, range_ = 510;
    bool first_ = true;
    int outstanding_ = 0;
    int bits_ = 0;

    // Packs bits MSB first, adding a zero byte at each byte boundary.
    void write(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bits_ % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= uint8_t(((v >> i) & 1) << (7 - bits_ % 8));
            bits_++;
        }
    }
    // Every outstanding bit is written as the opposite of b, after b itself.
    void put(int b)
    {
        if (first_)
            first_ = false;
        else
            write(uint32_t(b), 1);
        for (; outstanding_ > 0; outstanding_--)
            write(uint32_t(1 - b), 1);
    }
    // While range is below 256 it doubles along with low; low below 256 emits 0, 512 or above
    // emits 1, and in between the bit becomes outstanding.
    void renorm()
    {
        while (range_ < 256) {
            if (low_ < 256) {
                put(0);
            } else if (low_ >= 512) {
                low_ -= 512;
                put(1);
            } else {
                low_ -= 256;
                outstanding_++;
            }
            range_ <<= 1;
            low_ <<= 1;
        }
    }
};

struct Op
{
    // Kind 3 also terminates with 1 and restarts the coder around the bytes, so the decoder must
    // read a final bin of 1, pause, take the bytes and resume.
    int kind;  // 0 decision, 1 bypass, 2 terminate 0, 3 raw bytes
    int ctx;
    int bin;
    std::vector<uint8_t> raw;
};

// A decoder over the encoder's bytes with the three-byte look-ahead margin.
struct Decoder
{
    std::vector<uint8_t> data;
    DecodingEnvironment de{};
    int32_t position = 0;
    explicit Decoder(std::vector<uint8_t> bytes) : data(std::move(bytes))
    {
        // The length given to the engine counts three of the eight zero bytes appended after the
        // data.
        const int length = int(data.size()) + 3;
        data.resize(data.size() + 8, 0);
        arideco_start_decoding(&de, length, data.data(), 0, &position);
    }
};

void random_contexts(std::mt19937& rng, uint8_t* ctx, int n)
{
    // States run from 0 to 62 (rng() % 63) with a random likely symbol.
    for (int i = 0; i < n; i++)
        ctx[i] = uint8_t(((rng() % 63) << 1) | (rng() & 1));
}

// EGk in bypass bins, as the decoder reads it.
void put_egk(Encoder& e, uint32_t v, int k)
{
    // Example v = 5, k = 0: 5 >= 1 gives 1 (v 4, k 1), 4 >= 2 gives 1 (v 2, k 2), then 0 and the
    // two bits of 2, so the bins are 1 1 0 1 0.
    while (v >= (1u << k)) {
        e.bypass(1);
        v -= 1u << k;
        k++;
    }
    e.bypass(0);
    while (k-- > 0)
        e.bypass(int((v >> k) & 1));
}

// The residual loops' decision (conditional moves) on the engine's state.
uint32_t select_decision(DecodingEnvironment* de, uint8_t* ctx)
{
    // The engine state is copied into locals, decoded with h264_cabac_bin_core, and refilled by
    // H264_CABAC_REFILL_BITS once bits_left is no longer positive, then written back, so the
    // engine's own calls that follow see a consistent state.
    uint64_t value = de->value;
    uint32_t range = de->range;
    int32_t bits_left = de->bits_left;
    const uint32_t bin = h264_cabac_bin_core<true>(value, range, bits_left, ctx);
    if (bits_left <= 0) {
        value = (value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(de);
        bits_left += H264_CABAC_REFILL_BITS;
    }
    de->value = value;
    de->range = range;
    de->bits_left = bits_left;
    return bin;
}

} // namespace

// Random decisions under random contexts, bypass and terminating bins, and
// raw bytes between pause and resume: the engine reads everything back, with
// decisions by the engine's decoder and both inline ones.
TEST(H264Cabac, EngineReadsBackWhatTheEncoderWrote)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 40; round++) {
        uint8_t enc_ctx[32], dec_ctx[32];
        random_contexts(rng, enc_ctx, 32);
        memcpy(dec_ctx, enc_ctx, sizeof enc_ctx);
        Encoder e;
        std::vector<Op> ops;
        const int count = 200 + int(rng() % 2000);
        for (int i = 0; i < count; i++) {
            Op op{};
            const uint32_t pick = rng() % 100;
            // About 70% of the operations are decisions, 20% bypass bins, 8% terminating zeros and
            // 2% raw-byte stretches.
            op.kind = pick < 70 ? 0 : (pick < 90 ? 1 : (pick < 98 ? 2 : 3));
            op.ctx = int(rng() % 32);
            // Bins follow the context's likely symbol most of the time, as in real streams.
            op.bin = (rng() % 10 < 8) ? (enc_ctx[op.ctx] & 1) : int(rng() & 1);
            switch (op.kind) {
            case 0: e.decision(&enc_ctx[op.ctx], op.bin); break;
            case 1: e.bypass(op.bin); break;
            case 2: e.terminate(0); break;
            default:
                e.terminate(1);
                e.align_zero();
                // One to forty random bytes are written between a terminating 1 with alignment and
                // a restart of the coder.
                for (uint32_t n = 1 + rng() % 40; n > 0; n--) {
                    op.raw.push_back(uint8_t(rng()));
                    e.raw(op.raw.back());
                }
                e.init();
            }
            ops.push_back(op);
        }
        // The closing terminating 1 is what the decoder's final read expects after the last
        // operation.
        e.terminate(1);
        e.align_zero();

        Decoder d(e.bytes);
        for (size_t i = 0; i < ops.size(); i++) {
            const Op& op = ops[i];
            switch (op.kind) {
            case 0: {
                // The macroblock layer's inline decisions and the engine's own, taking turns on one state.
                const uint32_t bin = i % 3 == 0   ? h264_cabac_decision(&d.de, &dec_ctx[op.ctx])
                                     : i % 3 == 1 ? select_decision(&d.de, &dec_ctx[op.ctx])
                                                  : biari_decode_symbol(&d.de, &dec_ctx[op.ctx]);
                ASSERT_EQ(bin, uint32_t(op.bin)) << round << " " << i;
                break;
            }
            case 1: ASSERT_EQ(biari_decode_symbol_eq_prob(&d.de), uint32_t(op.bin)) << round << " " << i; break;
            case 2: ASSERT_EQ(biari_decode_final(&d.de), 0u) << round << " " << i; break;
            default: {
                ASSERT_EQ(biari_decode_final(&d.de), 1u);
                arideco_pause_decoding(&d.de);
                std::vector<uint8_t> got(op.raw.size());
                arideco_get_bytes_direct(&d.de, got.data(), int(got.size()));
                ASSERT_EQ(got, op.raw) << round << " " << i;
                arideco_resume_decoding(&d.de);
            }
            }
        }
        EXPECT_EQ(biari_decode_final(&d.de), 1u);
        // Equal contexts at the end show that the decoder adapted every context just as the
        // encoder did.
        EXPECT_EQ(memcmp(enc_ctx, dec_ctx, sizeof enc_ctx), 0);
    }
}

// Each binarisation decoder returns the values its binarisation wrote.
TEST(H264Cabac, BinarisationsRoundTrip)
{
    std::mt19937 rng(32);
    for (int round = 0; round < 20; round++) {
        uint8_t enc_ctx[16], dec_ctx[16];
        random_contexts(rng, enc_ctx, 16);
        memcpy(dec_ctx, enc_ctx, sizeof enc_ctx);
        Encoder e;
        struct Item
        {
            int kind;
            uint32_t value, param;
        };
        std::vector<Item> items;
        for (int i = 0; i < 300; i++) {
            Item it{int(rng() % 5), 0, 0};
            switch (it.kind) {
            // Unary: the first bin goes on ctx[0], the rest on ctx[1], ending with 0; value 3 is 1
            // on ctx[0], then 1, 1, 0 on ctx[1].
            case 0: {  // U on ctx[0] then ctx[1]
                it.value = rng() % 40;
                e.decision(&enc_ctx[0], it.value != 0);
                if (it.value) {
                    for (uint32_t k = 1; k < it.value; k++)
                        e.decision(&enc_ctx[1], 1);
                    e.decision(&enc_ctx[1], 0);
                }
                break;
            }
            case 1: {  // TU with max, values 0..max+1, on ctx[2] then ctx[3]
                it.param = rng() % 5;
                // With max 2, value 3 writes 1 and then two ones with no ending 0, while value 2
                // writes 1, 1, 0; with max 0 only the first bin is written.
                it.value = rng() % (it.param + 2);
                e.decision(&enc_ctx[2], it.value != 0);
                if (it.value && it.param) {
                    for (uint32_t k = 1; k < it.value && k <= it.param; k++)
                        e.decision(&enc_ctx[3], 1);
                    if (it.value <= it.param)
                        e.decision(&enc_ctx[3], 0);
                }
                break;
            }
            case 2: {  // level tail on ctx[4]
                it.value = (rng() & 1) ? rng() % 14 : rng() % 5000;
                // Up to 13 ones; 13 or more is followed by EG0 of value - 13, so 20 gives 13 ones
                // and then EG0 of 7.
                const uint32_t ones = it.value < 13 ? it.value : 13;
                for (uint32_t k = 0; k < ones; k++)
                    e.decision(&enc_ctx[4], 1);
                if (it.value < 13)
                    e.decision(&enc_ctx[4], 0);
                else
                    put_egk(e, it.value - 13, 0);
                break;
            }
            case 3: {  // motion vector tail on ctx[5..8], max bin 3
                it.value = (rng() & 1) ? rng() % 9 : rng() % 3000;
                it.param = 3;
                const uint32_t ones = it.value < 8 ? it.value : 8;
                int c = 5;
                // Bin 1 uses ctx[5], bin 2 ctx[6], bin 3 ctx[7] and later bins ctx[8], because c
                // steps after bin 2 and after bin param (3). Eight ones are followed by EG3 of
                // value - 8; smaller values end with a 0.
                for (uint32_t b = 1; b <= ones + (it.value < 8 ? 1 : 0); b++) {
                    const int bin = b <= ones ? 1 : 0;
                    if (b == 1) {
                        e.decision(&enc_ctx[5], bin);
                        c = 6;
                        continue;
                    }
                    e.decision(&enc_ctx[c], bin);
                    if (b == 2 || b == it.param)
                        c++;
                }
                if (it.value >= 8)
                    put_egk(e, it.value - 8, 3);
                break;
            }
            default: {  // EGk in bypass bins
                it.param = rng() % 5;
                it.value = rng() % 100000;
                put_egk(e, it.value, int(it.param));
            }
            }
            items.push_back(it);
        }
        e.terminate(1);
        e.align_zero();
        Decoder d(e.bytes);
        for (const auto& it : items) {
            uint32_t got = 0;
            switch (it.kind) {
            case 0: got = unary_bin_decode(&d.de, &dec_ctx[0], 1); break;
            case 1: got = unary_bin_max_decode(&d.de, &dec_ctx[2], 1, it.param); break;
            case 2: got = unary_exp_golomb_level_decode(&d.de, &dec_ctx[4]); break;
            case 3: got = unary_exp_golomb_mv_decode(&d.de, &dec_ctx[5], it.param); break;
            default: got = exp_golomb_eq_prob_decode(&d.de, int(it.param));
            }
            ASSERT_EQ(got, it.value) << "kind " << it.kind << " param " << it.param;
        }
        EXPECT_EQ(biari_decode_final(&d.de), 1u);
    }
}

TEST(H264Cabac, StartPauseAndDirectBytesAtTheEdges)
{
    std::vector<uint8_t> data(16, 0x11);
    DecodingEnvironment de{};
    int32_t position = 0;
    // The data starts at position 4 with length 4, so nothing is left to read.
    arideco_start_decoding(&de, 4, data.data(), 4, &position);
    EXPECT_EQ(de.value, 0u);  // past the end the data reads as zero
    EXPECT_EQ(position, 4);
    EXPECT_EQ(de.bits_left, 15);
    EXPECT_EQ(de.range, 510u);

    arideco_start_decoding(&de, 200, data.data(), 0, &position);
    // bits_left is set by hand so pause has a known number of unread bits to give back.
    de.bits_left = 16;
    arideco_pause_decoding(&de);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(de.bits_left, 0);
    arideco_resume_decoding(&de);
    de.bits_left = 5;
    const int before = position;
    arideco_pause_decoding(&de);
    EXPECT_EQ(position, before);

    std::vector<uint8_t> big(300, 0xAB);
    arideco_start_decoding(&de, 102, big.data(), 0, &position);
    arideco_pause_decoding(&de);  // 15 look-ahead bits: one byte goes back
    ASSERT_EQ(position, 2);
    std::vector<uint8_t> out(256, 0);
    // Only length - position = 100 bytes are taken from the data and position stops at 102;
    // entries 100 and later are expected to be 0x77.
    arideco_get_bytes_direct(&de, out.data(), 256);
    EXPECT_EQ(position, 102);
    EXPECT_EQ(out[99], 0xAB);
    EXPECT_EQ(out[100], 0x77);
    EXPECT_EQ(out[255], 0x77);
}

TEST(H264Cabac, UnaryRunIsBounded)
{
    // Filler data past the end decodes as long runs of ones under a skewed context.
    std::vector<uint8_t> data(8, 0xFF);
    DecodingEnvironment de{};
    int32_t position = 0;
    // A length of 0 puts all of the data past the end.
    arideco_start_decoding(&de, 0, data.data(), 0, &position);
    uint8_t ctx[2] = {uint8_t((62 << 1) | 1), uint8_t((62 << 1) | 1)};
    // The context is state 62 with likely symbol 1, so the decoded run must still stop at
    // H264_CABAC_UNARY_MAX_RUN.
    EXPECT_LE(unary_bin_decode(&de, ctx, 1), H264_CABAC_UNARY_MAX_RUN);
}

TEST(H264CabacDeathTest, WrongStateIsFatal)
{
    std::vector<uint8_t> data(16, 0);
    EXPECT_DEATH(
        {
            dup2(2, 1);
            DecodingEnvironment de{};
            int32_t position = 0;
            arideco_start_decoding(&de, 16, data.data(), 0, &position);
            arideco_resume_decoding(&de);
        },
        "dep->marker == MARKER_PAUSED");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            DecodingEnvironment de{};
            int32_t position = 0;
            arideco_start_decoding(&de, 16, data.data(), 0, &position);
            arideco_pause_decoding(&de);
            biari_decode_symbol_eq_prob(&de);
            biari_decode_symbol_eq_prob(&de);
            for (int i = 0; i < 20; i++)
                biari_decode_symbol_eq_prob(&de);
        },
        "dep->marker == MARKER_ACTIVE");
}
