#include "common/text_utils/zq_printf.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_string_utils.h"

namespace
{

// The upper table also serves decimal output, where only its first ten digits are reached.
const char UPPER_DIGITS[] = "0123456789ABCDEF";
const char LOWER_DIGITS[] = "0123456789abcdef";

// 32 characters hold a 64-bit value's 20 decimal digits plus a sign; 64 holds the 36-character
// guid text or an address with brackets.
constexpr uint32_t NUMBER_AREA = 32;
constexpr uint32_t VALUE_AREA = 64;

// bits comes from %L<n>; '+' and ' ' are accepted as flags but set nothing here.
struct ConversionSpec
{
    bool left_justify = false;
    bool alternate = false;
    char padding = ' ';
    bool has_width = false;
    uint32_t width = 0;
    bool has_precision = false;
    uint32_t precision = 0;
    uint32_t bits = 0;
    bool size_t_flag = false;
};

// Hands each piece to the caller's sink.
struct SinkOutput
{
    zq_printf_sink sink;
    void* user;
    // Every length handed over is counted; the sink's bool result is not looked at.
    uint32_t count;

    inline void put(const char* text, uint32_t length)
    {
        sink(user, text, length);
        count += length;
    }
};

// Appends to a bounded buffer directly, as the counted zq_string_copy would;
// the terminator is written once, when formatting ends.
struct BufferOutput
{
    char* out;
    uint32_t size;
    uint32_t used;
    uint32_t count;

    // One byte is always held back for the terminator, and count grows even when nothing fits.
    // With size 8, used 5 and a 4-character piece: room is 2, two characters are copied, used
    // becomes 7, count grows by 4, and later pieces copy nothing.
    inline void put(const char* text, uint32_t length)
    {
        count += length;
        if (used + 1 < size)
        {
            const uint32_t room = size - 1 - used;
            const uint32_t n = length < room ? length : room;
            memcpy(out + used, text, n);
            used += n;
        }
    }
};

// Precision shortens every text but %f's; padding goes before the whole
// text, or after it with the '-' flag, one character per piece.
template <typename Output>
void put_padded(Output& output, const ConversionSpec& spec, const char* text, uint32_t length, bool shorten)
{
    if (shorten && spec.has_precision && spec.precision < length)
    {
        length = spec.precision;
    }
    // Width 5 with a 2-character text gives 3 padding characters, written one put each, before the
    // text or after it when left-justified.
    uint32_t padding = spec.has_width && spec.width > length ? spec.width - length : 0;
    if (!spec.left_justify)
    {
        for (; padding > 0; padding--)
        {
            output.put(&spec.padding, 1);
        }
    }
    output.put(text, length);
    for (; padding > 0; padding--)
    {
        output.put(&spec.padding, 1);
    }
}

// Builds the digits from the last one backwards; returns the first character.
// Constant bases let the compiler turn the divisions into multiplications.
char* format_unsigned(char* end, uint64_t value, uint32_t base, const char* digits)
{
    char* p = end;
    if (base == 16)
    {
        // A do-while, so the value 0 still produces the single digit "0".
        do
        {
            *--p = digits[value & 0x0F];
            value >>= 4;
        } while (value != 0);
        return p;
    }
    // Values that fit 32 bits take the cheaper 32-bit division loop.
    if (value <= UINT32_MAX)
    {
        uint32_t small = static_cast<uint32_t>(value);
        do
        {
            *--p = digits[small % 10];
            small /= 10;
        } while (small != 0);
        return p;
    }
    do
    {
        *--p = digits[value % 10];
        value /= 10;
    } while (value != 0);
    return p;
}

template <typename Output>
void put_number(Output& output, const ConversionSpec& spec, uint64_t magnitude, bool negative, uint32_t base,
                const char* digits)
{
    char area[NUMBER_AREA];
    char* end = area + NUMBER_AREA;
    char* start = format_unsigned(end, magnitude, base, digits);
    // The sign is put in front of the digits before padding, so it is counted within the width.
    if (negative)
    {
        *--start = '-';
    }
    put_padded(output, spec, start, static_cast<uint32_t>(end - start), true);
}

// %f splits the value exactly into its integer part (64 bits) and its binary
// fraction, so every digit asked for is printed and none is invented; only an
// integer part beyond 64 bits gives up ("overflow"). Exact halves round up.
constexpr uint32_t FLOAT_MAX_PRECISION = 64;
// Room for a sign, the 20 digits of a 64-bit integer part, the point and the largest precision.
constexpr uint32_t FLOAT_AREA = 1 + 20 + 1 + FLOAT_MAX_PRECISION;
// Longest binary fraction of a double (denormals included), in 32-bit words.
constexpr uint32_t FRACTION_WORDS = 36;

struct BinaryFraction
{
    uint32_t words[FRACTION_WORDS]; // words[0] holds the bits right after the point
    uint32_t count;

    // Multiplies by ten and returns the digit that moves in front of the point.
    uint32_t nextDigit()
    {
        // Multiplies the multiword fraction by ten from its last word to its first; the carry out
        // of words[0] is the new integer digit. With words[0] = 0x80000000 (one half) and count 1,
        // it returns 5 and leaves 0.
        uint64_t carry = 0;
        for (uint32_t i = count; i-- > 0;)
        {
            const uint64_t t = static_cast<uint64_t>(words[i]) * 10 + carry;
            words[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        return static_cast<uint32_t>(carry);
    }

    bool atLeastHalf() const
    {
        // Tests the top bit of the remainder, that is whether what is left after the printed
        // digits is at least one half.
        return count > 0 && (words[0] & 0x80000000u) != 0;
    }
};

// magnitude = whole + fraction, both exact; magnitude must be below 2^64.
void float_split(double magnitude, uint64_t* whole, BinaryFraction* fraction)
{
    fraction->count = 0;
    *whole = 0;
    // Zero yields a whole part of 0 and an empty fraction, so every decimal printed is 0.
    if (magnitude == 0.0)
    {
        return;
    }
    int exponent = 0;
    const double mantissa = std::frexp(magnitude, &exponent);
    const uint64_t bits = static_cast<uint64_t>(std::ldexp(mantissa, 53)); // exact: 53 bits
    const int shift = 53 - exponent;                                      // magnitude = bits / 2^shift
    if (shift <= 0)
    {
        *whole = bits << -shift; // exponent <= 64, so at most 11 places
        return;
    }
    // Example 2.5: frexp gives 0.625 and exponent 2, bits is 5 * 2^50, shift is 51, whole is 2 and
    // fraction_bits is 2^50. Two words are needed with pad 13, so words[0] becomes 0x80000000,
    // exactly one half.
    const uint64_t fraction_bits = shift < 64 ? bits & ((uint64_t{1} << shift) - 1) : bits;
    *whole = shift < 64 ? bits >> shift : 0;
    if (fraction_bits == 0)
    {
        return;
    }
    // Align the fraction's last bit to the end of the last word.
    const uint32_t count = (static_cast<uint32_t>(shift) + 31) / 32;
    const uint32_t pad = count * 32 - static_cast<uint32_t>(shift);
    const unsigned __int128 aligned = static_cast<unsigned __int128>(fraction_bits) << pad;
    for (uint32_t i = 0; i < count; i++)
    {
        fraction->words[i] = 0;
    }
    // fraction_bits has at most 53 bits and pad is below 32, so the aligned value fits in the last
    // three words; the earlier words were zeroed just above.
    for (uint32_t i = 0; i < 3 && i < count; i++)
    {
        fraction->words[count - 1 - i] = static_cast<uint32_t>(aligned >> (32 * i));
    }
    fraction->count = count;
}

template <typename Output>
void put_float(Output& output, const ConversionSpec& spec, double value)
{
    const bool negative = value < 0.0;
    if (std::isnan(value) || std::isinf(value))
    {
        // nan, inf and overflow ignore precision and take only the width.
        const char* text = std::isnan(value) ? "nan" : (negative ? "-inf" : "inf");
        put_padded(output, spec, text, static_cast<uint32_t>(strlen(text)), false);
        return;
    }
    const double magnitude = std::fabs(value);
    constexpr double LIMIT = 18446744073709551616.0; // 2^64
    if (magnitude >= LIMIT)
    {
        const char* text = negative ? "-overflow" : "overflow";
        put_padded(output, spec, text, static_cast<uint32_t>(strlen(text)), false);
        return;
    }
    // Without a precision six decimals are printed, as in C; more than 64 are capped at 64.
    uint32_t precision = spec.has_precision ? spec.precision : 6;
    if (precision > FLOAT_MAX_PRECISION)
    {
        precision = FLOAT_MAX_PRECISION;
    }
    uint64_t whole = 0;
    BinaryFraction fraction;
    float_split(magnitude, &whole, &fraction);

    char decimals[FLOAT_MAX_PRECISION];
    for (uint32_t i = 0; i < precision; i++)
    {
        decimals[i] = static_cast<char>('0' + fraction.nextDigit());
    }
    // An exact remaining half rounds up: 0.125 with %.2f gives digits 1 and 2 with half left, so
    // the output is 0.13.
    if (fraction.atLeastHalf())
    {
        // Carry through the decimals into the integer part; with a fraction
        // present the integer part is below 2^53, so it cannot overflow.
        uint32_t i = precision;
        // Trailing nines turn to zeros as the carry moves left: 0.999 with %.2f gives 99 with 0.9
        // left, both become 0 and whole becomes 1, printing 1.00.
        while (i > 0 && decimals[i - 1] == '9')
        {
            decimals[--i] = '0';
        }
        if (i > 0)
        {
            decimals[i - 1]++;
        }
        else
        {
            whole++;
        }
    }

    char area[FLOAT_AREA];
    char* end = area + FLOAT_AREA;
    // The text is built backwards from the end of area: decimals, then the point, then the integer
    // digits, then the sign.
    char* p = end - precision;
    memcpy(p, decimals, precision);
    if (precision > 0)
    {
        *--p = '.';
    }
    p = format_unsigned(p, whole, 10, UPPER_DIGITS);
    if (negative)
    {
        *--p = '-';
    }
    put_padded(output, spec, p, static_cast<uint32_t>(end - p), false);
}

uint32_t guid_text(char* out, const ZqGuid* g)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < 16; i++)
    {
        // A hyphen goes before bytes 4, 6, 8 and 10, so 16 bytes give 36 characters in the
        // 8-4-4-4-12 layout.
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            out[n++] = '-';
        }
        out[n++] = LOWER_DIGITS[g->bytes[i] >> 4];
        out[n++] = LOWER_DIGITS[g->bytes[i] & 0x0F];
    }
    return n;
}

template <typename Output>
void put_ip_address(Output& output, const ConversionSpec& spec, const IpAddress* address)
{
    char area[VALUE_AREA];
    // The '#' flag puts IPv6 text in brackets; other address types are never bracketed.
    const bool brackets = spec.alternate && address->type == IpAddress::IP_ADDRESS_V6;
    uint32_t n = 0;
    if (brackets)
    {
        area[n++] = '[';
    }
    // Two characters fewer are offered to ipAddressToString, leaving room for the brackets within
    // area.
    n += static_cast<uint32_t>(ipAddressToString(area + n, VALUE_AREA - 2, address));
    if (brackets)
    {
        area[n++] = ']';
    }
    put_padded(output, spec, area, n, true);
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

inline uint32_t read_decimal(const char* format, uint32_t length, uint32_t* i)
{
    uint32_t value = 0;
    // Leaves *i on the first character that is not a digit.
    while (*i < length && is_digit(format[*i]))
    {
        value = value * 10 + static_cast<uint32_t>(format[*i] - '0');
        (*i)++;
    }
    return value;
}

bool stream_sink(void* user, const char* text, uint32_t length)
{
    // Exactly length characters, NUL bytes included.
    if (length > 0)
    {
        // fwrite writes exactly length bytes, embedded NULs included; the result is always true.
        fwrite(text, 1, length, static_cast<FILE*>(user));
    }
    return true;
}

} // namespace

namespace
{

template <typename Output>
uint32_t format_engine(Output& output, const char* format, va_list arguments)
{
    // The format is measured once; every later scan is bounded by this length as well as by the
    // terminator.
    const uint32_t length = static_cast<uint32_t>(strlen(format));
    uint32_t i = 0;
    while (true)
    {
        const uint32_t run = i;
        // A run of literal text up to the next '%' goes out as one piece.
        while (i < length && format[i] != '%')
        {
            i++;
        }
        if (i > run)
        {
            output.put(format + run, i - run);
        }
        // The end of the format, or a '%' that is its last character.
        if (i + 1 >= length)
        {
            // A lone '%' at the end is dropped and formatting ends there.
            return output.count;
        }
        i++;
        if (format[i] == '%')
        {
            output.put("%", 1);
            i++;
            continue;
        }

        ConversionSpec spec;
        // Flags may come in any order and repeat; '-' overrides the '0' padding character only in
        // placing the padding after the text.
        for (; i < length; i++)
        {
            const char c = format[i];
            if (c == '-')
            {
                spec.left_justify = true;
            }
            else if (c == '0')
            {
                spec.padding = '0';
            }
            else if (c == '#')
            {
                spec.alternate = true;
            }
            else if (c != '+' && c != ' ')
            {
                break;
            }
        }
        // A '*' width takes an int argument before the value it applies to.
        if (i < length && format[i] == '*')
        {
            const int width = va_arg(arguments, int);
            spec.has_width = true;
            // A negative width means left-justified, as in C.
            if (width < 0)
            {
                spec.left_justify = true;
                spec.width = 0u - static_cast<uint32_t>(width);
            }
            else
            {
                spec.width = static_cast<uint32_t>(width);
            }
            i++;
        }
        else if (i < length && is_digit(format[i]))
        {
            spec.has_width = true;
            spec.width = read_decimal(format, length, &i);
        }
        // A '.' without digits or '*' means no precision, unless a width came before it, in which
        // case formatting stops here.
        if (i < length && format[i] == '.')
        {
            i++;
            if (i < length && format[i] == '*')
            {
                const int precision = va_arg(arguments, int);
                // A negative precision counts as none, as in C.
                spec.has_precision = precision >= 0;
                spec.precision = precision >= 0 ? static_cast<uint32_t>(precision) : 0;
                i++;
            }
            else if (i < length && is_digit(format[i]))
            {
                spec.has_precision = true;
                spec.precision = read_decimal(format, length, &i);
            }
            else if (spec.has_width)
            {
                return output.count;
            }
        }
        // %L needs digits after it; 'L' alone ends formatting, and the bit count chooses how the
        // integer argument is read.
        if (i < length && format[i] == 'L')
        {
            i++;
            if (i >= length || !is_digit(format[i]))
            {
                return output.count;
            }
            spec.bits = read_decimal(format, length, &i);
        }
        else if (i < length && format[i] == 'z')
        {
            spec.size_t_flag = true;
            i++;
        }
        if (i >= length)
        {
            return output.count;
        }

        const char conversion = format[i++];
        switch (conversion)
        {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        {
            // Any bit count other than 8, 16, 32 or 64 prints nothing for this conversion and
            // reads no argument.
            if (spec.bits != 0 && spec.bits != 8 && spec.bits != 16 && spec.bits != 32 && spec.bits != 64)
            {
                break;
            }
            const bool is_signed = conversion == 'd' || conversion == 'i';
            uint64_t magnitude = 0;
            bool negative = false;
            // %z wins over %L and is read as an unsigned size_t, so %zd prints no sign.
            if (spec.size_t_flag)
            {
                magnitude = va_arg(arguments, size_t);
            }
            else if (spec.bits == 64)
            {
                if (is_signed)
                {
                    const int64_t v = va_arg(arguments, int64_t);
                    negative = v < 0;
                    // Negating in unsigned arithmetic gives the magnitude even for the most
                    // negative value: INT64_MIN becomes 2^63.
                    magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                }
                else
                {
                    magnitude = va_arg(arguments, uint64_t);
                }
            }
            else if (is_signed)
            {
                // Without L64, and with L8, L16 or L32, signed values are read as int, the type a
                // smaller argument is promoted to.
                const int v = va_arg(arguments, int);
                negative = v < 0;
                magnitude = negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
            }
            else
            {
                magnitude = va_arg(arguments, unsigned int);
            }
            // Hexadecimal never prints a sign; a negative value here was already read unsigned.
            if (conversion == 'x')
            {
                put_number(output, spec, magnitude, false, 16, LOWER_DIGITS);
            }
            else if (conversion == 'X')
            {
                put_number(output, spec, magnitude, false, 16, UPPER_DIGITS);
            }
            else
            {
                put_number(output, spec, magnitude, negative, 10, UPPER_DIGITS);
            }
            break;
        }
        case 'p':
        {
            const void* pointer = va_arg(arguments, void*);
            // Pointers print in upper-case hex with no prefix.
            put_number(output, spec, reinterpret_cast<uintptr_t>(pointer), false, 16, UPPER_DIGITS);
            break;
        }
        case 'c':
        {
            const char c = static_cast<char>(va_arg(arguments, int));
            // %c goes out as one character, ignoring width and flags.
            output.put(&c, 1);
            break;
        }
        case 's':
        {
            const char* text = va_arg(arguments, const char*);
            if (text == nullptr)
            {
                text = "(null)";
            }
            // With a precision, strnlen reads at most that many characters, so the text need not
            // be terminated within that range.
            const uint32_t text_length = spec.has_precision ? static_cast<uint32_t>(strnlen(text, spec.precision))
                                                            : static_cast<uint32_t>(strlen(text));
            put_padded(output, spec, text, text_length, true);
            break;
        }
        case 'f':
            put_float(output, spec, va_arg(arguments, double));
            break;
        case 'G':
        {
            const ZqGuid* guid = va_arg(arguments, const ZqGuid*);
            char area[VALUE_AREA];
            // A null guid prints "(null)", and the copy's returned length is used as the text
            // length.
            const uint32_t n = guid != nullptr ? guid_text(area, guid) : zq_string_copy(area, VALUE_AREA, "(null)");
            put_padded(output, spec, area, n, true);
            break;
        }
        case 'I':
        {
            const IpAddress* address = va_arg(arguments, const IpAddress*);
            if (address == nullptr)
            {
                put_padded(output, spec, "(null)", 6, true);
            }
            else
            {
                put_ip_address(output, spec, address);
            }
            break;
        }
        default:
            // An unknown conversion ends formatting; the rest of the format and its arguments are
            // left unread.
            return output.count;
        }
    }
}

} // namespace

uint32_t zq_vprintf(zq_printf_sink sink, void* user, const char* format, va_list arguments)
{
    SinkOutput output{sink, user, 0};
    return format_engine(output, format, arguments);
}

uint32_t zq_vsprintf(char* out, uint32_t size, const char* format, va_list arguments)
{
    // used never passes size - 1, so the final terminator always lands inside out.
    BufferOutput output{out, size, 0, 0};
    if (size > 0)
    {
        // Terminating first leaves out an empty string even when formatting stops before any
        // output.
        out[0] = '\0';
    }
    // The return is the full length asked for; when it is size or more, the text in out was cut
    // short.
    const uint32_t count = format_engine(output, format, arguments);
    if (size > 0)
    {
        out[output.used] = '\0';
    }
    return count;
}

uint32_t zq_sprintf(char* out, uint32_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const uint32_t n = zq_vsprintf(out, size, format, arguments);
    va_end(arguments);
    return n;
}

uint32_t zq_vfprintf(void* stream, const char* format, va_list arguments)
{
    // The text goes out in pieces (each literal run and each conversion); the
    // stream's lock is held across them, so that a line another thread writes
    // to the same stream meanwhile cannot land inside this one.
    FILE* file = static_cast<FILE*>(stream);
    flockfile(file);
    const uint32_t n = zq_vprintf(stream_sink, stream, format, arguments);
    funlockfile(file);
    return n;
}

uint32_t zq_fprintf(void* stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const uint32_t n = zq_vfprintf(stream, format, arguments);
    va_end(arguments);
    return n;
}

uint32_t zq_vaprintf(const char* format, va_list arguments)
{
    // Same as zq_vfprintf on standard output, including the lock held for the whole line.
    return zq_vfprintf(stdout, format, arguments);
}

uint32_t zq_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const uint32_t n = zq_vaprintf(format, arguments);
    va_end(arguments);
    return n;
}
