/*
 * Reads typed values out of packed "name=value;name=value" texts and out of name=value
 * command-line arguments, and adds hex and decimal parsing, a block hash and hex dumps. Every
 * packed reader first calls find_value to locate the value. It then calls copy_value to cut that
 * value at ';', a quote or a length limit into a local buffer, which strtol or strtof converts.
 * The command-line readers share one help flag, which is set from the argument list on the first
 * call. They also record each argument they take in an optional parameter_tracker.
 * zq_media_util_remaining_parameters and the assert built on it report every argument left
 * unmarked, so they belong after all readers have run.
 */
#include "media/media_common/zq_media_util/zq_packed_parameters.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

// Once true, every command-line reader prints its help line before reading its value;
// help_requested sets it, and other code can read or set it as well.
bool zq_media_util_get_parameter_help = false;

namespace {

// Numeric values are cut to this many characters before conversion, so a 40-digit value is
// converted from its first 31 digits only.
constexpr uint32_t kNumberLimit = 31;
// String values are cut to 127 characters before they are compared with the caller's buffer size.
constexpr uint32_t kStringLimit = 127;

// The value behind the first valid "name=" of the text, or null. A name that
// first occurs inside a longer name counts as absent; a name not followed by
// '=' is searched for again behind it when search_on is set.
const char* find_value(const char* text, const char* name, bool search_on)
{
    const size_t length = strlen(name);
    // An empty name would match at every position, so it is treated as absent.
    if (length == 0)
        return nullptr;
    const char* p = strstr(text, name);
    while (p != nullptr) {
        // Example: in "xwidth=5;width=3" the search for "width" first hits inside "xwidth", where
        // the preceding 'x' makes it absent even though "width=3" follows.
        if (p != text && p[-1] != ';' && !isspace(static_cast<unsigned char>(p[-1])))
            return nullptr;
        if (p[length] == '=')
            return p + length + 1;
        if (!search_on)
            return nullptr;
        // Example: in "mode;mode=3" the first "mode" is followed by ';'; with search_on the search
        // resumes after it and returns "3", and without search_on the result is null.
        p = strstr(p + length, name);
    }
    return nullptr;
}

void copy_value(const char* value, char* out, uint32_t limit)
{
    uint32_t n = 0;
    // The output must hold limit + 1 bytes, because the terminator is written at out[limit] when
    // the value fills the limit.
    while (n < limit && value[n] != '\0' && value[n] != '\'' && value[n] != ';') {
        out[n] = value[n];
        n++;
    }
    out[n] = '\0';
}

// Decimal integer of a packed value; false when no character was consumed.
bool read_integer(const char* text, const char* name, long* out)
{
    const char* value = find_value(text, name, true);
    if (value == nullptr)
        return false;
    char buffer[kNumberLimit + 1];
    copy_value(value, buffer, kNumberLimit);
    char* end = nullptr;
    *out = strtol(buffer, &end, 10);
    // *out already holds strtol's result (0) when nothing was consumed; the callers ignore it when
    // the result is false.
    return end != buffer;
}

} // namespace

bool parse_packed_parameter_string_int(const char* text, const char* name, int* out)
{
    if (text == nullptr || name == nullptr || out == nullptr)
        return false;
    const char* value = find_value(text, name, true);
    if (value == nullptr)
        return false;
    char buffer[kNumberLimit + 1];
    copy_value(value, buffer, kNumberLimit);
    char* end = nullptr;
    const long v = strtol(buffer, &end, 10);
    // A value that does not convert stores 0, but a name that is not found leaves *out as it was.
    if (end == buffer) {
        *out = 0;
        return false;
    }
    *out = int(uint32_t(uint64_t(v)));
    return true;
}

bool parse_packed_parameter_string_float(const char* text, const char* name, float* out)
{
    if (text == nullptr || name == nullptr || out == nullptr)
        return false;
    // Unlike the other readers, this one does not search again: in "gain;gain=2.5" the reader
    // finds nothing.
    const char* value = find_value(text, name, false);
    if (value == nullptr)
        return false;
    char buffer[kNumberLimit + 1];
    copy_value(value, buffer, kNumberLimit);
    char* end = nullptr;
    const float v = strtof(buffer, &end);
    if (end == buffer) {
        *out = 0;
        return false;
    }
    *out = v;
    return true;
}

bool parse_packed_parameter_string_string(const char* text, const char* name, char* buffer, int buffer_size)
{
    if (text == nullptr || name == nullptr || buffer == nullptr)
        return false;
    const char* value = find_value(text, name, true);
    if (value == nullptr)
        return false;
    char local[kStringLimit + 1];
    copy_value(value, local, kStringLimit);
    const size_t length = strlen(local);
    // The buffer is left untouched when the value plus its terminator does not fit: "abcd" needs 5
    // bytes, so a buffer_size of 4 fails.
    if (buffer_size <= 0 || length + 1 > size_t(buffer_size))
        return false;
    memcpy(buffer, local, length + 1);
    return true;
}

bool parse_packed_parameter_string_bool(const char* text, const char* name, bool* out)
{
    long v = 0;
    if (text == nullptr || name == nullptr || out == nullptr || !read_integer(text, name, &v))
        return false;
    *out = v != 0;
    return true;
}

bool parse_packed_parameter_string_s16(const char* text, const char* name, int16_t* out)
{
    long v = 0;
    if (text == nullptr || name == nullptr || out == nullptr || !read_integer(text, name, &v))
        return false;
    *out = int16_t(uint16_t(uint64_t(v)));
    return true;
}

bool parse_packed_parameter_string_s32(const char* text, const char* name, int32_t* out)
{
    long v = 0;
    if (text == nullptr || name == nullptr || out == nullptr || !read_integer(text, name, &v))
        return false;
    *out = int32_t(uint32_t(uint64_t(v)));
    return true;
}

bool parse_packed_parameter_string_u32(const char* text, const char* name, uint32_t* out)
{
    long v = 0;
    if (text == nullptr || name == nullptr || out == nullptr || !read_integer(text, name, &v))
        return false;
    *out = uint32_t(uint64_t(v));
    return true;
}

// ---- command-line readers ----

namespace {

bool g_help_checked = false;

bool is_help_word(const char* a)
{
    return strcmp(a, "help") == 0 || strcmp(a, "-help") == 0 || strcmp(a, "--help") == 0;
}

bool help_requested(int argc, const char* const* argv)
{
    // The argument list is scanned only once, including argv[0]; later calls, even with other
    // arguments, return the stored flag.
    if (!g_help_checked) {
        g_help_checked = true;
        for (int i = 0; i < argc; i++) {
            if (argv[i] != nullptr && is_help_word(argv[i]))
                zq_media_util_get_parameter_help = true;
        }
    }
    return zq_media_util_get_parameter_help;
}

void mark(parameter_tracker* tracker, int i)
{
    if (tracker == nullptr)
        return;
    // An argument taken at index 32 or later stops the process when a tracker is given, because
    // used has only 32 entries.
    ZQ_FATAL_ASSERT(i<PARAMETER_TRACKER_MAX_PARAMETERS);
    tracker->used[i] = 1;
}

// The value of argument i when it reads "name=value" with at least min_value characters of value.
const char* argument_value(const char* argument, const char* name, size_t min_value)
{
    const size_t length = strlen(name);
    // min_value 1 rejects "speed=" for the numeric readers, because 6 characters are fewer than 5
    // + 1 + 1; the string reader passes 0 and gets an empty value.
    if (argument == nullptr || strlen(argument) < length + 1 + min_value)
        return nullptr;
    // The '=' check keeps "speedup=3" from matching the name "speed".
    if (strncmp(argument, name, length) != 0 || argument[length] != '=')
        return nullptr;
    return argument + length + 1;
}

const char* help_or_default(const char* help_text)
{
    return help_text != nullptr ? help_text : "<no help>";
}

} // namespace

bool zq_media_util_get_help(int argc, const char* const* argv)
{
    return help_requested(argc, argv);
}

void zq_media_util_get_int_parameter(int argc, const char* const* argv, const char* name, int* out, int default_value,
                                     const char* help_text, parameter_tracker* tracker, int min, int max)
{
    ZQ_FATAL_ASSERT(name!=0 && out!=0);
    if (help_requested(argc, argv)) {
        // When min is not below max, the range is printed as "?", and it also means no clipping
        // below.
        if (min < max)
            zq_printf(" %-20s=[int %4d-%8d,%9d]\t: %s\n", name, min, max, default_value, help_or_default(help_text));
        else
            zq_printf(" %-20s=[int %4s-%8s,%9d]\t: %s\n", name, "?", "?", default_value, help_or_default(help_text));
    }
    // The first matching argument from argv[1] on wins; strtol with base 0 accepts "0x10" as 16
    // and "010" as 8.
    for (int i = 1; i < argc; i++) {
        const char* value = argument_value(argv[i], name, 1);
        if (value == nullptr)
            continue;
        char* end = nullptr;
        long v = strtol(value, &end, 0);
        // An argument whose value does not convert is skipped and left unmarked, so it is later
        // reported as remaining.
        if (end == value)
            continue;
        // Example with min 0 and max 1: "flag=5" prints a warning and stores 1.
        if (min < max) {
            if (v < min) {
                zq_printf("Warning: clipping parameter %s to min value %d\n", name, min);
                v = min;
            } else if (v > max) {
                zq_printf("Warning: clipping parameter %s to max value %d\n", name, max);
                v = max;
            }
        }
        *out = int(v);
        // Only the argument that was taken is marked; a repeated name later in argv stays
        // unmarked.
        mark(tracker, i);
        return;
    }
    *out = default_value;
}

void zq_media_util_get_float_parameter(int argc, const char* const* argv, const char* name, float* out,
                                       float default_value, const char* help_text, parameter_tracker* tracker,
                                       float min, float max)
{
    ZQ_FATAL_ASSERT(name!=0 && out!=0);
    if (help_requested(argc, argv)) {
        // min and max appear only in the help line; the float value is stored without clipping.
        if (max > min)
            zq_printf(" %-20s=[float %f-%f]\t%s\n", name, double(min), double(max), help_or_default(help_text));
        else
            zq_printf(" %-20s=[float]\t%s\n", name, help_or_default(help_text));
    }
    for (int i = 1; i < argc; i++) {
        const char* value = argument_value(argv[i], name, 1);
        if (value == nullptr)
            continue;
        char* end = nullptr;
        const float v = strtof(value, &end);
        if (end == value)
            continue;
        *out = v;
        mark(tracker, i);
        return;
    }
    *out = default_value;
}

void zq_media_util_get_string_parameter(int argc, const char* const* argv, const char* name, const char** out,
                                        const char* default_value, const char* help_text, parameter_tracker* tracker)
{
    ZQ_FATAL_ASSERT(name!=0 && out!=0);
    if (help_requested(argc, argv))
        zq_printf(" %-20s=[string,%20s]\t: %s\n", name, default_value != nullptr ? default_value : "<empty default>",
                  help_or_default(help_text));
    for (int i = 1; i < argc; i++) {
        // min_value 0 lets "name=" give an empty string rather than the default.
        const char* value = argument_value(argv[i], name, 0);
        if (value == nullptr)
            continue;
        *out = strdup(value);
        mark(tracker, i);
        return;
    }
    *out = default_value != nullptr ? strdup(default_value) : nullptr;
}

void zq_media_util_parse_common_parameters(int argc, const char* const* argv, media_app_common_parameters* params,
                                           parameter_tracker* tracker)
{
    // Every field starts at zero, so fields that are not read below keep 0.
    memset(params, 0, sizeof(*params));
    zq_media_util_get_int_parameter(argc, argv, "return_supports_parallel_execution",
                                    &params->return_supports_parallel_execution, 0, "", tracker, 0, 1);
    zq_media_util_get_int_parameter(argc, argv, "return_num_subtests", &params->return_num_subtests, 0, "", tracker, 0,
                                    1);
    // Asking for the number of subtests sets subtest to -2 and skips reading it, so a "subtest="
    // argument then stays unmarked and counts as remaining.
    if (params->return_num_subtests != 0)
        params->subtest = -2;
    else
        zq_media_util_get_int_parameter(argc, argv, "subtest", &params->subtest, -1, "", tracker, 0, 0);
    zq_media_util_get_int_parameter(argc, argv, "speedup", &params->speedup, -1, "", tracker, 0, 0);
    zq_media_util_get_int_parameter(argc, argv, "num_threads", &params->num_threads, 0, "", tracker, 0, 0);
}

uint32_t zq_media_util_remaining_parameters(int argc, const char* const* argv, parameter_tracker* tracker, char* text,
                                            uint32_t size)
{
    uint32_t used = 0;
    // The text starts empty, so the result is "" when nothing remains.
    if (size > 0)
        text[0] = '\0';
    for (int i = 1; i < argc; i++) {
        // The tracker covers the first 32 arguments; later ones count as unused.
        if (tracker != nullptr && i < PARAMETER_TRACKER_MAX_PARAMETERS && tracker->used[i])
            continue;
        // Each argument is followed by a space. Once an append truncates, used equals size, and
        // every later append gets size 0 and writes nothing.
        used += zq_text_append(text + used, size - used, "%s ", argv[i]);
    }
    // Example: argv {"prog","a=1","b=2"} with index 1 marked gives "b=2 " and returns 4.
    return used;
}

void zq_media_util_assert_no_remaining_parameters(int argc, const char* const* argv, parameter_tracker* tracker)
{
    // The report holds at most 2047 characters; longer remaining lists are cut, but any of them
    // still ends the process.
    char text[2048];
    zq_media_util_remaining_parameters(argc, argv, tracker, text, sizeof(text));
    if (text[0] != '\0') {
        zq_printf("error : commandline contains unrecognised parameters : %s\n", text);
        // Flushing before exit(1) makes the error line appear even when stdout is buffered.
        fflush(stdout);
        exit(1);
    }
}

// ---- number and hash helpers ----

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

uint32_t zq_media_util_atoh(const char* text)
{
    if (text == nullptr)
        return 0;
    uint32_t value = 0;
    // At most 8 digits are read, so "123456789" gives 0x12345678; the first non-hex character ends
    // the value, so "1fz" gives 31.
    for (int i = 0; i < 8 && text[i] != '\0'; i++) {
        const int d = hex_digit(text[i]);
        if (d < 0)
            break;
        value = value * 16u + uint32_t(d);
    }
    return value;
}

uint32_t zq_media_util_parse_unsigned(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    // Only a lowercase "0x" followed by at least one character is read as hex. "0x" alone and
    // "0X1F" go to strtol base 10 and give 0, and "-1" wraps to 4294967295.
    if (strlen(text) < 3 || text[0] != '0' || text[1] != 'x')
        return uint32_t(strtol(text, nullptr, 10));
    return zq_media_util_atoh(text + 2);
}

uint32_t zq_media_util_block_hash(const uint8_t* bytes, uint32_t length)
{
    // The process stops when bytes is not 4-byte aligned.
    ZQ_FATAL_ASSERT((reinterpret_cast<uintptr_t>(bytes) & 3u) == 0);
    const uint32_t m = 0x5bd1e995u;
    uint32_t h = 0xbeef1234u;
    auto mix = [&](uint32_t k) {
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    };
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        uint32_t k;
        // Words are loaded in the machine's byte order, so the same bytes hash differently on
        // machines of different endianness.
        memcpy(&k, bytes + i, 4);
        mix(k);
    }
    for (; i < length; i++)
        mix(bytes[i]);
    // A length of 0 returns the starting value of h unchanged.
    return h;
}

void dump_block_u8(const char* label, const uint8_t* bytes, int stride, int width, int rows)
{
    zq_printf("dump_block_u8_t %s [%p]\n", label, static_cast<const void*>(bytes));
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < width; x++)
            zq_printf("%02x ", bytes[y * stride + x]);
        zq_printf("\n");
    }
    zq_printf("\n");
}

void dump_block_s16(const char* label, const int16_t* values, int stride, int width, int rows)
{
    zq_printf("dump_block_s16 %s [%p]\n", label, static_cast<const void*>(values));
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < width; x++)
            zq_printf("%4d ", values[y * stride + x]);
        zq_printf("\n");
    }
    zq_printf("\n");
}
