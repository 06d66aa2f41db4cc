// Blobs: the table's limits and counters, copies that keep originals alive,
// collision runs, image checks and the WAV image checked by ffprobe and sox.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/engine/mf_crc32c.h"
#include "media/media_framework/engine/tests/mf_test_support.h"
#include "media/video/videosurface/videosurface.h"

using namespace mf_test;

namespace {

// Every handle in these tests is this base plus a per-test offset (0 to 3, 10 to 12 and 99, 100
// upward, 200 upward and the same plus 1000, 300 and 301), so each test works on its own handles
// inside the one shared instance.
constexpr uint64_t kBlobBase = 0x5000000;

// Runs the command through popen and returns everything it writes to standard output. The callers
// append "2>&1" so error text lands in the result too. The command's exit status is dropped, and a
// failed popen gives an empty string, which makes every later find() check fail.
std::string run_command(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

// Assembles the value byte by byte, so the result is the same on any host byte order; for example,
// the bytes 0x80 0x3E 0x00 0x00 give 16000.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

} // namespace

// The limit is set relative to the blobs already live in the shared instance, so exactly three
// more fit whatever earlier tests left behind; the fourth must be refused, raise the failure
// counter by one and leave the live count unchanged.
TEST(MfBlob, LimitRefusesAndCounts)
{
    shared_instance();
    const uint32_t failures = mf_get_blob_creation_failures();
    const uint32_t live = mf_get_num_blobs();
    mf_blob_set_limit(live + 3);
    const uint8_t byte = 1;
    for (uint64_t i = 0; i < 3; ++i)
        EXPECT_TRUE(mf_blob_create(kBlobBase + i, &byte, 1, BLOB_FORMAT_BYTES));
    EXPECT_FALSE(mf_blob_create(kBlobBase + 3, &byte, 1, BLOB_FORMAT_BYTES));
    EXPECT_EQ(mf_get_blob_creation_failures() - failures, 1u);
    EXPECT_EQ(mf_get_num_blobs(), live + 3);
    EXPECT_GE(mf_get_max_blobs_in_use(), live + 3);
    EXPECT_EQ(mf_blob_lookup(kBlobBase + 3), nullptr);
    // A live handle is never registered twice.
    mf_blob_set_limit(512);
    EXPECT_FALSE(mf_blob_create(kBlobBase + 1, &byte, 1, BLOB_FORMAT_BYTES));
    for (uint64_t i = 0; i < 3; ++i)
        mf_blob_destroy(kBlobBase + i);
    // All three handles made here are gone again, so the live count is back at its baseline for
    // later tests.
    EXPECT_EQ(mf_get_num_blobs(), live);
}

TEST(MfBlob, CopyKeepsItsOriginalAlive)
{
    shared_instance();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const uint64_t a = kBlobBase + 10;
    const uint64_t b = kBlobBase + 11;
    // Four bytes of mono 16-bit PCM is 4 / (2 bytes × 1 channel) = 2 samples, which is the count
    // checked through the copy below.
    ASSERT_TRUE(mf_blob_create(a, bytes, 4, BLOB_FORMAT_AUDIO_PCM16));
    ASSERT_TRUE(mf_blob_set_pcm16_data(a, 8000, 1));
    ASSERT_TRUE(mf_blob_copy(a, b));
    // Copying from a handle that was never created is refused.
    EXPECT_FALSE(mf_blob_copy(kBlobBase + 99, kBlobBase + 12));
    mf_blob_t* copy = mf_blob_lookup(b);
    ASSERT_NE(copy, nullptr);
    // The copy carries no bytes of its own; its data is reached only through
    // mf_blob_lookup_original, which resolves to the source blob.
    EXPECT_EQ(copy->data, nullptr);
    EXPECT_EQ(mf_blob_lookup_original(b), mf_blob_lookup(a));
    EXPECT_EQ(mf_blob_lookup_original(b)->audio.num_samples, 2u);
    mf_blob_destroy(a);
    // Destroying the original while a copy exists leaves it registered; only destroying the copy
    // removes both.
    EXPECT_NE(mf_blob_lookup(a), nullptr);
    mf_blob_destroy(b);
    EXPECT_EQ(mf_blob_lookup(a), nullptr);
    EXPECT_EQ(mf_blob_lookup(b), nullptr);
}

TEST(MfBlob, DestroyInTheMiddleOfACollisionRunKeepsTheRest)
{
    shared_instance();
    std::vector<uint64_t> same;
    // The test treats the low nine bits of a handle's CRC-32C as its table slot, so every handle
    // collected here shares one collision run.
    const uint32_t target = mf_crc32c_u64(kBlobBase + 100) & 511;
    // Scans upward from base + 100, which matches trivially, until two more handles with the same
    // slot are found.
    for (uint64_t h = kBlobBase + 100; same.size() < 3; ++h)
        if ((mf_crc32c_u64(h) & 511) == target)
            same.push_back(h);
    const uint8_t byte = 9;
    for (uint64_t h : same)
        ASSERT_TRUE(mf_blob_create(h, &byte, 1, BLOB_FORMAT_BYTES));
    // Removing the middle entry must not cut the third off from lookup.
    mf_blob_destroy(same[1]);
    EXPECT_EQ(mf_blob_lookup(same[1]), nullptr);
    EXPECT_NE(mf_blob_lookup(same[0]), nullptr);
    EXPECT_NE(mf_blob_lookup(same[2]), nullptr);
    // The extra reference means the next destroy only drops it and the blob stays; the second
    // destroy removes it for good.
    EXPECT_TRUE(mf_blob_try_reference(same[2]));
    mf_blob_destroy(same[2]);
    EXPECT_NE(mf_blob_lookup(same[2]), nullptr);
    mf_blob_destroy(same[2]);
    mf_blob_destroy(same[0]);
    EXPECT_EQ(mf_blob_lookup(same[0]), nullptr);
    EXPECT_EQ(mf_blob_lookup(same[2]), nullptr);
}

// Each case gives a shape and a byte count, and the blob is accepted only when width and height
// are positive, stride is at least width, and bytes are at least ((height − 1) × stride + width) ×
// 4.
TEST(MfBlob, ImageShapesAndSurfacesOfCopies)
{
    shared_instance();
    struct shape_case
    {
        int width, height, stride;
        uint32_t bytes;
        bool accepted;
    } cases[] = {
        {4, 2, 4, 32, true},
        {4, 3, 6, (2 * 6 + 4) * 4, true},      // the last row needs only its width
        {4, 3, 6, (2 * 6 + 4) * 4 - 1, false},  // one byte short
        {4, 3, 6, 4 * 3 * 4, false},            // width x height x 4 is not enough with a longer stride
        {4, 2, 3, 64, false},                   // stride below width
        {0, 2, 4, 64, false},
        {4, -1, 4, 64, false},
    };
    uint64_t h = kBlobBase + 200;
    for (const shape_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " stride " << c.stride << " bytes " << c.bytes);
        std::vector<uint8_t> pixels(c.bytes, 0x80);
        // Creation itself takes any size; the shape is judged only by mf_blob_set_argb_data.
        ASSERT_TRUE(mf_blob_create(h, pixels.data(), c.bytes, BLOB_FORMAT_IMAGE_ARGB));
        EXPECT_EQ(mf_blob_set_argb_data(h, c.width, c.height, c.stride), c.accepted);
        videosurface* s = mf_blob_get_videosurface(h);
        EXPECT_EQ(s != nullptr, c.accepted);
        if (s != nullptr) {
            // The surface comes back as YUV420 although the blob holds ARGB pixels.
            EXPECT_EQ(s->fmt, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
            EXPECT_EQ(s->width, c.width);
            // A second set on the same blob is refused.
            EXPECT_FALSE(mf_blob_set_argb_data(h, c.width, c.height, c.stride));
            ASSERT_TRUE(mf_blob_copy(h, h + 1000));
            videosurface* via_copy = mf_blob_get_videosurface(h + 1000);
            // A copy yields the very same surface as its original. Each mf_blob_get_videosurface
            // call is matched by its own videosurface_destroy, even when both calls return the
            // same pointer.
            EXPECT_EQ(via_copy, s);
            videosurface_destroy(via_copy);
            mf_blob_destroy(h + 1000);
            videosurface_destroy(s);
        }
        mf_blob_destroy(h);
        h++;
    }
    // A plain-bytes blob refuses every format-specific setter and offers no surface.
    const uint8_t bytes[8] = {0};
    ASSERT_TRUE(mf_blob_create(h, bytes, 8, BLOB_FORMAT_BYTES));
    EXPECT_FALSE(mf_blob_set_argb_data(h, 1, 1, 1));
    EXPECT_FALSE(mf_blob_set_wav_data(h));
    EXPECT_FALSE(mf_blob_set_pcm16_data(h, 8000, 1));
    EXPECT_EQ(mf_blob_get_videosurface(h), nullptr);
    mf_blob_destroy(h);
}

TEST(MfBlob, WavImageHeaderAndPeers)
{
    shared_instance();
    const uint64_t h = kBlobBase + 300;
    // Half a second of a 1 kHz tone at 16 kHz with peak 10000: 8000 samples, which is 16000 bytes
    // of data.
    std::vector<int16_t> samples(8000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(10000 * sin(2 * M_PI * 1000.0 * double(i) / 16000.0));
    // A zero-sample WAV is refused and leaves the handle free for the real create.
    EXPECT_FALSE(mf_blob_create_wav(h, 16000, samples.data(), 0));
    ASSERT_TRUE(mf_blob_create_wav(h, 16000, samples.data(), int(samples.size())));
    mf_blob_t* b = mf_blob_lookup(h);
    ASSERT_NE(b, nullptr);
    // The 44-byte header plus 16000 data bytes gives 16044. The RIFF size that follows is 16044 −
    // 8 = 16036, and the byte rate is 16000 Hz × 1 channel × 2 bytes = 32000.
    ASSERT_EQ(b->data_size, 16044u);
    const uint8_t* d = b->data;
    EXPECT_EQ(memcmp(d, "RIFF", 4), 0);
    EXPECT_EQ(le32(d + 4), 16036u);
    EXPECT_EQ(memcmp(d + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(d + 16), 16u);
    EXPECT_EQ(le16(d + 20), 1u);
    EXPECT_EQ(le16(d + 22), 1u);
    EXPECT_EQ(le32(d + 24), 16000u);
    EXPECT_EQ(le32(d + 28), 32000u);
    EXPECT_EQ(le16(d + 32), 2u);
    EXPECT_EQ(le16(d + 34), 16u);
    EXPECT_EQ(memcmp(d + 36, "data", 4), 0);
    EXPECT_EQ(le32(d + 40), 16000u);
    EXPECT_EQ(b->audio.num_samples, 8000u);
    EXPECT_EQ(b->audio.sample_rate, 16000u);
    EXPECT_EQ(b->audio.channels, 1u);
    // The parsed samples match the input bit for bit.
    EXPECT_EQ(memcmp(b->audio.samples, samples.data(), 16000), 0);

    // The process id in the name keeps concurrent runs from writing the same file.
    const std::string path = "/tmp/mf_blob_test_" + std::to_string(getpid()) + ".wav";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(d), b->data_size);
    }
    // With the section wrappers turned off, ffprobe prints bare key=value lines, which the find()
    // calls below match.
    const std::string probe = run_command("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -show_entries "
                                          "format=duration -of default=noprint_wrappers=1 " + path + " 2>&1");
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    // 8000 samples at 16000 Hz is the 0.5 s duration expected here.
    EXPECT_NE(probe.find("duration=0.500000"), std::string::npos) << probe;
    const std::string sox = run_command("sox --i " + path + " 2>&1");
    EXPECT_NE(sox.find("Channels       : 1"), std::string::npos) << sox;
    EXPECT_NE(sox.find("Sample Rate    : 16000"), std::string::npos) << sox;
    EXPECT_NE(sox.find("Precision      : 16-bit"), std::string::npos) << sox;
    EXPECT_NE(sox.find("= 8000 samples"), std::string::npos) << sox;
    unlink(path.c_str());

    // A WAV blob whose bytes do not parse keeps them but has no samples.
    const uint8_t junk[50] = {'R', 'I', 'F', 'X'};
    ASSERT_TRUE(mf_blob_create(h + 1, junk, sizeof(junk), BLOB_FORMAT_AUDIO_WAV));
    EXPECT_FALSE(mf_blob_set_wav_data(h + 1));
    EXPECT_EQ(mf_blob_lookup(h + 1)->audio.num_samples, 0u);
    mf_blob_destroy(h + 1);
    mf_blob_destroy(h);
}
