// The audio decoder object in a running framework: its control messages on
// the engine, the refusals that leave everything as it was, and its reports.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "media/media_framework/audio_decoder/tests/mf_audio_decoder_fixture.h"
#include "media/media_framework/engine/mf_blob.h"

namespace mf_audio_decoder_test {
namespace {

// The description bound to a payload type, or null.
const audio_codec_info_t* bound(object& d, uint8_t pt)
{
    for (const audio_decoder_pt_entry& e : d.context()->decoder->pt_table)
        if (e.payload_type == pt)
            return &e.info;
    return nullptr;
}

TEST(AudioDecoderObject, ConfigureBindsCopiesAndRefuses)
{
    object d(0xAD01);
    d.send("configure aac_lc\npayload_type 96\nbit_rate 48000");
    const audio_codec_info_t* aac = bound(d, 96);
    ASSERT_NE(aac, nullptr);
    EXPECT_STREQ(aac->name, "aac_lc");
    EXPECT_EQ(aac->bit_rate, 48000u);
    EXPECT_EQ(aac->sample_rate, 48000u);
    EXPECT_EQ(aac->frame_size_ms, 21.34f);

    d.send("configure speex_wb\npayload_type 97\nframe_size_ms 40\nmax_channels 258\nconceal_with_silence yes");
    const audio_codec_info_t* speex = bound(d, 97);
    ASSERT_NE(speex, nullptr);
    EXPECT_EQ(speex->frame_size_ms, 40.0f);
    EXPECT_EQ(speex->max_channels, 2);  // low 8 bits only
    EXPECT_TRUE(speex->conceal_with_silence);
    EXPECT_TRUE(errors_for(d.handle).empty());

    // No adapter for opus: refused, and payload type 97 keeps its Speex binding.
    d.send("configure opus\npayload_type 97");
    ASSERT_NE(bound(d, 97), nullptr);
    EXPECT_STREQ(bound(d, 97)->name, "speex_wb");
    ASSERT_EQ(errors_for(d.handle).size(), 1u);
    EXPECT_NE(errors_for(d.handle)[0].find("opus"), std::string::npos);

    d.send("configure speex_wb");
    d.send("configure\npayload_type 5");
    d.send("configure nonsense\npayload_type 5");
    const std::vector<std::string> errors = errors_for(d.handle);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[1], "Payload load type not set in audio decoder configure.");
    EXPECT_EQ(errors[2], "Unknown codec (null) in audio decoder.");
    EXPECT_EQ(errors[3], "Unknown codec nonsense in audio decoder.");
    EXPECT_EQ(bound(d, 5), nullptr);

    // "none" unbinds, and the rud key of the same message does not apply.
    d.send("configure none\npayload_type 96\nrud_audio_activity_byte yes");
    EXPECT_EQ(bound(d, 96), nullptr);
    EXPECT_NE(bound(d, 97), nullptr);
}

TEST(AudioDecoderObject, UnknownMessageGivesBothTexts)
{
    object d(0xAD02);
    d.send("reconfigure speex_wb\npayload_type 97");
    EXPECT_EQ(errors_for(d.handle), (std::vector<std::string>{"Unrecognised message reconfigure to audio_decoder.",
                                                              "Unrecognised audio decoder message.\n"}));
}

TEST(AudioDecoderObject, SrtpKeysAreRefusedUnlessTheyFitTheProfile)
{
    object d(0xAD03);
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(0xC0 + i);
    const struct
    {
        const char* text;
        size_t key_bytes;
        bool refused;
    } rows[] = {
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", 30, false},
        {"srtp_configure\nprofile SRTP_AEAD_AES_128_GCM\nssrc 1234abcd", 28, false},
        {"srtp_configure\nprofile SRTP_NONE", 0, false},
        {"srtp_configure\nprofile SRTP_NONE", 30, false},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_8", 30, true},  // a typo
        {"srtp_configure\nprofile", 30, true},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", 0, true},
        {"srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", 29, true},
        {"srtp_configure\nprofile SRTP_AES_256_CM_SHA1_80", 30, true},
        {"srtp_configure\nprofile SRTP_AEAD_AES_256_GCM", 64, true},
    };
    size_t refusals = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::vector<uint8_t> block(row.key_bytes);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = key[i % key.size()];
        d.send(row.text, block);
        refusals += row.refused ? 1 : 0;
        EXPECT_EQ(errors_for(d.handle).size(), refusals);
    }
    // No status carries key bytes, in any form.
    std::lock_guard<std::mutex> lock(record_mutex());
    for (const status_line& s : statuses()) {
        EXPECT_EQ(s.text.find(std::string(key.begin(), key.begin() + 4)), std::string::npos);
        EXPECT_EQ(s.text.find("c0c1c2"), std::string::npos);
        EXPECT_EQ(s.text.find("C0C1C2"), std::string::npos);
    }
}

TEST(AudioDecoderObject, LipsyncLinkTakesOnlyWholeRecords)
{
    object d(0xAD04);
    d.send("lipsync_link\nssrc 1", std::vector<uint8_t>(63, 1));
    d.send("lipsync_link", std::vector<uint8_t>(65, 1));
    d.send("lipsync_link");
    EXPECT_EQ(errors_for(d.handle).size(), 3u);
    d.send("lipsync_link\nssrc 1", std::vector<uint8_t>(64, 0));
    EXPECT_EQ(errors_for(d.handle).size(), 3u);
}

TEST(AudioDecoderObject, RecordingsOutsideTheLimitsDoNotStart)
{
    object d(0xAD05);
    const char* refused[] = {
        "record_to_wav_blob_start\nblob_handle 7\nsample_rate 96000",
        "record_to_wav_blob_start\nblob_handle 7\nsample_rate 4000",
        "record_to_wav_blob_start\nblob_handle 7\nsample_rate 0",
        // 4294967295 ms at 48 kHz: far beyond 32 bits and any block of the allocator.
        "record_to_wav_blob_start\nblob_handle 7\nsample_rate 48000\nmax_length_milliseconds 4294967295",
        "record_to_wav_blob_start\nblob_handle 7\nsample_rate 48000\nmax_length_milliseconds 0",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const size_t before = errors_for(d.handle).size();
        d.send(text);
        EXPECT_EQ(errors_for(d.handle).size(), before + 1);
        EXPECT_EQ(d.context()->record_buffer, nullptr);
    }
    d.send("record_to_wav_blob_start\nblob_handle 7\nsample_rate 16000\nmax_length_milliseconds 1000");
    EXPECT_NE(d.context()->record_buffer, nullptr);
    EXPECT_EQ(d.context()->record_capacity, 16000u);
}

// The recording callback as the engine calls it: leading silence dropped,
// 10 ms blocks resampled, finished into the blob when the next block no
// longer fits.
TEST(AudioDecoderObject, RecordingSkipsLeadingSilenceAndStopsAtCapacity)
{
    object d(0xAD06);
    mf_audio_decoder_context* c = d.context();
    ASSERT_TRUE(mf_audio_decoder_start_recording(c, 0x7001, 16000, 100, true));
    ASSERT_EQ(c->record_capacity, 1600u);
    std::vector<int16_t> silence(160 * 3, 0);
    std::vector<int16_t> tone(160 * 20);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = int16_t(8000 * ((i / 8) % 2 ? 1 : -1));
    mf_audio_decoder_record(c, silence.data(), int(silence.size()), 16000);
    EXPECT_EQ(c->record_written, 0u);
    EXPECT_TRUE(c->skip_start_silence);
    mf_audio_decoder_record(c, tone.data(), int(tone.size()), 16000);
    // 1600 samples of room: ten blocks, finished after the tenth.
    EXPECT_EQ(c->record_buffer, nullptr);
    mf_blob_t* blob = mf_blob_lookup(0x7001);
    ASSERT_NE(blob, nullptr);
    ASSERT_GE(blob->data_size, 44u + 3200u);
    EXPECT_EQ(memcmp(blob->data, "RIFF", 4), 0);
    int16_t first = 0;
    memcpy(&first, blob->data + 44 + 8, 2);
    EXPECT_NE(first, 0);  // no leading silence kept
    mf_blob_destroy(0x7001);
}

// AAC hands 1024 samples at a time: no 10 ms block is lost between calls.
TEST(AudioDecoderObject, RecordingKeepsSamplesAcrossCodecFrames)
{
    object d(0xAD08);
    mf_audio_decoder_context* c = d.context();
    ASSERT_TRUE(mf_audio_decoder_start_recording(c, 0x7002, 48000, 1000, false));
    std::vector<int16_t> frame(1024);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = int16_t(i);
    for (int k = 0; k < 10; k++)
        mf_audio_decoder_record(c, frame.data(), int(frame.size()), 48000);
    EXPECT_EQ(c->record_written, 10240u / 480u * 480u);
    // The third block straddles two calls: its samples follow on from the first call's tail.
    EXPECT_EQ(c->record_carry_count, 10240u % 480u);
    d.send("record_to_wav_blob_stop");
    mf_blob_t* blob = mf_blob_lookup(0x7002);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->data_size, 44u + 2u * 10080u);
    mf_blob_destroy(0x7002);
}

TEST(AudioDecoderObject, ReportsFollowTheirCadence)
{
    object d(0xAD07);
    // The first decoder report at the first periodic call, no energy report unasked.
    ASSERT_TRUE(wait_until([&] { return reports_named(d.handle, "DecoderReport").size() >= 2; }, 10000));
    EXPECT_TRUE(reports_named(d.handle, "EnergyReport").empty());
    d.send("report_energy\ninterval_milliseconds 100");
    ASSERT_TRUE(wait_until([&] { return reports_named(d.handle, "EnergyReport").size() >= 3; }, 10000));
    d.send("report_energy\ninterval_milliseconds 0");
    d.send("behaviour\njson_reports yes");
    ASSERT_TRUE(wait_until([&] { return !texts_for(d.handle, MF_STATUS_JSON_REPORT).empty(); }, 10000));
    const std::string json = texts_for(d.handle, MF_STATUS_JSON_REPORT)[0];
    EXPECT_NE(json.find("\"event\":\"DecoderReport\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"report\":"), std::string::npos) << json;
    // The periodic call never asks for more than 5 s.
    EXPECT_LE(mf_audio_decoder_periodic_tasks(d.ctx, d.o, 0), 450000u);
}

// The energy report's due time, returned by the object's periodic tasks,
// brings their next call forward from the engine's once-a-second pass: the
// reports follow their 200 ms interval. Arrivals are seen by polling every
// millisecond; the first report after configuring is left out (it waits
// for the pass already due).
TEST(AudioDecoderObject, EnergyReportsKeepAnIntervalShorterThanTheTasksPass)
{
    using clock = std::chrono::steady_clock;
    object d(0xAD08);
    d.send("report_energy\ninterval_milliseconds 200");
    std::vector<clock::time_point> arrivals;
    size_t seen = reports_named(d.handle, "EnergyReport").size();
    const clock::time_point deadline = clock::now() + std::chrono::seconds(15);
    while (arrivals.size() < 12 && clock::now() < deadline) {
        const size_t now_seen = reports_named(d.handle, "EnergyReport").size();
        for (; seen < now_seen; seen++)
            arrivals.push_back(clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d.send("report_energy\ninterval_milliseconds 0");
    ASSERT_GE(arrivals.size(), 12u) << "energy reports within 15 s";
    std::vector<double> intervals;
    std::string shown;
    for (size_t i = 2; i < arrivals.size(); i++) {
        intervals.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
        shown += std::to_string(int(intervals.back())) + " ";
    }
    std::vector<double> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted[sorted.size() / 2], 192.0) << shown;
    EXPECT_LE(sorted[sorted.size() / 2], 212.0) << shown;
    EXPECT_LT(sorted.back(), 400.0) << shown;  // no report waits for a later pass
}

} // namespace
} // namespace mf_audio_decoder_test
