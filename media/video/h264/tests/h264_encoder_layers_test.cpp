// Temporal layers: a picture predicts only from its own layer or a lower
// one, so a receiver that keeps the lower layers of a stream and drops the
// rest decodes every picture it keeps to the encoder's reconstruction. The
// full stream and each thinned one go through an in-process libavcodec
// decoder and ffmpeg's command line (every error fatal) and through our own
// decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"

namespace {

using h264_proof::Bytes;

struct Layered
{
    std::vector<h264_proof::Picture> pictures;
    std::vector<int> layers; // the encoder's temporal layer of each picture
};

// The first single_layer pictures are coded before the layers are set.
Layered encode_layered(const char* codec, uint8_t layers, int single_layer, const std::vector<Bytes>& source, int w,
                       int h)
{
    h264_proof::EncoderOptions o;
    o.codec = codec;
    o.fixed_qp = 30;
    h264_proof::Encoder enc(o);
    video_encoder_control_parameters_t control{};
    control.temporal_layers_present = 1;
    control.temporal_layers = layers;
    Layered out;
    for (size_t i = 0; i < source.size(); i++) {
        if (i == size_t(single_layer))
            enc.control(&control);
        const size_t before = enc.pictures.size();
        EXPECT_TRUE(enc.encode(source[i], w, h, 90000 + 3000 * i));
        if (enc.pictures.size() != before)
            out.layers.push_back(static_cast<h264_encoder*>(enc.context)->picture_temporal_id);
    }
    EXPECT_EQ(enc.skip_reasons, std::vector<int>{});
    out.pictures = enc.pictures;
    return out;
}

using h264_test::decode_ours;

TEST(H264EncoderLayers, LowerLayersDecodeWithoutTheUpperOnes)
{
    const int w = 96, h = 64, frames = 17;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2", w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    const struct
    {
        const char* codec;
        uint8_t layers;
        std::vector<int> pattern; // temporal layers of eight pictures from an IDR picture on
        int single_layer;         // pictures before the layers are set (which takes an IDR picture)
    } cases[] = {
        {"h264", 2, {0, 1, 0, 1, 0, 1, 0, 1}, 0},
        {"h264", 3, {0, 2, 1, 2, 0, 2, 1, 2}, 0},
        {"h264uc", 3, {0, 2, 1, 2, 0, 2, 1, 2}, 0},
        {"h264", 4, {0, 3, 2, 3, 1, 3, 2, 3}, 0},
        // The sequence then keeps more reference frames: new parameter sets.
        {"h264", 4, {0, 3, 2, 3, 1, 3, 2, 3}, 3},
    };
    for (const auto& c : cases) {
        const Layered stream = encode_layered(c.codec, c.layers, c.single_layer, source, w, h);
        ASSERT_EQ(stream.pictures.size(), size_t(frames));
        for (size_t i = 0; i < stream.layers.size(); i++)
            ASSERT_EQ(stream.layers[i], int(i) < c.single_layer ? 0 : c.pattern[(i - size_t(c.single_layer)) % 8])
                << c.codec << " picture " << i;
        // Every layer count a receiver may keep, the whole stream last.
        for (int keep = 0; keep < c.layers; keep++) {
            SCOPED_TRACE(std::string(c.codec) + " layers " + std::to_string(c.layers) + " keeping 0.." +
                         std::to_string(keep));
            Bytes thinned;
            std::vector<const h264_proof::Picture*> kept;
            for (size_t i = 0; i < stream.pictures.size(); i++)
                if (stream.layers[i] <= keep) {
                    kept.push_back(&stream.pictures[i]);
                    thinned.insert(thinned.end(), stream.pictures[i].bytes.begin(), stream.pictures[i].bytes.end());
                }

            h264_proof::AvDecoder av;
            for (const h264_proof::Picture* p : kept)
                av.decode(p->bytes);
            av.finish();
            EXPECT_EQ(av.errors, 0) << av.first_error;
            ASSERT_EQ(av.frames.size(), kept.size());
            for (size_t i = 0; i < kept.size(); i++)
                if (kept[i]->reference)
                    EXPECT_TRUE(av.frames[i] == kept[i]->recon) << "libavcodec, kept picture " << i;

            std::string errors;
            const std::vector<std::string> md5s = h264_proof::ffmpeg_framemd5(thinned, &errors);
            EXPECT_EQ(errors, "");
            ASSERT_EQ(md5s.size(), kept.size());
            for (size_t i = 0; i < kept.size(); i++)
                if (kept[i]->reference)
                    EXPECT_EQ(md5s[i], h264_proof::md5_hex(kept[i]->recon)) << "ffmpeg, kept picture " << i;

            uint32_t our_errors = 0;
            const std::vector<Bytes> ours = decode_ours(thinned, &our_errors);
            EXPECT_EQ(our_errors, 0u);
            ASSERT_EQ(ours.size(), kept.size());
            for (size_t i = 0; i < kept.size(); i++)
                if (kept[i]->reference)
                    EXPECT_TRUE(ours[i] == kept[i]->recon) << "our decoder, kept picture " << i;
        }
    }
}

} // namespace
