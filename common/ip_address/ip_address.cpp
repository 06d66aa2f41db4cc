/*
 * Converts IP addresses between counted text, the 16-byte IpAddress value and socket address
 * structures, and tests and compares them. Text input goes through ipAddressFromString, which
 * picks the IPv6 parser whenever the span holds a colon and the IPv4 parser otherwise. The port
 * variant first splits off brackets or a single colon before calling it. Output goes through
 * ipAddressToString, which dispatches on type to formatters that append pieces only when they fit
 * whole, so a short buffer yields 0 rather than a shorter count. Comparison and printing of an
 * IPv4 value read only its first four bytes.
 */
#include "common/ip_address/ip_address.h"

#include "common/zq_environment/zq_environment_assert.h"

#include <cstdio>
#include <cstring>

namespace {

// formatDecimalOctet uses only the first ten characters, as decimal digits at their own index;
// formatHexGroup uses all sixteen.
const char kHexDigits[] = "0123456789abcdef";

// Count of meaningful bytes: 4 for IPv4, 16 for anything else. Callers that could see an invalid
// value check the type first.
size_t addressLength(const IpAddress* ip_address)
{
    return ip_address->type == IpAddress::IP_ADDRESS_V4 ? 4 : 16;
}

// Accepts hex digits in either case; -1 for any other character is what parseGroup reports as a
// bad digit.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Stores group slot (0 to 7) big-endian in bytes 2*slot and 2*slot+1, so 0x0db8 in slot 1 puts
// 0x0d at byte 2 and 0xb8 at byte 3; loadGroup reads it back the same way.
void storeGroup(IpAddress* ip_address, unsigned slot, uint16_t value)
{
    ip_address->address[slot * 2] = static_cast<uint8_t>(value >> 8);
    ip_address->address[slot * 2 + 1] = static_cast<uint8_t>(value & 0xff);
}

uint16_t loadGroup(const IpAddress* ip_address, unsigned slot)
{
    return static_cast<uint16_t>((ip_address->address[slot * 2] << 8) | ip_address->address[slot * 2 + 1]);
}

// Reads exactly four dot-separated decimal numbers, each 0 to 255. Each byte is written when its
// dot is reached, and the last one after the loop. The range check runs after every digit, so
// "99999999999999999999.1.1.1" fails at 999 before value can overflow. Leading zeros are accepted,
// so "001" reads as 1. Any failure leaves the value invalid.
bool parseV4(IpAddress* ip_address, const char* text, size_t length)
{
    unsigned numbers = 0;
    unsigned value = 0;
    bool have_digit = false;
    for (size_t i = 0; i < length; i++) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) {
                ipAddressMakeInvalid(ip_address);
                return false;
            }
            have_digit = true;
        } else if (c == '.') {
            // A dot with no digits before it (".1.2.3", "1..2.3") or a fourth dot fails here.
            if (!have_digit || numbers == 3) {
                ipAddressMakeInvalid(ip_address);
                return false;
            }
            ip_address->address[numbers++] = static_cast<uint8_t>(value);
            value = 0;
            have_digit = false;
        } else {
            ipAddressMakeInvalid(ip_address);
            return false;
        }
    }
    // Catches too few parts ("1.2.3") and a trailing dot ("1.2.3.4.").
    if (numbers != 3 || !have_digit) {
        ipAddressMakeInvalid(ip_address);
        return false;
    }
    ip_address->address[3] = static_cast<uint8_t>(value);
    ip_address->type = IpAddress::IP_ADDRESS_V4;
    return true;
}

// Parses text holding at least one colon into eight 16-bit groups, zero-filled first so omitted
// groups are zero. Groups left of the first "::" are read forwards into slots 0 upward. If the
// text ends without a "::", the remaining slots stay zero, which is why "1:2" gives 1:2::. From
// the second colon of "::" onward the text is scanned backwards, each colon opening a group stored
// from slot 7 downward. The caller guarantees length is at least 1.
bool parseV6(IpAddress* ip_address, const char* text, size_t length)
{
    std::memset(ip_address->address, 0, sizeof(ip_address->address));
    ip_address->type = IpAddress::IP_ADDRESS_V6;

    // A leading colon is only the start of "::": ":1" has an empty first group.
    if (text[0] == ':' && (length < 2 || text[1] != ':')) {
        return false;
    }

    const char* const end = text + length;
    const char* cursor = text;
    unsigned left_slots = 0;

    // Left part: groups up to the "::" or the end.
    for (;;) {
        if (left_slots == 8) {
            return false;  // more text after an eighth group
        }
        uint16_t value = 0;
        const char* next = nullptr;
        // parseGroup reads up to and including the next colon. next becomes the character after
        // it, or nullptr when the text ran out first. A colon at cursor is an empty group of value
        // 0, which is how the "::" in "::1" fills slot 0.
        if (!parseGroup(&value, &next, cursor, static_cast<size_t>(end - cursor))) {
            return false;
        }
        storeGroup(ip_address, left_slots++, value);
        if (next == nullptr) {
            return true;  // text ended after a group; the rest stays zero
        }
        cursor = next;
        if (cursor == end) {
            return left_slots < 8;  // a single trailing colon, not after an eighth group
        }
        // A colon right after a group's colon is the second colon of "::"; stop keeps it so the
        // backward scan treats it as the left end of the right part.
        if (*cursor == ':') {
            break;
        }
    }

    // Right part: from the stopping colon to the end, read backwards.
    const char* const stop = cursor;
    unsigned right_slots = 0;
    const char* group_end = end;  // the colon (or end) that closes the group being read
    // Each colon found walking back opens a group that parseGroup ends at the following colon or
    // the end. For "1:2::7:8" the colon before 8 stores 8 in slot 7, then the stop colon stores 7
    // in slot 6.
    for (const char* p = end - 1; p >= stop; p--) {
        if (*p != ':') {
            continue;
        }
        const char* group = p + 1;
        // For ":::1" the colon at index 2 reads "1", then the colon at index 1 finds an empty
        // group ending at index 2 and fails. An empty group at the very end is allowed because it
        // belongs to a trailing "::".
        if (group == group_end && group_end != end) {
            return false;  // an empty group inside a second "::" or ":::"
        }
        if (right_slots == 8) {
            return false;
        }
        uint16_t value = 0;
        const char* next = nullptr;
        if (!parseGroup(&value, &next, group, static_cast<size_t>(end - group))) {
            return false;
        }
        storeGroup(ip_address, 7 - right_slots, value);
        right_slots++;
        group_end = p;
    }
    // "::" must stand for at least one zero group. The empty group that a
    // leading or trailing "::" reads is part of the "::" itself, so it does not
    // count: "::2:3:4:5:6:7:8" and "1:2:3:4:5:6:7::" are what the printer
    // writes for a single zero group at either end.
    unsigned explicit_groups = left_slots + right_slots;
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        explicit_groups--;
    }
    if (length >= 2 && end[-1] == ':' && end[-2] == ':') {
        explicit_groups--;
    }
    // For "::" the left and right parts each read one empty group, and 2 minus both adjustments
    // gives 0. For "::1:2:3:4:5:6:7:8" the count is 1 plus 8 minus 1 = 8, so it fails.
    return explicit_groups < 8;
}

// Reads decimal digits into a 16-bit port, checking the range after every digit so long inputs
// stop before the 32-bit value can overflow. An empty span gives port 0. *port is written only on
// success, and each failure prints its reason to stdout.
bool parsePort(uint16_t* port, const char* text, size_t length)
{
    uint32_t value = 0;
    for (size_t i = 0; i < length; i++) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            std::printf("Bad character %c (%u)\n", c, static_cast<unsigned>(static_cast<unsigned char>(c)));
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
            std::printf("Overflow\n");
            return false;
        }
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// Appends text when it fits whole; false otherwise.
bool appendPiece(char* buffer, size_t size, size_t* written, const char* piece, size_t piece_length)
{
    // written starts at 0 and grows only when a piece fits, so it never exceeds size and this
    // subtraction cannot wrap.
    if (size - *written < piece_length) {
        return false;
    }
    std::memcpy(buffer + *written, piece, piece_length);
    *written += piece_length;
    return true;
}

// Writes value in decimal without leading zeros, 1 to 3 characters: 205 gives "205", 40 gives
// "40", 7 gives "7".
size_t formatDecimalOctet(char* out, uint8_t value)
{
    size_t n = 0;
    if (value >= 100) {
        out[n++] = kHexDigits[value / 100];
    }
    if (value >= 10) {
        out[n++] = kHexDigits[(value / 10) % 10];
    }
    out[n++] = kHexDigits[value % 10];
    return n;
}

// Writes 1 to 4 lowercase hex digits, dropping leading zero nibbles but always writing the last
// one: 0x0a00 gives "a00", 0 gives "0".
size_t formatHexGroup(char* out, uint16_t value)
{
    size_t n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (value >> shift) & 0xf;
        if (digit != 0 || started || shift == 0) {
            out[n++] = kHexDigits[digit];
            started = true;
        }
    }
    return n;
}

size_t formatV4(char* buffer, size_t size, const IpAddress* ip_address)
{
    size_t written = 0;
    for (unsigned i = 0; i < 4; i++) {
        char piece[4];
        size_t n = formatDecimalOctet(piece, ip_address->address[i]);
        if (i < 3) {
            piece[n++] = '.';
        }
        if (!appendPiece(buffer, size, &written, piece, n)) {
            return 0;
        }
    }
    return written;
}

// Replaces the first run of zero groups with "::", however short. run_start and run_end bound that
// run; both stay 8 when no group is zero, so no "::" appears. For 1:0:2:0:0:0:0:3 the run is slot
// 1 alone, giving "1::2:0:0:0:0:3" even though a longer run follows.
size_t formatV6(char* buffer, size_t size, const IpAddress* ip_address)
{
    // Only the first run of zero groups is compressed, however short.
    unsigned run_start = 8;
    unsigned run_end = 8;
    for (unsigned i = 0; i < 8; i++) {
        if (loadGroup(ip_address, i) == 0) {
            run_start = i;
            run_end = i;
            while (run_end < 8 && loadGroup(ip_address, run_end) == 0) {
                run_end++;
            }
            break;
        }
    }

    size_t written = 0;
    for (unsigned i = 0; i < 8; i++) {
        if (i == run_start) {
            if (!appendPiece(buffer, size, &written, "::", 2)) {
                return 0;
            }
            // The loop increment then lands on run_end, whose group needs no colon because "::"
            // already ends with one. When run_end is 8 the loop ends and the text ends in "::".
            i = run_end - 1;
            continue;
        }
        // Room for one colon and up to four hex digits.
        char piece[5];
        size_t n = 0;
        // A colon goes before every group except the first and the one right after "::".
        if (i != 0 && i != run_end) {
            piece[n++] = ':';
        }
        n += formatHexGroup(piece + n, loadGroup(ip_address, i));
        if (!appendPiece(buffer, size, &written, piece, n)) {
            return 0;
        }
    }
    return written;
}

}  // namespace

// Only the type changes; the address bytes keep whatever they held, and equality and comparison
// ignore them for invalid values.
void ipAddressMakeInvalid(IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT(ip_address != NULL);
    ip_address->type = IpAddress::IP_ADDRESS_INVALID;
}

bool ipAddressIsValid(const IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT(ip_address != NULL);
    return ip_address->type == IpAddress::IP_ADDRESS_V4 || ip_address->type == IpAddress::IP_ADDRESS_V6;
}

// Zeroes only the bytes the type uses, so an IPv4 value keeps bytes 4 to 15 as they were.
void ipAddressMakeUnspecified(IpAddress* ip_address, IpAddress::IP_ADDRESS_TYPE type)
{
    ZQ_FATAL_ASSERT(ip_address != NULL);
    ZQ_FATAL_ASSERT(type == IpAddress::IP_ADDRESS_V4 || type == IpAddress::IP_ADDRESS_V6);
    ip_address->type = type;
    std::memset(ip_address->address, 0, addressLength(ip_address));
}

// False for an invalid value; otherwise true only when every meaningful byte is zero.
bool ipAddressIsUnspecified(const IpAddress* ip_address)
{
    if (!ipAddressIsValid(ip_address)) {
        return false;
    }
    const size_t n = addressLength(ip_address);
    for (size_t i = 0; i < n; i++) {
        if (ip_address->address[i] != 0) {
            return false;
        }
    }
    return true;
}

bool ipAddressIsLoopback(const IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT(ip_address != NULL);
    if (ip_address->type == IpAddress::IP_ADDRESS_V4) {
        return ip_address->address[0] == 127;
    }
    if (ip_address->type == IpAddress::IP_ADDRESS_V6) {
        for (unsigned i = 0; i < 15; i++) {
            if (ip_address->address[i] != 0) {
                return false;
            }
        }
        return ip_address->address[15] == 1;
    }
    return false;
}

// True only for IPv6 fe80::/10: the first byte is 0xfe and the top two bits of the second are
// binary 10, so fe80 to febf match and fec0 does not. IPv4 169.254 addresses are not counted.
bool ipAddressIsLinkLocal(const IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT(ip_address != NULL);
    return ip_address->type == IpAddress::IP_ADDRESS_V6 && ip_address->address[0] == 0xfe &&
           (ip_address->address[1] & 0xc0) == 0x80;
}

// Rewrites an IPv4 value as ::ffff:a.b.c.d in place. The four bytes are saved first because the
// zero fill of bytes 0 to 9 covers them. Any other type, invalid included, is left unchanged.
void ipAddressMapToV6(IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT(ip_address != NULL);
    if (ip_address->type != IpAddress::IP_ADDRESS_V4) {
        return;
    }
    uint8_t v4[4];
    std::memcpy(v4, ip_address->address, 4);
    std::memset(ip_address->address, 0, 10);
    ip_address->address[10] = 0xff;
    ip_address->address[11] = 0xff;
    std::memcpy(ip_address->address + 12, v4, 4);
    ip_address->type = IpAddress::IP_ADDRESS_V6;
}

// Accepts only ten zero bytes followed by 0xff 0xff. On success a non-NULL out gets bytes 12 to 15
// as an IPv4 value; its bytes 4 to 15 keep old contents, which IPv4 comparison ignores. On failure
// out is not touched.
bool ipAddressIsV6MappedV4(IpAddress* out, const IpAddress* in)
{
    ZQ_FATAL_ASSERT(in != NULL);
    if (in->type != IpAddress::IP_ADDRESS_V6) {
        return false;
    }
    for (unsigned i = 0; i < 10; i++) {
        if (in->address[i] != 0) {
            return false;
        }
    }
    if (in->address[10] != 0xff || in->address[11] != 0xff) {
        return false;
    }
    if (out != NULL) {
        uint8_t v4[4];
        std::memcpy(v4, in->address + 12, 4);  // out may be the same value as in
        std::memcpy(out->address, v4, 4);
        out->type = IpAddress::IP_ADDRESS_V4;
    }
    return true;
}

// s_addr is already in network byte order, so its bytes copy straight into address with no
// conversion.
void ipAddressFromInAddr(IpAddress* ip_address, const in_addr* addr)
{
    ZQ_FATAL_ASSERT(ip_address != NULL && addr != NULL);
    std::memcpy(ip_address->address, &addr->s_addr, 4);
    ip_address->type = IpAddress::IP_ADDRESS_V4;
}

void ipAddressFromInAddr(IpAddress* ip_address, const in6_addr* addr)
{
    ZQ_FATAL_ASSERT(ip_address != NULL && addr != NULL);
    std::memcpy(ip_address->address, addr->s6_addr, 16);
    ip_address->type = IpAddress::IP_ADDRESS_V6;
}

// The value's type must match the target structure; an IPv6 value given for an in_addr stops the
// process.
void ipAddressToInAddr(in_addr* addr, const IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT((ip_address != NULL) && (ip_address->type == IpAddress::IP_ADDRESS_V4));
    ZQ_FATAL_ASSERT(addr != NULL);
    std::memcpy(&addr->s_addr, ip_address->address, 4);
}

void ipAddressToInAddr(in6_addr* addr, const IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT((ip_address != NULL) && (ip_address->type == IpAddress::IP_ADDRESS_V6));
    ZQ_FATAL_ASSERT(addr != NULL);
    std::memcpy(addr->s6_addr, ip_address->address, 16);
}

// The storage is copied into a typed local and the port is converted to host byte order. Either
// output may be NULL to skip it. For a family other than AF_INET and AF_INET6, the address becomes
// invalid and the port is left as it was.
void ipPortFromSockaddrStorage(IpAddress* ip_address, uint16_t* port, const sockaddr_storage* storage)
{
    ZQ_FATAL_ASSERT(storage != NULL);
    if (storage->ss_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, storage, sizeof(sin));
        if (port != NULL) {
            *port = ntohs(sin.sin_port);
        }
        if (ip_address != NULL) {
            ipAddressFromInAddr(ip_address, &sin.sin_addr);
        }
    } else if (storage->ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, storage, sizeof(sin6));
        if (port != NULL) {
            *port = ntohs(sin6.sin6_port);
        }
        if (ip_address != NULL) {
            ipAddressFromInAddr(ip_address, &sin6.sin6_addr);
        }
    } else if (ip_address != NULL) {
        ipAddressMakeInvalid(ip_address);
    }
}

// The local structure is zeroed first, so sin_zero, flow info and scope id go out as zero. Only
// sizeof that structure is copied, so the rest of storage keeps its bytes. An invalid address
// writes nothing.
void ipPortToSockaddrStorage(sockaddr_storage* storage, const IpAddress* ip_address, uint16_t port)
{
    ZQ_FATAL_ASSERT(storage != NULL && ip_address != NULL);
    if (ip_address->type == IpAddress::IP_ADDRESS_V4) {
        sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr.s_addr, ip_address->address, 4);
        std::memcpy(storage, &sin, sizeof(sin));
    } else if (ip_address->type == IpAddress::IP_ADDRESS_V6) {
        sockaddr_in6 sin6;
        std::memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(sin6.sin6_addr.s6_addr, ip_address->address, 16);
        std::memcpy(storage, &sin6, sizeof(sin6));
    }
}

// Different types are never equal, not even an IPv4 value and its mapped IPv6 form. Two invalid
// values are equal whatever their bytes; otherwise only the type's meaningful bytes are compared.
bool ipAddressesEqual(const IpAddress* a, const IpAddress* b)
{
    ZQ_FATAL_ASSERT(a != NULL && b != NULL);
    if (a->type != b->type) {
        return false;
    }
    if (a->type == IpAddress::IP_ADDRESS_INVALID) {
        return true;
    }
    return std::memcmp(a->address, b->address, addressLength(a)) == 0;
}

int ipAddressCompare(const IpAddress* a, const IpAddress* b)
{
    ZQ_FATAL_ASSERT(a != NULL && b != NULL);
    if (a->type != b->type) {
        return static_cast<int>(a->type) - static_cast<int>(b->type);
    }
    if (a->type == IpAddress::IP_ADDRESS_INVALID) {
        return 0;
    }
    const int rc = std::memcmp(a->address, b->address, addressLength(a));
    return (rc > 0) - (rc < 0);
}

// Unlike ipAddressesEqual, two invalid values give false here.
bool ipAddressesEqualType(const IpAddress* a, const IpAddress* b)
{
    return ipAddressIsValid(a) && ipAddressIsValid(b) && a->type == b->type;
}

// Reads hex digits up to the first colon or the end of the span. With a colon, next points just
// past it; at the end, next is nullptr. An empty span or a leading colon gives 0. The check before
// each shift allows any leading zeros but at most four significant digits: "0ffff" gives 0xffff,
// while "10000" fails silently when its fifth digit meets result 0x1000.
bool parseGroup(uint16_t* value, const char** next, const char* text, size_t length)
{
    ZQ_FATAL_ASSERT(value != NULL && next != NULL && (text != NULL || length == 0));
    uint32_t result = 0;
    for (size_t i = 0; i < length; i++) {
        const char c = text[i];
        if (c == ':') {
            *value = static_cast<uint16_t>(result);
            *next = text + i + 1;
            return true;
        }
        const int digit = hexDigitValue(c);
        if (digit < 0) {
            // Prints the character, its code, and the span from the group start to the end of the
            // text with its length, e.g. "Bad digit g (103) (12g4::1/7)".
            std::printf("Bad digit %c (%u) (%*.*s/%u)\n", c, static_cast<unsigned>(static_cast<unsigned char>(c)),
                        static_cast<int>(length), static_cast<int>(length), text, static_cast<unsigned>(length));
            return false;
        }
        if (result > 0xfff) {
            return false;
        }
        result = (result << 4) | static_cast<uint32_t>(digit);
    }
    *value = static_cast<uint16_t>(result);
    *next = nullptr;
    return true;
}

bool ipAddressFromString(IpAddress* ip_address, const char* text, size_t length)
{
    ZQ_FATAL_ASSERT(ip_address != NULL && (text != NULL || length == 0));
    // Empty text fails and marks the value invalid; this also keeps parseV6 from reading text[0]
    // of an empty span.
    if (length == 0) {
        ipAddressMakeInvalid(ip_address);
        return false;
    }
    if (std::memchr(text, ':', length) != nullptr) {
        return parseV6(ip_address, text, length);
    }
    return parseV4(ip_address, text, length);
}

bool ipAddressFromString(IpAddress* ip_address, const std::string& text)
{
    return ipAddressFromString(ip_address, text.data(), text.size());
}

bool ipAddressFromString(IpAddress* ip_address, uint16_t* port, const char* text, size_t length,
                         bool bracketsRequired)
{
    ZQ_FATAL_ASSERT(ip_address != NULL && port != NULL && (text != NULL || length == 0));
    if (length == 0) {
        return false;
    }
    uint16_t parsed_port = 0;
    if (text[0] == '[') {
        if (length >= 2 && text[length - 1] == ']') {
            if (!ipAddressFromString(ip_address, text + 1, length - 2)) {
                return false;
            }
        } else {
            // Without ']' as the last character, the address ends at the first ']' found. "["
            // alone fails here because the search covers zero bytes.
            const char* close = static_cast<const char*>(std::memchr(text + 1, ']', length - 1));
            if (close == nullptr) {
                return false;
            }
            if (!ipAddressFromString(ip_address, text + 1, static_cast<size_t>(close - text - 1))) {
                return false;
            }
            // One separator character after the bracket, then the port.
            const char* port_text = close + 2;
            const char* end = text + length;
            // The separator is skipped without looking at it, so "[::1]x" and "[::1]:" both leave
            // port_text at the end and give port 0.
            if (port_text < end && !parsePort(&parsed_port, port_text, static_cast<size_t>(end - port_text))) {
                return false;
            }
        }
        *port = parsed_port;
        return true;
    }

    const char* first_colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (first_colon == nullptr) {
        if (!ipAddressFromString(ip_address, text, length)) {
            return false;
        }
    } else {
        const size_t after = length - static_cast<size_t>(first_colon - text) - 1;
        // One colon means address:port. Two or more mean an unbracketed IPv6 address, so "::1:80"
        // parses as the address ::1:80 with port 0.
        const bool more_colons = std::memchr(first_colon + 1, ':', after) != nullptr;
        if (!more_colons) {
            if (!ipAddressFromString(ip_address, text, static_cast<size_t>(first_colon - text))) {
                return false;
            }
            if (!parsePort(&parsed_port, first_colon + 1, after)) {
                return false;
            }
        } else {
            if (bracketsRequired) {
                return false;
            }
            if (!ipAddressFromString(ip_address, text, length)) {
                return false;
            }
        }
    }
    *port = parsed_port;
    return true;
}

// An invalid value prints as "-" when there is room for one character, and gives 0 otherwise.
size_t ipAddressToString(char* buffer, size_t size, const IpAddress* ip_address)
{
    ZQ_FATAL_ASSERT(ip_address != NULL && (buffer != NULL || size == 0));
    switch (ip_address->type) {
    case IpAddress::IP_ADDRESS_V4:
        return formatV4(buffer, size, ip_address);
    case IpAddress::IP_ADDRESS_V6:
        return formatV6(buffer, size, ip_address);
    default:
        if (size == 0) {
            return 0;
        }
        buffer[0] = '-';
        return 1;
    }
}

std::string ipAddressToStdString(const IpAddress* ip_address)
{
    // 64 bytes exceed the 39-character longest form, so the text of any valid address fits.
    char buffer[64];
    const size_t n = ipAddressToString(buffer, sizeof(buffer), ip_address);
    return std::string(buffer, n);
}

std::string ipAddressToStdString(const IpAddress& ip_address)
{
    return ipAddressToStdString(&ip_address);
}
