// Layered ("h264uc") streams: the PACSI reader, the SSRC-to-layer mapping,
// the look-ahead hook, and a three-layer libopenh264 stream sent with one
// SSRC per temporal layer that must decode like libavcodec's decode of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_uc.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kPictureInfo[16] = {0x05, 0xFB, 0xC6, 0xB9, 0x5A, 0x80, 0x40, 0xE5,
                                  0xA2, 0x2A, 0xAB, 0x40, 0x20, 0x26, 0x7E, 0x26};
const uint8_t kStreamLayout[16] = {0x13, 0x9F, 0xB1, 0xA9, 0x44, 0x6A, 0x4D, 0xEC,
                                   0x8C, 0xBF, 0x65, 0xB1, 0xE1, 0x2D, 0x2C, 0xFD};

// An SEI NAL unit holding one user-data-unregistered message.
Bytes sei_unit(const uint8_t* uuid, const Bytes& body)
{
    Bytes u = {0x06, 0x05, uint8_t(16 + body.size())};
    u.insert(u.end(), uuid, uuid + 16);
    u.insert(u.end(), body.begin(), body.end());
    return u;
}

Bytes picture_info(uint8_t counter, uint8_t count) { return sei_unit(kPictureInfo, {counter, count}); }

// Layout of layers with the given PRIDs, all present.
Bytes layout(const std::vector<uint8_t>& prids)
{
    Bytes body(8, 0);
    for (uint8_t p : prids)
        body[p / 8] |= uint8_t(1u << (p % 8));
    body.push_back(0);  // reserved bits, no extra byte
    for (uint8_t p : prids) {
        const Bytes d = {0, 176, 0, 144, 0, 176, 0, 144, 0, 6, 0x1a, 0x80, 0, uint8_t(p << 2), 0, 0};
        body.insert(body.end(), d.begin(), d.end());
    }
    return sei_unit(kStreamLayout, body);
}

// PACSI payload (after its NAL header) for a PRID and TID with contained units.
Bytes pacsi(uint8_t prid, uint8_t tid, const std::vector<Bytes>& units, bool idr = false)
{
    Bytes p = {uint8_t((idr ? 0x40 : 0) | (prid & 63)), 0x00, uint8_t(tid << 5), 0x00};
    for (const Bytes& u : units) {
        p.push_back(uint8_t(u.size() >> 8));
        p.push_back(uint8_t(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    return p;
}

void read(h264_decode_uc_stuff* s, const Bytes& payload, uint32_t ssrc, uint64_t ts = 0)
{
    h264_decode_uc_pacsi_nalu(payload.data(), int(payload.size()), s, ssrc, ts);
}

} // namespace

TEST(H264Uc, PictureCounterGaps)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<uint8_t, uint8_t>> tid_counter;
        bool gap;
    } cases[] = {
        {"first message of any counter", {{0, 17}}, false},
        {"wrap 255 to 0", {{0, 255}, {0, 0}}, false},
        {"255 then 1", {{0, 255}, {0, 1}}, true},
        {"same counter twice", {{0, 4}, {0, 4}}, true},
        {"upper layers never compared", {{0, 4}, {1, 9}, {2, 200}, {0, 5}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h264_decode_uc_stuff s;
        h264_decode_uc_init_stuff(&s);
        for (auto [tid, counter] : c.tid_counter)
            read(&s, pacsi(tid, tid, {picture_info(counter, 3)}), 0x100u + tid);
        EXPECT_EQ(s.picture_counter_gap != 0, c.gap);
        EXPECT_EQ(s.nal_units_announced, 3);
        EXPECT_TRUE(s.picture_info_seen);
    }
}

TEST(H264Uc, ShortPacsiAndContainedUnits)
{
    h264_decode_uc_stuff s;
    h264_decode_uc_init_stuff(&s);
    const Bytes full = pacsi(5, 2, {});
    read(&s, Bytes(full.begin(), full.begin() + 3), 0x10);
    EXPECT_EQ(s.layer_count, 0u);
    read(&s, full, 0x10, 0x123456789ull);
    EXPECT_EQ(s.layer_count, 3u);
    EXPECT_EQ(s.last_prid, 5u);
    EXPECT_EQ(s.last_ssrc, 0x10u);
    EXPECT_EQ(s.last_timestamp, 0x123456789ull);
    EXPECT_FALSE(h264_decode_uc_allow_passthrough(&s));
    EXPECT_TRUE(h264_decode_uc_allow_passthrough(nullptr));

    // A first unit that is not SEI stops the reading, later SEI units included.
    h264_decode_uc_init_stuff(&s);
    read(&s, pacsi(0, 0, {Bytes{0x09, 0xf0}, picture_info(1, 2)}), 1);
    EXPECT_FALSE(s.picture_info_seen);
    // Only the first message of an SEI unit is read.
    Bytes two = picture_info(1, 2);
    const Bytes second = layout({0});
    two.insert(two.end(), second.begin() + 1, second.end());
    read(&s, pacsi(0, 0, {two}), 1);
    EXPECT_TRUE(s.picture_info_seen);
    EXPECT_FALSE(s.layout_seen);
    // A truncated unit ends the reading.
    Bytes cut = pacsi(0, 0, {picture_info(2, 2)});
    cut.pop_back();
    h264_decode_uc_init_stuff(&s);
    read(&s, cut, 1);
    EXPECT_FALSE(s.picture_info_seen);
}

TEST(H264Uc, LayoutMapsSsrcsToLayers)
{
    h264_decode_uc_stuff s;
    h264_decode_uc_init_stuff(&s);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0x77), 0);  // no layout yet: everything is layer 0
    // The layout describes PRIDs 2, 3 and 6; the PACSI that carries it (PRID 2)
    // is mapped at once.
    read(&s, pacsi(2, 0, {layout({2, 3, 6})}), 0xa0);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0xa0), 0);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0xa1), -1);
    read(&s, pacsi(3, 1, {}), 0xa1);
    read(&s, pacsi(6, 5, {}), 0xa5);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0xa1), 1);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0xa5), 3);  // TID 5 is layer 3
    EXPECT_EQ(s.base_prid, 2u);
    // A new layout moving slot 1 to PRID 4 drops its mapping until a PACSI of PRID 4.
    read(&s, pacsi(2, 0, {layout({2, 4, 6})}), 0xa0);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0xa1), -1);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0xa5), 3);
    read(&s, pacsi(4, 1, {}), 0xa1);
    EXPECT_EQ(h264_decode_uc_ssrc_to_layer(&s, 0xa1), 1);
}

TEST(H264Uc, LookAheadRecord)
{
    const Bytes slice = {0x41, 0x9a, 0x02, 0x03};
    const Bytes p = pacsi(7, 0, {layout({7})}, true);
    struct Case
    {
        const char* name;
        Bytes payload;
        uint8_t pacsi, idr, slice, layout_seen, enabled;
    };
    Bytes single = {0x7e};
    single.insert(single.end(), p.begin(), p.end());
    Bytes stap = {0x18, 0, uint8_t(p.size() + 1), 0x7e};
    stap.insert(stap.end(), p.begin(), p.end());
    stap.push_back(0);
    stap.push_back(uint8_t(slice.size()));
    stap.insert(stap.end(), slice.begin(), slice.end());
    const Case cases[] = {
        {"single PACSI", single, 1, 1, 0, 1, 1},
        {"FU-A fragment of a slice", {0x7c, 0x81, 1, 2, 3, 4, 5}, 0, 0, 1, 0, 0},
        {"STAP-A of PACSI and slice", stap, 1, 1, 1, 1, 1},
        {"single slice", {0x41, 1, 2, 3, 4, 5}, 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtp_packet* pkt = rtp_packet_create(nullptr, 96, 0, 1, 0, 0x5, c.payload.data(), int32_t(c.payload.size()),
                                            nullptr, 0);
        rtp_rx_look_ahead_data look{};
        h264_decode_uc_packet_peek(pkt, &look);
        EXPECT_EQ(look.bytes[H264_UC_PEEK_PACSI], c.pacsi);
        EXPECT_EQ(look.bytes[H264_UC_PEEK_IDR], c.idr);
        EXPECT_EQ(look.bytes[H264_UC_PEEK_SLICE], c.slice);
        EXPECT_EQ(look.bytes[H264_UC_PEEK_LAYOUT_SEEN], c.layout_seen);
        EXPECT_EQ(look.bytes[H264_UC_PEEK_LAYER_ENABLED], c.enabled);
        if (c.pacsi) {
            EXPECT_EQ(look.bytes[H264_UC_PEEK_PRID], 7);
            EXPECT_EQ(look.bytes[H264_UC_PEEK_BASE_LAYER], 1);
        }
        rtp_packet_destroy(pkt);
    }
}

namespace {

struct Picture
{
    int tid;
    std::vector<Bytes> nals;  // without start codes
};

// Three temporal layers from the libopenh264 encoder API, picture by picture.
std::vector<Picture> encode_layers(const std::string& y4m, int w, int h)
{
    std::vector<Picture> pictures;
    const Bytes file = h264_trace::read_file(y4m);
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0)
        return pictures;
    SEncParamExt param;
    encoder->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.fMaxFrameRate = 30;
    param.iPicWidth = w;
    param.iPicHeight = h;
    param.iTargetBitrate = 400000;
    param.iRCMode = RC_QUALITY_MODE;
    param.iTemporalLayerNum = 3;
    param.iSpatialLayerNum = 1;
    param.bEnableFrameSkip = false;
    param.uiIntraPeriod = 30;
    param.iMultipleThreadIdc = 1;
    param.sSpatialLayers[0].iVideoWidth = w;
    param.sSpatialLayers[0].iVideoHeight = h;
    param.sSpatialLayers[0].fFrameRate = 30;
    param.sSpatialLayers[0].iSpatialBitrate = 400000;
    param.sSpatialLayers[0].iMaxSpatialBitrate = 800000;
    if (encoder->InitializeExt(&param) != 0) {
        WelsDestroySVCEncoder(encoder);
        return pictures;
    }
    size_t at = size_t(std::find(file.begin(), file.end(), uint8_t('\n')) - file.begin()) + 1;
    const size_t frame_bytes = size_t(w * h * 3 / 2);
    while (at + 6 + frame_bytes <= file.size()) {
        at += 6;
        SSourcePicture pic{};
        pic.iPicWidth = w;
        pic.iPicHeight = h;
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = w;
        pic.iStride[1] = pic.iStride[2] = w / 2;
        pic.pData[0] = const_cast<uint8_t*>(file.data() + at);
        pic.pData[1] = pic.pData[0] + w * h;
        pic.pData[2] = pic.pData[1] + w * h / 4;
        SFrameBSInfo info{};
        if (encoder->EncodeFrame(&pic, &info) != 0)
            break;
        Picture out{0, {}};
        for (int l = 0; l < info.iLayerNum; l++) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            if (layer.uiLayerType == VIDEO_CODING_LAYER)
                out.tid = layer.uiTemporalId;
            const uint8_t* b = layer.pBsBuf;
            for (int n = 0; n < layer.iNalCount; n++) {
                const auto nals = h264_trace::split_nals(Bytes(b, b + layer.pNalLengthInByte[n]));
                out.nals.insert(out.nals.end(), nals.begin(), nals.end());
                b += layer.pNalLengthInByte[n];
            }
        }
        pictures.push_back(out);
        at += frame_bytes;
    }
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    return pictures;
}

struct Out
{
    bool picture;
    uint32_t error;
    uint8_t multi_layer;
    Bytes yuv;
};

void collect(void* context, video_decoder_output_t* o)
{
    Out r{o->picture != nullptr, o->error, o->multi_layer, {}};
    if (const videosurface* s = o->picture) {
        for (int y = 0; y < s->height; y++)
            r.yuv.insert(r.yuv.end(), s->y + y * s->stride_y, s->y + y * s->stride_y + s->width);
        for (uint8_t* plane : {s->u, s->v})
            for (int y = 0; y < s->height / 2; y++)
                r.yuv.insert(r.yuv.end(), plane + y * s->stride_uv, plane + y * s->stride_uv + s->width / 2);
    }
    static_cast<std::vector<Out>*>(context)->push_back(std::move(r));
}

// What the test changes in the packetised stream.
struct Damage
{
    int skip_picture = -1;        // picture not sent at all
    int skip_pacsi_of = -1;       // picture sent without its PACSI
    int extra_announced_in = -1;  // picture whose PACSI announces one unit too many
    const char* codec = "h264uc";
    std::vector<uint8_t> layout_prids = {0, 1, 2};  // layers of the stream layout
};

// One SSRC per TID; per picture a PACSI packet (picture info, and the layout
// on the first), then its NAL units as single packets or FU-A fragments.
std::vector<Out> send_layers(const std::vector<Picture>& pictures, const Damage& damage, int reference_mode = 1)
{
    std::vector<Out> outs;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = collect;
    p.callback_context = &outs;
    p.reference_mode = reference_mode;
    p.codec_name = damage.codec;
    p.decoder_name = "uc test";
    void* d = h264_decoder_fns.create(&p);
    uint16_t sequence[3] = {100, 2000, 30000};
    uint8_t counter = 200;
    uint64_t arrival = 1000000;
    auto send = [&](int tid, uint32_t ts, const Bytes& payload) {
        rtp_packet* pkt = rtp_packet_create(nullptr, 96, 0, sequence[tid]++, ts, 0x5000u + uint32_t(tid),
                                            payload.data(), int32_t(payload.size()), nullptr, 0);
        pkt->x_timestamp = ts;
        pkt->handover_time = arrival += 300;
        if (tid > 0)
            pkt->flags |= RTP_PACKET_UPPER_LAYER;
        video_decoder_input_t in{nullptr, 0, pkt};
        h264_decoder_fns.decode(d, &in);
        rtp_packet_destroy(pkt);
    };
    for (size_t i = 0; i < pictures.size(); i++) {
        const Picture& pic = pictures[i];
        const uint32_t ts = 90000 + uint32_t(i) * 3000;
        if (pic.tid == 0)
            counter++;
        if (int(i) == damage.skip_picture)
            continue;
        if (int(i) != damage.skip_pacsi_of) {
            std::vector<Bytes> units;
            const int extra = int(i) == damage.extra_announced_in ? 1 : 0;
            units.push_back(picture_info(counter, uint8_t(pic.nals.size() + size_t(extra))));
            if (i == 0)
                units.push_back(layout(damage.layout_prids));
            Bytes payload = {0x7e};
            const Bytes body = pacsi(uint8_t(pic.tid), uint8_t(pic.tid), units, i == 0);
            payload.insert(payload.end(), body.begin(), body.end());
            send(pic.tid, ts, payload);
        }
        for (const Bytes& nal : pic.nals) {
            if (nal.size() <= 1000) {
                send(pic.tid, ts, nal);
                continue;
            }
            for (size_t at = 1; at < nal.size(); at += 900) {
                const size_t n = std::min<size_t>(900, nal.size() - at);
                Bytes fu = {uint8_t((nal[0] & 0xe0) | 28),
                            uint8_t((at == 1 ? 0x80 : 0) | (at + n == nal.size() ? 0x40 : 0) | (nal[0] & 31))};
                fu.insert(fu.end(), nal.begin() + long(at), nal.begin() + long(at + n));
                send(pic.tid, ts, fu);
            }
        }
    }
    h264_decoder_fns.destroy(d);
    return outs;
}

bool has(const std::vector<Out>& outs, uint32_t code)
{
    return std::any_of(outs.begin(), outs.end(), [&](const Out& o) { return o.error == code; });
}

} // namespace

TEST(H264Uc, ThreeTemporalLayersOnTheirOwnSsrcsDecodeExactly)
{
    const std::string dir = h264_trace::make_temp_dir();
    const std::string y4m = dir + "/src.y4m", annex_b = dir + "/layers.264";
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"testsrc2=size=176x144:rate=30,"
                            "noise=alls=12:allf=t\" -frames:v 24 -pix_fmt yuv420p " + y4m);
    const auto pictures = encode_layers(y4m, 176, 144);
    ASSERT_EQ(pictures.size(), 24u);
    std::set<int> tids;
    std::vector<Bytes> all;
    for (const auto& pic : pictures) {
        tids.insert(pic.tid);
        all.insert(all.end(), pic.nals.begin(), pic.nals.end());
    }
    ASSERT_EQ(tids.size(), 3u);
    h264_trace::write_file(annex_b, h264_trace::annex_b(all));
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -threads 1 -i " + annex_b +
                            " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + annex_b + ".yuv");
    const Bytes raw = h264_trace::read_file(annex_b + ".yuv");
    const size_t frame = 176 * 144 * 3 / 2;
    ASSERT_EQ(raw.size(), 24 * frame);

    // Clean: every picture exact and no error at all, the first one included,
    // with the full reference buffer and with the per-layer lists (where a
    // higher layer predicts from the newest picture of the layers up to its own).
    for (int mode : {1, 0}) {
        SCOPED_TRACE("reference mode " + std::to_string(mode));
        const auto clean = send_layers(pictures, {}, mode);
        size_t shown = 0;
        for (const Out& o : clean) {
            EXPECT_EQ(o.error, 0u);
            EXPECT_EQ(o.multi_layer, 1);
            if (!o.picture)
                continue;
            ASSERT_LT(shown, 24u);
            EXPECT_TRUE(o.yuv == Bytes(raw.begin() + long(shown * frame), raw.begin() + long((shown + 1) * frame)))
                << "picture " << shown;
            shown++;
        }
        EXPECT_EQ(shown, 24u);
    }

    // A lost base-layer picture breaks the picture counter.
    size_t base = 1;
    while (pictures[base].tid != 0)
        base++;
    EXPECT_TRUE(has(send_layers(pictures, {int(base), -1, -1}), VIDEO_DECODER_ERROR_FRAME_NUM_GAP));
    // A base picture without its PACSI, and one announcing a unit it does not
    // have (base pictures are references: their damage is reported).
    const auto no_pacsi = send_layers(pictures, {-1, int(base), -1});
    EXPECT_TRUE(has(no_pacsi, VIDEO_DECODER_ERROR_MISSING_PACSI));
    const auto short_count = send_layers(pictures, {-1, -1, int(base)});
    EXPECT_TRUE(has(short_count, VIDEO_DECODER_ERROR_MISSING_NALU));
    EXPECT_FALSE(has(short_count, VIDEO_DECODER_ERROR_FRAME_NUM_GAP));

    // A damaged reference picture of layer 1 takes layers 1 and 2 out of
    // sync only: they repeat the last picture until the next base-layer
    // picture brings them back, and the base layer never stops showing.
    size_t upper = base;
    while (pictures[upper].tid != 1)
        upper++;
    size_t next_base = upper;
    while (pictures[next_base].tid != 0)
        next_base++;
    for (int mode : {1, 0}) {
        SCOPED_TRACE("damaged layer 1, reference mode " + std::to_string(mode));
        Damage damaged_upper;
        damaged_upper.extra_announced_in = int(upper);
        const auto outs = send_layers(pictures, damaged_upper, mode);
        std::vector<const Out*> shown;
        for (const Out& o : outs)
            if (o.picture)
                shown.push_back(&o);
        ASSERT_EQ(shown.size(), 24u);
        size_t last = 0;
        for (size_t i = 0; i < shown.size(); i++) {
            const bool repeat = i >= upper && i < next_base;
            if (!repeat)
                last = i;
            EXPECT_TRUE(shown[i]->yuv == Bytes(raw.begin() + long(last * frame), raw.begin() + long((last + 1) * frame)))
                << "picture " << i << (repeat ? " (repeat)" : "");
        }
        EXPECT_FALSE(has(outs, VIDEO_DECODER_ERROR_OUT_OF_SYNC));
    }

    // A layout that leaves the packets' layers out: a layered stream ignores
    // their slices; a single-layer stream decodes them as layer 0 with "bad
    // temporal layer".
    Damage unknown;
    unknown.layout_prids = {5};
    const auto ignored = send_layers(pictures, unknown);
    EXPECT_TRUE(std::none_of(ignored.begin(), ignored.end(), [](const Out& o) { return o.picture; }));
    unknown.codec = "h264";
    for (int mode : {1, 0})
        EXPECT_TRUE(has(send_layers(pictures, unknown, mode), VIDEO_DECODER_ERROR_BAD_TEMPORAL_LAYER));
    h264_trace::remove_dir(dir);
}
