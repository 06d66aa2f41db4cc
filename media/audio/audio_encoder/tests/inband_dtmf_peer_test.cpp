// In-band digits from the encoder, decoded, resampled by sox to 22050 Hz and
// read back by the multimon-ng DTMF decoder.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/audio_encoder/audio_encoder.h"
#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/speex_stuff/speex_interface.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

TEST(InbandDtmfPeer, MultimonReadsTheDigits)
{
    if (!have_program("sox") || !have_program("multimon-ng"))
        GTEST_SKIP() << "sox or multimon-ng missing";
    // Static because a lambda without captures, which is what the callback needs, can only reach
    // static storage. It is cleared in case the test body runs more than once.
    static std::vector<std::vector<uint8_t>> payloads;
    payloads.clear();
    rtp_packet_builder* pb = rtp_packet_builder_create(nullptr, "dtmf");
    rtp_packet_builder_set_output_callback(pb, nullptr, [](void*, rtp_packet_t* p) {
        // Keeps only the payload, skipping the RTP header.
        payloads.emplace_back(p->data + p->header_length, p->data + p->length);
        return RTP_OUTPUT_OK;
    });
    rtp_packet_builder_set_payload_type(pb, 100);
    audio_encoder_t* enc = audio_encoder_create(nullptr, pb, "dtmf");
    const audio_codec_info_t& info = *mf_find_audio_codec("speex_wb");
    audio_encoder_configure(enc, 100, &info);
    // The expected result below lacks the ',', so that character is not heard as a tone.
    const char* digits = "159#,*0D";
    audio_encoder_dtmf_string(enc, digits, 8, 150, 50, 300, true, 0, 0, 3000, 3000, 1000, 1000,
                              AUDIO_SUBCHANNEL_NORMAL);
    std::vector<int16_t> silence(320, 0);
    // 120 frames of 320 silent samples at 16 kHz drive the encoder for 2.4 s, which is long enough
    // for all the digits.
    for (int k = 0; k < 120; k++) {
        audioframe_t* f = audioframe_create_from_s16(nullptr, silence.data(), 320, 1, nullptr);
        f->metadata.sample_rate = 16000;
        audiofifo_add_frame(enc->fifo, f);
        audioframe_destroy(f);
        audio_encoder_process(enc);
    }
    audio_encoder_destroy(enc);
    rtp_packet_builder_destroy(pb);

    void* dec = speex_audio_decoder_fns.create(&info);
    std::vector<int16_t> pcm;
    for (const auto& p : payloads) {
        int16_t out[320];
        int used = 0, n = 0;
        speex_audio_decoder_fns.process(dec, p.data(), int(p.size()), &used, out, sizeof(out), &n);
        // n is in bytes, so it is halved to get S16 samples.
        pcm.insert(pcm.end(), out, out + n / 2);
    }
    speex_audio_decoder_fns.destroy(dec);
    ASSERT_GT(pcm.size(), 16000u);

    const std::string dir = scratch_dir();
    FILE* f = fopen((dir + "/in.raw").c_str(), "wb");
    fwrite(pcm.data(), 2, pcm.size(), f);
    fclose(f);
    run_command("sox -t raw -r 16000 -e signed -b 16 -c 1 " + dir + "/in.raw -t raw -r 22050 -e signed -b 16 -c 1 " +
                dir + "/out.raw");
    const std::string out = run_command("multimon-ng -q -t raw -a DTMF " + dir + "/out.raw 2>/dev/null");
    (void)!system(("rm -rf " + dir).c_str());
    std::string heard;
    for (const std::string& line : lines_of(out))
        if (line.rfind("DTMF: ", 0) == 0)
            heard += line.substr(6);
    EXPECT_EQ(heard, "159#*0D") << out;
}
