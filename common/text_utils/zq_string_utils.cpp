/*
 * Implements the system's string helpers over counted or NUL-terminated byte buffers: bounded
 * copies that terminate whenever size > 0, comparisons and searches with optional ASCII case
 * folding, quote-aware splitting, in-place cleaning, UTF-8 checks and conversions, and number
 * parsers. Most public functions are thin wrappers that fill in a length with strlen or strnlen
 * and pass a case flag to the helpers in the anonymous namespace. UTF-8 work rests on
 * utf8_sequence_length and utf8_is_continuation, and the conversions that take a flags pointer
 * clear it first, then OR in INVALID or OUTPUT_FULL. parseSeparatedNumbers joins
 * zq_string_separate to parseToUnsigned through a callback sharing a SeparatedNumbersState.
 */
#include "common/text_utils/zq_string_utils.h"
#include "common/text_utils/utf8_sequence.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace
{

// Programming errors end the process, in every build type.
void zq_string_fatal(bool condition, const char* expression, const char* function)
{
    if (!condition)
    {
        fprintf(stderr, "assertion \"%s\" failed in %s\n", expression, function);
        abort();
    }
}
// Stringising x puts the exact source text of the check into the message, and __func__ names the
// caller.
#define ZQ_STRING_ASSERT(x) zq_string_fatal((x), #x, __func__)

// ASCII folding inline: the C library's toupper is a call per byte (and the
// programs never leave the "C" locale, where it folds only a to z).
inline int ascii_upper(unsigned char u)
{
    // Subtracting 32 maps 'a'..'z' onto 'A'..'Z'; every other value, including bytes 0x80 and
    // above, comes back unchanged.
    return (u >= 'a' && u <= 'z') ? u - ('a' - 'A') : u;
}

inline int upper_of(char c)
{
    return ascii_upper(static_cast<unsigned char>(c));
}

// Bytes compare as signed characters; case folding leaves bytes >= 0x80 alone.
inline int ordered_value(char c, bool case_sensitive)
{
    // Folding goes to upper case, so insensitive order puts '_' (0x5F) after 'a', which compares
    // as 'A' (0x41); a byte such as 0xE9 becomes negative and sorts before all ASCII.
    if (case_sensitive)
    {
        return static_cast<signed char>(c);
    }
    return static_cast<signed char>(static_cast<char>(ascii_upper(static_cast<unsigned char>(c))));
}

int compare_counted(const char* a, uint32_t a_length, const char* b, uint32_t b_length, bool case_sensitive)
{
    // Compares the common prefix byte by byte and the first difference decides with -1 or 1;
    // otherwise the result is the length difference, so "abc" against "abcd" gives 3 - 4 = -1.
    const uint32_t common = a_length < b_length ? a_length : b_length;
    for (uint32_t i = 0; i < common; i++)
    {
        const int x = ordered_value(a[i], case_sensitive);
        const int y = ordered_value(b[i], case_sensitive);
        if (x != y)
        {
            return x < y ? -1 : 1;
        }
        // A NUL at the same place in both ends the comparison as equal, whatever follows within
        // the stated lengths.
        if (x == 0)
        {
            return 0;
        }
    }
    // Both lengths can reach 2^32 - 1, so the difference is taken in 64 bits and clamped into int;
    // 4000000000 against 0 returns INT_MAX rather than a wrapped negative.
    const int64_t difference = static_cast<int64_t>(a_length) - static_cast<int64_t>(b_length);
    if (difference > std::numeric_limits<int>::max())
    {
        return std::numeric_limits<int>::max();
    }
    if (difference < std::numeric_limits<int>::min())
    {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(difference);
}

inline bool bytes_match(const char* a, const char* b, uint32_t length, bool case_sensitive)
{
    // memcmp compares NUL bytes like any other, so they do not stop the match.
    if (case_sensitive)
    {
        return memcmp(a, b, length) == 0;
    }
    for (uint32_t i = 0; i < length; i++)
    {
        if (upper_of(a[i]) != upper_of(b[i]))
        {
            return false;
        }
    }
    return true;
}

// Tries every start from 0 to length - needle_length with bytes_match and returns the first hit,
// so the cost is up to (length - needle_length + 1) * needle_length byte tests.
const char* find_counted(const char* text, uint32_t length, const char* needle, uint32_t needle_length,
                         bool case_sensitive)
{
    if (needle_length > length)
    {
        return nullptr;
    }
    // An empty needle matches at the start of the text, even an empty text.
    if (needle_length == 0)
    {
        return text;
    }
    const uint32_t last = length - needle_length;
    for (uint32_t i = 0; i <= last; i++)
    {
        if (bytes_match(text + i, needle, needle_length, case_sensitive))
        {
            return text + i;
        }
    }
    return nullptr;
}

// Keeps the payload bits of the lead byte of an n-byte sequence, 5, 4 or 3 bits; 0xC3 with n = 2
// gives 0x03.
inline uint8_t lead_bits(uint8_t b, uint32_t n)
{
    switch (n)
    {
    case 2:
        return b & 0x1F;
    case 3:
        return b & 0x0F;
    case 4:
        return b & 0x07;
    default:
        return b;
    }
}

// flags is optional in each UTF-8 call that takes it, so both helpers ignore a null pointer.
inline void set_flags(uint32_t* flags, uint32_t value)
{
    if (flags != nullptr)
    {
        *flags |= value;
    }
}

inline void clear_flags(uint32_t* flags)
{
    if (flags != nullptr)
    {
        *flags = 0;
    }
}

// 99 is above any allowed base (at most 36), so a byte that is neither letter nor digit fails the
// digit >= base test.
inline int digit_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z')
    {
        return c - 'A' + 10;
    }
    return 99;
}

template <typename T>
bool parse_unsigned(T* out, const char* text, size_t length, uint8_t base)
{
    // Accepts only digits of the base, with no sign, space or prefix; letters stand for 10 to 35
    // in either case, and an empty text succeeds with 0.
    if (base < 2 || base > 36)
    {
        return false;
    }
    const uint64_t max = std::numeric_limits<T>::max();
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++)
    {
        const int digit = digit_value(text[i]);
        if (digit >= base)
        {
            return false;
        }
        // Overflow is tested before the multiply, in 64 bits against T's maximum: for uint8_t in
        // base 10 with value 25, digit 5 passes as (255 - 5) / 10 = 25 and gives 255, while digit
        // 6 fails as (255 - 6) / 10 = 24.
        if (value > (max - static_cast<uint64_t>(digit)) / base)
        {
            return false;
        }
        value = value * base + static_cast<uint64_t>(digit);
    }
    *out = static_cast<T>(value);
    return true;
}

template <typename T>
bool parse_signed(T* out, const char* text, size_t length)
{
    size_t i = 0;
    bool negative = false;
    // Only a leading '-' is a sign; '+' fails as a non-digit, and a lone "-" gives 0.
    if (length > 0 && text[0] == '-')
    {
        negative = true;
        i = 1;
    }
    const uint64_t positive_max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    // The narrower forms take their most negative value; the 64-bit form stops at -(2^63 - 1).
    const uint64_t limit = (negative && sizeof(T) < sizeof(int64_t)) ? positive_max + 1 : positive_max;
    uint64_t magnitude = 0;
    for (; i < length; i++)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
        {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Same pre-multiply test as parse_unsigned; for int8_t a negative text gets limit 128, so
        // "-128" passes and "-129" fails since (128 - 9) / 10 = 11 is below 12.
        if (magnitude > (limit - digit) / 10)
        {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    // magnitude is at most the limit, which stays within int64_t, so the negation cannot overflow
    // before narrowing to T.
    if (negative)
    {
        *out = static_cast<T>(-static_cast<int64_t>(magnitude));
    }
    else
    {
        *out = static_cast<T>(magnitude);
    }
    return true;
}

template <typename T>
bool parse_fixed_point(T* out, const char* text, size_t length, uint8_t decimals)
{
    // Builds the value times 10^decimals from the integer digits before the first '.' and then
    // decimals digits after it, padded with zeros when fewer are given; "1.5" with decimals 2
    // gives 150.
    const uint64_t max = std::numeric_limits<T>::max();
    size_t point = 0;
    while (point < length && text[point] != '.')
    {
        point++;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < point; i++)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
        {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10)
        {
            return false;
        }
        value = value * 10 + digit;
    }
    // next starts just past the point; with no '.', point equals length and next is past the end,
    // so "12" with decimals 2 pads both places and gives 1200.
    size_t next = point + 1;
    for (uint8_t d = 0; d < decimals; d++)
    {
        uint64_t digit = 0;
        if (next < length)
        {
            const char c = text[next++];
            if (c < '0' || c > '9')
            {
                return false;
            }
            digit = static_cast<uint64_t>(c - '0');
        }
        // Scaling is overflow-checked too, so a value that fits before the point can still fail:
        // "26" with one decimal into uint8_t needs 260 and fails.
        if (value > (max - digit) / 10)
        {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = static_cast<T>(value);
    return true;
}

// Shared between parseSeparatedNumbers and separated_number_field: out has room for count values,
// stored counts those written, and failed, once set, makes every later field be ignored.
struct SeparatedNumbersState
{
    uint32_t* out;
    uint32_t count;
    uint32_t stored;
    bool failed;
};

void separated_number_field(void* user, const char* field, uint32_t field_length, bool quoted, bool)
{
    SeparatedNumbersState* state = static_cast<SeparatedNumbersState*>(user);
    if (state->failed)
    {
        return;
    }
    uint32_t value = 0;
    // A field fails if quoted, empty, longer than the 10 digits of 4294967295, led by a zero (a
    // lone "0" is allowed), or beyond count; parseToUnsigned still catches 10-digit values above
    // the uint32_t maximum.
    if (quoted || field_length == 0 || field_length > 10 || (field_length > 1 && field[0] == '0') ||
        state->stored >= state->count || !parseToUnsigned(&value, field, field_length, 10))
    {
        state->failed = true;
        return;
    }
    state->out[state->stored++] = value;
}

} // namespace

// ---- copies ----

uint32_t zq_string_copy(char* out, uint32_t size, const char* text, uint32_t length)
{
    // The result is the number of bytes stored, not the source length: size 4 with length 10
    // stores 3 bytes plus the NUL and returns 3; memmove lets out and text overlap.
    if (size == 0)
    {
        return 0;
    }
    const uint32_t n = length < size - 1 ? length : size - 1;
    if (n > 0)
    {
        memmove(out, text, n);
    }
    out[n] = '\0';
    return n;
}

uint32_t zq_string_copy(char* out, uint32_t size, const char* text)
{
    if (size == 0)
    {
        return 0;
    }
    // strnlen reads at most size - 1 bytes, so a longer text needs no terminator within that
    // range.
    return zq_string_copy(out, size, text, static_cast<uint32_t>(strnlen(text, size - 1)));
}

uint32_t zq_string_copy_utf8_safe(char* out, uint32_t size, const char* text, uint32_t length)
{
    if (size == 0)
    {
        return 0;
    }
    // A source that fits is copied without validation; only a copy that must be cut is checked.
    if (length <= size - 1)
    {
        return zq_string_copy(out, size, text, length);
    }
    uint32_t valid = 0;
    // Validates just the bytes that fit and copies up to the last complete sequence among them:
    // size 4 with "ab" and a 3-byte sequence stops before its lead byte and stores "ab"; an
    // invalid byte earlier shortens the copy further.
    zq_utf8_validate(reinterpret_cast<const uint8_t*>(text), size - 1, &valid);
    return zq_string_copy(out, size, text, valid);
}

uint32_t zq_string_copy_utf8_safe(char* out, uint32_t size, const char* text)
{
    return zq_string_copy_utf8_safe(out, size, text, zq_string_length(text));
}

uint32_t zq_string_copy_utf8_source_unverified(char* out, uint32_t size, const char* text, uint32_t length)
{
    uint32_t valid = 0;
    // Takes the prefix before the first invalid or incomplete sequence of the whole source, which
    // zq_string_copy then limits to size - 1 bytes.
    zq_utf8_validate(reinterpret_cast<const uint8_t*>(text), length, &valid);
    return zq_string_copy(out, size, text, valid);
}

uint32_t zq_string_copy_utf8_source_unverified(char* out, uint32_t size, const char* text)
{
    return zq_string_copy_utf8_source_unverified(out, size, text, zq_string_length(text));
}

uint32_t zq_string_copy_trim_whitespace(char* out, uint32_t size, const char* text, uint32_t length)
{
    // Trims only the space character, not tabs or newlines: "  ab " copies "ab".
    uint32_t start = 0;
    while (start < length && text[start] == ' ')
    {
        start++;
    }
    uint32_t end = length;
    while (end > start && text[end - 1] == ' ')
    {
        end--;
    }
    return zq_string_copy(out, size, text + start, end - start);
}

uint32_t zq_string_copy_trim_whitespace(char* out, uint32_t size, const char* text)
{
    return zq_string_copy_trim_whitespace(out, size, text, zq_string_length(text));
}

uint32_t zq_string_copy_until(char* out, size_t size, const char* text, char delimiter)
{
    ZQ_STRING_ASSERT(out != nullptr);
    ZQ_STRING_ASSERT(text != nullptr);
    if (size == 0)
    {
        return 0;
    }
    size_t n = 0;
    // Stops at the terminator, the delimiter or size - 1 bytes, and the delimiter itself is not
    // copied.
    while (n + 1 < size && text[n] != '\0' && text[n] != delimiter)
    {
        out[n] = text[n];
        n++;
    }
    out[n] = '\0';
    return static_cast<uint32_t>(n);
}

uint32_t zq_string_replace(char* out, uint32_t size, const char* text, char from, char to)
{
    ZQ_STRING_ASSERT(out != nullptr);
    ZQ_STRING_ASSERT(text != nullptr);
    // A NUL could never be replaced, as the loop stops at the terminator.
    ZQ_STRING_ASSERT(from != '\0');
    if (size == 0)
    {
        return 0;
    }
    uint32_t n = 0;
    while (n + 1 < size && text[n] != '\0')
    {
        out[n] = text[n] == from ? to : text[n];
        n++;
    }
    out[n] = '\0';
    return n;
}

// ---- lengths ----

uint32_t zq_string_length(const char* text)
{
    return static_cast<uint32_t>(strlen(text));
}

uint32_t zq_string_nlength(const char* text, uint32_t max)
{
    return static_cast<uint32_t>(strnlen(text, max));
}

// ---- comparisons ----

int zq_string_compare_case_sensitive(const char* a, uint32_t a_length, const char* b, uint32_t b_length)
{
    return compare_counted(a, a_length, b, b_length, true);
}

int zq_string_compare_case_insensitive(const char* a, uint32_t a_length, const char* b, uint32_t b_length)
{
    return compare_counted(a, a_length, b, b_length, false);
}

int zq_string_compare_case_sensitive(const char* a, const char* b)
{
    // Terminated forms measure both texts with strlen and then compare as counted strings.
    return compare_counted(a, zq_string_length(a), b, zq_string_length(b), true);
}

int zq_string_compare_case_insensitive(const char* a, const char* b)
{
    return compare_counted(a, zq_string_length(a), b, zq_string_length(b), false);
}

int zq_string_compare_case_sensitive(const char* a, uint32_t a_length, const char* b)
{
    return compare_counted(a, a_length, b, zq_string_length(b), true);
}

int zq_string_compare_case_insensitive(const char* a, uint32_t a_length, const char* b)
{
    return compare_counted(a, a_length, b, zq_string_length(b), false);
}

// ---- searches ----

const char* zq_string_find(const char* text, uint32_t length, const char* needle, uint32_t needle_length,
                           bool case_sensitive)
{
    return find_counted(text, length, needle, needle_length, case_sensitive);
}

char* zq_string_find(char* text, uint32_t length, const char* needle, uint32_t needle_length, bool case_sensitive)
{
    return const_cast<char*>(find_counted(text, length, needle, needle_length, case_sensitive));
}

const char* zq_string_find(const char* text, uint32_t length, const char* needle)
{
    // Overloads without a case flag search case-sensitively.
    return find_counted(text, length, needle, zq_string_length(needle), true);
}

char* zq_string_find(char* text, uint32_t length, const char* needle)
{
    return const_cast<char*>(find_counted(text, length, needle, zq_string_length(needle), true));
}

const char* zq_string_find(const char* text, const char* needle)
{
    return find_counted(text, zq_string_length(text), needle, zq_string_length(needle), true);
}

char* zq_string_find(char* text, const char* needle)
{
    return const_cast<char*>(find_counted(text, zq_string_length(text), needle, zq_string_length(needle), true));
}

const char* zq_string_find_insensitive(const char* text, uint32_t length, const char* needle)
{
    return find_counted(text, length, needle, zq_string_length(needle), false);
}

char* zq_string_find_insensitive(char* text, uint32_t length, const char* needle)
{
    return const_cast<char*>(find_counted(text, length, needle, zq_string_length(needle), false));
}

const char* zq_string_find_insensitive(const char* text, const char* needle)
{
    return find_counted(text, zq_string_length(text), needle, zq_string_length(needle), false);
}

char* zq_string_find_insensitive(char* text, const char* needle)
{
    return const_cast<char*>(find_counted(text, zq_string_length(text), needle, zq_string_length(needle), false));
}

bool zq_string_find_insensitive_from_token(const char* text, const char* token, char separator)
{
    // Tests the token only at the start of text and just after each separator, as a
    // case-insensitive prefix: token "ab" matches "x;Abc" with separator ';'.
    const size_t token_length = strlen(token);
    const char* position = text;
    while (true)
    {
        if (strncasecmp(position, token, token_length) == 0)
        {
            return true;
        }
        position = strchr(position, separator);
        // With a NUL separator strchr returns the terminator, which this test treats as the end.
        if (position == nullptr || *position == '\0')
        {
            return false;
        }
        position++;
    }
}

bool zq_string_ends_with(const char* text, uint32_t max, const char* suffix, bool case_sensitive)
{
    // The length is capped at max, so with no terminator in the first max bytes the suffix is
    // matched against the end of those bytes.
    const uint32_t length = zq_string_nlength(text, max);
    const uint32_t suffix_length = zq_string_length(suffix);
    if (suffix_length > length)
    {
        return false;
    }
    return bytes_match(text + length - suffix_length, suffix, suffix_length, case_sensitive);
}

bool zq_string_ends_with(const char* text, const char* suffix, bool case_sensitive)
{
    return zq_string_ends_with(text, zq_string_length(text), suffix, case_sensitive);
}

const char* zq_string_split_last(const char* text, char delimiter)
{
    ZQ_STRING_ASSERT(text != nullptr);
    // A NUL delimiter would make strrchr return the terminator, and last + 1 would then point past
    // the string.
    ZQ_STRING_ASSERT(delimiter != '\0');
    const char* last = strrchr(text, delimiter);
    return last != nullptr ? last + 1 : text;
}

// ---- classifiers ----

bool zq_string_validate_characters(const char* text, const char* allowed)
{
    // An empty text passes, and the terminator is never looked up in allowed since the loop stops
    // before it.
    for (const char* p = text; *p != '\0'; p++)
    {
        if (strchr(allowed, *p) == nullptr)
        {
            return false;
        }
    }
    return true;
}

bool zq_string_is_whitespace(const char* text, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++)
    {
        if (!zq_character_is_whitespace(text[i]))
        {
            return false;
        }
    }
    return true;
}

bool zq_character_is_whitespace(char c)
{
    // The unsigned char cast keeps bytes above 0x7F within isspace's argument range.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

bool zq_utf32_is_space(uint32_t code_point)
{
    // Code points above 127 are never spaces here, which also keeps the isspace argument in range.
    return code_point <= 127 && isspace(static_cast<int>(code_point)) != 0;
}

// ---- splitting and filtering ----

void zq_string_separate(const char* text, uint32_t length, zq_string_separate_callback callback, void* user,
                        char separator, bool report_empty)
{
    // A field opening with '"' runs to the next '"', with no escape, and may contain separators;
    // the callback gets it without quotes, whether it was quoted, and true when a separator or
    // closing quote ended it, false when the text ran out.
    enum
    {
        OUTSIDE,
        QUOTED,
        UNQUOTED
    } state = OUTSIDE;
    bool last_quoted = false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; i++)
    {
        const char c = text[i];
        switch (state)
        {
        case OUTSIDE:
            if (c == '"')
            {
                state = QUOTED;
                start = i + 1;
            }
            else if (c == separator)
            {
                // A separator met outside a field stands for an empty field, such as the second
                // ',' in "1,,2", passed only when report_empty is set.
                if (report_empty)
                {
                    callback(user, text + i, 0, last_quoted, true);
                }
            }
            else
            {
                state = UNQUOTED;
                start = i;
            }
            break;
        case QUOTED:
            if (c == '"')
            {
                callback(user, text + start, i - start, true, true);
                last_quoted = true;
                state = OUTSIDE;
            }
            break;
        case UNQUOTED:
            if (c == separator)
            {
                callback(user, text + start, i - start, false, true);
                last_quoted = false;
                state = OUTSIDE;
            }
            break;
        }
    }
    // A field still open at the end is passed with false as its last argument; an unclosed quote
    // keeps everything after it.
    if (state != OUTSIDE)
    {
        callback(user, text + start, length - start, state == QUOTED, false);
    }
    // A trailing separator closes one more, empty field, so "1,2," gives "1", "2" and "".
    if (report_empty && length > 0 && text[length - 1] == separator)
    {
        callback(user, text + length, 0, last_quoted, true);
    }
}

void zq_string_filter(const char* text, uint32_t length, char marker, zq_string_filter_callback outside,
                      zq_string_filter_callback inside, void* user)
{
    // Each marker toggles between outside and inside runs and is passed to neither; "a*b*c" with
    // '*' gives outside "a", inside "b", outside "c"; empty runs and null callbacks are skipped.
    bool is_inside = false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; i++)
    {
        if (text[i] != marker)
        {
            continue;
        }
        zq_string_filter_callback target = is_inside ? inside : outside;
        if (target != nullptr && i > start)
        {
            target(user, text + start, i - start);
        }
        is_inside = !is_inside;
        start = i + 1;
    }
    // A run after an unclosed marker is dropped.
    if (!is_inside && outside != nullptr && length > start)
    {
        outside(user, text + start, length - start);
    }
}

// ---- cleaning ----

uint32_t zq_string_discard_control_characters_in_place(char* text)
{
    // Compacts in place, dropping bytes below 0x20 while 0x7F and bytes 0x80 and above stay; the
    // result is the new length.
    uint32_t kept = 0;
    for (char* p = text; *p != '\0'; p++)
    {
        if (static_cast<unsigned char>(*p) >= 0x20)
        {
            text[kept++] = *p;
        }
    }
    text[kept] = '\0';
    return kept;
}

uint32_t zq_string_discard_control_characters_in_place(char* text, uint32_t length)
{
    // Unlike the overload above, this one writes no terminator; the caller uses the returned
    // length.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < length; i++)
    {
        if (static_cast<unsigned char>(text[i]) >= 0x20)
        {
            text[kept++] = text[i];
        }
    }
    return kept;
}

// ---- UTF-8 and UTF-32 ----

uint32_t zq_utf8_length(const uint8_t* p, uint32_t length)
{
    // 0xFFFFFFFF marks no byte or a byte that cannot start a sequence; otherwise the result is the
    // length the lead byte announces.
    if (length == 0)
    {
        return 0xFFFFFFFF;
    }
    const uint32_t n = utf8_sequence_length(*p);
    return n == 0 ? 0xFFFFFFFF : n;
}

bool zq_utf8_validate(const uint8_t* text, uint32_t length, uint32_t* valid_length)
{
    // Checks each lead byte's length against the bytes left and that the bytes after it are
    // continuation bytes; valid_length gets the end of the last complete sequence, so the prefix
    // before the first fault stays usable.
    uint32_t i = 0;
    while (i < length)
    {
        const uint32_t n = utf8_sequence_length(text[i]);
        if (n == 0 || n > length - i)
        {
            break;
        }
        uint32_t k = 1;
        while (k < n && utf8_is_continuation(text[i + k]))
        {
            k++;
        }
        if (k < n)
        {
            break;
        }
        i += n;
    }
    if (valid_length != nullptr)
    {
        *valid_length = i;
    }
    return i == length;
}

uint32_t zq_utf8_string_length(const uint8_t* text, uint32_t length, uint32_t* flags)
{
    // Counts lead bytes without checking continuation bytes; a last sequence cut off by the end is
    // still counted, with INVALID set.
    clear_flags(flags);
    uint32_t count = 0;
    uint32_t i = 0;
    while (i < length)
    {
        const uint32_t n = utf8_sequence_length(text[i]);
        if (n == 0)
        {
            set_flags(flags, ZQ_UTF8_FLAG_INVALID);
            break;
        }
        count++;
        if (n > length - i)
        {
            set_flags(flags, ZQ_UTF8_FLAG_INVALID);
            break;
        }
        i += n;
    }
    return count;
}

uint32_t zq_get_utf8_character(uint8_t* out, uint32_t out_size, const uint8_t* text, uint32_t text_length,
                               uint32_t position, uint32_t* flags)
{
    // Returns the sequence length at position even when it is cut short or out is too small, so a
    // caller can size its buffer; bytes are copied only when out_size holds the full length, and
    // then only those present.
    clear_flags(flags);
    if (position >= text_length)
    {
        set_flags(flags, ZQ_UTF8_FLAG_INVALID);
        return 0;
    }
    const uint32_t n = utf8_sequence_length(text[position]);
    if (n == 0)
    {
        set_flags(flags, ZQ_UTF8_FLAG_INVALID);
        return 0;
    }
    const uint32_t available = text_length - position;
    if (n > available)
    {
        set_flags(flags, ZQ_UTF8_FLAG_INVALID);
    }
    if (out_size < n)
    {
        set_flags(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
        return n;
    }
    memcpy(out, text + position, n < available ? n : available);
    return n;
}

uint32_t zq_utf8_to_utf32(uint32_t* out, uint32_t capacity, const uint8_t* text, uint32_t length, uint32_t* flags)
{
    clear_flags(flags);
    if (capacity == 0)
    {
        set_flags(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
        return 0;
    }
    uint32_t count = 0;
    // need counts continuation bytes still expected and code_point gathers 6 bits from each: 0xC3
    // 0xA9 gives lead bits 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t need = 0;
    uint32_t code_point = 0;
    for (uint32_t i = 0; i < length; i++)
    {
        const uint8_t b = text[i];
        bool emit = false;
        if (need > 0)
        {
            if (utf8_is_continuation(b))
            {
                code_point = (code_point << 6) | (b & 0x3F);
                emit = --need == 0;
            }
            else
            {
                // The interrupted sequence is dropped.
                set_flags(flags, ZQ_UTF8_FLAG_INVALID);
                need = 0;
                const uint32_t n = utf8_sequence_length(b);
                // A NUL breaking a sequence is still emitted so it ends the output, and a new lead
                // byte starts its own sequence; 0xC3 0x41 loses both bytes.
                if (b == 0)
                {
                    code_point = 0;
                    emit = true;
                }
                else if (n > 1)
                {
                    need = n - 1;
                    code_point = lead_bits(b, n);
                }
                // An ASCII byte that interrupts a sequence is dropped with it.
            }
        }
        else
        {
            const uint32_t n = utf8_sequence_length(b);
            if (n == 1)
            {
                code_point = b;
                emit = true;
            }
            else if (n == 0)
            {
                set_flags(flags, ZQ_UTF8_FLAG_INVALID);
            }
            else
            {
                need = n - 1;
                code_point = lead_bits(b, n);
            }
        }
        if (!emit)
        {
            continue;
        }
        // A NUL is stored and counted before the conversion ends, so the result includes it.
        out[count++] = code_point;
        if (code_point == 0)
        {
            return count;
        }
        // OUTPUT_FULL is set only when input remains after the last slot is filled, so an exact
        // fit reports no error.
        if (count == capacity)
        {
            if (i + 1 < length)
            {
                set_flags(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
            }
            return count;
        }
    }
    // Input ending inside a sequence loses the partial code point and is flagged.
    if (need > 0)
    {
        set_flags(flags, ZQ_UTF8_FLAG_INVALID);
    }
    return count;
}

uint32_t zq_ascii_to_utf32(uint32_t* out, uint32_t capacity, const char* text, uint32_t length, uint32_t* flags)
{
    clear_flags(flags);
    if (capacity == 0)
    {
        set_flags(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
        return 0;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; i++)
    {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        // Bytes 0x80 and above are skipped with INVALID rather than stored.
        if (b >= 0x80)
        {
            set_flags(flags, ZQ_UTF8_FLAG_INVALID);
            continue;
        }
        out[count++] = b;
        if (b == 0)
        {
            return count;
        }
        if (count == capacity)
        {
            if (i + 1 < length)
            {
                set_flags(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
            }
            return count;
        }
    }
    return count;
}

uint32_t zq_utf8_to_upper(uint8_t* out, uint32_t out_size, const uint8_t* text, uint32_t length, uint32_t* flags)
{
    clear_flags(flags);
    uint32_t written = 0;
    uint32_t i = 0;
    // Only one-byte sequences pass through toupper and longer ones are copied unchanged; output is
    // not terminated and stops before a sequence that does not fit whole.
    while (i < length)
    {
        const uint32_t n = utf8_sequence_length(text[i]);
        if (n == 0 || n > length - i)
        {
            set_flags(flags, ZQ_UTF8_FLAG_INVALID);
            break;
        }
        if (n > out_size - written)
        {
            set_flags(flags, ZQ_UTF8_FLAG_OUTPUT_FULL);
            break;
        }
        if (n == 1)
        {
            out[written] = static_cast<uint8_t>(toupper(text[i]));
        }
        else
        {
            memcpy(out + written, text + i, n);
        }
        written += n;
        i += n;
    }
    return written;
}

bool zq_utf8_buffer_analyse(uint32_t* leading, uint32_t* trailing, const uint8_t* buffer, uint32_t length)
{
    // leading counts the continuation bytes at the start, the tail of a sequence begun before this
    // buffer; more than 3, or a buffer of nothing else, fails.
    uint32_t lead = 0;
    while (lead < length && utf8_is_continuation(buffer[lead]))
    {
        lead++;
    }
    if (leading != nullptr)
    {
        *leading = lead;
    }
    if (trailing != nullptr)
    {
        *trailing = 0;
    }
    if (length == 0)
    {
        return true;
    }
    if (lead == length || lead > 3)
    {
        return false;
    }
    // The last byte that is not a continuation byte; it lies after the leading run.
    uint32_t last = length - 1;
    // Ends because lead < length guarantees a byte that is not a continuation byte at or after
    // lead.
    while (utf8_is_continuation(buffer[last]))
    {
        last--;
    }
    const uint32_t n = utf8_sequence_length(buffer[last]);
    if (n == 0)
    {
        return false;
    }
    const uint32_t available = length - last;
    // When the last sequence is cut off, trailing is its bytes present: a buffer ending in 0xE2
    // 0x82 (n = 3, available = 2) gives 2; a complete last sequence gives 0.
    const uint32_t rest = available < n ? available : available - n;
    if (trailing != nullptr)
    {
        *trailing = rest;
    }
    return true;
}

// ---- number parsers ----

bool parseToUnsigned(uint64_t* out, const char* text, size_t length, uint8_t base)
{
    return parse_unsigned(out, text, length, base);
}

bool parseToUnsigned(uint32_t* out, const char* text, size_t length, uint8_t base)
{
    return parse_unsigned(out, text, length, base);
}

bool parseToUnsigned(uint16_t* out, const char* text, size_t length, uint8_t base)
{
    return parse_unsigned(out, text, length, base);
}

bool parseToUnsigned(uint8_t* out, const char* text, size_t length, uint8_t base)
{
    return parse_unsigned(out, text, length, base);
}

bool parseToSigned(int64_t* out, const char* text, size_t length)
{
    return parse_signed(out, text, length);
}

bool parseToSigned(int32_t* out, const char* text, size_t length)
{
    return parse_signed(out, text, length);
}

bool parseToSigned(int16_t* out, const char* text, size_t length)
{
    return parse_signed(out, text, length);
}

bool parseToSigned(int8_t* out, const char* text, size_t length)
{
    return parse_signed(out, text, length);
}

bool parseToTimeT(int64_t* out, const char* text, size_t length)
{
    // Negative times are refused before parsing, so only 0 to 2^63 - 1 are accepted.
    if (length > 0 && text[0] == '-')
    {
        return false;
    }
    return parse_signed(out, text, length);
}

bool parseToUnsignedFixedPoint(uint64_t* out, const char* text, size_t length, uint8_t decimals)
{
    return parse_fixed_point(out, text, length, decimals);
}

bool parseToUnsignedFixedPoint(uint32_t* out, const char* text, size_t length, uint8_t decimals)
{
    return parse_fixed_point(out, text, length, decimals);
}

bool parseToUnsignedFixedPoint(uint16_t* out, const char* text, size_t length, uint8_t decimals)
{
    return parse_fixed_point(out, text, length, decimals);
}

bool parseToUnsignedFixedPoint(uint8_t* out, const char* text, size_t length, uint8_t decimals)
{
    return parse_fixed_point(out, text, length, decimals);
}

bool parseSeparatedNumbers(uint32_t* out, uint32_t count, const char* text, uint32_t length, char separator)
{
    SeparatedNumbersState state = {out, count, 0, false};
    // An empty text fails at once rather than giving one empty field.
    if (length == 0)
    {
        state.failed = true;
    }
    else
    {
        // report_empty makes empty fields reach the callback and fail, as in "1,,2" or "1,".
        zq_string_separate(text, length, separated_number_field, &state, separator, true);
    }
    // Unfilled slots are zeroed on failure too, so out holds the values parsed so far followed by
    // zeros.
    for (uint32_t i = state.stored; i < count; i++)
    {
        out[i] = 0;
    }
    return !state.failed;
}
