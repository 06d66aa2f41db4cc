// Our LATM payloads, split into access units by a small LATM reader, sent to
// ffmpeg as RFC 3640 AAC-hbr RTP with the codec's AudioSpecificConfig in the
// SDP: ffmpeg hears the 1 kHz tone we encoded. (ffmpeg's own LATM reader
// refuses two subframes per LATM frame.)
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include "media/audio/aac/aac_interface.h"
#include "media/audio/aac/tests/aac_test_support.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

using aac_test::peak_hz;

// Reads bits from a byte vector, most significant bit first. left(n) says whether n more bits
// remain, and get(n) reads up to 32 bits.
struct Bits
{
    const std::vector<uint8_t>& d;
    size_t pos = 0;
    explicit Bits(const std::vector<uint8_t>& data) : d(data) {}
    bool left(size_t n) const { return pos + n <= d.size() * 8; }
    uint32_t get(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++)
            v = v << 1 | ((d[pos / 8] >> (7 - pos % 8)) & 1);
        return v;
    }
};

// Access units of a LATM frame that reuses the previous configuration (the
// ones carrying a StreamMuxConfig are skipped: their length would need the
// whole configuration parsed).
std::vector<std::vector<uint8_t>> latm_units(const std::vector<uint8_t>& payload, int subframes)
{
    std::vector<std::vector<uint8_t>> out;
    Bits b(payload);
    // The first bit is useSameStreamMux. A 0 means a StreamMuxConfig follows, and such frames give
    // no units.
    if (!b.left(1) || b.get(1) == 0)
        return out;
    // Each subframe's length is a run of bytes summed while each byte is 255: 255 then 10 gives
    // 265. The unit bytes follow at whatever bit offset the reader has reached.
    for (int s = 0; s < subframes; s++) {
        size_t len = 0;
        uint32_t tmp;
        do {
            if (!b.left(8))
                return {};
            tmp = b.get(8);
            len += tmp;
        } while (tmp == 255);
        // A truncated length or unit empties the whole result, not just the last unit.
        if (!b.left(len * 8))
            return {};
        std::vector<uint8_t> unit(len);
        for (size_t i = 0; i < len; i++)
            unit[i] = uint8_t(b.get(8));
        out.push_back(unit);
    }
    return out;
}

// The AudioSpecificConfig of a raw-transport encoder with the same settings.
std::string asc_hex(int aot, int rate, int granule, int bit_rate, bool sbr)
{
    HANDLE_AACENCODER h = nullptr;
    aacEncOpen(&h, 0, 1);
    aacEncoder_SetParam(h, AACENC_AOT, UINT(aot));
    aacEncoder_SetParam(h, AACENC_BITRATE, UINT(bit_rate));
    aacEncoder_SetParam(h, AACENC_SBR_MODE, sbr ? 1 : 0);
    aacEncoder_SetParam(h, AACENC_SAMPLERATE, UINT(rate));
    aacEncoder_SetParam(h, AACENC_GRANULE_LENGTH, UINT(granule));
    aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_MP4_RAW);
    aacEncoder_SetParam(h, AACENC_CHANNELMODE, 1);
    aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
    AACENC_InfoStruct info = {};
    aacEncInfo(h, &info);
    aacEncClose(&h);
    std::string hex;
    char b[3];
    for (UINT i = 0; i < info.confSize; i++) {
        snprintf(b, sizeof(b), "%02x", info.confBuf[i]);
        hex += b;
    }
    return hex;
}

} // namespace

TEST(AacEncoderPeer, AccessUnitsDecodeInFfmpegAsAacHbr)
{
    if (!have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    struct Case
    {
        const char* codec;
        int aot;
        int granule;
        bool sbr;
    };
    const Case cases[] = {{"aac_lc", 2, 1024, false}, {"he_aac", 5, 1024, true}, {"aac_eld", 39, 480, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        const audio_codec_info_t& info = *mf_find_audio_codec(c.codec);
        const int rate = int(info.sample_rate);
        const int subframes = int(info.frame_size_ms) / 10;
        const bool he = strcmp(c.codec, "he_aac") == 0;
        const audio_codec_fns_t* fns = he ? &he_aac_audio_encoder_fns : &aac_audio_encoder_fns;
        void* enc = fns->create(&info);
        ASSERT_NE(enc, nullptr);
        // Samples each access unit stands for at the output rate.
        const int unit_samples = he ? 2048 : c.granule;
        std::vector<std::vector<uint8_t>> units;
        std::vector<uint32_t> stamps;
        // One call covers exactly one LATM frame, so each output should split into `subframes`
        // units.
        const int per_call = unit_samples * subframes;
        std::vector<int16_t> pcm(static_cast<size_t>(per_call));
        uint32_t produced = 0;
        // The loop runs for about two seconds of input at the descriptor's rate.
        for (int k = 0; k < rate * 2 / per_call; k++) {
            for (int i = 0; i < per_call; i++)
                pcm[size_t(i)] = int16_t(8000 * sin(2 * M_PI * 1000 * (k * per_call + i) / rate));
            uint8_t out[4096];
            int used = 0, n = 0;
            fns->process(enc, pcm.data(), per_call * 2, &used, out, sizeof(out), &n);
            // A call can produce nothing while the library fills its delay.
            if (n <= 0)
                continue;
            // Frames carrying a StreamMuxConfig give no units. produced still advances past them,
            // so the stamps of later units stay true to time.
            const auto got = latm_units(std::vector<uint8_t>(out, out + n), subframes);
            for (size_t u = 0; u < got.size(); u++) {
                units.push_back(got[u]);
                stamps.push_back(produced + uint32_t(u * size_t(unit_samples)));
            }
            produced += uint32_t(subframes * unit_samples);
        }
        fns->destroy(enc);
        ASSERT_GT(units.size(), 20u);

        const std::string dir = scratch_dir();
        const uint16_t port = free_udp_port();
        const std::string config = asc_hex(c.aot, rate, c.granule, int(info.bit_rate), c.sbr);
        FILE* sdp = fopen((dir + "/in.sdp").c_str(), "w");
        // The AAC-hbr fmtp is sizelength 13 with index lengths 3, matching the 2-byte AU header
        // built per packet below. The clock rate is the codec's sample rate, so the stamps count
        // samples.
        fprintf(sdp,
                "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=aac\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio %u RTP/AVP 96\n"
                "a=rtpmap:96 mpeg4-generic/%d/1\na=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;"
                "sizelength=13;indexlength=3;indexdeltalength=3;config=%s\n",
                port, rate, config.c_str());
        fclose(sdp);
        Child ffmpeg("exec ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i " + dir +
                     "/in.sdp -ac 1 -f s16le -y " + dir + "/out.raw >/dev/null 2>&1");
        // ffmpeg must have bound the port before any packet is sent, or the early units would be
        // lost.
        ASSERT_TRUE(wait_for([&] { return udp_port_bound(port); }, 30));
        Udp out;
        for (size_t i = 0; i < units.size(); i++) {
            const std::vector<uint8_t>& u = units[i];
            // RTP header: version 2, payload type 96, sequence i, timestamp and a fixed SSRC. Then
            // comes a 16-bit AU-headers length, and one AU header holding the unit size shifted
            // left by 3 with index 0.
            std::vector<uint8_t> p = {0x80, 0x60, uint8_t(i >> 8), uint8_t(i), uint8_t(stamps[i] >> 24),
                                      uint8_t(stamps[i] >> 16), uint8_t(stamps[i] >> 8), uint8_t(stamps[i]),
                                      0x12, 0x34, 0x56, 0x78, 0x00, 0x10,
                                      uint8_t((u.size() << 3) >> 8), uint8_t((u.size() << 3) & 0xf8)};
            // The marker bit goes on the last packet.
            if (i + 1 == units.size())
                p[1] |= 0x80;
            p.insert(p.end(), u.begin(), u.end());
            out.send_to(port, p.data(), p.size());
            // Sends are spaced 2 ms apart, and ffmpeg gets 500 ms to drain before it is
            // interrupted.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ffmpeg.interrupt();
        ffmpeg.finish();
        const std::string raw = read_file(dir + "/out.raw");
        (void)!system(("rm -rf " + dir).c_str());
        std::vector<int16_t> decoded(raw.size() / 2);
        memcpy(decoded.data(), raw.data(), decoded.size() * 2);
        const int out_rate = rate;
        ASSERT_GT(decoded.size(), size_t(out_rate / 2)) << config;
        // The dominant frequency of ffmpeg's output must lie within 25 Hz of the 1 kHz tone. The
        // config is printed on failure.
        EXPECT_NEAR(peak_hz(decoded, decoded.size() / 2, out_rate / 20, out_rate), 1000.0, 25.0) << config;
    }
}
