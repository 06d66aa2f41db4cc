// The recorder's audio road through the driver: ffmpeg's Speex tone over
// SRTP into an audio decoder, its output through a sync pipe into ffmpeg's
// WAV writer; the file holds the whole tone at its pitch and the statuses
// carry the decoder reports. Plain RTCP sender reports reach the decoder as
// lip-sync texts and an unknown object type is answered with an error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include "cmake/zq_test_file.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/testing/mf_test_driver.h"

extern char** environ;

namespace {

using mf_testing::ZqMfTestDriver;

bool run(const std::string& cmd)
{
    const int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

ZqMfTestDriver* driver()
{
    static std::string dir = [] {
        char t[] = "/tmp/mf_driver_XXXXXX";
        return std::string(mkdtemp(t));
    }();
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("Quenda", dir);
    return d;
}

std::string base64_of(const std::vector<uint8_t>& in)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? in[i + 2] : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

std::vector<std::string> reports(mf_object_handle_t object, const std::string& name)
{
    std::vector<std::string> out;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == object && s.type == MF_STATUS_REPORT && s.text.compare(0, name.size() + 1, name + "\n") == 0)
            out.push_back(s.text);
    return out;
}

long long value_of(const std::string& report, const std::string& key)
{
    const size_t at = report.find("\n" + key + " ");
    return at == std::string::npos ? -1 : std::stoll(report.substr(at + key.size() + 2));
}

double goertzel(const std::vector<int16_t>& s, size_t from, size_t n, double hz, double rate)
{
    const double k = 2 * cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; i++) {
        const double c = s[from + i] + k * a - b;
        b = a;
        a = c;
    }
    return a * a + b * b - k * a * b;
}

// Samples of a 16-bit mono WAV file written by ffmpeg (data chunk found by name).
std::vector<int16_t> wav_samples(const std::string& path)
{
    const std::vector<uint8_t> d = zq_test_read_file(path);
    for (size_t at = 12; at + 8 <= d.size();) {
        const uint32_t size = uint32_t(d[at + 4] | d[at + 5] << 8 | d[at + 6] << 16 | d[at + 7] << 24);
        if (memcmp(&d[at], "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, d.size() - at - 8) / 2;
            std::vector<int16_t> s(n);
            memcpy(s.data(), &d[at + 8], n * 2);
            return s;
        }
        at += 8 + size;
    }
    return {};
}

// A decoder's reports added up. FramesDecoded, PacketsReceived and
// OutputBufferOverflow count per report interval; the late skips,
// concealments and timestamp resets count from the start, so their last
// value is the total. FramesDecoded counts every codec call, concealment
// included: the packets decoded are the codec calls less the concealments,
// and a packet received but neither decoded nor skipped as late is missing.
struct decoder_totals
{
    long long frames = 0, received = 0, overflow_samples = 0;
    long long requested = 0, gaps = 0, late = 0, resets = 0;
    long long missing = 0;
    // At the report after the one that saw the first 2 s of packets in: the
    // start-up is over and a backlog it left has been worked off.
    long long missing_at_start = -1, gaps_at_start = -1;
};

decoder_totals decoder_totals_of(const std::vector<std::string>& list)
{
    decoder_totals t;
    int since_start = 0;
    for (const std::string& r : list) {
        auto count = [&](const char* key) { return std::max(0ll, value_of(r, key)); };
        const long long frames = count("FramesDecoded"), received = count("PacketsReceived");
        const long long requested = count("ConcealedAudioRequest"), gaps = count("ConcealedAudioGap");
        const long long late = count("PacketsSkippedLate");
        t.missing += received - (frames - (requested - t.requested) - (gaps - t.gaps)) - (late - t.late);
        t.frames += frames;
        t.received += received;
        t.overflow_samples += count("OutputBufferOverflow");
        t.requested = requested;
        t.gaps = gaps;
        t.late = late;
        t.resets = count("ExpectedTSReset");
        if (t.received >= 100 && ++since_start == 2) {
            t.missing_at_start = t.missing;
            t.gaps_at_start = t.gaps;
        }
    }
    return t;
}

// A 1 kHz tone at an eighth of full scale with noise 30 dB below it. Once
// Speex's decoder has concealed a frame of a pure synthetic tone, its pitch
// predictor runs away into full-scale noise for seconds; with a little noise
// under the tone it comes back within a few frames, so a packet a loaded
// machine made late costs that packet only.
constexpr const char* kNoisyTone = "aevalsrc=0.125*sin(2*PI*1000*t)+0.008*(2*random(0)-1):s=16000";

TEST(MfTestDriver, SpeexOverSrtpToTheSyncPipesFfmpeg)
{
    if (!run("command -v ffmpeg >/dev/null"))
        GTEST_SKIP() << "ffmpeg missing";
    ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    constexpr mf_object_handle_t kDecoder = 65536, kPipe = 65537;
    char t[] = "/tmp/mf_driver_out_XXXXXX";
    const std::string out_dir = mkdtemp(t);
    const std::string wav = out_dir + "/out.wav";

    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(0x61 + 3 * i);
    ASSERT_TRUE(d->create(kDecoder, "audio_decoder"));
    ASSERT_TRUE(d->start_audio_pipe(kPipe, wav));
    d->connect(kDecoder, kPipe);
    d->control(kDecoder, "configure speex_wb\npayload_type 97\nbit_rate 16000");
    d->control(kDecoder, "srtp_configure\nprofile SRTP_AES_128_CM_SHA1_80", key);
    const uint16_t port = d->listen(kDecoder);
    ASSERT_NE(port, 0);

    pid_t ffmpeg = -1;
    const std::string command =
        "exec ffmpeg -nostdin -loglevel error -re -f lavfi -i '" + std::string(kNoisyTone) + "' -t 10 -c:a libspeex "
        "-payload_type 97 -f rtp -srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " + base64_of(key) +
        " srtp://127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&ffmpeg, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    waitpid(ffmpeg, &status, 0);
    // The last packets, and the pipe's FIFO run dry after them: a report
    // with no packet in its interval and concealment asked for in it. Until
    // then the stream's last 100 ms or more (the FIFO's delay and what it
    // lengthened) wait in the FIFO, and destroying the pipe would cut them
    // off the file; on a loaded machine a report can come that soon.
    const size_t at_end = reports(kDecoder, "DecoderReport").size();
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<std::string> r = reports(kDecoder, "DecoderReport");
            for (size_t i = std::max<size_t>(at_end, 1); i < r.size(); i++) {
                if (value_of(r[i], "PacketsReceived") <= 0 &&
                    value_of(r[i], "ConcealedAudioRequest") > value_of(r[i - 1], "ConcealedAudioRequest"))
                    return true;
            }
            return false;
        },
        10000));
    EXPECT_NEAR(double(d->datagrams_in()), 500, 2);
    EXPECT_EQ(d->sender_reports_in(), 0u);  // SRTCP is not read by the driver
    mf_testing::audio_pipe_counts pipe;
    ASSERT_TRUE(d->audio_pipe_counts_of(kPipe, &pipe));
    ASSERT_EQ(d->finish_audio_pipe(kPipe), 0);

    const std::vector<std::string> decoder_reports = reports(kDecoder, "DecoderReport");
    bool payload_type = false;
    for (const std::string& r : decoder_reports) {
        payload_type |= value_of(r, "PayloadType") == 97;
        EXPECT_EQ(value_of(r, "PacketsLost"), r.find("\nPacketsLost ") == std::string::npos ? -1 : 0) << r;
    }
    EXPECT_TRUE(payload_type);
    // Every packet reached the decoder and was decoded, or skipped as late
    // where a concealment had stood in for it, except those the decoder trims
    // at start-up: while it has run at most ten times it cuts a backlog of
    // more than five packets back by one packet per arrival. A machine that
    // starves the decoder as the stream starts builds such a backlog. Past
    // the start-up no packet may go missing, nor leave a gap in the
    // timestamps for concealment to fill (a gap of one packet is tried with
    // error correction first, a codec call of its own, so the gap count
    // rather than the missing count shows it).
    const decoder_totals totals = decoder_totals_of(decoder_reports);
    ASSERT_NEAR(double(totals.received), 500, 2);
    const std::string calls = "\n" + std::to_string(totals.frames) + " codec calls, " +
                              std::to_string(totals.requested) + " concealments on request, " +
                              std::to_string(totals.gaps) + " in gaps, " + std::to_string(totals.late) + " late";
    ASSERT_GE(totals.missing_at_start, 0) << calls;
    EXPECT_LE(totals.missing, totals.missing_at_start + 3) << "missing after the start-up" << calls;
    EXPECT_EQ(totals.gaps, totals.gaps_at_start) << "gaps after the start-up" << calls;
    EXPECT_GE(totals.missing, -3) << calls;
    const long long trimmed = std::max(0ll, totals.missing);
    // The sync pipe asks for a concealment whenever its FIFO runs dry (after
    // the last packet until the FIFO gives up on the stream 4 s later, and on
    // the odd underrun in mid-stream); each one in mid-stream makes the packet
    // it stood in for late.
    EXPECT_LE(totals.late, totals.requested);

    const std::vector<int16_t> s = wav_samples(wav);
    ASSERT_GT(s.size(), 48000u * 8);
    // The pipe writes whole 20 ms blocks; the sync pipe's FIFO fades the
    // stream in from its first block on, so the tone starts at the first
    // block that is not silent.
    constexpr size_t kBlock = 960;
    constexpr double kToneLevel = 32768.0 / 8 / M_SQRT2;  // ffmpeg's sine at an eighth of full scale
    auto block_rms = [&](size_t b) {
        double sum = 0;
        for (size_t i = b * kBlock; i < (b + 1) * kBlock; i++)
            sum += double(s[i]) * s[i];
        return std::sqrt(sum / kBlock);
    };
    const size_t blocks = s.size() / kBlock;
    // The blocks' levels, one character each, for the messages below.
    auto level_map = [&] {
        std::string map = "\nblock levels ('.' silent, '-' below the tone, '#' at it, '!' louder):";
        for (size_t b = 0; b < blocks; b++) {
            const double level = block_rms(b);
            map += (b % 100 == 0 ? "\n" : "");
            map += level < 50 ? '.' : level < 0.9 * kToneLevel ? '-' : level < 1.1 * kToneLevel ? '#' : '!';
        }
        return map;
    };
    size_t start = 0;
    while (start < blocks && block_rms(start) < 50)
        start++;
    ASSERT_LT(start + 400, blocks) << level_map();
    // The steady level is the median of the blocks that carry sound: after a
    // stall the stream may fall silent for seconds while concealment stands
    // in for it and its late packets are skipped.
    std::vector<double> levels;
    for (size_t b = start; b < blocks; b++) {
        if (block_rms(b) >= 50)
            levels.push_back(block_rms(b));
    }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    const double steady = levels[levels.size() / 2];
    ASSERT_GT(steady, 1000.0) << level_map();
    // Once the stream has ended the FIFO asks for concealment whenever it
    // holds 20 ms or less, so Speex's concealment follows the tone, fading,
    // every other block until the FIFO gives up on the stream. The tone's
    // end is the end of the last block at full level: the last packet's, or
    // the first concealed block, which still carries the tone at full level.
    // Full level is at most the tone's.
    const double full = std::min(steady, kToneLevel);
    size_t end = blocks;
    while (end > start && block_rms(end - 1) < 0.9 * full)
        end--;
    const double span = double(end - start) * kBlock / 48000.0;
    // The tone spans the whole 10 s less what the road left out of its own
    // accord, each piece counted: packets trimmed at start-up, audio that the
    // pipe's FIFO drained or shortened to hold its delay (it drains to 100 ms
    // during its first 200 ms, so a stream that starts in a burst loses its
    // head), steps lost to a full ring and frames the FIFO refused. A packet
    // skipped as late had a concealment stand in for it, fading: when that
    // comes at the end of the stream, the full level ends early.
    const double left_out = 0.020 * double(trimmed + totals.late) +
                            double(pipe.drained_ms + pipe.shortened_ms) / 1000.0 + 0.020 * pipe.steps_dropped +
                            double(totals.overflow_samples) / 16000.0;
    const std::string counted = "\n" + std::to_string(trimmed) + " packets trimmed at start-up, " +
                                std::to_string(pipe.drained_ms) + " ms drained, " +
                                std::to_string(pipe.shortened_ms) + " ms shortened, " +
                                std::to_string(pipe.lengthened_ms) + " ms lengthened, " +
                                std::to_string(pipe.steps_dropped) + " steps dropped, " +
                                std::to_string(totals.overflow_samples) + " samples refused, " +
                                std::to_string(totals.late) + " packets late";
    EXPECT_GE(span, 10.0 - 0.040 - left_out) << counted << level_map();
    // An underrun in mid-stream writes a silent block and the concealment
    // then takes the late packet's place, 20 ms more each; the FIFO may also
    // lengthen its queue by 10 ms steps after underruns.
    EXPECT_LE(span, 10.0 + 0.5 + 0.03 * double(totals.late) + pipe.lengthened_ms / 1000.0) << counted << level_map();
    // The pitch over the middle of the longest stretch at full level, up to
    // 4 s of it: a stall can leave seconds of silence anywhere in the stream.
    size_t run_from = start, run_length = 0;
    for (size_t b = start, n = 0; b < end; b++) {
        n = block_rms(b) >= 0.9 * full ? n + 1 : 0;
        if (n > run_length) {
            run_length = n;
            run_from = b + 1 - n;
        }
    }
    ASSERT_GE(run_length, 50u) << "no second of the tone at full level" << level_map();
    const size_t pitch_blocks = std::min<size_t>(run_length, 200);
    const size_t pitch_from = (run_from + (run_length - pitch_blocks) / 2) * kBlock;
    double best = 0, best_power = -1;
    for (double f = 990; f <= 1010; f += 0.25) {
        const double p = goertzel(s, pitch_from, pitch_blocks * kBlock, f, 48000);
        if (p > best_power) {
            best_power = p;
            best = f;
        }
    }
    EXPECT_NEAR(best, 1000.0, 2.0);

    // The tone's level and shape: never louder and never clipped, for a
    // stream decoded whole, without a concealment, skip or trim, which a
    // loaded machine does not always give.
    if (totals.late == 0 && totals.gaps == 0 && totals.resets == 0 && trimmed == 0) {
        EXPECT_NEAR(steady, kToneLevel, 0.05 * kToneLevel);
        int peak = 0;
        size_t loud = 0;
        for (size_t b = start; b < blocks; b++) {
            loud += block_rms(b) > 1.1 * kToneLevel ? 1 : 0;
            for (size_t i = b * kBlock; i < (b + 1) * kBlock; i++)
                peak = std::max(peak, std::abs(int(s[i])));
        }
        EXPECT_EQ(loud, 0u) << level_map();
        // The tone and its noise peak at 1.5 times the tone's level before
        // coding, at 1.63 times after; a runaway decoder reaches full scale.
        EXPECT_LT(peak, int(2.0 * kToneLevel));
    }
    d->destroy(kDecoder);
    run("rm -rf " + out_dir);
}

// A decoder connected to a sync pipe hands out its lip-sync target as
// "LipSyncLink" data at its reports; the driver passes each record on to
// the linked object as a "lipsync_link" text with the record attached. An
// audio decoder takes only the 64-byte video record there, so the one it
// receives here is refused with its length named: proof that the record
// went through whole.
TEST(MfTestDriver, LipSyncLinkDataIsForwardedAsLipsyncLink)
{
    if (!run("command -v ffmpeg >/dev/null"))
        GTEST_SKIP() << "ffmpeg missing";
    ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    constexpr mf_object_handle_t kFrom = 65540, kPipe = 65541, kTo = 65542;
    char t[] = "/tmp/mf_driver_out_XXXXXX";
    const std::string out_dir = mkdtemp(t);
    ASSERT_TRUE(d->create(kFrom, "audio_decoder"));
    ASSERT_TRUE(d->create(kTo, "audio_decoder"));
    ASSERT_TRUE(d->start_audio_pipe(kPipe, out_dir + "/out.wav"));
    d->link_lipsync(kFrom, kTo);
    d->connect(kFrom, kPipe);

    auto link_data = [&] {
        std::vector<mf_testing::data_entry> out;
        for (const mf_testing::data_entry& e : d->data())
            if (e.object == kFrom && e.tag == "LipSyncLink")
                out.push_back(e);
        return out;
    };
    const std::string refusal = "lipsync_link: a record of 64 bytes is needed, ";
    auto refusals = [&] {
        std::vector<std::string> out;
        for (const mf_testing::status_entry& s : d->statuses())
            if (s.object == kTo && s.type == MF_STATUS_ERROR && s.text.find(refusal) != std::string::npos)
                out.push_back(s.text);
        return out;
    };
    // The first record comes with the first report after the connection.
    ASSERT_TRUE(wait_until([&] { return !link_data().empty() && !refusals().empty(); }, 20000));
    const size_t length = link_data().front().bytes.size();
    EXPECT_GT(length, 0u);
    EXPECT_NE(length, 64u);
    EXPECT_NE(refusals().front().find(refusal + std::to_string(length) + " given."), std::string::npos)
        << refusals().front();
    // Every record reaches the linked object, and only that one.
    ASSERT_TRUE(wait_until([&] { return refusals().size() >= link_data().size(); }, 10000));
    for (const mf_testing::status_entry& s : d->statuses()) {
        if (s.object != kTo) {
            EXPECT_EQ(s.text.find(refusal), std::string::npos) << s.text;
        }
    }

    EXPECT_EQ(d->finish_audio_pipe(kPipe), 0);
    d->destroy(kFrom);
    d->destroy(kTo);
    run("rm -rf " + out_dir);
}

// RTP that an object sends out goes to the driver's UDP port for it: an
// RTP muxer with one substream passes the datagrams received for it on,
// unchanged and in order, and nothing of another SSRC.
TEST(MfTestDriver, ObjectRtpOutReachesTheUdpPort)
{
    ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    constexpr mf_object_handle_t kMuxer = 65543;
    ASSERT_TRUE(d->create(kMuxer, "rtp_muxer"));
    d->control(kMuxer, "add_substream\nssrc 1234abcd");
    // Messages are applied in order: once an unknown one after it is
    // answered, the substream is in place for the first datagram.
    d->control(kMuxer, "zz_substream_marker");
    ASSERT_TRUE(wait_until([&] {
        for (const mf_testing::status_entry& s : d->statuses())
            if (s.object == kMuxer && s.type == MF_STATUS_ERROR &&
                s.text == "Unrecognised message zz_substream_marker to rtp_muxer.")
                return true;
        return false;
    }, 20000));
    const uint16_t in_port = d->listen(kMuxer);
    ASSERT_NE(in_port, 0);

    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(out, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t n = sizeof(a);
    getsockname(out, reinterpret_cast<sockaddr*>(&a), &n);
    d->send_rtp_to(kMuxer, ntohs(a.sin_port));

    auto packet = [](uint32_t ssrc, uint16_t seq) {
        std::vector<uint8_t> p = {0x80, 0x80 | 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, uint8_t(seq >> 8), uint8_t(seq),
                                  uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
        for (int i = 0; i < 40; i++)
            p.push_back(uint8_t(seq * 7 + i));
        return p;
    };
    const int in = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(in_port);
    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t seq = 100; seq < 110; seq++) {
        sent.push_back(packet(0x1234abcd, seq));
        sendto(in, sent.back().data(), sent.back().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        const std::vector<uint8_t> other = packet(0x0badf00d, seq);
        sendto(in, other.data(), other.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    close(in);

    std::vector<std::vector<uint8_t>> received;
    timeval tv{0, 200000};
    setsockopt(out, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < sent.size() + 1 && std::chrono::steady_clock::now() < end) {
        uint8_t b[2048];
        const ssize_t got = recv(out, b, sizeof(b), 0);
        if (got > 0)
            received.emplace_back(b, b + got);
        else if (received.size() == sent.size())
            break;  // all in, and nothing more came within the timeout
    }
    close(out);
    EXPECT_EQ(received, sent);
    d->destroy(kMuxer);
}

// Concealment requests come from the consumer's thread while the packets
// are decoded on a framework worker: asked for 20 times a second from a
// thread of its own all through a plain RTP Speex stream, they are served
// by runs of the object.
TEST(MfTestDriver, ConcealmentRequestsFromAnotherThreadAreServed)
{
    if (!run("command -v ffmpeg >/dev/null"))
        GTEST_SKIP() << "ffmpeg missing";
    ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    constexpr mf_object_handle_t kDecoder = 65544, kPipe = 65545;
    char t[] = "/tmp/mf_driver_out_XXXXXX";
    const std::string out_dir = mkdtemp(t);
    ASSERT_TRUE(d->create(kDecoder, "audio_decoder"));
    // The request entry of output 0 as the sync pipe's FIFO gets it, taken
    // before the connection that hands it on.
    mf_global_context* ctx = mf_get_global_context(d->framework());
    mf_object_t* object = mf_lookup_object(d->framework(), kDecoder);
    ASSERT_NE(object, nullptr);
    audio_output_t* output = object->call_table.get_audio_output(ctx, object, 0);
    ASSERT_NE(output, nullptr);
    const audio_request_fn request = output->request;
    void* const request_user = output->request_user_data;
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(d->start_audio_pipe(kPipe, out_dir + "/out.wav"));
    d->connect(kDecoder, kPipe);
    d->control(kDecoder, "configure speex_wb\npayload_type 97\nbit_rate 16000");
    const uint16_t port = d->listen(kDecoder);
    ASSERT_NE(port, 0);

    const uint32_t datagrams_before = d->datagrams_in();
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        while (!stop.load()) {
            request(request_user, 3, 0.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_TRUE(run("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=1000:sample_rate=16000 -t 4 "
                    "-c:a libspeex -payload_type 97 -f rtp rtp://127.0.0.1:" + std::to_string(port) +
                    " >/dev/null 2>&1"));
    stop = true;
    requester.join();
    const uint32_t datagrams = d->datagrams_in() - datagrams_before;
    EXPECT_NEAR(double(datagrams), 200, 2);
    // A report after the last packet and the last request.
    const size_t at_end = reports(kDecoder, "DecoderReport").size();
    ASSERT_TRUE(wait_until([&] { return reports(kDecoder, "DecoderReport").size() > at_end + 1; }, 10000));
    EXPECT_EQ(d->finish_audio_pipe(kPipe), 0);

    // Each served request conceals one frame; the packet it stood in for
    // then comes late and is skipped, so skips never outnumber requests.
    const decoder_totals totals = decoder_totals_of(reports(kDecoder, "DecoderReport"));
    EXPECT_GT(totals.requested, 20);
    EXPECT_LE(totals.late, totals.requested);
    d->destroy(kDecoder);
    run("rm -rf " + out_dir);
}

TEST(MfTestDriver, PlainSenderReportsBecomeLipSyncTexts)
{
    ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    constexpr mf_object_handle_t kDecoder = 65538;
    ASSERT_TRUE(d->create(kDecoder, "audio_decoder"));
    const uint16_t port = d->listen(kDecoder);
    ASSERT_NE(port, 0);
    const uint32_t before = d->sender_reports_in();
    // A sender report (28 bytes) and one with SRTCP's index and tag after it.
    const uint8_t sr[28] = {0x80, 200, 0, 6, 0, 0, 0, 1, 0xE8, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0x12, 0x34};
    std::vector<uint8_t> srtcp(sr, sr + 28);
    srtcp.resize(28 + 14, 0xAA);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port + 1));
    sendto(fd, srtcp.data(), srtcp.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sendto(fd, sr, sizeof(sr), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    close(fd);
    ASSERT_TRUE(wait_until([&] { return d->sender_reports_in() > before; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(d->sender_reports_in(), before + 1);
    // Nothing the decoder did not understand.
    for (const mf_testing::status_entry& s : d->statuses()) {
        if (s.object == kDecoder) {
            EXPECT_NE(s.type, MF_STATUS_ERROR) << s.text;
        }
    }
    d->destroy(kDecoder);
}

TEST(MfTestDriver, UnknownTypeIsAnsweredWithAnError)
{
    ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    d->control(0, "create no_such_type\nhandle 65539");
    ASSERT_TRUE(wait_until(
        [&] {
            for (const mf_testing::status_entry& s : d->statuses())
                if (s.type == MF_STATUS_ERROR && s.text.find("no_such_type") != std::string::npos)
                    return true;
            return false;
        },
        10000));
}

// A producer for the RTP sink: every packet posted to it leaves through its
// RTP output 0 on its own worker.
struct test_rtp_source
{
    rtp_output out;
};

bool source_rtp(mf_global_context*, mf_object_t* object, rtp_packet* packet)
{
    rtp_output_send(&static_cast<test_rtp_source*>(object->state)->out, packet);
    return false;
}

void source_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* s = static_cast<test_rtp_source*>(mf_malloc(ctx, sizeof(test_rtp_source), "test rtp source"));
    rtp_output_init(&s->out);
    object->state = s;
}

void source_destroy(mf_global_context* ctx, mf_object_t* object)
{
    auto* s = static_cast<test_rtp_source*>(object->state);
    rtp_output_destroy(&s->out);
    mf_free(ctx, s);
    object->state = nullptr;
}

rtp_output* source_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    return index == 0 ? &static_cast<test_rtp_source*>(object->state)->out : nullptr;
}

const mf_object_call_table_t kSourceTable = [] {
    mf_object_call_table_t t{};
    t.name = "driver_test_rtp_source";
    t.priority = 2;
    t.media_type = 1;
    t.process_rtp = source_rtp;
    t.create = source_create;
    t.destroy = source_destroy;
    t.get_rtp_output = source_output;
    return t;
}();

int loopback_receiver(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return -1;
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Packets through a producer's RTP output 0 into the sink's input reach the
// sink's port unchanged and in order; once disconnected nothing more comes,
// and a sink given a bad port keeps its earlier one.
TEST(MfTestDriver, RtpSinkSendsItsInputToItsPort)
{
    ZqMfTestDriver* d = driver();
    ASSERT_NE(d, nullptr);
    if (mf_find_object_type(kSourceTable.name) == nullptr) {
        ASSERT_TRUE(mf_register_object(&kSourceTable));
    }
    constexpr mf_object_handle_t kSource = 65550, kSink = 65551;
    uint16_t out_port = 0;
    const int out = loopback_receiver(&out_port);
    ASSERT_GE(out, 0);
    ASSERT_TRUE(d->create(kSource, kSourceTable.name));
    ASSERT_TRUE(d->create_rtp_sink(kSink, out_port));
    d->control(kSink, "port 0");
    d->control(kSink, "port 70000");
    d->connect(kSource, 0, kSink, 0);
    const uint16_t in_port = d->listen(kSource);
    ASSERT_NE(in_port, 0);

    const int in = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(in_port);
    auto packet = [](uint16_t seq, size_t size) {
        std::vector<uint8_t> p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 1, 2, 3, 0xCA, 0xFE, 0xF0, 0x0D};
        for (size_t i = 0; i < size; i++)
            p.push_back(uint8_t(seq + i));
        return p;
    };
    // The connect is carried out on the workers: send until the first packet comes through.
    std::vector<std::vector<uint8_t>> received;
    uint16_t seq = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.empty() && std::chrono::steady_clock::now() < end) {
        const std::vector<uint8_t> p = packet(seq++, 10);
        sendto(in, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        uint8_t b[2048];
        const ssize_t got = recv(out, b, sizeof(b), 0);
        if (got > 0)
            received.emplace_back(b, b + got);
    }
    ASSERT_FALSE(received.empty()) << "nothing reached the sink's port";
    while (true) {  // stragglers of the probing
        uint8_t b[2048];
        if (recv(out, b, sizeof(b), 0) <= 0)
            break;
    }
    std::vector<std::vector<uint8_t>> sent;
    received.clear();
    for (size_t i = 0; i < 20; i++) {
        sent.push_back(packet(uint16_t(1000 + i), 1 + i * 60));
        sendto(in, sent.back().data(), sent.back().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    const auto end2 = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < end2) {
        uint8_t b[2048];
        const ssize_t got = recv(out, b, sizeof(b), 0);
        if (got > 0)
            received.emplace_back(b, b + got);
    }
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(wait_until(
        [&] {
            for (const mf_testing::status_entry& s : d->statuses())
                if (s.object == kSink && s.type == MF_STATUS_ERROR && s.text.find("port") != std::string::npos)
                    return true;
            return false;
        },
        10000));

    d->destroy(kSink);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<uint8_t> late = packet(2000, 10);
    sendto(in, late.data(), late.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    uint8_t b[2048];
    EXPECT_LE(recv(out, b, sizeof(b), 0), 0) << "a destroyed sink still sent";
    close(in);
    close(out);
    d->destroy(kSource);
}

} // namespace
