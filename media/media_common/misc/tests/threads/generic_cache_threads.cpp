// Eight threads on one small generic cache: lookups, adds, reference drops,
// periodic sweeps, flushes and statistics at once. Built with
// ThreadSanitizer; exits non-zero on a data race or a lost block.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/generic_cache.h"

namespace {

// Incremented on every create and in the destroy callback. main requires the two to be equal after
// the final flush and destroy, so each created block's callback must run exactly once.
std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};

void destroy_data(void*)
{
    g_destroyed++;
}

// Each thread steps a linear congruential sequence over 512 keys. On a hit, the block must carry
// the requested key, and the lookup's block is then passed to generic_cache_destroy_block. On a
// miss, it creates, adds and then passes its own block to the same call. Threads 0 to 3 also
// sweep, flush, read statistics and toggle the cache at different intervals.
void worker(generic_cache_t* cache, int index, int rounds)
{
    // Different start per thread, so the eight threads visit keys in different orders.
    uint32_t state = uint32_t(index) * 2654435761u + 1;
    char text[256];
    for (int i = 0; i < rounds; i++) {
        state = state * 1103515245u + 12345u;
        const uint32_t key_number = (state >> 8) % 512;
        const std::string key = "key-" + std::to_string(key_number);
        // The hash depends only on the key number, so every thread computes the same hash for the
        // same key.
        const uint32_t hash = key_number * 2246822519u;
        generic_cache_block_t* found = generic_cache_lookup(cache, hash, key.data(), int(key.size()));
        if (found != nullptr) {
            if (memcmp(found->key, key.data(), key.size()) != 0) {
                fprintf(stderr, "wrong block for %s\n", key.c_str());
                _exit(3);
            }
            generic_cache_destroy_block(found);
        } else {
            const uint64_t data = key_number;
            generic_cache_block_t* b =
                generic_cache_create_block(key.data(), int(key.size()), &data, sizeof(data), destroy_data, 0);
            g_created++;
            generic_cache_add(cache, b, hash);
            generic_cache_destroy_block(b);
        }
        if (index == 0 && i % 500 == 0)
            generic_cache_periodic_tasks(cache, 50);
        if (index == 1 && i % 2000 == 0)
            generic_cache_flush(cache);
        if (index == 2 && i % 700 == 0)
            generic_cache_append_stats(cache, text, sizeof(text));
        if (index == 3 && i % 3000 == 0) {
            generic_cache_enable(cache, false);
            generic_cache_enable(cache, true);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Rounds per thread come from the first argument, 20000 by default.
    const int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    zq_media_get_default_media_environment();
    // 4 sets of 4 ways and a budget of about 8 blocks: constant eviction.
    generic_cache_t* cache = generic_cache_create("threads", 2, 2, 8 * 112, 20, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back(worker, cache, t, rounds);
    for (auto& t : threads)
        t.join();
    // The counts are compared only after this flush and the destroy below.
    generic_cache_flush(cache);
    generic_cache_destroy(cache);
    if (g_created.load() != g_destroyed.load()) {
        fprintf(stderr, "blocks created %d destroyed %d\n", g_created.load(), g_destroyed.load());
        return 2;
    }
    printf("generic cache threads: %d blocks\n", g_created.load());
    return 0;
}
