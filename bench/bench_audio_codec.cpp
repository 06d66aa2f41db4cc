// AAC through our adapters beside the bare library: encoding 60 s of 48 kHz
// mono at 64 kbit/s with encode_frame, a bare FDK aacEncEncode loop and
// libavcodec's native AAC encoder; and 500 "aac_lc" decoders fed in turn
// beside 500 bare FDK decoders on the same payloads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "media/audio/aac/aac_interface.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

// 60 s at 48 kHz is 2,880,000 samples; with 1024-sample frames that is 2812.5 frames, so the loops
// below encode 2812 and drop the last 512 samples.
const int kRate = 48000;
const int kSeconds = 60;
const int kFrame = 1024;

// Built once on first call: a 1 kHz and a 3.1 kHz sine whose peaks sum to at most 10000, inside
// int16 range, so nothing clips.
const std::vector<int16_t>& tone()
{
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> s(size_t(kRate) * kSeconds);
        for (size_t i = 0; i < s.size(); i++)
            s[i] = int16_t(8000 * sin(2 * M_PI * 1000 * double(i) / kRate) + 2000 * sin(2 * M_PI * 3100 * double(i) / kRate));
        return s;
    }();
    return pcm;
}

// Each iteration creates the encoder, encodes every whole frame and destroys it, so setup cost is
// inside the timing.
void BM_EncodeFrame(benchmark::State& state)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("aac_lc");
    const std::vector<int16_t>& pcm = tone();
    for (auto _ : state) {
        void* enc = aac_audio_encoder_fns.create(&info);
        uint8_t out[1024];
        for (size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
            // A fresh mono frame per 1024 samples; its sample rate is set afterwards, before
            // encoding.
            audioframe_t* f = audioframe_create_from_s16(nullptr, pcm.data() + at, kFrame, 1, nullptr);
            f->metadata.sample_rate = kRate;
            int n = 0;
            // Neither the return value nor n is checked; n goes to DoNotOptimize so the call
            // cannot be discarded.
            aac_audio_encoder_fns.encode_frame(enc, f, out, sizeof(out), &n);
            benchmark::DoNotOptimize(n);
            audioframe_destroy(f);
        }
        aac_audio_encoder_fns.destroy(enc);
    }
    // Items are input samples, 2,880,000 per iteration, including the 512 never encoded.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pcm.size()));
}
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMillisecond);

void BM_BareFdkEncode(benchmark::State& state)
{
    const std::vector<int16_t>& pcm = tone();
    for (auto _ : state) {
        HANDLE_AACENCODER h = nullptr;
        aacEncOpen(&h, 0, 1);
        // Object type 2 is AAC-LC, and bitrate mode 0 is constant bitrate at the 64000 set next.
        aacEncoder_SetParam(h, AACENC_AOT, 2);
        aacEncoder_SetParam(h, AACENC_BITRATEMODE, 0);
        aacEncoder_SetParam(h, AACENC_BITRATE, 64000);
        aacEncoder_SetParam(h, AACENC_SAMPLERATE, kRate);
        aacEncoder_SetParam(h, AACENC_GRANULE_LENGTH, kFrame);
        aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_MP4_LATM_MCP1);
        aacEncoder_SetParam(h, AACENC_CHANNELMODE, 1);
        aacEncoder_SetParam(h, AACENC_HEADER_PERIOD, 10);
        aacEncoder_SetParam(h, AACENC_TPSUBFRAMES, 2);
        // The all-null call applies the parameters above before the first real frame.
        aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
        uint8_t out[1024];
        for (size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
            void* in_ptr[1] = {const_cast<int16_t*>(pcm.data() + at)};
            // Sizes are in bytes, 1024 samples × 2 bytes, with a 2-byte element for int16.
            INT in_id[1] = {IN_AUDIO_DATA}, in_size[1] = {kFrame * 2}, in_el[1] = {2};
            void* out_ptr[1] = {out};
            // At 64 kbit/s a 1024-sample frame averages 8000 × 1024 / 48000 ≈ 171 bytes, well
            // under the 1024-byte buffer.
            INT out_id[1] = {OUT_BITSTREAM_DATA}, out_size[1] = {sizeof(out)}, out_el[1] = {1};
            AACENC_BufDesc in_desc = {1, in_ptr, in_id, in_size, in_el};
            AACENC_BufDesc out_desc = {1, out_ptr, out_id, out_size, out_el};
            AACENC_InArgs in_args = {};
            in_args.numInSamples = kFrame;
            AACENC_OutArgs out_args = {};
            aacEncEncode(h, &in_desc, &out_desc, &in_args, &out_args);
            benchmark::DoNotOptimize(out_args.numOutBytes);
        }
        aacEncClose(&h);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pcm.size()));
}
BENCHMARK(BM_BareFdkEncode)->Unit(benchmark::kMillisecond);

void BM_LibavcodecAacEncode(benchmark::State& state)
{
    const std::vector<int16_t>& pcm = tone();
    // The native encoder takes planar float, so each frame is converted inside the timed loop.
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    for (auto _ : state) {
        AVCodecContext* c = avcodec_alloc_context3(codec);
        c->sample_rate = kRate;
        c->bit_rate = 64000;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&c->ch_layout, 1);
        avcodec_open2(c, codec, nullptr);
        AVFrame* frame = av_frame_alloc();
        // frame_size is known only after avcodec_open2, which sets it.
        frame->nb_samples = c->frame_size;
        frame->format = c->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
        av_frame_get_buffer(frame, 0);
        AVPacket* pkt = av_packet_alloc();
        for (size_t at = 0; at + size_t(c->frame_size) <= pcm.size(); at += size_t(c->frame_size)) {
            // Ensures the buffer is not shared with the encoder before it is overwritten.
            av_frame_make_writable(frame);
            float* d = reinterpret_cast<float*>(frame->data[0]);
            for (int i = 0; i < c->frame_size; i++)
                d[i] = float(pcm[at + size_t(i)]) / 32768.0f;
            avcodec_send_frame(c, frame);
            // Drains every packet ready so far and discards it; with no final flush, the encoder's
            // buffered tail is never emitted.
            while (avcodec_receive_packet(c, pkt) == 0)
                av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&c);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pcm.size()));
}
BENCHMARK(BM_LibavcodecAacEncode)->Unit(benchmark::kMillisecond);

// One second of "aac_lc" payloads from our encoder (two access units each).
const std::vector<std::vector<uint8_t>>& payloads()
{
    // Encodes only the first second: 48000 samples give 46 whole frames, and a payload is kept
    // only when process produced output.
    static const std::vector<std::vector<uint8_t>> p = [] {
        std::vector<std::vector<uint8_t>> out;
        void* enc = aac_audio_encoder_fns.create(mf_find_audio_codec("aac_lc"));
        const std::vector<int16_t>& pcm = tone();
        uint8_t buf[1024];
        for (size_t at = 0; at + kFrame <= size_t(kRate); at += kFrame) {
            int used = 0, n = 0;
            // The input length is in bytes, two per sample.
            aac_audio_encoder_fns.process(enc, pcm.data() + at, kFrame * 2, &used, buf, sizeof(buf), &n);
            if (n > 0)
                out.emplace_back(buf, buf + n);
        }
        aac_audio_encoder_fns.destroy(enc);
        return out;
    }();
    return p;
}

const int kStreams = 500;

// Decoders are built outside the timed loop; each iteration feeds one payload to all 500.
void BM_Decode500Streams(benchmark::State& state)
{
    const auto& p = payloads();
    std::vector<void*> decoders;
    for (int i = 0; i < kStreams; i++) {
        decoders.push_back(aac_audio_decoder_fns.create(mf_find_audio_codec("aac_lc")));
        audio_codec_control_t c = {};
        c.set_frame_context = 1;
        c.frame_context = audioframe_default_context();
        aac_audio_decoder_fns.control(decoders.back(), &c);
    }
    size_t k = 0;
    for (auto _ : state) {
        // k cycles through the payloads and wraps, so every decoder sees the same sequence in
        // order.
        const std::vector<uint8_t>& payload = p[k++ % p.size()];
        for (void* d : decoders) {
            int used = 0;
            audioframe_t* f = aac_audio_decoder_fns.decode_frame(d, payload.data(), int(payload.size()), &used);
            // A null result, no frame or an error, is simply skipped.
            if (f != nullptr)
                audioframe_destroy(f);
        }
    }
    for (void* d : decoders)
        aac_audio_decoder_fns.destroy(d);
    state.SetItemsProcessed(int64_t(state.iterations()) * kStreams);
}
BENCHMARK(BM_Decode500Streams);

void BM_BareFdkDecode500Streams(benchmark::State& state)
{
    const auto& p = payloads();
    std::vector<HANDLE_AACDECODER> decoders;
    for (int i = 0; i < kStreams; i++) {
        // LATM transport with one layer, matching the encoder's TT_MP4_LATM_MCP1.
        decoders.push_back(aacDecoder_Open(TT_MP4_LATM_MCP1, 1));
        aacDecoder_SetParam(decoders.back(), AAC_PCM_MAX_OUTPUT_CHANNELS, 1);
    }
    std::vector<int16_t> out(4096);
    size_t k = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& payload = p[k++ % p.size()];
        for (HANDLE_AACDECODER d : decoders) {
            UCHAR* buf[1] = {const_cast<UCHAR*>(payload.data())};
            const UINT size[1] = {UINT(payload.size())};
            UINT valid = size[0];
            // Fill copies the payload in and leaves the unconsumed count in valid; DecodeFrame
            // then repeats until it stops returning OK, draining every frame the payload holds.
            aacDecoder_Fill(d, buf, size, &valid);
            while (aacDecoder_DecodeFrame(d, out.data(), INT(out.size()), 0) == AAC_DEC_OK) {
            }
        }
    }
    for (HANDLE_AACDECODER d : decoders)
        aacDecoder_Close(d);
    // Items are payloads decoded, 500 per iteration across all streams.
    state.SetItemsProcessed(int64_t(state.iterations()) * kStreams);
}
BENCHMARK(BM_BareFdkDecode500Streams);

} // namespace
