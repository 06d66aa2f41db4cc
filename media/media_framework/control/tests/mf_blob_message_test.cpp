// Blobs by control message against ffmpeg: a WAV tone and a test picture
// uploaded, checked against what ffprobe and ffmpeg's own conversion say,
// and downloaded back byte for byte.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmake/zq_test_file.h"
#include "media/media_framework/control/tests/mf_control_test_support.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/video/videosurface/videosurface.h"

using namespace mf_control_test;

namespace {

// Makes a private directory under /tmp with mkdtemp and removes it and all its contents when the
// object leaves scope, so ffmpeg's files go away even when a test stops at a failed ASSERT.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // array, not a string literal.
        char name[] = "/tmp/mf_blob_XXXXXX";
        m_path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf " + m_path).c_str()); }
    std::string file(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::vector<uint8_t> read_file(const std::string& path)
{
    return zq_test_read_file(path);
}

// Returns everything the shell command wrote to standard output, read in chunks of up to 255
// characters. If popen fails the result is empty, and the sscanf check in the tone test then
// fails.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), p) != nullptr)
        out += buffer;
    pclose(p);
    return out;
}

// Peak signal-to-noise ratio of two 8-bit planes, each read with its own stride so a padded plane
// can be compared with a packed one. It computes 10·log10(255²/mse): an MSE of about 6.5 gives 40
// dB, the bar the picture test sets. Identical planes would divide by zero, so they report 99.
double psnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height)
{
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double d = double(a[y * a_stride + x]) - double(b[y * b_stride + x]);
            sum += d * d;
        }
    const double mse = sum / (double(width) * height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class BlobMessages : public ::testing::Test
{
protected:
    // Starts the shared framework before any message is sent, and clears the status and data
    // records so one test's leftovers stay out of the next test's checks.
    void SetUp() override
    {
        instance();
        clear_records();
    }
};

TEST_F(BlobMessages, WavToneUploadedCountedAndDownloadedIntact)
{
    TempDir dir;
    const std::string wav = dir.file("x.wav");
    // One second of a 1 kHz sine at 16 kHz, mono, written by ffmpeg as a WAV file.
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=16000 -ac 1 -t 1 " + wav)
                                 .c_str()));
    const std::vector<uint8_t> bytes = read_file(wav);
    // A WAV header alone is 44 bytes, so this confirms that sample data follows it.
    ASSERT_GT(bytes.size(), 44u);
    const std::string probe = run("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,duration_ts "
                                  "-of default=nw=1 " + wav);
    unsigned rate = 0;
    unsigned long samples = 0;
    // ffprobe's sample rate and its duration in samples become the expected values, instead of
    // figures worked out by hand.
    ASSERT_EQ(2, sscanf(probe.c_str(), "sample_rate=%u\nduration_ts=%lu", &rate, &samples)) << probe;

    send_with_payload(0, "blob_upload\nhandle 5001\nformat audio_wav", bytes);
    mf_blob_t* b = mf_blob_lookup(5001);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(rate, b->audio.sample_rate);
    EXPECT_EQ(samples, b->audio.num_samples);
    EXPECT_EQ(1u, b->audio.channels);

    send(0, "blob_download\nhandle 5001");
    send(0, "blob_copy\nsource_handle 5001\ndest_handle 5002");
    send(0, "blob_download\nhandle 5002");
    send(0, "blob_download\nhandle 5003");  // unknown: nothing at all
    const std::vector<data_item> items = data_items();
    ASSERT_EQ(2u, items.size());
    // Download tags carry the handle in hex: 5001 is 0x1389 and 5002 is 0x138a.
    EXPECT_EQ("Blob 1389", items[0].tag);
    EXPECT_EQ(0u, items[0].object);
    EXPECT_TRUE(items[0].bytes == bytes);
    EXPECT_EQ("Blob 138a", items[1].tag);
    EXPECT_TRUE(items[1].bytes.empty());  // a copy holds no bytes of its own

    // A handle in use is refused and the blob stays as it was.
    send_with_payload(0, "blob_upload\nhandle 5001", {1, 2, 3});
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "Mf blob upload refused: handle 5001 is 0 or in use"));
    // The stored sample count is unchanged, so the three refused bytes did not replace the WAV.
    EXPECT_EQ(samples, mf_blob_lookup(5001)->audio.num_samples);
    // The refusal must come from blob upload itself, not from the message being treated as an
    // unknown command.
    EXPECT_FALSE(has_status_prefix(MF_STATUS_ERROR, "Unrecognised"));
    send(0, "blob_destroy\nhandle 5002");
    send(0, "blob_destroy\nhandle 5001");
    EXPECT_EQ(nullptr, mf_blob_lookup(5001));
}

TEST_F(BlobMessages, ArgbPictureMatchesFfmpegsConversion)
{
    TempDir dir;
    const int w = 320;
    const int h = 240;
    const std::string raw = dir.file("in.bgra");
    const std::string yuv = dir.file("out.yuv");
    // ffmpeg draws one test-pattern frame as raw BGRA. It then converts those same bytes to 4:2:0
    // YUV with BT.709 limited-range coefficients, and the framework's conversion is measured
    // against that result.
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -pix_fmt bgra -f rawvideo " +
                              raw).c_str()));
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 320x240 -i " + raw +
                              " -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -f rawvideo " + yuv)
                                 .c_str()));
    const std::vector<uint8_t> pixels = read_file(raw);
    const std::vector<uint8_t> reference = read_file(yuv);
    ASSERT_EQ(size_t(w * h * 4), pixels.size());
    // 320×240×4 is 307200 bytes of BGRA. The YUV file holds a full Y plane plus two quarter-size
    // chroma planes: 320×240×3/2 = 115200 bytes.
    ASSERT_EQ(size_t(w * h * 3 / 2), reference.size());

    // Stride is counted in pixels. The second pass uses 344, so each 1376-byte row ends in 96
    // bytes of 0x55 padding that the upload must skip.
    for (int stride : {w, w + 24}) {
        SCOPED_TRACE(stride);
        std::vector<uint8_t> payload(size_t(stride) * h * 4, 0x55);
        for (int y = 0; y < h; ++y)
            std::copy(pixels.begin() + y * w * 4, pixels.begin() + (y + 1) * w * 4, payload.begin() + y * stride * 4);
        const uint64_t handle = 6000 + uint64_t(stride);
        send_with_payload(0,
                          "blob_upload\nhandle " + std::to_string(handle) +
                              "\nformat image_argb\nimage_width 320\nimage_height 240\nimage_stride " +
                              std::to_string(stride),
                          payload);
        videosurface* s = mf_blob_get_videosurface(handle);
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(w, s->width);
        ASSERT_EQ(h, s->height);
        const uint8_t* ry = reference.data();
        // U starts after the 76800-byte Y plane, and V after U's 19200 bytes, in yuv420p plane
        // order.
        const uint8_t* ru = ry + w * h;
        const uint8_t* rv = ru + w * h / 4;
        // 40 dB per plane leaves room for rounding differences between the two converters.
        EXPECT_GE(psnr(s->y, s->stride_y, ry, w, w, h), 40.0);
        EXPECT_GE(psnr(s->u, s->stride_uv, ru, w / 2, w / 2, h / 2), 40.0);
        EXPECT_GE(psnr(s->v, s->stride_uv, rv, w / 2, w / 2, h / 2), 40.0);
        send(0, "blob_destroy\nhandle " + std::to_string(handle));
    }
}

TEST_F(BlobMessages, RefusedUploadsLeaveNoBlob)
{
    // One refused upload: the message text, its payload and the exact error status it must raise.
    struct row
    {
        std::string text;
        std::vector<uint8_t> payload;
        std::string error;
    };
    // Sixty-four bytes of value 1. An 8×8 ARGB image with stride 8 needs 8×8×4 = 256 bytes, so
    // that row fails on size, not on a missing field.
    const std::vector<uint8_t> small(64, 1);
    const std::vector<row> rows = {
        {"blob_upload\nhandle 7001\nformat image_argb\nimage_width 4\nimage_height 4", small,
         "Mf blob upload refused: message.blob_upload.image_stride_present"},
        {"blob_upload\nhandle 7001\nformat image_argb\nimage_height 4\nimage_stride 4", small,
         "Mf blob upload refused: message.blob_upload.image_width_present"},
        {"blob_upload\nhandle 7001\nformat image_argb\nimage_width 8\nimage_height 8\nimage_stride 8", small,
         "Mf blob upload of 7001 refused"},
        {"blob_upload\nhandle 7001\nformat audio_pcm16\naudio_sample_rate 8000", small,
         "Mf blob upload refused: message.blob_upload.audio_num_channels_present"},
        {"blob_upload\nhandle 7001\nformat image_png", small, "Mf blob PNG decode [64 bytes] failed"},
        {"blob_upload\nhandle 7001\nformat audio_wav", small, "Mf blob upload of 7001 refused"},
        {"blob_upload\nformat gif", small, "Mf blob upload refused: handle 0 is 0 or in use"},
    };
    // Records are cleared before each row so the status found belongs to that row, and every
    // refusal must leave 7001 unregistered. The last row has no handle line and is refused as
    // handle 0.
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        clear_records();
        send_with_payload(0, r.text, r.payload);
        EXPECT_TRUE(has_status(MF_STATUS_ERROR, r.error));
        EXPECT_EQ(nullptr, mf_blob_lookup(7001));
    }
    // Plain bytes with another format word are kept as they are.
    send_with_payload(0, "blob_upload\nhandle 7002\nformat gif", small);
    ASSERT_NE(nullptr, mf_blob_lookup(7002));
    EXPECT_EQ(BLOB_FORMAT_BYTES, mf_blob_lookup(7002)->fmt);
    send(0, "blob_destroy\nhandle 7002");
}

} // namespace
