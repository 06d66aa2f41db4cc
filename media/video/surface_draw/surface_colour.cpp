// Colour codes: eleven built-in colours and a growing table of registered
// ARGB colours. Lookups take no lock: the table's block is published through
// an atomic pointer after its entries are written, and blocks retired by
// growth are kept, so a reader holding an old block still reads valid memory.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/surface_draw/surface_draw_assert.h"

namespace {

struct Colour
{
    uint32_t rgb, yuv;
};

const Colour kBuiltIn[] = {
    {0xFF000000u, 0xFF808000u}, {0xFFFFFFFFu, 0xFF8080FFu}, {0xFFFF0000u, 0xFFFF544Eu}, {0xFF363E46u, 0xFF7C8444u},
    {0xFF808080u, 0xFF808080u}, {0xFF00FF00u, 0xFF0000FFu}, {0xFF000023u, 0xFF7F8F12u}, {0xFF00FFFFu, 0xFF129DBBu},
    {0xFFFFFF00u, 0xFF8B14D9u}, {0xFFFF00FFu, 0xFFE7D74Eu}, {0xFF0000FFu, 0xFF6BFF1Du},
};

struct Block
{
    uint32_t capacity;
    Block* retired;  // the block this one replaced, kept for late readers
    Colour entries[1];
};

std::atomic<Block*> g_block{nullptr};
std::atomic<uint32_t> g_count{0};
std::atomic<int> g_lock_state{0};  // 0 none, 1 being made, 2 ready
zq_lock_t g_lock;

Block* new_block(uint32_t capacity)
{
    Block* b = static_cast<Block*>(calloc(1, sizeof(Block) + sizeof(Colour) * (capacity - 1)));
    SD_ASSERT(b != nullptr);
    b->capacity = capacity;
    return b;
}

void ensure_lock()
{
    int expected = 0;
    if (g_lock_state.compare_exchange_strong(expected, 1)) {
        zq_lock_init(&g_lock, "colour table");
        g_lock_state.store(2);
        return;
    }
    while (g_lock_state.load() != 2)
        zq_sleep(1);
}

bool rgb_word(videosurface_pixel_format_t fmt)
{
    return fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32 || fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB24;
}

[[noreturn]] void unknown(int code)
{
    printf("unknown colour %d\n", code);
    fflush(stdout);
    zq_fatal_assert_fail("unknown colour", "media/video/videoutils/videoutils", __LINE__, __PRETTY_FUNCTION__);
}

} // namespace

int videoutil_colour_argb(uint32_t argb)
{
    ensure_lock();
    zq_lock(&g_lock);
    Block* b = g_block.load(std::memory_order_relaxed);
    const uint32_t n = g_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; i++) {
        if (b->entries[i].rgb == argb) {
            zq_unlock(&g_lock);
            return int(256 + i);
        }
    }
    if (b == nullptr || n == b->capacity) {
        Block* grown = new_block(b == nullptr ? 32 : 2 * b->capacity);
        for (uint32_t i = 0; i < n; i++)
            grown->entries[i] = b->entries[i];
        grown->retired = b;
        g_block.store(grown, std::memory_order_release);
        b = grown;
    }
    uint8_t y, u, v;
    convert_rgb_to_yuv_one(uint8_t(argb >> 16), uint8_t(argb >> 8), uint8_t(argb), &y, &u, &v);
    b->entries[n] = {argb, (argb & 0xFF000000u) | uint32_t(v) << 16 | uint32_t(u) << 8 | y};
    g_count.store(n + 1, std::memory_order_release);
    zq_unlock(&g_lock);
    return int(256 + n);
}

uint32_t videosurface_get_colour(videosurface_pixel_format_t fmt, int code)
{
    if (code >= 1 && code <= 11)
        return rgb_word(fmt) ? kBuiltIn[code - 1].rgb : kBuiltIn[code - 1].yuv;
    if (code >= 256) {
        // Count first: an entry counted is in every block published after it.
        const uint32_t n = g_count.load(std::memory_order_acquire);
        const Block* b = g_block.load(std::memory_order_acquire);
        const uint32_t i = uint32_t(code - 256);
        if (b != nullptr && i < n)
            return rgb_word(fmt) ? b->entries[i].rgb : b->entries[i].yuv;
    }
    unknown(code);
}
