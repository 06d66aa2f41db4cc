/*
 * Tests the AAC decoder and encoders through their function tables. It covers round trips of every
 * encoder name through the decoder, the rud AU-header layout, the decoder's error, silence and
 * stats accounting, and interoperation with ffmpeg in both directions. Streams made by ffmpeg are
 * cut into payloads by small LOAS and ADTS readers, and our payloads are wrapped back into LOAS
 * for ffmpeg to read. Decoder and Encoder each own one codec context for a test. Decoder also
 * installs the default frame context, without which decode_frame returns nothing. Results are
 * judged by the peak frequency of a 1 kHz tone, or by aligned_snr against ffmpeg's own decoding.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/audio/aac/aac_interface.h"
#include "media/audio/aac/tests/aac_test_support.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

using aac_test::peak_hz;

// mkdtemp creates a uniquely named directory, which the destructor removes recursively. Joining a
// name with / gives a path inside it.
struct TempDir
{
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/aac_test_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
    std::string operator/(const char* name) const { return path + "/" + name; }
};

// The command's output is discarded, and the result is true only on exit status 0.
bool run(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A missing file gives an empty vector, not a failure.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// A trailing odd byte is dropped. The samples keep the host byte order, which matches ffmpeg's
// s16le output on a little-endian host.
std::vector<int16_t> read_s16(const std::string& path)
{
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// LOAS frames (11-bit sync 0x2B7, 13-bit length) without their 3-byte header.
std::vector<std::vector<uint8_t>> split_loas(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    // The sync check is 0x56 and then the top three bits of the next byte, which together form the
    // 11 sync bits. Splitting stops at the first mismatch or at a truncated frame.
    while (i + 3 <= s.size() && s[i] == 0x56 && (s[i + 1] & 0xe0) == 0xe0) {
        // The length is the low 5 bits of byte 1 and all of byte 2. For example, 0xe1 0x04 gives
        // 0x104 = 260 bytes.
        const size_t len = size_t(((s[i + 1] & 0x1f) << 8) | s[i + 2]);
        if (i + 3 + len > s.size())
            break;
        out.emplace_back(s.begin() + long(i + 3), s.begin() + long(i + 3 + len));
        i += 3 + len;
    }
    return out;
}

// ADTS frames without their header (7 bytes, 9 with CRC).
std::vector<std::vector<uint8_t>> split_adts(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    while (i + 7 <= s.size() && s[i] == 0xff && (s[i + 1] & 0xf0) == 0xf0) {
        // A set protection_absent bit means no CRC and a 7-byte header; a clear bit means 9 bytes.
        const size_t header = (s[i + 1] & 1) ? 7 : 9;
        // The 13-bit ADTS frame length spans bytes 3 to 5 and includes the header. A length below
        // the header size ends the split.
        const size_t len = size_t(((s[i + 3] & 3) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5));
        if (len < header || i + len > s.size())
            break;
        out.emplace_back(s.begin() + long(i + header), s.begin() + long(i + len));
        i += len;
    }
    return out;
}

// The inverse of split_loas. Each payload must be shorter than 8192 bytes, since the size's high
// bits are ORed into the sync byte.
void write_loas(const std::string& path, const std::vector<std::vector<uint8_t>>& payloads)
{
    FILE* f = fopen(path.c_str(), "wb");
    for (const auto& p : payloads) {
        const uint8_t h[3] = {0x56, uint8_t(0xe0 | (p.size() >> 8)), uint8_t(p.size() & 0xff)};
        fwrite(h, 1, 3, f);
        fwrite(p.data(), 1, p.size(), f);
    }
    fclose(f);
}

// Best SNR in dB of b against reference a, a starting near b[centre].
// Where a lies wholly inside b its signal is the same at every lag, so a lag
// whose noise already exceeds that of the best such lag cannot be the best
// and is left there; the lags are tried from the centre outwards, where the
// match usually is. The result is that of summing every lag in full.
double aligned_snr(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int centre, int max_lag)
{
    double whole_signal = 0;
    for (size_t i = 0; i < a.size(); i++)
        whole_signal += double(a[i]) * a[i];
    // If no lag overlaps the reference at all, the -1e9 start is returned.
    double best = -1e9;
    double best_whole_noise = std::numeric_limits<double>::infinity();
    for (int step = 0; step <= 2 * max_lag; step++) {
        // Lags alternate around the centre: steps 0 to 4 give centre, centre-1, centre+1,
        // centre-2, centre+2.
        const int lag = centre + (step % 2 == 0 ? step / 2 : -(step + 1) / 2);
        if (lag >= 0 && long(a.size()) + lag <= long(b.size())) {
            double noise = 0;
            size_t i = 0;
            // Summing stops once the noise passes the best full-overlap noise so far, since this
            // lag can then no longer win.
            for (; i < a.size() && noise <= best_whole_noise; i++) {
                const double d = double(a[i]) - b[i + size_t(lag)];
                noise += d * d;
            }
            // Abandoned lags are skipped. A silent reference gives no full-overlap result.
            if (i < a.size() || whole_signal <= 0)
                continue;
            best_whole_noise = std::min(best_whole_noise, noise);
            best = std::max(best, 10 * log10(whole_signal / (noise + 1e-9)));
            continue;
        }
        // When a only partly overlaps b, signal and noise are summed over the overlapping samples
        // only, so such a lag is always summed in full.
        double signal = 0;
        double noise = 0;
        for (size_t i = 0; i < a.size(); i++) {
            const long j = long(i) + lag;
            if (j < 0 || j >= long(b.size()))
                continue;
            signal += double(a[i]) * a[i];
            const double d = double(a[i]) - b[size_t(j)];
            noise += d * d;
        }
        if (signal > 0)
            best = std::max(best, 10 * log10(signal / (noise + 1e-9)));
    }
    return best;
}

struct Decoder
{
    const audio_codec_fns_t* fns = &aac_audio_decoder_fns;
    void* ctx;
    explicit Decoder(const audio_codec_info_t& info)
    {
        ctx = fns->create(&info);
        audio_codec_control_t c = {};
        c.set_frame_context = 1;
        c.frame_context = audioframe_default_context();
        c.set_name = 1;
        c.name = "test";
        // Control runs only when create succeeded, so tests of unknown names can still build a
        // Decoder.
        if (ctx != nullptr)
            fns->control(ctx, &c);
    }
    ~Decoder()
    {
        if (ctx != nullptr)
            fns->destroy(ctx);
    }
    aac_decoder_t* dec() { return static_cast<aac_decoder_t*>(ctx); }
    // decode_frame over every payload; the samples of all frames, channels interleaved.
    std::vector<int16_t> decode_all(const std::vector<std::vector<uint8_t>>& payloads, int* channels = nullptr)
    {
        std::vector<int16_t> pcm;
        for (const auto& p : payloads) {
            int used = 0;
            audioframe_t* f = fns->decode_frame(ctx, p.data(), int(p.size()), &used);
            // A null frame from decode_frame adds nothing to the result.
            if (f == nullptr)
                continue;
            const int ch = audio_sample_num_channels(f->sample_type);
            // The channel count reported is that of the last frame returned.
            if (channels != nullptr)
                *channels = ch;
            pcm.insert(pcm.end(), audioframe_s16(f), audioframe_s16(f) + f->num_samples * ch);
            audioframe_destroy(f);
        }
        return pcm;
    }
    // Counters are read through a get_stats control request into a zeroed block.
    audio_codec_stats_t stats()
    {
        audio_codec_stats_t s = {};
        audio_codec_control_t c = {};
        c.get_stats = 1;
        c.stats = &s;
        fns->control(ctx, &c);
        return s;
    }
};

// The function table is chosen by the caller, since he_aac has its own table. ctx stays null for a
// name that table refuses.
struct Encoder
{
    const audio_codec_fns_t* fns;
    void* ctx;
    explicit Encoder(const audio_codec_info_t& info, const audio_codec_fns_t* table = &aac_audio_encoder_fns)
        : fns(table), ctx(table->create(&info))
    {
    }
    ~Encoder()
    {
        if (ctx != nullptr)
            fns->destroy(ctx);
    }
};

// Channel c carries hz times (c+1), so interleaving mistakes would show up as wrong frequencies.
std::vector<int16_t> sine(int n, int rate, double hz, int channels = 1, double amplitude = 10000)
{
    std::vector<int16_t> s(size_t(n) * size_t(channels));
    for (int i = 0; i < n; i++)
        for (int c = 0; c < channels; c++)
            s[size_t(i * channels + c)] = int16_t(amplitude * sin(2 * M_PI * hz * (c + 1) * i / rate));
    return s;
}

// Encodes a tone packet by packet as the audio encoder would: one RTP
// packet's worth of samples per call to encode_frame.
std::vector<std::vector<uint8_t>> encode_tone(const audio_codec_info_t& info, int seconds, double hz,
                                              int channels = 1)
{
    Encoder enc(info, strcmp(info.name, "he_aac") == 0 ? &he_aac_audio_encoder_fns : &aac_audio_encoder_fns);
    EXPECT_NE(enc.ctx, nullptr);
    // Samples per RTP packet, rounded to the nearest sample. For example, 48000 Hz with one 20 ms
    // frame gives 960.
    const int per_packet = int((info.sample_rate * info.frames_per_rtp_packet * info.frame_size_ms + 500) / 1000);
    const std::vector<int16_t> pcm = sine(int(info.sample_rate) * seconds, int(info.sample_rate), hz, channels);
    std::vector<std::vector<uint8_t>> payloads;
    // A final partial packet is not encoded.
    for (size_t at = 0; at + size_t(per_packet * channels) <= pcm.size(); at += size_t(per_packet * channels)) {
        audioframe_t* f =
            audioframe_create_from_s16(nullptr, pcm.data() + at, per_packet, channels, nullptr);
        f->metadata.sample_rate = info.sample_rate;
        uint8_t out[1024];
        int used = 0;
        enc.fns->encode_frame(enc.ctx, f, out, sizeof(out), &used);
        audioframe_destroy(f);
        // Calls that produce nothing add no payload. Examples are encoder start-up, or rud input
        // short of two granules.
        if (used > 0)
            payloads.emplace_back(out, out + used);
    }
    return payloads;
}

} // namespace

TEST(AacDecoder, AcceptsOnlyItsSixNames)
{
    for (const audio_codec_info_t& info : mf_audio_codec_descriptors) {
        void* ctx = aac_audio_decoder_fns.create(&info);
        // Spaces around each name stop substring matches, such as aac_lc matching inside
        // aac_lc_raw32k.
        const bool expected = strstr(" aac_ld aac_eld aac_lc aac_rud aac_lc_latm32k aac_lc_raw32k ",
                                     (std::string(" ") + info.name + " ").c_str()) != nullptr;
        EXPECT_EQ(ctx != nullptr, expected) << info.name;
        if (ctx != nullptr)
            aac_audio_decoder_fns.destroy(ctx);
    }
}

// ffmpeg's LATM stream, each LOAS frame without its header as one payload,
// against ffmpeg's own decoding of the same stream.
TEST(AacDecoderPeer, LatmFromFfmpegMatchesItsDecoding)
{
    struct Case
    {
        const char* codec;
        int rate;
        int channels;
        const char* format;
    };
    // For aac_lc_raw32k the payloads are ADTS frames with their headers removed.
    const Case cases[] = {
        {"aac_lc", 48000, 1, "latm"},
        {"aac_lc_latm32k", 32000, 1, "latm"},
        {"aac_lc_raw32k", 32000, 1, "adts"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string stream = dir / "in.aac";
        const std::string ref = dir / "ref.raw";
        ASSERT_TRUE(run("ffmpeg -y -f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(c.rate) +
                        " -t 3 -ac 1 -c:a aac -b:a 64k -f " + c.format + " " + stream));
        ASSERT_TRUE(run(std::string("ffmpeg -y -f ") + (strcmp(c.format, "latm") == 0 ? "loas" : "aac") + " -i " +
                        stream + " -ac 1 -f s16le " + ref));
        const std::vector<uint8_t> bytes = read_file(stream);
        const auto payloads = strcmp(c.format, "latm") == 0 ? split_loas(bytes) : split_adts(bytes);
        ASSERT_GT(payloads.size(), 80u);
        Decoder d(*mf_find_audio_codec(c.codec));
        ASSERT_NE(d.ctx, nullptr);
        const std::vector<int16_t> ours = d.decode_all(payloads);
        const std::vector<int16_t> theirs = read_s16(ref);
        ASSERT_GT(ours.size(), size_t(c.rate * 2));
        // Skip the start-up of both decoders; compare one second in the middle.
        std::vector<int16_t> a(theirs.begin() + c.rate / 2, theirs.begin() + c.rate / 2 + c.rate);
        // The best lag is searched within 4096 samples of rate/2, and the match must reach 50 dB.
        EXPECT_GE(aligned_snr(a, ours, c.rate / 2, 4096), 50.0);
        EXPECT_EQ(d.stats().frames_error, 0u);
    }
}

TEST(AacDecoderPeer, StereoStreamIntoTwoChannelDescriptorGivesStereoFrames)
{
    TempDir dir;
    const std::string stream = dir / "st.latm";
    ASSERT_TRUE(run("ffmpeg -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 1 -ac 2 -c:a aac -b:a 96k "
                    "-f latm " + stream));
    audio_codec_info_t info = *mf_find_audio_codec("aac_lc");
    // The same stream gives stereo frames only when the descriptor allows two channels.
    info.max_channels = 2;
    Decoder d(info);
    int channels = 0;
    const std::vector<int16_t> pcm = d.decode_all(split_loas(read_file(stream)), &channels);
    EXPECT_EQ(channels, 2);
    EXPECT_GT(pcm.size(), 48000u);
    // The same stream into the mono descriptor is mixed down.
    Decoder mono(*mf_find_audio_codec("aac_lc"));
    mono.decode_all(split_loas(read_file(stream)), &channels);
    EXPECT_EQ(channels, 1);
}

// Our LATM payloads, wrapped in LOAS, decode in ffmpeg (one subframe per
// LATM frame at 32 ms).
TEST(AacEncoderPeer, Latm32kDecodesInFfmpeg)
{
    TempDir dir;
    const audio_codec_info_t& info = *mf_find_audio_codec("aac_lc_latm32k");
    write_loas(dir / "ours.latm", encode_tone(info, 2, 1000));
    ASSERT_TRUE(run("ffmpeg -y -f loas -i " + (dir / "ours.latm") + " -ac 1 -f s16le " + (dir / "out.raw")));
    const std::vector<int16_t> pcm = read_s16(dir / "out.raw");
    ASSERT_GT(pcm.size(), 32000u);
    // At 32000 Hz, more than one second of output must carry the 1 kHz tone.
    EXPECT_NEAR(peak_hz(pcm, 16000, 3200, 32000), 1000.0, 10.0);
}

// Every encoder's payloads decode through our decoder back into the tone.
TEST(AacRoundTrip, EveryCodecGivesTheToneBack)
{
    for (const char* name : {"aac_lc", "aac_ld", "aac_eld", "aac_rud", "aac_lc_latm32k"}) {
        SCOPED_TRACE(name);
        const audio_codec_info_t& info = *mf_find_audio_codec(name);
        const auto payloads = encode_tone(info, 2, 1000);
        ASSERT_GT(payloads.size(), 40u);
        Decoder d(info);
        const std::vector<int16_t> pcm = d.decode_all(payloads);
        ASSERT_GT(pcm.size(), info.sample_rate) << "decoded " << pcm.size();
        // The tone is measured at the rate the decoder itself reports.
        EXPECT_NEAR(peak_hz(pcm, pcm.size() / 2, 4800, int(d.dec()->sample_rate)), 1000.0, 15.0);
        EXPECT_EQ(d.stats().frames_error, 0u);
    }
}

TEST(AacEncoder, RudPayloadCarriesTwoAuHeaders)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("aac_rud");
    const auto payloads = encode_tone(info, 1, 1000);
    ASSERT_FALSE(payloads.empty());
    for (const auto& p : payloads) {
        ASSERT_GE(p.size(), 6u);
        // The first two bytes must say 32 bits, that is two AU headers.
        EXPECT_EQ((p[0] << 8) | p[1], 32);
        const size_t a = size_t(((p[2] << 8) | p[3]) >> 3);
        const size_t b = size_t(((p[4] << 8) | p[5]) >> 3);
        // The 3-bit index of the first header must be 0. The sizes of both units plus the 6 header
        // bytes must make up the whole payload.
        EXPECT_EQ(p[3] & 7, 0);
        EXPECT_EQ(6 + a + b, p.size());
    }
}

TEST(AacEncoder, RudRefusesLessThanTwoGranules)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("aac_rud");
    Encoder enc(info);
    // With 480-sample granules, two of them need 960 samples. 959 samples (1918 bytes) is one
    // short, so nothing is consumed and nothing is written.
    std::vector<int16_t> pcm = sine(959, 48000, 1000);
    uint8_t out[1024];
    int in_used = -1, out_used = -1;
    enc.fns->process(enc.ctx, pcm.data(), int(pcm.size() * 2), &in_used, out, sizeof(out), &out_used);
    EXPECT_EQ(in_used, 0);
    EXPECT_EQ(out_used, 0);
}

// AU-header errors of the rud decoder: each gives 480 samples of silence and
// is counted as a bad length (1-3) or a decode error (4).
TEST(AacDecoder, RudHeaderErrors)
{
    struct Case
    {
        std::vector<uint8_t> payload;
        bool bad_length;
    };
    const Case cases[] = {
        {{0x00, 24, 0x00, 0x00}, true},                    // length not a multiple of 16
        {{0x00, 64, 0, 0, 0, 0, 0, 0, 0, 0}, true},        // four headers
        {{0x00, 32, 0x00, 0x08}, true},                    // shorter than the header section
        {{0x00, 16, 0x03, 0x20, 1, 2, 3}, false},          // unit of 100 bytes, 3 present
    };
    for (const Case& c : cases) {
        Decoder d(*mf_find_audio_codec("aac_rud"));
        // The buffer starts filled with 0x5555, so zeros prove that silence was written.
        std::vector<int16_t> out(2048, 0x5555);
        int used = 0, out_used = 0;
        d.fns->process(d.ctx, c.payload.data(), int(c.payload.size()), &used, out.data(), int(out.size() * 2),
                       &out_used);
        // 960 bytes are 480 samples, one granule of silence.
        EXPECT_EQ(out_used, 960);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[479], 0);
        EXPECT_EQ(d.stats().frames_bad_length, c.bad_length ? 1u : 0u);
        EXPECT_EQ(d.stats().frames_error, c.bad_length ? 0u : 1u);
    }
}

TEST(AacDecoder, RudTwoUnitsGiveNineHundredSixtySamples)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("aac_rud");
    const auto payloads = encode_tone(info, 1, 1000);
    Decoder d(info);
    std::vector<int16_t> out(4096);
    int used = 0, out_used = 0;
    d.fns->process(d.ctx, payloads[5].data(), int(payloads[5].size()), &used, out.data(), int(out.size() * 2),
                   &out_used);
    // 1920 bytes are 960 samples, which are the two 480-sample units of one payload. Payload 5 is
    // used to keep clear of encoder start-up.
    EXPECT_EQ(out_used, 1920);
    EXPECT_EQ(d.stats().frames_ok, 2u);
}

TEST(AacDecoder, LatmBeforeConfigurationIsSilentAndDefaultsAfterThousandPayloads)
{
    Decoder d(*mf_find_audio_codec("aac_ld"));
    const uint8_t junk[8] = {0x47, 0xfc, 0, 0, 0, 0, 0, 0};  // LATM frame that reuses a configuration it never had
    std::vector<int16_t> out(4096, 0x1234);
    // For 1000 unconfigured payloads, every sample written must be zero.
    for (int i = 0; i < 1000; i++) {
        int used = 0, out_used = 0;
        d.fns->process(d.ctx, junk, sizeof(junk), &used, out.data(), int(out.size() * 2), &out_used);
        for (int k = 0; k < out_used / 2; k++)
            ASSERT_EQ(out[size_t(k)], 0);
    }
    EXPECT_FALSE(d.dec()->configured);
    int used = 0, out_used = 0;
    d.fns->process(d.ctx, junk, sizeof(junk), &used, out.data(), int(out.size() * 2), &out_used);
    // The 1001st payload leaves the decoder configured, as the test name says.
    EXPECT_TRUE(d.dec()->configured);
}

TEST(AacDecoder, OversizedPayloadIsAnErrorNotAStop)
{
    Decoder d(*mf_find_audio_codec("aac_lc"));
    std::vector<uint8_t> big(40000, 0xab);
    std::vector<int16_t> out(4096);
    int used = 0, out_used = 0;
    // 40000 bytes exceeds AAC_DECODER_MAX_PAYLOAD. The payload is counted as one error and gives
    // no output, and the decoder stays usable.
    d.fns->process(d.ctx, big.data(), int(big.size()), &used, out.data(), int(out.size() * 2), &out_used);
    EXPECT_EQ(out_used, 0);
    EXPECT_EQ(d.stats().frames_error, 1u);
}

TEST(AacDecoder, ConcealmentBeforeEightFramesIsSilence)
{
    Decoder d(*mf_find_audio_codec("aac_lc"));
    std::vector<int16_t> out(4096, 0x1234);
    int used = 0, out_used = 0;
    // A null, empty payload asks for a lost frame. Before eight good frames it yields 1024 silent
    // samples, that is 2048 bytes.
    d.fns->process(d.ctx, nullptr, 0, &used, out.data(), int(out.size() * 2), &out_used);
    EXPECT_EQ(out_used, 2048);
    for (int k = 0; k < 1024; k++)
        ASSERT_EQ(out[size_t(k)], 0);
}

TEST(AacDecoder, DecodeFrameNeedsAFrameContext)
{
    // Without a control call no frame context is set, and decode_frame must return null.
    void* ctx = aac_audio_decoder_fns.create(mf_find_audio_codec("aac_lc"));
    int used = 0;
    const uint8_t p[4] = {};
    EXPECT_EQ(aac_audio_decoder_fns.decode_frame(ctx, p, 4, &used), nullptr);
    aac_audio_decoder_fns.destroy(ctx);
}

TEST(AacDecoder, FrameSizeSwitchIsAdoptedWithOneLogLine)
{
    const auto lc = encode_tone(*mf_find_audio_codec("aac_lc"), 1, 1000);
    const auto ld = encode_tone(*mf_find_audio_codec("aac_ld"), 1, 1000);
    // An LC stream followed by an LD stream into one decoder: frame_size must follow from 1024 to
    // 480, logging exactly one change line.
    Decoder d(*mf_find_audio_codec("aac_lc"));
    testing::internal::CaptureStdout();
    d.decode_all(lc);
    EXPECT_EQ(d.dec()->frame_size, 1024);
    const std::vector<int16_t> after = d.decode_all(ld);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.dec()->frame_size, 480);
    size_t lines = 0;
    for (size_t at = out.find("change configuration"); at != std::string::npos;
         at = out.find("change configuration", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find("change configuration to fs=480 sr=48000"), std::string::npos) << out;
    EXPECT_GT(after.size(), 24000u);
}

TEST(AacDecoderPeer, FramesAtAnUnsupportedRateAreRefused)
{
    TempDir dir;
    const std::string stream = dir / "s.latm";
    ASSERT_TRUE(run("ffmpeg -y -f lavfi -i sine=frequency=1000:sample_rate=22050 -t 1 -ac 1 -c:a aac -b:a 48k -f latm " +
                    stream));
    const auto payloads = split_loas(read_file(stream));
    ASSERT_GT(payloads.size(), 10u);
    Decoder d(*mf_find_audio_codec("aac_lc"));
    testing::internal::CaptureStdout();
    // At 22050 Hz no frame is returned. The decoder still records the stream's rate, and all
    // payloads but at most one count as errors.
    EXPECT_TRUE(d.decode_all(payloads).empty());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.dec()->sample_rate, 22050);
    EXPECT_GE(d.stats().frames_error, payloads.size() - 1);
}
