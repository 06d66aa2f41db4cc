// The font service with DejaVu Sans in slot 0 and Droid Sans Fallback in
// slot 1, loaded through its own load jobs: widths against python-freetype,
// the ring limit, the glyph cache, given-up job data, bad slots, the
// statistics line, and rendered names read back by tesseract.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/fonts/tests/zq_font_test_support.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/misc/generic_cache.h"
#include "media/video/videosurface/videosurface.h"
#include "zq_test_paths.h"

namespace {

using namespace zq_font_test;

zq_font_job_queue_t* service()
{
    // A service lives for the rest of the process.
    static zq_font_job_queue_t* q = [] {
        // The first call creates the service and posts load jobs for slots 0 and 1 without waiting
        // for them. Every test then shares this one queue, so cache entries, counters and slot
        // contents carry over from test to test. That is why each test uses its own text.
        zq_font_job_queue_t* s = zq_font_thread_init(nullptr, 6, "test");
        if (s != nullptr) {
            zq_font_load(s, 0, kLatinFont);
            zq_font_load(s, 1, kChineseFont);
        }
        return s;
    }();
    return q;
}

const uint32_t* points(const std::u32string& s)
{
    // The pointer is valid only while the string lives, and no copy is made.
    return reinterpret_cast<const uint32_t*>(s.data());
}

// Job data owned by the test; freed (dropping the caller's reference) at the end.
struct data
{
    // Every instance allocates from the shared service. Its destructor drops this test's
    // reference, while a queued job's reference keeps the data alive until the font thread gives
    // it back.
    zq_font_job_data_t* d = zq_font_data_alloc(service());
    ~data() { zq_font_data_free(service(), d); }
    zq_font_job_data_t* operator->() const { return d; }
};

bool extent(const std::u32string& text, uint32_t font, uint32_t fallback, uint32_t size, uint32_t max_width,
            zq_font_job_data_t* d)
{
    // The max_width argument comes last in zq_font_extent. A refused post returns false at once.
    // An accepted one is polled until the extent state appears or the 60-second default of
    // wait_until runs out.
    if (!zq_font_extent(service(), font, fallback, points(text), uint32_t(text.size()), size, size, d, max_width))
        return false;
    // A cache hit can make the data ready before polling starts, in which case the wait returns at
    // once.
    return wait_until([d] { return zq_font_data_ready(d, ZQ_FONT_JOB_DATA_EXTENT); });
}

std::string run(const std::string& command)
{
    // Returns everything the command wrote to stdout, or an empty string if popen fails. Callers
    // read an empty result as no answer.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

TEST(FontService, StartsWithItsRingAndCache)
{
    ASSERT_NE(service(), nullptr);
    // The ring size comes from the init call in service(). The ring-limit test below relies on
    // this value of 64.
    EXPECT_EQ(service()->ring_size, 64u);
    EXPECT_NE(zq_font_cache, nullptr);
    EXPECT_STREQ(zq_font_cache->name, "font");
}

TEST(FontService, WidthsOfLatinAndChineseNamesEqualPythonFreetype)
{
    ASSERT_NE(service(), nullptr);
    struct
    {
        std::u32string text;
        uint32_t size, max_width;
        const char* font_used;
    } cases[] = {
        {U"Alice Smith", 24, 0, kLatinFont},
        {U"AVATAR Wave To", 40, 0, kLatinFont},  // kerning pairs
        {U"Dr. Jürgen Müller-Lüdenscheidt", 18, 0, kLatinFont},
        {U"Conference Room Seven East", 32, 200, kLatinFont},  // wrapped
        {U"王秀英", 30, 0, kChineseFont},                       // fallback picked
        {U"张伟 会议室 北京 上海", 28, 120, kChineseFont},       // fallback, wrapped
        {U"Li 李明", 36, 0, kChineseFont},
    };
    std::ostringstream jobs;
    std::vector<std::pair<int32_t, uint32_t>> ours;
    for (const auto& c : cases) {
        data d;
        // Font slot 0 is Latin and 1 is the fallback. The font_used column says which face should
        // be chosen, for the script to measure with.
        ASSERT_TRUE(extent(c.text, 0, 1, c.size, c.max_width, d.d));
        // Wrapped cases must yield more than one line, or they would not test wrapping.
        if (c.max_width != 0)
            EXPECT_GT(d->line_count, 1u);
        // Each job row holds the font path, the size twice, comma-separated code points, and our
        // line ranges as start-end. The script measures the same lines we laid out.
        jobs << c.font_used << " " << c.size << " " << c.size << " ";
        for (size_t i = 0; i < c.text.size(); i++)
            jobs << (i ? "," : "") << uint32_t(c.text[i]);
        jobs << " ";
        for (uint32_t k = 0; k < d->line_count; k++)
            jobs << (k ? "," : "") << d->line_start[k] << "-" << d->line_end[k];
        jobs << "\n";
        ours.emplace_back(d->width, d->line_count);
    }
    const std::string input = testing::TempDir() + "/zq_font_jobs.txt";
    std::ofstream(input) << jobs.str();
    // The script reads every job row on stdin and answers one row per case, with one width per
    // line.
    std::istringstream theirs(run("/usr/bin/python3 " ZQ_TEST_DATA_DIR "/ft_layout.py < " + input));
    std::string row;
    for (size_t i = 0; i < ours.size(); i++) {
        ASSERT_TRUE(std::getline(theirs, row)) << "python-freetype gave no answer for case " << i;
        std::istringstream widths(row);
        int widest = 0, w, lines = 0;
        // Our width is the widest line, so the widest of the script's widths is compared, within 1
        // pixel. The number of widths must equal our line count.
        while (widths >> w) {
            widest = std::max(widest, w);
            lines++;
        }
        EXPECT_EQ(uint32_t(lines), ours[i].second) << "case " << i;
        EXPECT_NEAR(ours[i].first, widest, 1) << "case " << i;
    }
}

TEST(FontService, RingOf64RefusesThe65thJobUntilTheThreadTakesOne)
{
    ASSERT_NE(service(), nullptr);
    // The font thread is held inside a load on slot 3 after the ring has drained. Nothing more is
    // taken, so exactly 64 destroy jobs fill the ring and the 65th is refused.
    ThreadHold hold(service(), 3);
    ASSERT_TRUE(hold.held());
    for (int i = 0; i < 64; i++)
        ASSERT_TRUE(zq_font_destroy(service(), 3)) << "job " << i;
    EXPECT_FALSE(zq_font_destroy(service(), 3));
    data d;
    const std::u32string text = U"never measured before 65";
    // This text has never been measured, so no cache hit can answer it and the refusal comes from
    // the full ring.
    EXPECT_FALSE(zq_font_extent(service(), 0, 255, points(text), uint32_t(text.size()), 20, 20, d.d, 0));
    EXPECT_EQ(d->reference_count, 1);  // a refused job holds no reference
    hold.release();
    // Once released, the thread takes jobs again, freeing room for one more. drained then waits
    // until all posted jobs are taken, so later tests start with an empty ring.
    EXPECT_TRUE(zq_font_destroy(service(), 3));
    ASSERT_TRUE(drained(service()));
}

TEST(FontService, AMeasuredTextComesFromTheCacheWithoutAJob)
{
    ASSERT_NE(service(), nullptr);
    const std::u32string text = U"Cached Name 1";
    data first;
    ASSERT_TRUE(extent(text, 0, 1, 26, 0, first.d));
    // Cached once the font thread has given back its reference.
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&first->reference_count, __ATOMIC_ACQUIRE) == 1; }));
    const uint32_t before = posted(service());
    data second;
    ASSERT_TRUE(zq_font_extent(service(), 0, 1, points(text), uint32_t(text.size()), 26, 26, second.d, 0));
    EXPECT_TRUE(zq_font_data_ready(second.d, ZQ_FONT_JOB_DATA_EXTENT));
    // The answer came from the cache: data ready at once and no job posted.
    EXPECT_EQ(posted(service()), before);
    EXPECT_EQ(second->width, first->width);
    EXPECT_EQ(second->line_y[0], first->line_y[0]);
    // Another size is another key.
    data third;
    ASSERT_TRUE(zq_font_extent(service(), 0, 1, points(text), uint32_t(text.size()), 27, 27, third.d, 0));
    // Size is part of the cache key, so 27 posts exactly one new job.
    EXPECT_EQ(posted(service()), before + 1);
    ASSERT_TRUE(wait_until([&] { return zq_font_data_ready(third.d, ZQ_FONT_JOB_DATA_EXTENT); }));
}

TEST(FontService, ACachedExtentKeepsItsLinesAndWrapMarkers)
{
    ASSERT_NE(service(), nullptr);
    const std::u32string text = U"Wrapped cached name\nnext";
    data first;
    // A 150-pixel limit wraps the first line of the text, giving at least three lines.
    ASSERT_TRUE(extent(text, 0, 1, 24, 150, first.d));
    ASSERT_GE(first->line_count, 3u);
    // The font thread caches the layout after handing it over: it is done
    // once it gave back its reference.
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&first->reference_count, __ATOMIC_ACQUIRE) == 1; }));
    data second;
    ASSERT_TRUE(zq_font_extent(service(), 0, 1, points(text), uint32_t(text.size()), 24, 24, second.d, 150));
    ASSERT_TRUE(zq_font_data_ready(second.d, ZQ_FONT_JOB_DATA_EXTENT));
    ASSERT_EQ(second->line_count, first->line_count);
    for (uint32_t k = 0; k < first->line_count; k++) {
        EXPECT_EQ(second->line_start[k], first->line_start[k]);
        EXPECT_EQ(second->line_end[k], first->line_end[k]);
        EXPECT_EQ(second->wrapped[k], first->wrapped[k]);
        EXPECT_EQ(second->line_x[k], first->line_x[k]);
    }
    // The first line ended by wrapping. The last line follows the feed and did not wrap.
    EXPECT_EQ(first->wrapped[0], 1);
    EXPECT_EQ(first->wrapped[first->line_count - 1], 0);
}

TEST(FontService, ABitmapRequestOnFreshDataLaysOutFirstThenHitsTheCache)
{
    ASSERT_NE(service(), nullptr);
    const std::u32string text = U"Bitmap Name";
    data d;
    // The data has no extent yet, so the single bitmap job both lays out and renders.
    ASSERT_TRUE(zq_font_bitmap(service(), 0, 1, points(text), uint32_t(text.size()), 30, 30, d.d, 0));
    ASSERT_TRUE(wait_until([&] { return zq_font_data_ready(d.d, ZQ_FONT_JOB_DATA_BITMAP); }));
    ASSERT_NE(d->bitmap, nullptr);
    EXPECT_GT(d->width, 0);
    // The surface width is the extent width rounded up to even.
    EXPECT_EQ(d->bitmap->width, (d->width + 1) & ~1);
    EXPECT_TRUE(videosurface_has_alpha(d->bitmap));
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&d->reference_count, __ATOMIC_ACQUIRE) == 1; }));
    // Same extent, same text: the rendered bitmap is shared from the cache.
    const uint32_t before = posted(service());
    data again;
    ASSERT_TRUE(extent(text, 0, 1, 30, 0, again.d));
    ASSERT_TRUE(zq_font_bitmap(service(), 0, 1, points(text), uint32_t(text.size()), 30, 30, again.d, 0));
    EXPECT_TRUE(zq_font_data_ready(again.d, ZQ_FONT_JOB_DATA_BITMAP));
    EXPECT_EQ(again->bitmap, d->bitmap);
    EXPECT_EQ(posted(service()), before);
}

TEST(FontService, JobDataGivenUpWhileQueuedIsSkippedAndFreed)
{
    ASSERT_NE(service(), nullptr);
    const std::u32string text = U"Given up 77";
    {
        ThreadHold hold(service(), 3);
        ASSERT_TRUE(hold.held());
        zq_font_job_data_t* d = zq_font_data_alloc(service());
        // While the thread is held, the job is queued with both the test's reference and its own.
        ASSERT_TRUE(zq_font_extent(service(), 0, 255, points(text), uint32_t(text.size()), 22, 22, d, 0));
        EXPECT_EQ(d->reference_count, 2);
        zq_font_data_free(service(), d);  // the job's reference keeps it alive; ASan checks the rest
    }
    // Leaving the block releases the thread. It then reaches the given-up job, and drained waits
    // until it has been taken.
    ASSERT_TRUE(drained(service()));
    // Nothing was measured, so nothing was cached: asking again posts a job.
    const uint32_t before = posted(service());
    data d;
    ASSERT_TRUE(extent(text, 0, 255, 22, 0, d.d));
    // Because the skipped job measured nothing, the same text and size post a fresh job.
    EXPECT_EQ(posted(service()), before + 1);
}

TEST(FontService, JobsForEmptyOrBadSlotsAreDroppedWithTheirReference)
{
    ASSERT_NE(service(), nullptr);
    const std::u32string text = U"No font here";
    // Slot 2 was never loaded, and slot 7 is a bad slot. Both jobs are accepted, then dropped
    // without a result.
    for (uint32_t slot : {2u, 7u}) {
        data d;
        ASSERT_TRUE(zq_font_extent(service(), slot, 255, points(text), uint32_t(text.size()), 20, 20, d.d, 0));
        ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&d->reference_count, __ATOMIC_ACQUIRE) == 1; }));
        // The state stays NONE, so a caller cannot mistake a dropped job for a finished one.
        EXPECT_TRUE(zq_font_data_ready(d.d, ZQ_FONT_JOB_DATA_NONE));
    }
    // A file that is not a font leaves its slot empty.
    const std::string junk = testing::TempDir() + "/zq_not_a_font.ttf";
    std::ofstream(junk) << "not a font";
    // The load is accepted, as a posted job. The bad file shows only later, as the slot staying
    // empty.
    ASSERT_TRUE(zq_font_load(service(), 2, junk.c_str()));
    data d;
    ASSERT_TRUE(zq_font_extent(service(), 2, 255, points(text), uint32_t(text.size()), 20, 20, d.d, 0));
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&d->reference_count, __ATOMIC_ACQUIRE) == 1; }));
    EXPECT_TRUE(zq_font_data_ready(d.d, ZQ_FONT_JOB_DATA_NONE));
}

TEST(FontService, StatisticsLineCountsDelaysAndClearsThem)
{
    ASSERT_NE(service(), nullptr);
    data d;
    ASSERT_TRUE(extent(U"Statistics 5", 0, 255, 21, 0, d.d));
    // The job's delay is counted just before the font thread gives back its reference.
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&d->reference_count, __ATOMIC_ACQUIRE) == 1; }));
    char text[256] = "";
    zq_font_append_stats(service(), text, sizeof(text));
    EXPECT_NE(std::string(text).find("font thread 'test': mean/max/gmax delay "), std::string::npos) << text;
    // 64 is the ring size.
    EXPECT_NE(std::string(text).find("(qlen 64)\n"), std::string::npos) << text;
    text[0] = '\0';
    // Reading the statistics clears the mean, max and usage counters. A second read right after
    // shows zeros. The gmax values are not checked, as they are not cleared.
    zq_font_append_stats(service(), text, sizeof(text));
    EXPECT_NE(std::string(text).find("mean/max/gmax delay 0.00/0.00/"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("max/gmax used 0/"), std::string::npos) << text;
}

// Renders a name, writes it as a PNG (black on white) for a person to look
// at, and returns what tesseract reads in it.
std::string render_and_read(const std::u32string& name, const char* file, const char* language)
{
    data d;
    // Renders at 64 pixels with no width limit. "(not rendered)" cannot match any expected name,
    // so a refused or timed-out job fails the check.
    if (!zq_font_bitmap(service(), 0, 1, points(name), uint32_t(name.size()), 64, 64, d.d, 0) ||
        !wait_until([&] { return zq_font_data_ready(d.d, ZQ_FONT_JOB_DATA_BITMAP); }))
        return "(not rendered)";
    const videosurface_t* s = d->bitmap;
    // A 24-pixel white border is added on every side. A 100 by 70 surface gives a 148 by 118
    // image.
    const int pad = 24, w = s->width + 2 * pad, h = s->height + 2 * pad;
    std::vector<uint8_t> gray(size_t(w) * h, 255);
    for (int y = 0; y < s->height; y++)
        for (int x = 0; x < s->width; x++)
            gray[size_t(y + pad) * w + x + pad] = uint8_t(255 - s->alpha[y * s->stride_alpha + x]);
    const std::string dir = std::string(ZQ_BINARY_DIR) + "/artefacts/fonts";
    run("mkdir -p " + dir);
    const std::string raw = testing::TempDir() + "/" + file + ".gray", png = dir + "/" + file + ".png";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(gray.data()), std::streamsize(gray.size()));
    // ffmpeg reads the raw 8-bit gray file at the given w by h and writes one PNG frame. Any size
    // mismatch would skew the image.
    run("ffmpeg -v error -y -f rawvideo -pix_fmt gray -s " + std::to_string(w) + "x" + std::to_string(h) + " -i " +
        raw + " -frames:v 1 " + png);
    // psm 7 makes tesseract treat the image as a single text line, and stderr is discarded.
    std::string text = run("tesseract " + png + " stdout -l " + language + " --psm 7 2>/dev/null");
    std::string compact;
    // Spaces, newlines and form feeds are removed, so "Alice Smith" is compared as "AliceSmith".
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\f')
            compact += c;
    return compact;
}

TEST(FontService, RenderedLatinAndChineseNamesReadBack)
{
    ASSERT_NE(service(), nullptr);
    // The test is skipped without tesseract. The availability of ffmpeg is not checked.
    if (run("command -v tesseract").empty())
        GTEST_SKIP() << "tesseract is not installed";
    EXPECT_EQ(render_and_read(U"Alice Smith", "name_latin", "eng"), "AliceSmith");
    EXPECT_EQ(render_and_read(U"Bob Jones", "name_latin2", "eng"), "BobJones");
    EXPECT_EQ(render_and_read(U"张伟", "name_chinese", "chi_sim"), "张伟");
    EXPECT_EQ(render_and_read(U"王明", "name_chinese2", "chi_sim"), "王明");
    EXPECT_EQ(render_and_read(U"中国", "name_chinese3", "chi_sim"), "中国");
}

} // namespace
