/*
 * Provides small media runtime services: allocation through the media environment's default
 * allocator, and monotonic clocks that one function installed with zq_set_microsecond_clock_fn
 * replaces. It also provides whole-file loading, a two-word pseudo-random generator, bounded text
 * formatting, and parsers for framework register and status text. When the clock override is set
 * it drives all three clocks. Loaded buffers come from zq_malloc, and zq_buffer_destroy releases
 * the data and the header together. The parsers copy their input, split it into lines and fill
 * each field from a line that starts with its key.
 */
#include "media/media_common/zq_media_util/zq_media_util.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_environment.h"

// ---- allocation ----

void* zq_malloc(uint32_t size, const char* tag)
{
    // Allocation requires an initialised media environment. base_malloc skips this check.
    ZQ_FATAL_ASSERT(zq_media_environment_is_initialised());
    return zq_media_get_default_allocator()->allocateDynamic(size, tag);
}

void* zq_calloc(uint32_t size, const char* tag)
{
    void* p = zq_malloc(size, tag);
    // Running out of memory is fatal here rather than a null return.
    ZQ_FATAL_ASSERT(p!=0);
    memset(p, 0, size);
    return p;
}

void zq_free(void* block)
{
    zq_media_get_default_allocator()->releaseDynamic(block);
}

void* base_malloc(uint32_t size, const char* tag)
{
    return zq_media_get_default_allocator()->allocateDynamic(size, tag);
}

void base_free(void* block)
{
    zq_media_get_default_allocator()->releaseDynamic(block);
}

// Does nothing with either argument.
void zq_mem_check(void* block, const char* tag)
{
    (void)block;
    (void)tag;
}

// ---- clocks ----

namespace {

std::atomic<zq_microsecond_clock_fn> g_clock_fn{nullptr};
// First monotonic reading plus one, so that 0 means "not taken yet".
std::atomic<uint64_t> g_clock_base{0};

struct timespec monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

} // namespace

void zq_set_microsecond_clock_fn(zq_microsecond_clock_fn fn)
{
    g_clock_fn.store(fn, std::memory_order_release);
}

// Without an override, times count from the first call. The first caller's compare-exchange stores
// reading+1 and returns 0, e.g. base 5,000,001, after which a reading of 5,000,250 gives 250. A
// racing first caller that loses uses the winner's base.
uint64_t zq_microsecond_clock()
{
    zq_microsecond_clock_fn fn = g_clock_fn.load(std::memory_order_acquire);
    if (fn != nullptr)
        return fn();
    const struct timespec ts = monotonic_now();
    const uint64_t now = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
    uint64_t base = g_clock_base.load(std::memory_order_relaxed);
    // Storing reading plus one keeps 0 free to mean not taken, even when the first reading is 0.
    if (base == 0) {
        uint64_t expected = 0;
        if (g_clock_base.compare_exchange_strong(expected, now + 1))
            return 0;
        base = expected;
    }
    const uint64_t since = now + 1 - base;
    return since;
}

// Unlike the microsecond clock, this one is not rebased: it returns raw monotonic milliseconds, or
// the override divided by 1000.
uint64_t zq_millisecond_clock()
{
    zq_microsecond_clock_fn fn = g_clock_fn.load(std::memory_order_acquire);
    if (fn != nullptr)
        return fn() / 1000u;
    const struct timespec ts = monotonic_now();
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// An override value of 1,000,000 µs gives 90,000 ticks. Without an override, one 90 kHz tick is
// about 11111 ns, hence the divisor.
uint64_t zq_90khz_clock()
{
    zq_microsecond_clock_fn fn = g_clock_fn.load(std::memory_order_acquire);
    if (fn != nullptr)
        return fn() * 90u / 1000u;
    const struct timespec ts = monotonic_now();
    return uint64_t(ts.tv_sec) * 90000u + uint64_t(ts.tv_nsec) / 11111u;
}

// ---- files ----

bool zq_file_exists(const char* path)
{
    return path != nullptr && access(path, F_OK) == 0;
}

FILE* zq_open_file_for_reading(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        zq_printf("Could not open file %s\n", path);
    return f;
}

FILE* zq_open_file_for_reading(int fd)
{
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr)
        zq_printf("Could not open file descriptor %d\n", fd);
    return f;
}

namespace {

// Closes f on return. A short read is fatal.
zq_buffer_t* load_from_stream(FILE* f, uint32_t length)
{
    zq_buffer_t* buffer = static_cast<zq_buffer_t*>(zq_malloc(sizeof(zq_buffer_t), "zq_malloc"));
    ZQ_FATAL_ASSERT(buffer!=0);
    // One extra byte so that an empty file still gets a distinct block.
    buffer->data = static_cast<uint8_t*>(zq_malloc(length + 1, "zq_malloc"));
    ZQ_FATAL_ASSERT(buffer->data!=0);
    buffer->length = length;
    const size_t got = length > 0 ? fread(buffer->data, 1, length, f) : 0;
    ZQ_FATAL_ASSERT(got==length);
    fclose(f);
    return buffer;
}

} // namespace

zq_buffer_t* zq_load_file(const char* path)
{
    FILE* f = zq_open_file_for_reading(path);
    if (f == nullptr)
        zq_printf("Could not open file %s\n", path);
    ZQ_FATAL_ASSERT(f!=0);
    ZQ_FATAL_ASSERT(fseek(f, 0, SEEK_END)==0);
    const long length = ftell(f);
    ZQ_FATAL_ASSERT(length>=0);
    // Capping at UINT32_MAX-1 keeps length+1 in load_from_stream from wrapping to 0.
    ZQ_FATAL_ASSERT(length<=(long)UINT32_MAX - 1);
    ZQ_FATAL_ASSERT(fseek(f, 0, SEEK_SET)==0);
    return load_from_stream(f, uint32_t(length));
}

// load_from_stream calls fclose on the stream built by fdopen, and that also closes fd.
zq_buffer_t* zq_load_file(int fd, uint32_t offset, uint32_t length)
{
    FILE* f = zq_open_file_for_reading(fd);
    if (f == nullptr)
        zq_printf("Could not open file descriptor %d\n", fd);
    ZQ_FATAL_ASSERT(f!=0);
    if (fseek(f, long(offset), SEEK_SET) != 0) {
        zq_printf("Could not set the position indicator in file descriptor %d\n", fd);
        ZQ_FATAL_ASSERT(!"fseek");
    }
    return load_from_stream(f, length);
}

void zq_buffer_destroy(zq_buffer_t* buffer)
{
    if (buffer == nullptr)
        return;
    zq_free(buffer->data);
    zq_free(buffer);
}

// ---- random numbers ----

namespace {

// The zero state makes the first zq_rand call reseed from the clock.
zq_rand_state g_rand_state = {0, 0};

// Each half steps as multiplier times its low 16 bits plus its high 16 bits. A step that leaves a
// half unchanged, such as 0 mapping to 0, reseeds that half from two native clock readings. The
// result adds z1 shifted up 16 bits to w1.
uint32_t zq_rand_step(uint32_t* zp, uint32_t* wp)
{
    const uint32_t z = *zp;
    const uint32_t w = *wp;
    uint32_t z1 = 36969u * (z & 0xFFFFu) + (z >> 16);
    uint32_t w1 = 18000u * (w & 0xFFFFu) + (w >> 16);
    if (z1 == z) {
        const uint64_t c1 = zq_native_clock_value();
        const uint64_t c2 = zq_native_clock_value();
        z1 = uint32_t(c1 ^ (c2 >> 32));
    }
    if (w1 == w) {
        const uint64_t c3 = zq_native_clock_value();
        const uint64_t c4 = zq_native_clock_value();
        w1 = uint32_t(c3 ^ (c4 >> 24));
    }
    *zp = z1;
    *wp = w1;
    return (z1 << 16) + w1;
}

} // namespace

void zq_rand_state_init(zq_rand_state* state, uint32_t z, uint32_t w)
{
    state->z = z;
    state->w = w;
}

void zq_rand_state_destroy(zq_rand_state* state)
{
    (void)state;
}

uint32_t zq_rand(zq_rand_state* state)
{
    return zq_rand_step(&state->z, &state->w);
}

uint32_t zq_rand()
{
    // Unlocked by design: concurrent callers may see the same value. Relaxed
    // atomic accesses keep that benign race defined.
    uint32_t z = __atomic_load_n(&g_rand_state.z, __ATOMIC_RELAXED);
    uint32_t w = __atomic_load_n(&g_rand_state.w, __ATOMIC_RELAXED);
    const uint32_t r = zq_rand_step(&z, &w);
    __atomic_store_n(&g_rand_state.z, z, __ATOMIC_RELAXED);
    __atomic_store_n(&g_rand_state.w, w, __ATOMIC_RELAXED);
    return r;
}

// ---- text ----

uint32_t zq_text_append(char* text, uint32_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const uint32_t n = zq_vsprintf(text, size, format, arguments);
    va_end(arguments);
    // Clamping to size lets callers add the result to an offset without passing the buffer end,
    // e.g. size 10 with 25 characters reported returns 10.
    return n < size ? n : size;
}

// ---- framework text readers ----

namespace {

// Copies the text and calls line_fn on every newline-separated line.
template <typename LineFn>
void for_each_line(const char* text, size_t length, LineFn line_fn)
{
    // Works on a copy because it writes NULs over the newlines. A last piece with no trailing
    // newline is still passed, and empty text gives one empty line.
    char* copy = static_cast<char*>(malloc(length + 1));
    ZQ_FATAL_ASSERT(copy!=0);
    memcpy(copy, text, length + 1);
    char* line = copy;
    while (true) {
        char* end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        line_fn(line);
        if (end == nullptr)
            break;
        line = end + 1;
    }
    free(copy);
}

// Only a line that begins with the key text sets out; every other line leaves the earlier value.
void match_int(const char* line, const char* pattern, int32_t* out)
{
    int value = 0;
    if (sscanf(line, pattern, &value) == 1)
        *out = value;
}

} // namespace

void parse_mf_register(const char* text, mf_parsed_register_message* out)
{
    const size_t len = strlen(text);
    // Text over 8191 bytes returns before the clear and leaves out as it was.
    if (len > 8191)
        return;
    memset(out, 0, sizeof(*out));
    for_each_line(text, len, [out](const char* line) {
        match_int(line, "MaxObjects %d", &out->MaxObjects);
        match_int(line, "NumberOfThreads %d", &out->NumberOfThreads);
        match_int(line, "CpuThreads %d", &out->CpuThreads);
        match_int(line, "CpuFrequency %d", &out->CpuFrequency);
        match_int(line, "CpuRating %d", &out->CpuRating);
    });
}

void parse_mf_status_report(const char* text, mf_parsed_report* out)
{
    const size_t len = strlen(text);
    // Status text over 64 KiB is fatal instead.
    ZQ_FATAL_ASSERT(len <= 64 * 1024);
    memset(out, 0, sizeof(*out));
    for_each_line(text, len, [out](const char* line) {
        match_int(line, "ReportPeriod %d", &out->ReportPeriod);
        match_int(line, "NumObjects %d", &out->NumObjects);
        match_int(line, "NumMfMessages %d", &out->NumMfMessages);
        match_int(line, "RtpPacketsInUse %d", &out->RtpPacketsInUse);
        match_int(line, "MaxRtpPacketsInUse %d", &out->MaxRtpPacketsInUse);
        match_int(line, "AudioFramesInUse %d", &out->AudioFramesInUse);
        match_int(line, "MaxAudioFramesInUse %d", &out->MaxAudioFramesInUse);
        match_int(line, "VideoSurfacesInUse %d", &out->VideoSurfacesInUse);
        match_int(line, "MaxVideoSurfacesInUse %d", &out->MaxVideoSurfacesInUse);
        match_int(line, "GPUVideoSurfacesInUse %d", &out->GPUVideoSurfacesInUse);
        match_int(line, "GPUMaxVideoSurfacesInUse %d", &out->GPUMaxVideoSurfacesInUse);
        // Read through uintmax_t so the %ju conversion matches its argument type.
        uintmax_t memory = 0;
        if (sscanf(line, "VideoCodecMemoryInUse %ju", &memory) == 1)
            out->VideoCodecMemoryInUse = uint64_t(memory);
    });
}
