// CABAC encoding engine: random context, bypass and terminate bins read back
// by the decoding engine; the binarisations as bin lists; carries, held
// chunks and termination as bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>
#include <unistd.h>

#include "media/video/h264/h264_cabac.h"
#include "media/video/h264/h264_cabac_init.h"
#include "media/video/h264/h264_encoder_cabac.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds a 1 MiB output buffer, a bitstream writer over it and an encoding environment started on
// that writer. The writer must be set up before arienco_start_encoding, because the environment is
// given the writer to emit into.
struct Writer
{
    Bytes buffer = Bytes(1 << 20);
    bs_wr_t w;
    std::unique_ptr<EncodingEnvironment> env = std::make_unique<EncodingEnvironment>();
    Writer()
    {
        bs_wr_init(&w, buffer.data(), int(buffer.size()));
        arienco_start_encoding(env.get(), &w);
    }
    Bytes bytes()
    {
        bs_wr_flush(&w);
        // Rounds the bit count up to whole bytes, so 13 written bits give 2 bytes; the flush above
        // is needed first so that no bits are still pending inside the writer.
        const int n = (bs_wr_num_bits(&w) + 7) / 8;
        return Bytes(buffer.begin(), buffer.begin() + n);
    }
};

// Replays a finished code through the decoding engine. The decoder's read position lives in
// `position`, which the decoder advances through the pointer it is given.
struct Reader
{
    Bytes data;
    DecodingEnvironment de{};
    int32_t position = 0;
    explicit Reader(Bytes bytes) : data(std::move(bytes))
    {
        // The decoder is told the code is 3 bytes longer than it is. The 8 zero bytes appended
        // below keep any read-ahead inside the vector.
        const int length = int(data.size()) + 3;
        data.resize(data.size() + 8, 0);
        arideco_start_decoding(&de, length, data.data(), 0, &position);
    }
};

// Records one coded decision so that the decoder can replay the same sequence in the same order.
// `ctx` matters only for context bins, and terminate bins here are always 0.
struct Bin
{
    int kind; // 0 context, 1 bypass, 2 terminate
    int ctx;
    int value;
};

TEST(H264EncoderCabac, RandomBinsReadBackByTheDecodingEngine)
{
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::mt19937 rng(seed);
        // Encoder and decoder contexts start byte-equal. Each byte is a state 0..62 shifted up
        // one, with a random bit in the low position. Both copies must adapt identically, which is
        // checked after decoding.
        uint8_t enc_ctx[32], dec_ctx[32];
        for (int i = 0; i < 32; i++)
            enc_ctx[i] = dec_ctx[i] = uint8_t(((rng() % 63) << 1) | (rng() & 1));
        // Skewed sources so that long runs of likely bins (and carries) occur.
        std::vector<Bin> bins;
        // Between 2000 and 21999 bins per seed.
        const int count = 2000 + int(rng() % 20000);
        for (int i = 0; i < count; i++) {
            // The mix is 80 % context bins, 19 % bypass bins and 1 % terminate bins with value 0.
            const int r = int(rng() % 100);
            if (r < 80) {
                const int ctx = int(rng() % 32);
                // The chance of a 1 rises with ctx % 4: 10 %, 40 %, 70 % or 100 %. For example,
                // ctx 7 has bias 90, so rng() % 100 < 100 always holds and its bins are all 1.
                const int bias = int(ctx % 4) * 30;
                bins.push_back({0, ctx, int(rng() % 100) < 10 + bias ? 1 : 0});
            } else if (r < 99) {
                bins.push_back({1, 0, int(rng() & 1)});
            } else {
                bins.push_back({2, 0, 0});
            }
        }
        Writer w;
        size_t i = 0;
        while (i < bins.size()) {
            // Macroblock-sized groups, each coded when it ends.
            const size_t end = std::min(bins.size(), i + 1 + rng() % 4000);
            for (; i < end; i++) {
                const Bin& b = bins[i];
                if (b.kind == 0)
                    h264_encoder_cabac_put(w.env.get(), &enc_ctx[b.ctx], b.value);
                else if (b.kind == 1)
                    h264_encoder_cabac_put(w.env.get(), nullptr, b.value);
                else
                    h264_encoder_cabac_put(w.env.get(), nullptr, H264_CABAC_TERMINATE_0);
            }
            // The puts above only buffer bins (see DroppedBinsLeaveContextsAndRegisters). This
            // flush codes the group into low/range and adapts enc_ctx, so groups must be flushed
            // before the final terminate.
            h264_encoder_biari_flush(w.env.get());
        }
        // The terminate bin of value 1 followed by arienco_done_encoding ends the code; the
        // decoder must read that 1 after the last recorded bin.
        h264_encoder_cabac_put(w.env.get(), nullptr, H264_CABAC_TERMINATE_1);
        arienco_done_encoding(w.env.get());
        const Bytes code = w.bytes();

        Reader r(code);
        for (size_t k = 0; k < bins.size(); k++) {
            const Bin& b = bins[k];
            uint32_t v;
            if (b.kind == 0)
                v = biari_decode_symbol(&r.de, &dec_ctx[b.ctx]);
            else if (b.kind == 1)
                v = biari_decode_symbol_eq_prob(&r.de);
            else
                v = biari_decode_final(&r.de);
            ASSERT_EQ(int(v), b.value) << "seed " << seed << " bin " << k;
        }
        ASSERT_EQ(biari_decode_final(&r.de), 1u) << seed;
        // Equal contexts show that every context bin was both coded and decoded with the same
        // adaptation.
        for (int c = 0; c < 32; c++)
            EXPECT_EQ(enc_ctx[c], dec_ctx[c]) << "seed " << seed << " context " << c;
        // The stop bit ends the code: the last byte holds it as its last 1.
        EXPECT_NE(code.back(), 0);
    }
}

// Turns the buffered bins into (offset of the context from base, value) pairs, with -1 for bypass
// bins. ctx + 4 therefore shows as 4. Resetting bin_count empties the buffer, so each call sees
// only the bins added since the last one.
std::vector<std::pair<int, int>> take(EncodingEnvironment* env, uint8_t* base)
{
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < env->bin_count; i++)
        out.push_back({env->bin_context[i] == nullptr ? -1 : int(env->bin_context[i] - base), env->bin_value[i]});
    env->bin_count = 0;
    return out;
}

TEST(H264EncoderCabac, Binarisations)
{
    Writer w;
    EncodingEnvironment* env = w.env.get();
    uint8_t ctx[16] = {};
    using V = std::vector<std::pair<int, int>>;

    // The first bin uses ctx itself and later bins use ctx plus the last argument. A value of 3
    // gives 1 1 1 0 at offsets 0, 1, 1, 1.
    h264_encoder_unary_bin_encode(env, 0, ctx, 1);
    EXPECT_EQ(take(env, ctx), (V{{0, 0}}));
    h264_encoder_unary_bin_encode(env, 3, ctx, 1);
    EXPECT_EQ(take(env, ctx), (V{{0, 1}, {1, 1}, {1, 1}, {1, 0}}));
    // Bins after the first step by the offset 2, giving 4 then 6. A value equal to the maximum 2
    // leaves out the closing 0.
    h264_encoder_unary_bin_max_encode(env, 2, ctx + 4, 2, 2);
    EXPECT_EQ(take(env, ctx), (V{{4, 1}, {6, 1}})) << "value at the maximum: no final 0";
    h264_encoder_unary_bin_max_encode(env, 1, ctx + 4, 2, 3);
    EXPECT_EQ(take(env, ctx), (V{{4, 1}, {6, 0}}));
    h264_encoder_unary_bin_max_encode(env, 0, ctx, 1, 3);
    EXPECT_EQ(take(env, ctx), (V{{0, 0}}));

    // Level remainders: 12 ones and a context 0; 13 ones and bypass EG0(0).
    h264_encoder_unary_exp_golomb_level_encode(env, 12, ctx + 2);
    V twelve(12, {2, 1});
    twelve.push_back({2, 0});
    EXPECT_EQ(take(env, ctx), twelve);
    h264_encoder_unary_exp_golomb_level_encode(env, 13, ctx + 2);
    V thirteen(13, {2, 1});
    thirteen.push_back({-1, 0});
    EXPECT_EQ(take(env, ctx), thirteen);
    h264_encoder_unary_exp_golomb_level_encode(env, 16, ctx + 2);
    V sixteen(13, {2, 1});
    sixteen.insert(sixteen.end(), {{-1, 1}, {-1, 1}, {-1, 0}, {-1, 0}, {-1, 0}}); // EG0(3) = 1 1 0 00
    EXPECT_EQ(take(env, ctx), sixteen);

    // An mvd of 9 (remainder 8): contexts step up to +3, then EG3(0).
    h264_encoder_unary_exp_golomb_mv_encode(env, 8, ctx, 3);
    EXPECT_EQ(take(env, ctx), (V{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {3, 1}, {3, 1}, {3, 1}, {3, 1},
                                 {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}));
    h264_encoder_unary_exp_golomb_mv_encode(env, 2, ctx, 3);
    EXPECT_EQ(take(env, ctx), (V{{0, 1}, {1, 1}, {2, 0}}));
    h264_encoder_unary_exp_golomb_mv_encode(env, 0, ctx, 3);
    EXPECT_EQ(take(env, ctx), (V{{0, 0}}));
    // EG3 of 13: 13 >= 8 gives 1 and leaves 5 < 16: 0, then 0101 in four bits.
    h264_encoder_exp_golomb_encode_eq_prob(env, 13, 3);
    EXPECT_EQ(take(env, ctx), (V{{-1, 1}, {-1, 0}, {-1, 0}, {-1, 1}, {-1, 0}, {-1, 1}}));
}

// The plain binarisation of a residual block, with the context offsets of
// each block category as the standard tables give them: the levels put
// into their coefficient positions, the last one found by a scan, every
// position before it coded.
struct Category
{
    // Context bases for coded_block_flag, significance, last and level; the number of coefficients
    // in the block; and the cap on `greater` when choosing the level-remainder context.
    int cbf, sig, last, level, coefficients, first, level_cap;
};

// Type 2 has no coded_block_flag (cbf −1). Any type not listed falls to the default row.
Category category_of(int type)
{
    switch (type) {
    case 0: return {85, 105, 166, 227, 16, 0, 4};
    case 1: return {89, 120, 181, 237, 15, 1, 4};
    case 2: return {-1, 402, 417, 426, 64, 0, 4};
    case 5: return {93, 134, 195, 247, 16, 0, 4};
    case 6: return {97, 149, 210, 257, 4, 0, 3};
    default: return {101, 152, 213, 266, 15, 1, 4};
    }
}

// Reference binarisation built bin by bin for comparison with the encoder. A level word holds the
// zero run in bits 0..3, the magnitude in bits 4..14 and the sign in bit 15; 0x8023 is run 3,
// magnitude 2, negative. In 64-coefficient blocks a run of 15 means the real run is in the next
// word. Returns the number of words consumed.
int plain_residual_block(EncodingEnvironment* env, uint8_t* contexts, int type, const uint16_t* levels, int count,
                         int cbf_inc)
{
    // Significance and last context increments for 8x8 blocks, indexed by scan position. There is
    // no entry for the final position, which is never coded.
    static const uint8_t kSig8x8[63] = {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,
                                        4,  4,  4,  4,  3,  3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,
                                        7,  6,  11, 12, 13, 11, 6,  7,  8,  9,  14, 10, 9,  8,  6,  11,
                                        12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12};
    static const uint8_t kLast8x8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                         2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                                         4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};
    const Category c = category_of(type);
    if (c.cbf >= 0)
        h264_encoder_cabac_put(env, &contexts[c.cbf + cbf_inc], count > 0);
    // An empty block codes only the flag, or nothing for type 2, and consumes no words.
    if (count == 0)
        return 0;
    int values[64] = {};
    int words = 0, position = 0;
    for (int i = 0; i < count; i++) {
        const uint16_t l = levels[words++];
        int run = l & 15;
        if (run == 15 && c.coefficients == 64)
            run = levels[words++];
        position += run;
        const int magnitude = (l >> 4) & 0x7ff;
        values[position++] = (l & 0x8000) ? -magnitude : magnitude;
    }
    // `last` is the highest non-zero position.
    int last = 0;
    for (int i = 0; i < c.coefficients; i++)
        if (values[i] != 0)
            last = i;
    // The loop stops before the final position. If the last level sits there, its significance and
    // last flag are implied and not coded.
    for (int i = 0; i < c.coefficients - 1; i++) {
        const int sig_inc = type == 2 ? kSig8x8[i] : (type == 6 ? std::min(i, 2) : i);
        const int last_inc = type == 2 ? kLast8x8[i] : (type == 6 ? std::min(i, 2) : i);
        h264_encoder_cabac_put(env, &contexts[c.sig + sig_inc], values[i] != 0);
        if (values[i] != 0) {
            h264_encoder_cabac_put(env, &contexts[c.last + last_inc], i == last);
            if (i == last)
                break;
        }
    }
    // Levels go in reverse scan. `greater` counts magnitudes above 1 so far and `equal` counts
    // ones. The first bin's context is +0 once any `greater` exists, otherwise min(1 + equal, 4):
    // the first level uses +1, and after two ones the next uses +3.
    int greater = 0, equal = 0;
    for (int i = last; i >= 0; i--) {
        if (values[i] == 0)
            continue;
        const int magnitude = std::abs(values[i]);
        h264_encoder_cabac_put(env, &contexts[c.level + (greater != 0 ? 0 : std::min(1 + equal, 4))], magnitude > 1);
        if (magnitude > 1) {
            // The remainder magnitude − 2 uses contexts from level + 5 + min(greater, level_cap).
            // For example, type 6 with three earlier large levels uses +8.
            h264_encoder_unary_exp_golomb_level_encode(env, uint32_t(magnitude - 2),
                                                       &contexts[c.level + 5 + std::min(greater, c.level_cap)]);
            greater++;
        } else {
            equal++;
        }
        // The sign is a bypass bin with 1 for negative.
        h264_encoder_cabac_put(env, nullptr, values[i] < 0);
    }
    return words;
}

// Level words of a random block: count levels at random positions, runs
// of 15 and more escaped in 8x8 blocks; magnitudes mostly small, some up to
// 2047 (long Exp-Golomb suffixes); with last_taken the block's last position
// holds a level.
std::vector<uint16_t> random_levels(std::mt19937& rng, int coefficients, int count, bool last_taken)
{
    // Shuffling all positions and keeping `count` of them gives distinct positions. When the final
    // position is forced in, it replaces positions[0], so the positions stay distinct.
    std::vector<int> positions(static_cast<size_t>(coefficients));
    for (int i = 0; i < coefficients; i++)
        positions[size_t(i)] = i;
    std::shuffle(positions.begin(), positions.end(), rng);
    positions.resize(size_t(count));
    if (last_taken && count > 0 &&
        std::find(positions.begin(), positions.end(), coefficients - 1) == positions.end())
        positions[0] = coefficients - 1;
    // Sorting keeps every run non-negative.
    std::sort(positions.begin(), positions.end());
    std::vector<uint16_t> words;
    int next = 0;
    for (int p : positions) {
        const int run = p - next;
        const uint32_t pick = rng() % 16;
        // Half the picks give 1, 5/16 give 2..15 and 3/16 give 1..2047. Every magnitude fits the
        // 11-bit field.
        const int magnitude = pick < 8 ? 1 : (pick < 13 ? 2 + int(rng() % 14) : 1 + int(rng() % 2047));
        const uint16_t sign = (rng() & 1) ? 0x8000 : 0;
        // Only 64-coefficient blocks escape, writing 15 and then the run in its own word. A
        // 16-coefficient block can still carry a plain run of 15.
        if (coefficients == 64 && run >= 15) {
            words.push_back(uint16_t(sign | magnitude << 4 | 15));
            words.push_back(uint16_t(run));
        } else {
            words.push_back(uint16_t(sign | magnitude << 4 | run));
        }
        next = p + 1;
    }
    return words;
}

TEST(H264EncoderCabac, ResidualBlockEqualsThePlainBinarisation)
{
    std::mt19937 rng(60);
    auto env = std::make_unique<EncodingEnvironment>();
    auto plain = std::make_unique<EncodingEnvironment>();
    // Both encoders read the same random contexts. Since bins are only buffered, they are never
    // adapted and can be compared at the end.
    std::vector<uint8_t> contexts(H264_CABAC_CONTEXTS);
    for (uint8_t& c : contexts)
        c = uint8_t(rng() % 128);
    const std::vector<uint8_t> before = contexts;
    for (int type : {0, 1, 2, 5, 6, 7}) {
        const int coefficients = category_of(type).coefficients;
        for (int trial = 0; trial < 300; trial++) {
            SCOPED_TRACE(testing::Message() << "type " << type << " trial " << trial);
            // Empty, single, sparse, dense and full blocks.
            const int count = trial < 4 ? std::min(trial, coefficients) : (trial % 10 == 0 ? coefficients
                                                                                            : 1 + int(rng() % uint32_t(coefficients)));
            const std::vector<uint16_t> words = random_levels(rng, coefficients, count, trial % 3 == 0);
            const int cbf_inc = int(rng() % 4);
            env->bin_count = 0;
            plain->bin_count = 0;
            const int used = h264_encoder_cabac_residual_block(env.get(), contexts.data(), type, words.data(), count, cbf_inc);
            const int plain_used = plain_residual_block(plain.get(), contexts.data(), type, words.data(), count, cbf_inc);
            // Every level word, including run escapes, must be consumed.
            EXPECT_EQ(used, int(words.size()));
            EXPECT_EQ(used, plain_used);
            ASSERT_EQ(take(env.get(), contexts.data()), take(plain.get(), contexts.data()));
        }
    }
    EXPECT_EQ(contexts, before) << "bins are only buffered: no context changes";
}

TEST(H264EncoderCabac, CarryTurnsHeldChunksIntoZeroWords)
{
    Writer w;
    EncodingEnvironment* env = w.env.get();
    // Bit 26 of low is the carry. The carry leaves low with 5 and adds one to the pending word,
    // 0x1234 → 0x1235. The two held chunks then show as zero bytes and the pending word as 0.
    env->out_word = 0x1234;
    env->out_top = 1;
    env->held_chunks = 2;
    env->low = (1u << 26) + 5;
    h264_cabac_encoder_propagate_carry(env);
    EXPECT_EQ(env->low, 5u);
    EXPECT_EQ(env->held_chunks, 0);
    EXPECT_EQ(env->out_top, 1);
    EXPECT_EQ(env->out_word, 0);
    EXPECT_EQ(w.bytes(), (Bytes{0x12, 0x35, 0x00, 0x00}));
}

TEST(H264EncoderCabac, TerminationLengths)
{
    {
        // Six settled bits: two bytes, the second the stop bit alone.
        Writer w;
        w.env->bits_left = 10;
        w.env->low = 0x2a00000; // top 8 bits 1010 1000
        arienco_done_encoding(w.env.get());
        // 0xa8 is the top eight bits of low; the next byte carries only the stop bit.
        EXPECT_EQ(w.bytes(), (Bytes{0xa8, 0x80}));
        EXPECT_EQ(w.env->bits_left, 8);
    }
    {
        // No settled bits: one byte, two bits of low, the stop bit.
        Writer w;
        w.env->bits_left = 16;
        w.env->low = 0x3000000;
        arienco_done_encoding(w.env.get());
        // The top bits 11 of low followed by the stop bit give 1110 0000.
        EXPECT_EQ(w.bytes(), (Bytes{0xe0}));
    }
    {
        // Five settled bits still fit one byte.
        Writer w;
        w.env->bits_left = 11;
        w.env->low = 0x3f80000; // 1111 111
        arienco_done_encoding(w.env.get());
        EXPECT_EQ(w.bytes(), (Bytes{0xff}));
    }
    {
        // Fourteen settled bits: three bytes; held chunks and out_word go first.
        Writer w;
        w.env->bits_left = 2;
        w.env->low = 0x3ffffff;
        w.env->out_word = 0x4142;
        w.env->out_top = 1;
        w.env->held_chunks = 1;
        arienco_done_encoding(w.env.get());
        // The pending word comes first, then one held chunk as ff ff, then the bits of low with
        // the stop bit in 0x80.
        EXPECT_EQ(w.bytes(), (Bytes{0x41, 0x42, 0xff, 0xff, 0xff, 0xff, 0x80}));
    }
}

TEST(H264EncoderCabac, DroppedBinsLeaveContextsAndRegisters)
{
    Writer w;
    EncodingEnvironment* env = w.env.get();
    uint8_t ctx[4] = {10, 20, 30, 40};
    const uint32_t low = env->low;
    h264_encoder_cabac_put(env, &ctx[0], 1);
    h264_encoder_unary_bin_encode(env, 5, &ctx[1], 1);
    // Resetting bin_count drops everything put so far. The flush then codes nothing, so low, range
    // (still the initial 510) and the contexts stay untouched.
    env->bin_count = 0; // a macroblock taken back
    h264_encoder_biari_flush(env);
    EXPECT_EQ(env->low, low);
    EXPECT_EQ(env->range, 510);
    EXPECT_EQ(ctx[0], 10);
    EXPECT_EQ(ctx[1], 20);
}

TEST(H264EncoderCabacDeathTest, MoreBinsThanTheRingIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            Writer w;
            uint8_t ctx = 0;
            for (int i = 0; i < H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS + 1; i++)
                h264_encoder_cabac_put(w.env.get(), &ctx, 0);
            h264_encoder_biari_flush(w.env.get());
        },
        "n<=H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS");
}

} // namespace
