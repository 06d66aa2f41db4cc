// Thread-safety proof of the font service, built with ThreadSanitizer: four
// threads post extent and bitmap jobs (some of them retried on a full ring,
// some given up while queued) while the font thread measures and renders,
// and read their results once the state says they are there.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "media/fonts/zq_font.h"
#include "media/video/videosurface/videosurface.h"

namespace {

std::atomic<int> g_failures{0};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

bool wait_for(const zq_font_job_data_t* d, zq_font_job_data_state_t state)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!zq_font_data_ready(d, state)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void poster(zq_font_job_queue_t* q, int id, int rounds)
{
    for (int r = 0; r < rounds; r++) {
        // A few texts repeat across threads and rounds, so cache hits race with jobs.
        const std::string s = "Name " + std::to_string((id * 7 + r) % 11) + (r % 3 == 0 ? " 张" : "");
        std::vector<uint32_t> text(s.begin(), s.end());
        if (r % 3 == 0)
            text.back() = 0x5f20;
        const uint32_t count = uint32_t(text.size());
        const uint32_t size = 16 + uint32_t(r % 4) * 4;
        zq_font_job_data_t* d = zq_font_data_alloc(q);
        while (!zq_font_extent(q, 0, 1, text.data(), count, size, size, d, r % 2 ? 60 : 0))
            std::this_thread::yield();
        if (r % 5 == 4) {
            zq_font_data_free(q, d);  // given up while queued
            continue;
        }
        check(wait_for(d, ZQ_FONT_JOB_DATA_EXTENT), "extent arrives");
        check(d->width > 0 && d->line_count >= 1, "extent has a width");
        while (!zq_font_bitmap(q, 0, 1, text.data(), count, size, size, d, r % 2 ? 60 : 0))
            std::this_thread::yield();
        check(wait_for(d, ZQ_FONT_JOB_DATA_BITMAP), "bitmap arrives");
        check(d->bitmap != nullptr && d->bitmap->width >= d->width, "bitmap covers the extent");
        char stats[256] = "";
        zq_font_append_stats(q, stats, sizeof(stats));
        zq_font_data_free(q, d);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 100;
    zq_font_job_queue_t* q = zq_font_thread_init(nullptr, 3, "tsan");  // a small ring fills often
    if (q == nullptr)
        return 2;
    while (!zq_font_load(q, 0, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
        std::this_thread::yield();
    while (!zq_font_load(q, 1, "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"))
        std::this_thread::yield();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back(poster, q, i, rounds);
    for (auto& t : threads)
        t.join();
    zq_font_cache_periodic_tasks();
    zq_font_cache_flush();
    if (g_failures != 0)
        return 1;
    printf("font threads: %d rounds on 4 threads, clean\n", rounds);
    return 0;
}
