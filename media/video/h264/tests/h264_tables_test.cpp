// The CAVLC code tables form prefix codes that a reader can walk without
// ambiguity, and the CABAC context initialisation follows its formula.

#include <gtest/gtest.h>

#include <cstring>

#include "media/video/h264/h264_cabac_init.h"
#include "media/video/h264/h264_cavlc_tables.h"

namespace {

struct Table
{
    int kind, index, codes;
    bool complete;  // every bit string starts some code
};

} // namespace

// A code that is a prefix of another, or a wrong length, would make the
// lookup tables give the wrong symbol; the sum of 2^-length is 1 for the
// complete tables and below 1 where an all-zero string is left unused.
TEST(H264CavlcTables, EveryTableIsAPrefixCode)
{
    const Table tables[] = {
        {0, 0, 62, false}, {0, 1, 62, false}, {0, 2, 62, false}, {0, 3, 14, false},
        {1, 0, 16, false}, {1, 7, 9, true},   {1, 14, 2, true},  {2, 0, 4, true},
        {2, 2, 2, true},   {3, 0, 2, true},   {3, 5, 7, true},   {3, 6, 15, false},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(testing::Message() << "kind " << t.kind << " index " << t.index);
        uint8_t len[80];
        uint16_t code[80];
        const int n = h264_cavlc_code_count(t.kind, t.index, len, code);
        EXPECT_EQ(n, t.codes);
        double kraft = 0;
        for (int i = 0; i < n; i++) {
            kraft += 1.0 / double(1u << len[i]);
            ASSERT_LT(code[i], 1u << len[i]);
            for (int j = 0; j < n; j++) {
                if (i == j || len[j] < len[i])
                    continue;
                EXPECT_NE(code[j] >> (len[j] - len[i]), code[i]) << "code " << i << " prefixes code " << j;
            }
        }
        if (t.complete)
            EXPECT_DOUBLE_EQ(kraft, 1.0);
        else
            EXPECT_LE(kraft, 1.0);
    }
    // Walking the lookup table: every coeff_token code of nC 0..1 maps back to its symbol.
    const h264_cavlc_tables& lut = h264_get_cavlc_tables();
    EXPECT_EQ(lut.coeff_token[0][0x8000] >> 8, 1);        // "1": no coefficient
    EXPECT_EQ(lut.coeff_token[0][0x8000] & 0xff, 0);
    EXPECT_EQ(lut.coeff_token[0][0x4000], (2 << 8) | 5);  // "01": one trailing one
    // The two-level coeff_token tables agree with the full ones on every 16-bit string.
    for (int c = 0; c < 4; c++)
        for (int v = 0; v < 65536; v++) {
            uint16_t e = lut.coeff_token_first[c][v >> 8];
            if (e & 0x8000)
                e = lut.coeff_token_second[c][e & 7][v & 0xff];
            ASSERT_EQ(e, lut.coeff_token[c][v]) << "class " << c << " bits " << v;
        }
    EXPECT_EQ(lut.run_before[6][0], 0);                   // eleven zero bits: no code
    EXPECT_EQ(lut.run_before[6][1], (11 << 8) | 14);      // ten zeros and a one: run 14
    // The reader's compact total_zeros and run_before lookups agree with the
    // full tables on every bit string, zerosLeft beyond 7 included.
    for (int total = 1; total <= 15; total++)
        for (uint32_t v = 0; v < 512; v++)
            ASSERT_EQ(h264_cavlc_total_zeros_entry(lut, v, total), lut.total_zeros[total - 1][v])
                << "TotalCoeff " << total << " bits " << v;
    for (int zeros_left = 1; zeros_left <= 15; zeros_left++)
        for (uint32_t v = 0; v < 2048; v++)
            ASSERT_EQ(h264_cavlc_run_before_entry(lut, v, zeros_left),
                      lut.run_before[(zeros_left < 7 ? zeros_left : 7) - 1][v])
                << "zerosLeft " << zeros_left << " bits " << v;
}

TEST(H264CabacInit, StatesFollowTheFormula)
{
    uint8_t texture[H264_CABAC_CONTEXTS], motion[H264_CABAC_MOTION_CONTEXTS];
    struct Case
    {
        bool intra;
        int qp, idc, ctx;
        uint8_t state;
    };
    // ctx 0 (m 20, n -15): QP 26 gives preCtxState 17, state 46 with MPS 0.
    // ctx 11 P idc 0 (m 23, n 33): QP 30 gives 76, state 12 with MPS 1.
    // ctx 60 (m 0, n 41): 41 at every QP, state 22 with MPS 0.
    // ctx 16 P idc 1 (m -29, n 118): QP 51 gives 25 (state 38, MPS 0); QP 0 clips 118.
    // ctx 178 P idc 1 (m 102, n -94): QP 0 clips -94 to 1, state 62.
    const Case cases[] = {
        {true, 26, 0, 0, 46 << 1},       {false, 30, 0, 11, (12 << 1) | 1}, {true, 0, 0, 60, 22 << 1},
        {false, 51, 0, 60, 22 << 1},     {false, 51, 1, 16, 38 << 1},        {false, 0, 1, 16, (54 << 1) | 1},
        {false, 0, 1, 178, 62 << 1},     {false, 51, 1, 178, (62 << 1) | 1},
    };
    for (const auto& c : cases) {
        memset(texture, 0xee, sizeof texture);
        h264_encoder_init_cabac_contexts(motion, texture, c.intra, c.qp, c.idc);
        EXPECT_EQ(texture[c.ctx], c.state) << "ctx " << c.ctx << " qp " << c.qp << " idc " << c.idc;
        if (c.ctx < H264_CABAC_MOTION_CONTEXTS)
            EXPECT_EQ(motion[c.ctx], c.state);
    }
    // An out-of-range cabac_init_idc takes the first table.
    uint8_t a[H264_CABAC_CONTEXTS], b[H264_CABAC_CONTEXTS];
    h264_encoder_init_cabac_contexts(nullptr, a, false, 30, 7);
    h264_encoder_init_cabac_contexts(nullptr, b, false, 30, 0);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
}
