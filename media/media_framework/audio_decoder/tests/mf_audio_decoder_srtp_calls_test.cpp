// Many calls' audio decoder objects on one framework, each with its own SRTP
// keys and SSRC, their packets posted from several threads while every call's
// codec and decryption are configured again, call after call, as recordings
// beginning in a burst do: with the same keys (the session kept), and once
// with other keys and back (the session built anew mid-stream). Every call
// keeps decrypting its own packets and none fails authentication: no call's
// keys reach another call's context.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/speex_stuff/speex_interface.h"
#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"
#include "media/media_framework/audio_decoder/tests/mf_audio_decoder_fixture.h"
#include "media/media_framework/engine/mf_blob.h"

namespace mf_audio_decoder_test {
namespace {

constexpr int kCalls = 24;
constexpr int kSenders = 4;

std::vector<uint8_t> call_key(int call, bool other = false)
{
    std::vector<uint8_t> key(30);
    uint32_t x = 0x9E3779B9u * uint32_t(call + 1) + (other ? 77u : 0u);
    for (uint8_t& b : key) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return key;
}

void post_control(const object& d, const std::string& text, const std::vector<uint8_t>& payload = {})
{
    ASSERT_TRUE(mf_object_submit_control(d.ctx, d.handle, text.data(), uint32_t(text.size()),
                                         payload.empty() ? nullptr : payload.data(), uint32_t(payload.size())));
}

TEST(AudioDecoderSrtpCalls, CallsReconfiguredWhilePacketsFlowKeepTheirOwnKeys)
{
    // The collectors outlive the objects joined to them.
    std::vector<std::unique_ptr<object::collector>> outs;
    std::vector<std::unique_ptr<object>> calls;
    std::vector<srtp_context_t*> senders;
    for (int c = 0; c < kCalls; ++c) {
        calls.emplace_back(new object(0xC100 + uint64_t(c)));
        outs.emplace_back(new object::collector);
        calls.back()->join(outs.back().get());
        calls.back()->send("configure speex_wb\npayload_type 97");
        calls.back()->send("srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", call_key(c));
        senders.push_back(srtp_context_create(nullptr, true, "sender"));
        srtp_context_configure(senders.back(), 0, true, SRTP_AES_128_CM_SHA1_80, call_key(c).data(), 30);
    }

    // Twenty milliseconds of a tone per packet.
    std::vector<std::vector<uint8_t>> payloads;
    {
        const audio_codec_info_t info = *mf_find_audio_codec("speex_wb");
        void* encoder = speex_audio_encoder_fns.create(&info);
        for (int k = 0; k < 10; k++) {
            int16_t pcm[320];
            for (int i = 0; i < 320; i++)
                pcm[i] = int16_t(6000 * sin(2 * M_PI * 500 * (k * 320 + i) / 16000.0));
            uint8_t out[256];
            int used = 0, bytes = 0;
            speex_audio_encoder_fns.process(encoder, pcm, sizeof(pcm), &used, out, sizeof(out), &bytes);
            payloads.emplace_back(out, out + bytes);
        }
        speex_audio_encoder_fns.destroy(encoder);
    }
    testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            const auto start = std::chrono::steady_clock::now();
            for (uint16_t seq = 1; !stop; ++seq) {
                for (int c = t; c < kCalls; c += kSenders) {
                    const std::vector<uint8_t>& payload = payloads[seq % payloads.size()];
                    rtp_packet_t* p = rtp_packet_create(nullptr, 97, 0, seq, seq * 320u, 0x5A000000u + uint32_t(c),
                                                        payload.data(), int32_t(payload.size()), nullptr, 0);
                    rtp_packet_t* sent = srtp_process(senders[size_t(c)], p, nullptr);
                    mf_data(kFramework, calls[size_t(c)]->handle, sent->data, uint32_t(sent->length), true);
                    rtp_packet_destroy(sent);
                    rtp_packet_destroy(p);
                }
                std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * seq));
            }
        });
    }
    // Each call configured again, the calls one after another as their
    // recordings begin, while every call's packets keep coming.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < 3; ++round) {
        for (int c = 0; c < kCalls; ++c) {
            post_control(*calls[size_t(c)], "configure speex_wb\npayload_type 97");
            if (round == 1)
                post_control(*calls[size_t(c)], "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", call_key(c, true));
            post_control(*calls[size_t(c)], "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", call_key(c));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }
    // What each call decodes from here on is recorded.
    for (int c = 0; c < kCalls; ++c)
        post_control(*calls[size_t(c)], "record_to_wav_blob_start\nblob_handle " + std::to_string(900 + c) +
                                            "\nsample_rate 8000\nmax_length_milliseconds 10000\nremove_start_silence no");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    for (auto& d : calls)
        EXPECT_TRUE(d->drained());
    const std::string text = testing::internal::GetCapturedStdout();

    EXPECT_EQ(text.find("decryption failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed authentication"), std::string::npos) << text;
    for (int c = 0; c < kCalls; ++c) {
        calls[size_t(c)]->send("record_to_wav_blob_stop");
        mf_blob_t* blob = mf_blob_lookup(uint64_t(900 + c));
        ASSERT_NE(blob, nullptr) << c << " errors " << testing::PrintToString(errors_for(calls[size_t(c)]->handle))
                                 << " reports " << testing::PrintToString(reports_named(calls[size_t(c)]->handle, "DecoderReport"));
        // 1.5 s after the last reconfiguration: at least a second of the call's own media.
        EXPECT_GE(blob->data_size, 44u + 2u * 8000u) << c;
        mf_blob_destroy(uint64_t(900 + c));
    }
    for (srtp_context_t* s : senders)
        srtp_context_destroy(s);
}

} // namespace
} // namespace mf_audio_decoder_test
