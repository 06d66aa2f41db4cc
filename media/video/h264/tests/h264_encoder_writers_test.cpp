// Macroblock writers and the slice header: pictures made of hand-made
// descriptors go through the real writers, are decoded by ffmpeg with every
// error fatal, and the all-skip picture decodes to a copy of its predecessor.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/h264_encoder_cabac.h"
#include "media/video/h264/h264_encoder_cavlc.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_headers.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_encoder_slice.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Block = std::vector<std::pair<int, int>>; // (level, zeros before it)

// The encoder's output callback appends each output's bytes to the Bytes vector given as user
// data. Outputs with null data are skipped.
void collect(void* user, video_encoder_output_t* out)
{
    auto* b = static_cast<Bytes*>(user);
    if (out->data != nullptr)
        b->insert(b->end(), out->data, out->data + out->length);
}

// A run of descriptors in one buffer, with their chroma levels apart.
struct Descriptors
{
    // Reserved up front: headers are filled through pointers while levels are appended.
    Descriptors() { memory.reserve(8 << 20); }
    Bytes memory;
    // Holds one level list per descriptor, in descriptor order. slice() passes them to the writer
    // as an array of pointers, so their order must match the descriptor order in memory.
    std::vector<std::vector<uint16_t>> chroma;
    int count = 0;

    // Appends a zeroed T and fills its base fields. base.size starts at sizeof(T) and grows as
    // luma levels follow it, so size is always the stride from this descriptor to the next.
    template <typename T>
    T* add(int kind, int column, int row, int flags, int cbp)
    {
        header_at = memory.size();
        memory.resize(memory.size() + sizeof(T), 0);
        T* t = reinterpret_cast<T*>(memory.data() + header_at);
        t->base.kind = uint8_t(kind);
        t->base.column = uint16_t(column);
        t->base.row = uint16_t(row);
        t->base.flags = uint16_t(flags);
        t->base.cbp = uint16_t(cbp);
        t->base.size = uint16_t(sizeof(T));
        header_size = sizeof(T);
        chroma.emplace_back();
        count++;
        return t;
    }
    h264_base_descriptor_t* last() { return reinterpret_cast<h264_base_descriptor_t*>(memory.data() + header_at); }
    // Appends the levels of one luma block and returns its count.
    uint8_t luma(const Block& block)
    {
        for (auto [v, z] : block) {
            // Each (level, zeros) pair becomes one 16-bit value from h264_level. It is stored
            // right after the header, and the header's count and size grow with it.
            const uint16_t l = h264_level(v, z);
            memory.insert(memory.end(), reinterpret_cast<const uint8_t*>(&l), reinterpret_cast<const uint8_t*>(&l) + 2);
        }
        // The header is reached through last(), which is recomputed from header_at, instead of
        // through the pointer add returned.
        last()->luma_level_count = uint16_t(last()->luma_level_count + block.size());
        last()->size = uint16_t(last()->size + 2 * block.size());
        return uint8_t(block.size());
    }
    // Chroma levels do not go into memory. They go to this descriptor's own list, the block's
    // level count goes to the given count field, and the total goes to chroma_level_count.
    void chroma_block(const Block& block, uint8_t* count)
    {
        for (auto [v, z] : block)
            chroma.back().push_back(h264_level(v, z));
        *count = uint8_t(block.size());
        last()->chroma_level_count = uint16_t(last()->chroma_level_count + block.size());
    }
    // The byte offset of the newest descriptor header in memory.
    size_t header_at = 0;
    size_t header_size = 0;
};

// Neighbour flags for a picture coded as one slice from macroblock 0. For example, column 0 of row
// 1 in a width of 4 gets ABOVE and ABOVE_RIGHT only. The last column never gets ABOVE_RIGHT.
int neighbours(int column, int row, int width)
{
    int f = 0;
    if (column > 0)
        f |= H264_MB_LEFT;
    if (row > 0)
        f |= H264_MB_ABOVE;
    if (row > 0 && column > 0)
        f |= H264_MB_ABOVE_LEFT;
    if (row > 0 && column + 1 < width)
        f |= H264_MB_ABOVE_RIGHT;
    return f;
}

// Makes count non-zero levels of magnitude 1 to max_level with random sign. Each level has 0 to 3
// zeros before it.
Block random_block(std::mt19937& rng, int max_coeff, int count, int max_level)
{
    Block b;
    int used = 0;
    for (int i = 0; i < count; i++) {
        // Room is what remains after keeping one place for each level still to come, so the block
        // never runs past max_coeff. With max_coeff 4 and count 4, room is 0 every time, and the
        // four levels fill positions 0 to 3.
        const int room = max_coeff - used - (count - i);
        const int zeros = room > 0 ? int(rng() % uint32_t(std::min(room, 3) + 1)) : 0;
        int level = 1 + int(rng() % uint32_t(max_level));
        if (rng() & 1)
            level = -level;
        b.push_back({level, zeros});
        used += zeros + 1;
    }
    return b;
}

struct Stream
{
    h264_encoder* enc;
    Bytes bytes;
    int mb_width, mb_height;

    bool cabac;
    // Creates the encoder and overwrites its size and reference fields directly, then writes the
    // SPS and PPS. The callback collects all output into bytes. Padding rounds up to whole
    // macroblocks: 1280×720 gives 80×45 = 3600 and 64×48 gives 4×3.
    Stream(const char* codec, int width, int height, int refs, bool use_cabac = false, bool tr8x8 = false)
        : cabac(use_cabac)
    {
        video_encoder_parameters_t p{};
        p.codec_name = codec;
        p.name = "enc";
        p.output_callback = collect;
        p.output_user_data = &bytes;
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        enc->width = int16_t(width);
        enc->height = int16_t(height);
        enc->padded_width = int16_t((width + 15) & ~15);
        enc->padded_height = int16_t((height + 15) & ~15);
        enc->max_num_ref_frames = uint8_t(refs);
        enc->num_ref_frames = uint8_t(refs);
        mb_width = enc->padded_width / 16;
        mb_height = enc->padded_height / 16;
        enc->pps_cabac = use_cabac ? 1 : 0;
        enc->using_8x8_transforms = tr8x8 ? 1 : 0;
        h264_encoder_write_sps(enc, {1, 1}, false);
        h264_encoder_write_pps(enc);
    }
    ~Stream() { h264_encoder_destroy(enc); }

    // Writes one slice of the descriptors; chroma levels taken from d.chroma.
    int slice(Descriptors& d, bool intra, int qp, uint32_t frame_num, int refs_active, int first_mb = 0,
              int32_t max_slice_bits = 1 << 24, bool last = true, std::vector<int>* qps = nullptr)
    {
        h264_encoder_slice s{};
        h264_encoder_slice_prepare(&s, enc, mb_width, mb_height);
        s.entropy_functions = cabac ? cabac_encode_functions : cavlc_encode_functions;
        // Called with null pointers, start returns the size of the entropy environment in bytes.
        // It is held in 64-bit words, /8 + 1 rounding up.
        std::vector<uint64_t> memory(size_t(s.entropy_functions.start(&s, nullptr, nullptr)) / 8 + 1);
        s.entropy_environment = memory.data();
        // frame_num modulo 3 gives CABAC runs a different cabac_init_idc on successive pictures.
        s.cabac_init_idc = uint8_t(frame_num % 3);
        s.intra = intra;
        s.qp = uint8_t(qp);
        s.first_mb = uint16_t(first_mb);
        s.frame_num = frame_num;
        s.num_ref_idx_active = int16_t(refs_active);
        s.default_ref_idx_active = int16_t(enc->num_ref_frames);
        s.max_slice_bits = max_slice_bits;
        Bytes buffer(1 << 20);
        bs_wr_init(&s.wr, buffer.data(), int(buffer.size()));
        h264_encode_slice_header(&s);
        std::vector<const uint16_t*> chroma;
        for (auto& c : d.chroma)
            chroma.push_back(c.data());
        int kept;
        if (qps == nullptr) {
            kept = h264_encoder_flush_descriptors(&s, d.memory.data(), d.count, chroma.data(), last);
        } else {
            // One descriptor at a time with its own QP.
            kept = 0;
            const uint8_t* p = d.memory.data();
            for (int i = 0; i < d.count; i++) {
                s.qp = uint8_t((*qps)[size_t(i)]);
                kept += h264_encoder_flush_descriptors(&s, p, 1, &chroma[size_t(i)], last && i + 1 == d.count);
                // Each step advances by the descriptor's size field, which add and luma keep equal
                // to header plus luma levels.
                p += reinterpret_cast<const h264_base_descriptor_t*>(p)->size;
            }
        }
        // The NAL header follows intra, so the IDR and P slices get different headers.
        h264_encoder_output_slice(enc, h264_encoder_slice_nal_header(enc, intra, false), &s.wr, true, true);
        h264_encoder_slice_release(&s);
        return kept;
    }
};

// errors is ffmpeg's stderr from a decode where every error is fatal, so an empty string means a
// clean decode. hashes holds one MD5 per decoded frame. qp_log holds the per-macroblock QP dump
// when asked for.
struct Decoded
{
    std::string errors;
    std::vector<std::string> hashes;
    std::string qp_log;
};

Decoded decode(const Bytes& stream, bool debug_qp = false)
{
    Decoded r;
    const std::string dir = h264_trace::make_temp_dir();
    const std::string file = dir + "/x.264";
    h264_trace::write_file(file, stream);
    // In the first run, 2>&1 >/dev/null hands stderr to the capture and discards stdout. In the
    // second run, only the framemd5 lines on stdout are kept.
    r.errors = h264_trace::run_capture("ffmpeg -nostdin -v error -xerror -err_detect explode -f h264 -i " + file +
                                       " -f framemd5 - 2>&1 >/dev/null");
    const std::string md5 = h264_trace::run_capture("ffmpeg -nostdin -v error -f h264 -i " + file +
                                                    " -f framemd5 - 2>/dev/null");
    // Each line that follows a newline and starts with '0' is a frame line of stream 0. Its last
    // space-separated field is the hash.
    size_t at = 0;
    while ((at = md5.find('\n', at)) != std::string::npos) {
        at++;
        if (at < md5.size() && md5[at] == '0') {
            const size_t end = md5.find('\n', at);
            const std::string line = md5.substr(at, end - at);
            r.hashes.push_back(line.substr(line.rfind(' ') + 1));
        }
    }
    if (debug_qp)
        r.qp_log = h264_trace::run_capture("ffmpeg -nostdin -debug qp -f h264 -i " + file + " -f null - 2>&1");
    h264_trace::remove_dir(dir);
    return r;
}

// An IDR of every intra kind. Light pictures keep every macroblock below
// the CABAC bin buffer (4096 bins); heavy ones reach levels of 2047 in many blocks.
void intra_picture(Descriptors& d, std::mt19937& rng, int width, int height, bool heavy = true)
{
    const int big = heavy ? 2047 : 300;
    const int dense = heavy ? 16 : 6;
    for (int row = 0; row < height; row++) {
        for (int col = 0; col < width; col++) {
            const int f = neighbours(col, row, width);
            const int which = (row * width + col) % 3;
            const bool interior = col > 0 && row > 0 && col + 1 < width;
            if (which == 0) {
                // Intra16x16: DC prediction, levels up to 2047, every chroma pattern.
                const int chroma = (row * width + col) % 3;
                auto* m = d.add<h264_i16_descriptor_t>(H264_DESC_I16x16, col, row, f, 15 | (chroma == 1 ? 0x10 : 0) |
                                                                                           (chroma == 2 ? 0x30 : 0));
                m->mode = 2;
                m->chroma_mode = 0;
                // Up to 16 DC levels of magnitude up to 2047 whatever the weight. Only the AC
                // blocks below change between heavy and light.
                m->dc_count = d.luma(random_block(rng, 16, int(rng() % 17), 2047));
                for (int b = 0; b < 16; b++)
                    d.last()->luma_counts[b] =
                        d.luma(random_block(rng, 15, int(rng() % uint32_t(dense)), b < 2 ? big : 20));
                if (chroma >= 1)
                    for (int c = 0; c < 2; c++)
                        d.chroma_block(random_block(rng, 4, 1 + int(rng() % 4), 300), &d.last()->chroma_dc_counts[c]);
                if (chroma == 2)
                    for (int b = 0; b < 8; b++)
                        d.chroma_block(random_block(rng, 15, int(rng() % 16), 40), &d.last()->chroma_ac_counts[b]);
            } else if (which == 1 || !interior) {
                // Intra4x4 with predicted modes, a few quadrants coded.
                const int cbp = int(rng() % 16);
                auto* m = d.add<h264_i4_descriptor_t>(H264_DESC_I4x4, col, row, f, cbp);
                m->chroma_mode = 0;
                for (int b = 0; b < 16; b++)
                    m->modes[b] = H264_INTRA_MODE_PREDICTED;
                for (int q = 0; q < 4; q++)
                    if (cbp & (1 << q))
                        for (int b = 0; b < 4; b++)
                            d.last()->luma_counts[4 * q + b] =
                                d.luma(random_block(rng, 16, int(rng() % uint32_t(dense + 1)), 64));
            } else {
                // Intra4x4 with every mode code, all neighbours available.
                auto* m = d.add<h264_i4_descriptor_t>(H264_DESC_I4x4, col, row, f, 0x2f);
                m->chroma_mode = uint8_t(rng() % 4);
                for (int b = 0; b < 16; b++)
                    m->modes[b] = uint8_t(b % 9 == 8 ? H264_INTRA_MODE_PREDICTED : b % 9);
                for (int b = 0; b < 16; b++)
                    d.last()->luma_counts[b] = d.luma(random_block(rng, 16, heavy ? b : b / 2, 9));
                for (int c = 0; c < 2; c++)
                    d.chroma_block(random_block(rng, 4, 4, 5), &d.last()->chroma_dc_counts[c]);
                for (int b = 0; b < 8; b++)
                    d.chroma_block(random_block(rng, 15, 15 - b, 3), &d.last()->chroma_ac_counts[b]);
            }
        }
    }
}

// An IDR of Intra16x16 macroblocks with a few DC levels each.
void light_intra_picture(Descriptors& d, std::mt19937& rng, int width, int height)
{
    for (int row = 0; row < height; row++)
        for (int col = 0; col < width; col++) {
            // With cbp 0, only the two DC levels of each macroblock are coded.
            auto* m = d.add<h264_i16_descriptor_t>(H264_DESC_I16x16, col, row, neighbours(col, row, width), 0);
            m->mode = 2;
            m->dc_count = d.luma(random_block(rng, 16, 2, 100));
        }
}

// A P picture: partitions with 1, 2 or 4 references, large differences and skips.
void inter_picture(Descriptors& d, std::mt19937& rng, int width, int height, int refs, bool trailing_skips,
                   bool heavy = true)
{
    const int dense = heavy ? 17 : 7;
    for (int row = 0; row < height; row++) {
        for (int col = 0; col < width; col++) {
            const int f = neighbours(col, row, width);
            const int i = row * width + col;
            // Macroblock i is skipped when i % 7 == 3 and, if asked, across the whole last row. A
            // skip is a P16x16 with cbp 0 marked skippable. Others are P8x8 when i % 5 == 4, else
            // kind 1 + i % 4. For example, i = 3 is skipped and i = 4 is P8x8.
            const bool skip = (trailing_skips && row == height - 1) || i % 7 == 3;
            const int kind = skip ? H264_DESC_P16x16 : (i % 5 == 4 ? H264_DESC_P8x8 : 1 + i % 4);
            const int cbp = skip ? 0 : int(rng() % 16) | (i % 3 == 0 ? 0x30 : 0);
            auto* m = d.add<h264_inter_descriptor_t>(kind, col, row, f, cbp);
            m->p16x16 = kind == H264_DESC_P16x16;
            m->skippable = skip;
            // Kind 1 has one partition, kind 4 has four, the rest two.
            const int parts = kind == 1 ? 1 : (kind == 4 ? 4 : 2);
            for (int p = 0; p < parts && !skip; p++) {
                m->mvd_x[p] = int16_t(int(rng() % 601) - 300);
                m->mvd_y[p] = int16_t(int(rng() % 201) - 100);
                // The reference index goes into the top four bits of motion. Every i % 11 == 5
                // uses index 0, the rest any index below refs.
                const uint32_t ref = i % 11 == 5 ? 0u : uint32_t(rng() % uint32_t(refs));
                m->motion[p] = ref << 28;
            }
            for (int q = 0; q < 4; q++)
                if (cbp & (1 << q))
                    for (int b = 0; b < 4; b++)
                        d.last()->luma_counts[4 * q + b] =
                            d.luma(random_block(rng, 16, int(rng() % uint32_t(dense)), heavy ? 200 : 60));
            // The chroma bits, set for every third macroblock, bring two DC blocks and eight AC
            // blocks.
            if (cbp & 0x30) {
                for (int c = 0; c < 2; c++)
                    d.chroma_block(random_block(rng, 4, int(rng() % 5), 50), &d.last()->chroma_dc_counts[c]);
                for (int b = 0; b < 8; b++)
                    d.chroma_block(random_block(rng, 15, int(rng() % 16), 10), &d.last()->chroma_ac_counts[b]);
            }
        }
    }
}

TEST(H264EncoderWriters, CavlcPicturesDecodeWithoutError)
{
    for (uint32_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Seeds give 4, 2 or 1 references by seed % 3. The encoder gets 1 or 4 reference frames.
        const int refs = seed % 3 == 0 ? 4 : (seed % 3 == 1 ? 2 : 1);
        Stream s("h264", 64, 48, refs == 1 ? 1 : 4);
        Descriptors idr;
        intra_picture(idr, rng, s.mb_width, s.mb_height);
        EXPECT_EQ(s.slice(idr, true, 24 + int(seed), 0, 0), idr.count);
        // Enough reference pictures before the multi-reference one.
        for (uint32_t f = 1; f <= 4; f++) {
            Descriptors p;
            // Picture f can refer only to the f pictures already decoded, so pictures 1 to 3 use
            // min(f, refs). With seed 3 (4 references), the counts go 1, 2, 3, 4. Only the fourth
            // picture carries a last row of skips.
            inter_picture(p, rng, s.mb_width, s.mb_height, f < 4 ? int(std::min<uint32_t>(f, uint32_t(refs))) : refs,
                          f == 4);
            const int active = f < 4 ? int(std::min<uint32_t>(f, uint32_t(refs))) : refs;
            EXPECT_EQ(s.slice(p, false, 30, f, active), p.count);
        }
        const Decoded r = decode(s.bytes);
        EXPECT_EQ(r.errors, "");
        // Five frames are expected: the IDR and four P pictures.
        EXPECT_EQ(r.hashes.size(), 5u);
    }
}

// The same descriptors written with CAVLC and with CABAC decode to the same pictures.
TEST(H264EncoderWriters, CabacAndCavlcGiveTheSameFrames)
{
    for (uint32_t seed = 11; seed <= 15; seed++) {
        SCOPED_TRACE(seed);
        const int refs = seed % 3 == 0 ? 4 : (seed % 3 == 1 ? 2 : 1);
        Decoded decoded[2];
        for (int cabac = 0; cabac < 2; cabac++) {
            // Reseeding per entropy mode makes both runs build identical descriptors, so equal
            // hashes show both writers coded the same content.
            std::mt19937 rng(seed);
            Stream s("h264hp", 80, 64, refs == 1 ? 1 : 4, cabac == 1);
            Descriptors idr;
            intra_picture(idr, rng, s.mb_width, s.mb_height, false);
            EXPECT_EQ(s.slice(idr, true, 20 + int(seed), 0, 0), idr.count);
            for (uint32_t f = 1; f <= 4; f++) {
                Descriptors p;
                const int active = f < 4 ? int(std::min<uint32_t>(f, uint32_t(refs))) : refs;
                inter_picture(p, rng, s.mb_width, s.mb_height, active, f == 4, false);
                EXPECT_EQ(s.slice(p, false, 26 + int(f), f, active), p.count);
            }
            decoded[cabac] = decode(s.bytes);
            EXPECT_EQ(decoded[cabac].errors, "") << (cabac ? "CABAC" : "CAVLC");
        }
        ASSERT_EQ(decoded[0].hashes.size(), 5u);
        EXPECT_EQ(decoded[0].hashes, decoded[1].hashes);
    }
}

// Intra8x8 and the 8x8 transform exist only with CABAC.
TEST(H264EncoderWriters, CabacEightByEightTransform)
{
    std::mt19937 rng(21);
    Stream s("h264hp", 64, 48, 1, true, true);
    Descriptors idr;
    for (int row = 0; row < s.mb_height; row++)
        for (int col = 0; col < s.mb_width; col++) {
            // 0x30 is always set, so every macroblock carries chroma DC and AC blocks.
            const int cbp = int(rng() % 16) | 0x30;
            auto* m = idr.add<h264_i8_descriptor_t>(H264_DESC_I8x8, col, row, neighbours(col, row, s.mb_width), cbp);
            m->chroma_mode = 0;
            for (int b = 0; b < 4; b++)
                m->modes[b] = H264_INTRA_MODE_PREDICTED;
            for (int q = 0; q < 4; q++)
                if (cbp & (1 << q))
                    idr.last()->luma_counts[q] = idr.luma(random_block(rng, 64, 1 + int(rng() % 20), 500));
            for (int c = 0; c < 2; c++)
                idr.chroma_block(random_block(rng, 4, int(rng() % 5), 50), &idr.last()->chroma_dc_counts[c]);
            for (int b = 0; b < 8; b++)
                idr.chroma_block(random_block(rng, 15, int(rng() % 16), 10), &idr.last()->chroma_ac_counts[b]);
        }
    EXPECT_EQ(s.slice(idr, true, 26, 0, 0), idr.count);
    Descriptors p;
    for (int row = 0; row < s.mb_height; row++)
        for (int col = 0; col < s.mb_width; col++) {
            const int cbp = int(rng() % 16);
            auto* m = p.add<h264_inter_descriptor_t>(1 + (row + col) % 4, col, row, neighbours(col, row, s.mb_width), cbp);
            // The 8x8 transform alternates like a checkerboard. Without it, a coded quadrant holds
            // four 4x4 blocks at 4q + b.
            m->tr8x8 = (row + col) % 2;
            for (int i = 0; i < 4; i++)
                m->mvd_x[i] = int16_t(int(rng() % 41) - 20);
            for (int q = 0; q < 4; q++)
                if (cbp & (1 << q)) {
                    if (m->tr8x8)
                        p.last()->luma_counts[q] = p.luma(random_block(rng, 64, 1 + int(rng() % 20), 300));
                    else
                        for (int b = 0; b < 4; b++)
                            p.last()->luma_counts[4 * q + b] = p.luma(random_block(rng, 16, int(rng() % 17), 30));
                }
        }
    EXPECT_EQ(s.slice(p, false, 28, 1, 1), p.count);
    const Decoded r = decode(s.bytes);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.hashes.size(), 2u);
}

// Neighbour flags of a macroblock in a slice that starts at first_mb.
int slice_flags(int col, int row, int width, int first_mb)
{
    // Neighbours count only when they lie inside the slice, judged by n, the macroblock's place
    // after first_mb. For width 4 and first_mb 5, macroblock 9 (col 1, row 2) has n = 4. It gets
    // LEFT, ABOVE and ABOVE_RIGHT but not ABOVE_LEFT, since macroblock 4 is outside.
    const int n = row * width + col - first_mb;
    int f = 0;
    if (n > 0 && col > 0)
        f |= H264_MB_LEFT;
    if (n >= width)
        f |= H264_MB_ABOVE;
    if (n > width && col > 0)
        f |= H264_MB_ABOVE_LEFT;
    if (n >= width - 1 && col < width - 1)
        f |= H264_MB_ABOVE_RIGHT;
    return f;
}

void light_macroblocks(Descriptors& d, int width, int height, int first_mb)
{
    // Builds descriptors from first_mb to the end of the picture. The generator is seeded with the
    // macroblock index, so a macroblock gets the same levels whichever slice it lands in.
    for (int i = first_mb; i < width * height; i++) {
        std::mt19937 rng(uint32_t(i) + 100);
        const int col = i % width, row = i / width;
        auto* m = d.add<h264_i16_descriptor_t>(H264_DESC_I16x16, col, row, slice_flags(col, row, width, first_mb), 15);
        m->mode = 2;
        m->dc_count = d.luma(random_block(rng, 16, 4, 100));
        for (int b = 0; b < 16; b++)
            d.last()->luma_counts[b] = d.luma(random_block(rng, 15, 6, 30));
    }
}

// A slice whose budget runs out takes its last macroblock back; the rest
// goes into the next slice and the picture decodes whole.
TEST(H264EncoderWriters, MacroblocksThatDoNotFitGoIntoTheNextSlice)
{
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        Stream s("h264hp", 64, 48, 1, cabac);
        const int total = s.mb_width * s.mb_height;
        int first = 0;
        int slices = 0;
        // Each slice starts where the last one stopped and offers every macroblock still left.
        while (first < total) {
            Descriptors d;
            light_macroblocks(d, s.mb_width, s.mb_height, first);
            // CABAC budgets by bins, half again their count: give it more room.
            const int kept = s.slice(d, true, 30, 0, 0, first, cabac ? 7000 : 3000);
            // If nothing fits, first would never advance, so the assertion stops the loop.
            ASSERT_GT(kept, 0);
            first += kept;
            slices++;
        }
        EXPECT_GE(slices, 3);
        EXPECT_EQ(s.enc->qp_floor, 2.0f) << "room ran out, no macroblock was too large";
        const Decoded r = decode(s.bytes);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.hashes.size(), 1u);
    }
}

// A macroblock above the per-macroblock limit is taken back and raises the QP floor.
TEST(H264EncoderWriters, OversizedMacroblockRaisesTheQpFloor)
{
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        Stream s("h264hp", 32, 16, 1, cabac);
        Descriptors d;
        light_macroblocks(d, 2, 1, 0);
        // The slice is built by hand so that max_mb_size can be set. slice() offers no such
        // parameter.
        h264_encoder_slice sl{};
        h264_encoder_slice_prepare(&sl, s.enc, 2, 1);
        sl.entropy_functions = cabac ? cabac_encode_functions : cavlc_encode_functions;
        std::vector<uint64_t> memory(size_t(sl.entropy_functions.start(&sl, nullptr, nullptr)) / 8 + 1);
        sl.entropy_environment = memory.data();
        sl.intra = true;
        sl.qp = 30;
        sl.max_slice_bits = 1 << 20;
        sl.max_mb_size = 40; // bits (CAVLC) or bins (CABAC)
        Bytes buffer(1 << 16);
        bs_wr_init(&sl.wr, buffer.data(), int(buffer.size()));
        h264_encode_slice_header(&sl);
        // No chroma pointers are passed because cbp 15 here codes luma only and light_macroblocks
        // adds no chroma.
        const int kept = h264_encoder_flush_descriptors(&sl, d.memory.data(), d.count, nullptr, true);
        // The first macroblock is already over the limit, so none is kept. A stop is requested and
        // the QP floor is raised from its previous value into the range 32 to 50.
        EXPECT_EQ(kept, 0);
        EXPECT_TRUE(sl.stop_requested);
        EXPECT_GE(s.enc->qp_floor, 32.0f);
        EXPECT_LE(s.enc->qp_floor, 50.0f);
        h264_encoder_slice_release(&sl);
    }
}

// CAVLC level coding around every prefix and suffix boundary, checked
// against the CABAC picture of the same levels.
TEST(H264EncoderWriters, CavlcLevelCasesMatchCabac)
{
    const std::vector<Block> cases = {
        {{1, 0}, {1, 0}, {1, 0}},                           // three trailing ones, nothing else
        {{7, 0}, {1, 0}},                                   // first level reduced by one: code 12
        {{8, 0}, {1, 0}},                                   // code 14: prefix 14 and a 4-bit suffix
        {{15, 0}, {1, 0}},                                  // code 28
        {{16, 0}, {1, 0}},                                  // code 30: prefix 15 and a 12-bit suffix
        {{-16, 0}, {1, 0}, {1, 0}, {1, 0}},                 // three trailing ones: no reduction
        {{8, 0}},                                           // no trailing ones
        {{2047, 0}, {-2047, 0}, {1000, 0}},                 // largest magnitudes
        {{3, 0}, {4, 0}, {7, 0}, {13, 0}, {25, 0}, {49, 0}, {100, 0}}, // suffix length up to 6
        {{2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {1, 0}, {1, 0}},
        {{5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 0}}, // 11: suffix 1
        {{-1, 3}, {1, 4}, {-1, 2}, {1, 3}},                 // runs across the block
        {{30, 15}},                                         // one level at the last position
        {{1, 0}, {-1, 0}, {1, 0}, {1, 0}, {-1, 0}, {1, 0}, {1, 0}, {-1, 0}, {1, 0}, {1, 0}, {-1, 0}, {1, 0},
         {1, 0}, {-1, 0}, {1, 0}, {1, 0}},                  // sixteen ones
        {{40, 0}, {-20, 1}, {10, 1}, {-5, 1}, {3, 1}, {-2, 1}, {1, 1}},
        {{1, 14}},
        // Magnitudes at each suffix-length threshold (3, 6, 12, 24, 48) and just above.
        {{2, 0}, {4, 0}},
        {{2, 0}, {3, 0}, {7, 0}, {13, 0}, {25, 0}, {49, 0}},
        {{2, 0}, {6, 0}, {12, 0}, {24, 0}, {48, 0}, {97, 0}},
        {{-9, 0}, {-4, 0}, {3, 0}, {1, 0}},
    };
    std::vector<std::string> hashes[2];
    for (int cabac = 0; cabac < 2; cabac++) {
        Stream s("h264hp", 80, 64, 1, cabac == 1);
        Descriptors d;
        const int n = int(cases.size());
        // An 80×64 picture is 5×4 = 20 Intra4x4 macroblocks with only quadrant 0 coded. Block b of
        // macroblock i uses case (i + 7b) % n, so block 0 alone walks through all 20 cases.
        for (int i = 0; i < 20; i++) {
            const int col = i % 5, row = i / 5;
            auto* m = d.add<h264_i4_descriptor_t>(H264_DESC_I4x4, col, row, neighbours(col, row, 5), 1);
            for (int b = 0; b < 16; b++)
                m->modes[b] = H264_INTRA_MODE_PREDICTED;
            for (int b = 0; b < 4; b++)
                d.last()->luma_counts[b] = d.luma(cases[size_t((i + 7 * b) % n)]);
        }
        // QP 12 keeps the levels large in the decoded pictures.
        EXPECT_EQ(s.slice(d, true, 12, 0, 0), 20);
        const Decoded r = decode(s.bytes);
        EXPECT_EQ(r.errors, "") << cabac;
        hashes[cabac] = r.hashes;
    }
    ASSERT_EQ(hashes[0].size(), 1u);
    EXPECT_EQ(hashes[0], hashes[1]);
}

TEST(H264EncoderWriters, QpDeltaWrapsAndShowsInTheDecoder)
{
  for (bool cabac : {false, true}) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    std::mt19937 rng(7);
    Stream s("h264hp", 48, 16, 1, cabac);
    Descriptors d;
    // Intra16x16 carries a QP delta even with cbp 0, so each of the three macroblocks can set its
    // own QP.
    for (int col = 0; col < 3; col++) {
        auto* m = d.add<h264_i16_descriptor_t>(H264_DESC_I16x16, col, 0, neighbours(col, 0, 3), 0);
        m->mode = 2;
        m->dc_count = d.luma(random_block(rng, 16, 3, 30));
    }
    // mb_qp_delta spans −26 to 25. The decoder reaches 0 from 50 only by wrapping modulo 52 (a
    // delta of +2), and 51 from 0 likewise (a delta of −1).
    std::vector<int> qps = {50, 0, 51};
    EXPECT_EQ(s.slice(d, true, 50, 0, 0, 0, 1 << 24, true, &qps), 3);
    const Decoded r = decode(s.bytes, true);
    EXPECT_EQ(r.errors, "");
    // ffmpeg prints the row of macroblock QPs 50, 0 and 51 two digits each.
    EXPECT_NE(r.qp_log.find("] 50 051\n"), std::string::npos) << r.qp_log;
  }
}

TEST(H264EncoderWriters, AllSkipPictureCopiesItsPredecessor)
{
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        std::mt19937 rng(3);
        // The stream and the IDR use CAVLC in both runs; only the skipped picture differs.
        // 1280×720 is 3600 macroblocks.
        Stream s("h264", 1280, 720, 1);
        Descriptors idr;
        light_intra_picture(idr, rng, s.mb_width, s.mb_height);
        s.slice(idr, true, 30, 0, 0);
        if (cabac) {
            // A second picture parameter set for the skipped picture.
            s.enc->pps_id = 1;
            s.enc->pps_cabac = 1;
            s.enc->tuning.tune.cabac_model_number = 2;
            h264_encoder_write_pps(s.enc);
        }
        s.enc->frame_num = 1;
        const size_t before = s.bytes.size();
        h264_encode_skip_frame(s.enc);
        const Bytes skip(s.bytes.begin() + long(before), s.bytes.end());
        EXPECT_EQ(skip[4], 0x21);
        if (!cabac) {
            // first_mb 0, P, pps 0, frame_num 1 in 6 bits, three flags, qp delta 0,
            // deblocking off, mb_skip_run 3600 (ue: 11 zeros, 1, 11 bits), stop bit.
            const Bytes rbsp = h264_trace::unescape(Bytes(skip.begin() + 4, skip.end()));
            // Sixteen zero bytes let the reader run past the payload. Reading starts one byte in,
            // and the bit count leaves that byte out.
            Bytes padded = rbsp;
            padded.resize(padded.size() + 16, 0);
            bs_rd_t rd;
            bs_rd_init(&rd, padded.data() + 1, int(rbsp.size() - 1) * 8);
            EXPECT_EQ(bs_rd_read_ue_raw(&rd), 0u);
            EXPECT_EQ(bs_rd_read_ue_raw(&rd), 5u);
            EXPECT_EQ(bs_rd_read_ue_raw(&rd), 0u);
            EXPECT_EQ(bs_rd_read(&rd, 6), 1u);
            EXPECT_EQ(bs_rd_read(&rd, 3), 0u);
            EXPECT_EQ(bs_rd_read_se(&rd), 0);
            EXPECT_EQ(bs_rd_read_ue_raw(&rd), 1u);
            EXPECT_EQ(bs_rd_read_ue_raw(&rd), 3600u);
            EXPECT_EQ(bs_rd_read(&rd, 1), 1u);
            // Fewer than eight bits left means only alignment bits follow the stop bit.
            EXPECT_LT(bs_rd_bits_left(&rd), 8);
        }
        const Decoded r = decode(s.bytes);
        EXPECT_EQ(r.errors, "");
        ASSERT_EQ(r.hashes.size(), 2u);
        // Both hashes equal because every macroblock of the second picture is a skip copied from
        // the IDR.
        EXPECT_EQ(r.hashes[0], r.hashes[1]);
    }
}

TEST(H264EncoderWriters, SkipRunAtTheSliceEndAndSliceHeaderFields)
{
    Stream s("h264", 64, 32, 1);
    std::mt19937 rng(5);
    Descriptors idr;
    intra_picture(idr, rng, s.mb_width, s.mb_height);
    s.slice(idr, true, 30, 0, 0);
    Descriptors p;
    // Eight P16x16 macroblocks in a 4×2 picture, all skippable except macroblock 1. The mvd of 4
    // shows only in the one coded macroblock.
    for (int i = 0; i < 8; i++) {
        auto* m = p.add<h264_inter_descriptor_t>(H264_DESC_P16x16, i % 4, i / 4, neighbours(i % 4, i / 4, 4), 0);
        m->skippable = i != 1;
        m->mvd_x[0] = 4;
    }
    // All eight must be kept. The six skips after macroblock 1 end the slice as one run.
    EXPECT_EQ(s.slice(p, false, 30, 1, 1), 8);
    const Decoded r = decode(s.bytes);
    EXPECT_EQ(r.errors, "");
    // The P slice: header, run 1, one P16x16, then mb_skip_run 6 before the stop bit.
    const std::vector<Bytes> nals = h264_trace::split_nals(s.bytes);
    const Bytes slice = h264_trace::unescape(nals.back());
    bs_rd_t rd;
    Bytes padded = slice;
    padded.resize(padded.size() + 16, 0);
    bs_rd_init(&rd, padded.data() + 1, int(slice.size() - 1) * 8);
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 0u); // first_mb_in_slice
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 5u); // P
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 0u); // pps
    EXPECT_EQ(bs_rd_read(&rd, 6), 1u);     // frame_num
    EXPECT_EQ(bs_rd_read(&rd, 1), 0u);     // num_ref_idx_active_override_flag
    EXPECT_EQ(bs_rd_read(&rd, 1), 0u);     // ref_pic_list_modification_flag_l0
    EXPECT_EQ(bs_rd_read(&rd, 1), 0u);     // adaptive_ref_pic_marking_mode_flag
    EXPECT_EQ(bs_rd_read_se(&rd), 4);      // slice_qp_delta
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 1u); // deblocking off
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 1u); // mb_skip_run
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 0u); // P_L0_16x16
    EXPECT_EQ(bs_rd_read_se(&rd), 4);      // mvd x
    EXPECT_EQ(bs_rd_read_se(&rd), 0);      // mvd y
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 0u); // coded_block_pattern 0
    EXPECT_EQ(bs_rd_read_ue_raw(&rd), 6u); // the trailing skip run
    EXPECT_EQ(bs_rd_read(&rd, 1), 1u);     // stop bit
}

} // namespace
