// AAC-LC in RTP under AES-GCM SRTP from libsrtp's Python binding: ffmpeg's
// LOAS frames, protected by the peer, decoded by the object and recorded
// into a WAV blob that matches ffmpeg's own decoding of the file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cmake/zq_test_file.h"
#include "media/media_framework/audio_decoder/tests/mf_audio_decoder_fixture.h"
#include "media/media_framework/engine/mf_blob.h"
#include "zq_test_paths.h"

namespace mf_audio_decoder_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives true only when the shell could start and the command exited normally with status 0. A
// signal, a nonzero exit or a failed system call gives false.
bool run(const std::string& cmd)
{
    const int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

Bytes read_file(const std::string& path)
{
    return zq_test_read_file<Bytes>(path);
}

void write_file(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Makes bytes / 2 samples, so an odd trailing byte is dropped. The bytes are copied as they lie in
// memory.
std::vector<int16_t> samples_of(const uint8_t* p, size_t bytes)
{
    std::vector<int16_t> s(bytes / 2);
    memcpy(s.data(), p, s.size() * 2);
    return s;
}

// The best signal-to-noise ratio of b against a over lags within max_lag,
// over n samples of a from a_from.
double best_snr(const std::vector<int16_t>& a, size_t a_from, size_t n, const std::vector<int16_t>& b, int max_lag)
{
    // -1000 comes back when no lag fits inside b.
    double best = -1000;
    for (int lag = -max_lag; lag <= max_lag; lag++) {
        const long long b_from = static_cast<long long>(a_from) + lag;
        // Skips any lag that would start before b or run past its end.
        if (b_from < 0 || size_t(b_from) + n > b.size())
            continue;
        double signal = 0, noise = 0;
        for (size_t i = 0; i < n; i++) {
            const double x = a[a_from + i], y = b[size_t(b_from) + i];
            signal += x * x;
            noise += (x - y) * (x - y);
        }
        // This is the SNR in dB of a's energy over the energy of a - b; the 1e-9 keeps an exact
        // match finite. A result of 50 means the difference carries 1e-5 of the signal's energy.
        best = std::max(best, 10 * std::log10(signal / (noise + 1e-9)));
    }
    return best;
}

// Makes a fresh directory from mkdtemp and removes it with rm -rf when the test ends; t / "x"
// names a file inside it.
struct scratch
{
    std::string dir;
    scratch()
    {
        char t[] = "/tmp/mf_aac_gcm_XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { run("rm -rf " + dir); }
    std::string operator/(const std::string& n) const { return dir + "/" + n; }
};

TEST(AudioDecoderAacGcm, RecordedBlobMatchesFfmpegDecoding)
{
    // Both ffmpeg on the path and the pylibsrtp module of /usr/bin/python3 are needed. Without
    // either, the test is skipped rather than failed.
    if (!run("command -v ffmpeg >/dev/null && /usr/bin/python3 -c 'import pylibsrtp' 2>/dev/null"))
        GTEST_SKIP() << "ffmpeg or pylibsrtp missing";
    scratch t;
    ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -ac 1 -c:a aac -b:a 128k "
                    "-f latm " + t / "tone.latm"));
    // The reference is ffmpeg's own decoding of the same LATM file to 48 kHz mono 16-bit PCM.
    ASSERT_TRUE(run("ffmpeg -v error -y -f loas -i " + t / "tone.latm" + " -f s16le -ac 1 -ar 48000 " + t / "ref.raw"));
    const Bytes latm = read_file(t / "tone.latm");
    const Bytes ref_bytes = read_file(t / "ref.raw");
    const std::vector<int16_t> reference = samples_of(ref_bytes.data(), ref_bytes.size());
    // More than two seconds of the three-second tone must decode.
    ASSERT_GT(reference.size(), 48000u * 2);

    // LOAS frames with their 3-byte sync header taken off, one per RTP packet.
    Bytes plain;
    int frames = 0;
    // A LOAS frame opens with 0x56 and a byte whose top three bits are set, and carries a 13-bit
    // length. Bytes 56 E1 20 give (0x01 << 8 | 0x20) = 288 payload bytes after the 3-byte header.
    for (size_t at = 0; at + 3 <= latm.size();) {
        ASSERT_EQ(latm[at], 0x56);
        ASSERT_EQ(latm[at + 1] & 0xE0, 0xE0);
        const size_t length = size_t((latm[at + 1] & 0x1F) << 8 | latm[at + 2]);
        ASSERT_LE(at + 3 + length, latm.size());
        // Sequence numbers start at 4000 and timestamps step 1024 per frame, the AAC-LC frame
        // length in samples. At 48000 Hz that is 21.333 ms, the pacing used below.
        const uint16_t seq = uint16_t(4000 + frames);
        const uint32_t ts = uint32_t(frames) * 1024u;
        const uint8_t header[12] = {0x80, 0xE0, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                                    uint8_t(ts >> 8), uint8_t(ts), 0x0A, 0xAC, 0x00, 0x01};
        const uint32_t total = uint32_t(12 + length);
        // plain.rtp holds each packet behind its own 4-byte big-endian length, the same framing
        // that is read back from srtp.rtp below.
        const uint8_t prefix[4] = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total)};
        plain.insert(plain.end(), prefix, prefix + 4);
        plain.insert(plain.end(), header, header + 12);
        plain.insert(plain.end(), latm.begin() + long(at) + 3, latm.begin() + long(at + 3 + length));
        at += 3 + length;
        frames++;
    }
    write_file(t / "plain.rtp", plain);

    const struct
    {
        const char* peer_profile;
        const char* profile_word;
        size_t key_bytes;
    } suites[] = {{"gcm128", "SRTP_AEAD_AES_128_GCM", 28}, {"gcm256", "SRTP_AEAD_AES_256_GCM", 44}};
    for (const auto& suite : suites) {
        SCOPED_TRACE(suite.profile_word);
        Bytes key(suite.key_bytes);
        std::string key_hex;
        for (size_t i = 0; i < key.size(); i++) {
            // The same bytes go to the peer script as hex and to the object with srtp_configure,
            // so both sides share one key; byte 2, for example, is 0x40 + 14 = 0x4E.
            key[i] = uint8_t(0x40 + 7 * i);
            char h[3];
            snprintf(h, sizeof(h), "%02x", key[i]);
            key_hex += h;
        }
        ASSERT_TRUE(run("/usr/bin/python3 " ZQ_TEST_DATA_DIR "/srtp_protect.py " + std::string(suite.peer_profile) + " " +
                        key_hex + " " + t / "plain.rtp" + " " + t / "srtp.rtp"));
        const Bytes protected_packets = read_file(t / "srtp.rtp");

        object::collector out;
        // Each suite gets its own object handle: 0xAD30 + 28 = 0xAD4C and 0xAD30 + 44 = 0xAD5C.
        object d(0xAD30 + suite.key_bytes);
        d.join(&out);
        d.send("configure aac_lc\npayload_type 96");
        d.send(std::string("srtp_configure\nprofile ") + suite.profile_word, key);
        d.send("record_to_wav_blob_start\nblob_handle 77\nsample_rate 48000");
        // None of the three control texts raised an error status.
        ASSERT_TRUE(errors_for(d.handle).empty());
        // Paced as the sender would: one frame per 21.3 ms.
        const auto start = std::chrono::steady_clock::now();
        int posted = 0;
        for (size_t at = 0; at + 4 <= protected_packets.size(); posted++) {
            // Each record's 4-byte big-endian length gives n, and the packet follows it.
            const size_t n = size_t(protected_packets[at] << 24 | protected_packets[at + 1] << 16 |
                                    protected_packets[at + 2] << 8 | protected_packets[at + 3]);
            mf_data(kFramework, d.handle, protected_packets.data() + at + 4, uint32_t(n), true);
            at += 4 + n;
            // Deadlines are measured from one fixed start, so time spent posting does not pile up
            // into drift.
            std::this_thread::sleep_until(start + std::chrono::microseconds(21333 * (posted + 1)));
        }
        ASSERT_EQ(posted, frames);
        ASSERT_TRUE(d.drained());
        d.send("record_to_wav_blob_stop");

        mf_blob_t* blob = mf_blob_lookup(77);
        ASSERT_NE(blob, nullptr);
        // A WAV blob opens with a 44-byte header, so the samples start at data + 44.
        ASSERT_GT(blob->data_size, 44u);
        const std::vector<int16_t> recorded = samples_of(blob->data + 44, blob->data_size - 44);
        // The blob is destroyed once its samples are copied, since both suites record into handle
        // 77.
        mf_blob_destroy(77);
        // Setting MF_AAC_DEBUG writes the recorded and reference PCM to /tmp for inspection.
        if (getenv("MF_AAC_DEBUG") != nullptr) {
            write_file("/tmp/mf_aac_rec.raw", Bytes(reinterpret_cast<const uint8_t*>(recorded.data()),
                                                    reinterpret_cast<const uint8_t*>(recorded.data() + recorded.size())));
            write_file("/tmp/mf_aac_ref.raw", ref_bytes);
        }
        // Leading silence is dropped and decoders differ in their delay: aligned by the best lag.
        ASSERT_GT(recorded.size(), 48000u * 2) << "decoded " << out.pcm.size();
        // Compares one second of the recording, samples 24000 to 72000, with the reference shifted
        // up to 4096 samples either way.
        EXPECT_GE(best_snr(recorded, 24000, 48000, reference, 4096), 50.0);
    }
}

} // namespace
} // namespace mf_audio_decoder_test
