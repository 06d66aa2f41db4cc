/*
 * Converts between bytes and hexadecimal or base64 text, decodes percent escapes, XML entities and
 * ECMAScript string escapes into caller buffers or strings, and escapes text for XML. Base64
 * encoding goes through one template that writes either to a fixed array or to a std::string, and
 * base64_encoded_length sizes the array case beforehand. XML decoding is split in two:
 * parseXmlEncoded hands decoded runs to a callback, and writeXmlEncodedAsAscii supplies one that
 * copies them into a bounded buffer. enumerateMultipartFormData walks a multipart body and passes
 * each part, as pointers into the body, to a MultipartFormDataEnumerator. parseMultipartFormData
 * uses MultipartFormDataFinder as that enumerator to pick one part by name.
 */
#include "common/text_utils/zq_text_encoders.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

// Indexed by a nibble 0..15, so writeHexByteArray always emits lowercase digits.
const char kHexLower[] = "0123456789abcdef";
const char kBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64UrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both cases, so "Ff" and "fF" both give 15. The -1 marks a non-digit, and every caller
// checks for it before shifting.
int hex_value(char c)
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

// Folds only ASCII capitals; every other byte, including those of 128 and above, passes unchanged.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Texts of different length never match, so a longer text that starts with the other one does not
// count as equal.
bool equals_ignore_case(const char* a, size_t a_length, const char* b, size_t b_length)
{
    if (a_length != b_length) {
        return false;
    }
    for (size_t i = 0; i < a_length; i++) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The prefix must be terminated. The text is read only for the prefix's length, and only after
// that length has been checked against length.
bool starts_with_ignore_case(const char* text, size_t length, const char* prefix)
{
    const size_t prefix_length = std::strlen(prefix);
    return length >= prefix_length && equals_ignore_case(text, prefix_length, prefix, prefix_length);
}

// Value of a base64 character in the chosen alphabet, or -1.
int base64_value(char c, bool url_safe)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == (url_safe ? '-' : '+')) {
        return 62;
    }
    if (c == (url_safe ? '_' : '/')) {
        return 63;
    }
    return -1;
}

// Each full group of 3 bytes gives 4 characters. A partial group gives rest + 1 characters
// unpadded, or 4 with '=' padding. For 5 bytes: 1 group gives 4, and rest 2 adds 3 (URL-safe, 7 in
// all) or 4 (standard, 8 in all). This must equal what base64_encode emits, since ArraySink writes
// without a bound.
size_t base64_encoded_length(size_t length, bool url_safe)
{
    const size_t rest = length % 3;
    size_t n = length / 3 * 4;
    if (rest != 0) {
        n += url_safe ? rest + 1 : 4;
    }
    return n;
}

// Encodes into any sink with put(char).
template <typename Sink>
void base64_encode(Sink& sink, const uint8_t* data, size_t length, bool url_safe)
{
    const char* alphabet = url_safe ? kBase64UrlSafe : kBase64Standard;
    size_t i = 0;
    // Packs each 3 bytes into 24 bits, first byte highest, and emits its four 6-bit indexes from
    // the top.
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) |
                           data[i + 2];
        sink.put(alphabet[(v >> 18) & 0x3f]);
        sink.put(alphabet[(v >> 12) & 0x3f]);
        sink.put(alphabet[(v >> 6) & 0x3f]);
        sink.put(alphabet[v & 0x3f]);
    }
    // One or two bytes may remain; they are padded with zero bits, giving 2 or 3 characters.
    const size_t rest = length - i;
    if (rest == 1) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        sink.put(alphabet[(v >> 18) & 0x3f]);
        sink.put(alphabet[(v >> 12) & 0x3f]);
        if (!url_safe) {
            sink.put('=');
            sink.put('=');
        }
    } else if (rest == 2) {
        // For "Ma" (0x4D, 0x61), v is 0x4D6100 and the indexes are 19, 22 and 4, so the output is
        // "TWE", plus "=" in the standard alphabet.
        const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8);
        sink.put(alphabet[(v >> 18) & 0x3f]);
        sink.put(alphabet[(v >> 12) & 0x3f]);
        sink.put(alphabet[(v >> 6) & 0x3f]);
        if (!url_safe) {
            sink.put('=');
        }
    }
}

// Writes with no bound check; writeBase64ByteArray compares the full encoded length with the
// buffer size before using it.
struct ArraySink
{
    char* out;
    size_t written;
    void put(char c) { out[written++] = c; }
};

// Appends to a string the caller owns.
struct StringSink
{
    std::string* text;
    void put(char c) { text->push_back(c); }
};

}  // namespace

// *count is raised after each stored byte, so on a bad digit it tells how many bytes were decoded
// before it. For "0aFf" it stores 0x0A and 0xFF and sets *count to 2.
bool parseHexByteArray(uint8_t* out, size_t out_size, size_t* count, const char* text, size_t length)
{
    *count = 0;
    // Odd lengths, and buffers too small for every byte, are rejected before anything is written.
    if (length % 2 != 0 || out_size < length / 2) {
        return false;
    }
    for (size_t i = 0; i < length; i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i / 2] = static_cast<uint8_t>((high << 4) | low);
        *count = i / 2 + 1;
    }
    return true;
}

// Returns the number of characters written. No terminator is added, and a byte is never written
// half.
size_t writeHexByteArray(char* out, size_t out_size, const uint8_t* data, size_t length)
{
    size_t written = 0;
    // Stops once fewer than 2 characters of room are left: with out_size 5 and 3 bytes, 4
    // characters are written and the third byte is dropped.
    for (size_t i = 0; i < length && out_size - written >= 2; i++) {
        out[written++] = kHexLower[data[i] >> 4];
        out[written++] = kHexLower[data[i] & 0xf];
    }
    return written;
}

size_t writeBase64ByteArray(char* out, size_t out_size, const uint8_t* data, size_t length, bool url_safe)
{
    // Returns 0 both for empty input and for a buffer too small for the whole encoding; nothing is
    // written in either case.
    if (length == 0 || base64_encoded_length(length, url_safe) > out_size) {
        return 0;
    }
    ArraySink sink{out, 0};
    base64_encode(sink, data, length, url_safe);
    return sink.written;
}

std::string writeBase64ByteArray(const uint8_t* data, size_t length, bool url_safe)
{
    std::string text;
    // Always enough for the encoded text, since 4 * ceil(L / 3) never exceeds (4L + 8) / 3; for 5
    // bytes this reserves 9 against 8 needed.
    text.reserve((length * 4 + 8) / 3);
    StringSink sink{&text};
    base64_encode(sink, data, length, url_safe);
    return text;
}

// Decodes up to the first '=' or the end of the text; nothing after a '=' is read. Characters
// outside the chosen alphabet fail, including blanks and line breaks.
bool parseBase64ByteArray(uint8_t* out, size_t out_size, size_t* count, const char* text, size_t length,
                          bool url_safe)
{
    size_t written = 0;
    uint32_t quad = 0;
    unsigned pending = 0;
    *count = 0;
    for (size_t i = 0; i < length && text[i] != '='; i++) {
        const int v = base64_value(text[i], url_safe);
        if (v < 0) {
            return false;
        }
        // Each character adds 6 bits; after 4 characters, the 24 bits are split into 3 bytes, high
        // first.
        quad = (quad << 6) | static_cast<uint32_t>(v);
        if (++pending == 4) {
            if (out_size - written < 3) {
                return false;
            }
            // *count is updated after each full group, so on failure it holds the bytes of the
            // complete groups stored so far.
            out[written++] = static_cast<uint8_t>(quad >> 16);
            out[written++] = static_cast<uint8_t>(quad >> 8);
            out[written++] = static_cast<uint8_t>(quad);
            *count = written;
            quad = 0;
            pending = 0;
        }
    }
    // A leftover of 3 characters holds 18 bits, 16 of data and 2 of padding, so >> 10 and >> 2
    // take the two bytes: "TWE" gives 0x13584, then 0x4D and 0x61. A leftover of 2 holds 12 bits,
    // and >> 4 takes its one byte.
    if (pending == 3) {
        if (out_size - written < 2) {
            return false;
        }
        out[written++] = static_cast<uint8_t>(quad >> 10);
        out[written++] = static_cast<uint8_t>(quad >> 2);
    } else if (pending == 2) {
        if (out_size - written < 1) {
            return false;
        }
        out[written++] = static_cast<uint8_t>(quad >> 4);
    }
    *count = written;
    return true;
}

std::vector<uint8_t> parseBase64ByteArray(const char* text, size_t length, bool url_safe)
{
    // Room for every full group of 4 characters plus the 3 bytes a partial group could need; for 7
    // characters that is 1 * 3 + 3 = 6 bytes.
    std::vector<uint8_t> bytes(length / 4 * 3 + 3);
    size_t count = 0;
    if (!parseBase64ByteArray(bytes.data(), bytes.size(), &count, text, length, url_safe)) {
        // An empty vector stands for failure, and it also results from empty text or text that
        // starts with '='.
        return {};
    }
    bytes.resize(count);
    return bytes;
}

// '+' becomes a blank, and "%2B" gives '+'. A '%' without two hex digits returns
// URL_DECODE_INVALID at once, writing nothing more.
int parseURLEncodedToAscii(char* out, size_t out_size, const char* text, size_t length)
{
    size_t written = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '%') {
            // Two characters must follow the '%', so a "%4" at the end of the text fails.
            if (length - i < 3) {
                return URL_DECODE_INVALID;
            }
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) {
                return URL_DECODE_INVALID;
            }
            c = static_cast<char>((high << 4) | low);
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        // A decoded NUL, as from "%00", is dropped, so the output holds no NUL before its
        // terminator.
        if (c == '\0') {
            continue;
        }
        if (written + 1 >= out_size) {  // no room left beside the terminator
            // On no room, the output keeps the characters decoded so far, terminated; with
            // out_size 4, at most 3 characters are stored.
            if (out_size > 0) {
                out[written] = '\0';
            }
            return URL_DECODE_NO_ROOM;
        }
        out[written++] = c;
    }
    // With out_size 0 no terminator fits, so even an empty text reports no room.
    if (out_size == 0) {
        return URL_DECODE_NO_ROOM;
    }
    out[written] = '\0';
    return URL_DECODE_DONE;
}

// Only a bad escape fails; a result cut short for lack of room still returns true.
bool writeURLEncodedAsAscii(char* out, size_t out_size, const char* text, size_t length)
{
    return parseURLEncodedToAscii(out, out_size, text, length) != URL_DECODE_INVALID;
}

// Unlike parseURLEncodedToAscii, '+' is kept, decoded NUL bytes are kept, and the output has no
// size limit.
std::string urlDecode(const std::string& text, size_t position, size_t count)
{
    // substr clips count to the end of the text, but it throws std::out_of_range when position is
    // past the end.
    const std::string_view part = std::string_view(text).substr(position, count);
    std::string decoded;
    decoded.reserve(part.size());
    for (size_t i = 0; i < part.size(); i++) {
        if (part[i] != '%') {
            decoded.push_back(part[i]);
            continue;
        }
        // A '%' with fewer than two characters after it, or with non-hex ones, throws, and the
        // partly decoded string is discarded.
        if (part.size() - i < 3) {
            throw UrlDecodeInvalidEncodingException();
        }
        const int high = hex_value(part[i + 1]);
        const int low = hex_value(part[i + 2]);
        if (high < 0 || low < 0) {
            throw UrlDecodeInvalidEncodingException();
        }
        decoded.push_back(static_cast<char>((high << 4) | low));
        i += 2;
    }
    return decoded;
}

// The first five are the XML predefined entities; "&#32;" is the only numeric reference that is
// decoded. Each length is the entity's strlen, used both to match it and to step past it.
const zq_escaped_char_t escaped_chars[6] = {
    {"&amp;", 5, '&'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
    {"&gt;", 4, '>'},  {"&lt;", 4, '<'},   {"&#32;", 5, ' '},
};

// Plain text is passed in whole runs, so the sink sees the text split only at entities: "a&lt;b"
// gives the runs "a", "<" and "b". On false, the runs before the failure have already reached the
// sink.
bool parseXmlEncoded(const char* text, uint32_t length, zq_xml_decoded_run_fn sink, void* user)
{
    uint32_t run_start = 0;
    uint32_t i = 0;
    while (i < length) {
        const char c = text[i];
        // A raw '<' makes the text invalid, as does an '&' that does not start a known entity.
        if (c == '<') {
            return false;
        }
        if (c != '&') {
            i++;
            continue;
        }
        const zq_escaped_char_t* match = nullptr;
        // Matching ignores case, so "&LT;" also decodes to '<'; the length check keeps the compare
        // inside the text.
        for (const zq_escaped_char_t& e : escaped_chars) {
            if (length - i >= e.length && equals_ignore_case(text + i, e.length, e.entity, e.length)) {
                match = &e;
                break;
            }
        }
        if (match == nullptr) {
            return false;
        }
        if (i > run_start) {
            sink(user, text + run_start, i - run_start);
        }
        sink(user, &match->character, 1);
        i += match->length;
        run_start = i;
    }
    // Always called once at the end, with length 0 when the text is empty or ends in an entity.
    sink(user, text + run_start, length - run_start);
    return true;
}

namespace {

// Output state shared with store_xml_run through the user pointer; written stays below out_size,
// so the terminator always fits.
struct BoundedXmlOutput
{
    char* out;
    size_t out_size;
    size_t written;
};

// Stores a run only when it fits whole with room left for the terminator.
void store_xml_run(void* user, const char* run, uint32_t run_length)
{
    BoundedXmlOutput* output = static_cast<BoundedXmlOutput*>(user);
    // The strict > keeps a byte free: with 5 bytes of room, a run of 4 is stored but a run of 5 is
    // not.
    if (run_length > 0 && output->out_size - output->written > run_length) {
        std::memcpy(output->out + output->written, run, run_length);
        output->written += run_length;
    }
}

}  // namespace

// The result reports only whether the text decodes, not whether all of it was stored.
bool writeXmlEncodedAsAscii(char* out, size_t out_size, const char* text, size_t length)
{
    BoundedXmlOutput output{out, out_size, 0};
    bool ok = false;
    if (out_size > 0) {
        ok = parseXmlEncoded(text, static_cast<uint32_t>(length), store_xml_run, &output);
        // written is always below out_size here, so this store is in bounds.
        out[output.written] = '\0';
    } else {
        // Nothing can be stored; the text is still checked.
        ok = parseXmlEncoded(text, static_cast<uint32_t>(length), [](void*, const char*, uint32_t) {}, nullptr);
    }
    return ok;
}

size_t zq_write_as_escaped_xml(char* out, size_t out_size, size_t* consumed, const char* text)
{
    // The largest size_t as length means only the NUL bounds the text.
    return zq_write_as_escaped_xml(out, out_size, consumed, text, static_cast<size_t>(-1));
}

// Returns the bytes written, with no terminator. *consumed, when given, counts the input
// characters escaped or copied, so a caller can resume from there.
size_t zq_write_as_escaped_xml(char* out, size_t out_size, size_t* consumed, const char* text, size_t length)
{
    size_t written = 0;
    size_t used = 0;
    while (used < length && text[used] != '\0' && written < out_size) {
        const char c = text[used];
        const char* entity = nullptr;
        switch (c) {
        case '"':
            entity = "&quot;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '\'':
            entity = "&apos;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        default:
            break;
        }
        if (entity == nullptr) {
            // Plain characters may fill the buffer to its last byte, unlike entities.
            out[written++] = c;
        } else {
            // An entity needs a byte of room left after it.
            const size_t entity_length = std::strlen(entity);
            if (out_size - written <= entity_length) {
                break;
            }
            std::memcpy(out + written, entity, entity_length);
            written += entity_length;
        }
        used++;
    }
    if (consumed != nullptr) {
        *consumed = used;
    }
    return written;
}

namespace {

// Reads exactly digits hexadecimal digits at text[*i]; false when one is missing or bad.
bool read_hex_digits(uint32_t* value, const char* text, size_t length, size_t* i, unsigned digits)
{
    uint32_t v = 0;
    for (unsigned d = 0; d < digits; d++) {
        // *i advances past each digit read, so on failure it points at the missing or bad one;
        // *value is set only on success.
        if (*i >= length) {
            return false;
        }
        const int h = hex_value(text[*i]);
        if (h < 0) {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(h);
        (*i)++;
    }
    *value = v;
    return true;
}

}  // namespace

bool writeECMAEncodedAsAscii(char* out, size_t out_size, const char* text, size_t length, char replacement)
{
    if (out_size == 0) {
        return false;
    }
    // One byte always stays free for the terminator; a text that would fill
    // the output exactly is cut and reported as not fitting.
    const size_t capacity = out_size - 1;
    size_t written = 0;
    size_t i = 0;
    bool ok = true;
    while (i < length) {
        char produced = 0;
        bool produces = true;
        const char c = text[i++];
        if (c != '\\') {
            produced = c;
        } else {
            // A backslash at the very end of the text has nothing to escape and fails.
            if (i >= length) {
                ok = false;
                break;
            }
            const char e = text[i++];
            switch (e) {
            case '"':
            case '\'':
            case '\\':
                produced = e;
                break;
            case 'b':
                produced = '\b';
                break;
            case 'f':
                produced = '\f';
                break;
            case 'n':
                produced = '\n';
                break;
            case 'r':
                produced = '\r';
                break;
            // A backslash before CR, CR LF or LF joins the lines and produces nothing.
            case '\r':
                if (i < length && text[i] == '\n') {
                    i++;
                }
                produces = false;  // line continuation
                break;
            case 't':
                produced = '\t';
                break;
            case 'v':
                produced = '\v';
                break;
            case '0':
                produced = '\0';
                break;
            case '\n':
                produces = false;  // line continuation
                break;
            case 'x': {
                uint32_t v = 0;
                if (!read_hex_digits(&v, text, length, &i, 2)) {
                    ok = false;
                    break;
                }
                produced = static_cast<char>(v);
                break;
            }
            case 'u': {
                uint32_t v = 0;
                if (i < length && text[i] == '{') {
                    i++;
                    unsigned digits = 0;
                    while (i < length && text[i] != '}' && digits < 6) {
                        const int h = hex_value(text[i]);
                        if (h < 0) {
                            ok = false;
                            break;
                        }
                        v = (v << 4) | static_cast<uint32_t>(h);
                        digits++;
                        i++;
                    }
                    if (!ok || digits == 0 || i >= length || text[i] != '}') {
                        ok = false;
                        break;
                    }
                    i++;
                } else if (!read_hex_digits(&v, text, length, &i, 4)) {
                    ok = false;
                    break;
                }
                produced = v < 128 ? static_cast<char>(v) : replacement;
                break;
            }
            // Any other escaped character, such as "\q", fails.
            default:
                ok = false;
                break;
            }
            if (!ok) {
                break;
            }
        }
        if (!produces) {
            continue;
        }
        // Checked only for characters that produce output, so a line continuation never fails for
        // lack of room.
        if (written >= capacity) {
            ok = false;
            break;
        }
        out[written++] = produced;
    }
    // written never exceeds capacity, so the terminator stays inside out_size.
    out[written] = '\0';
    return ok;
}

namespace {

// Position of the next CRLF at or after from, or length when there is none.
size_t find_crlf(const char* body, size_t length, size_t from)
{
    // The bound i + 1 < length keeps the read of body[i + 1] in range, so a CR in the last byte is
    // not matched.
    for (size_t i = from; i + 1 < length; i++) {
        if (body[i] == '\r' && body[i + 1] == '\n') {
            return i;
        }
    }
    return length;
}

// Only spaces count as blanks, both here and in trim_trailing_blanks; tabs do not.
const char* skip_blanks(const char* p, const char* end)
{
    while (p < end && *p == ' ') {
        p++;
    }
    return p;
}

const char* trim_trailing_blanks(const char* begin, const char* end)
{
    while (end > begin && end[-1] == ' ') {
        end--;
    }
    return end;
}

// Sets name to a slice of the header value, not a copy. A piece such as "filename=..." does not
// start with "name" after its blanks and is passed over.
void read_disposition_name(MultipartFormDataItemState* item, const char* value, const char* end)
{
    // The last piece that names the item wins.
    for (const char* piece = value;;) {
        const char* piece_end = static_cast<const char*>(std::memchr(piece, ';', static_cast<size_t>(end - piece)));
        const bool last = piece_end == nullptr;
        if (last) {
            piece_end = end;
        }
        const char* p = skip_blanks(piece, piece_end);
        if (starts_with_ignore_case(p, static_cast<size_t>(piece_end - p), "name")) {
            p += 4;
            while (p < piece_end && (*p == ' ' || *p == '=')) {
                p++;
            }
            const char* name_end = trim_trailing_blanks(p, piece_end);
            // Quotes are stripped only when both ends have one: name="f1" gives f1 with length 2,
            // and name=f1 also gives f1.
            if (name_end - p >= 2 && *p == '"' && name_end[-1] == '"') {
                p++;
                name_end--;
            }
            item->name = p;
            item->name_length = static_cast<uint32_t>(name_end - p);
        }
        if (last) {
            break;
        }
        piece = piece_end + 1;
    }
}

void read_content_type(MultipartFormDataItemState* item, const char* value, const char* end)
{
    // Only the part before the first ';' is kept, so "text/plain; charset=utf-8" gives
    // "text/plain".
    const char* piece_end = static_cast<const char*>(std::memchr(value, ';', static_cast<size_t>(end - value)));
    if (piece_end == nullptr) {
        piece_end = end;
    }
    const char* p = skip_blanks(value, piece_end);
    item->content_type = p;
    item->content_type_length = static_cast<uint32_t>(trim_trailing_blanks(p, piece_end) - p);
}

// Finds the CRLF that starts the delimiter line ending the content at from:
// CRLF "--" boundary, then on that line a CRLF or "--". Returns length when
// there is none.
size_t find_delimiter(const char* body, size_t length, size_t from, const char* boundary, size_t boundary_length)
{
    // Each CRLF from the content start is tried in turn; one not followed by "--" and the whole
    // boundary belongs to the content.
    for (size_t i = find_crlf(body, length, from); i < length; i = find_crlf(body, length, i + 1)) {
        size_t p = i + 2;
        if (length - p < 2 + boundary_length || body[p] != '-' || body[p + 1] != '-' ||
            std::memcmp(body + p + 2, boundary, boundary_length) != 0) {
            continue;
        }
        // A CRLF or "--" must come somewhere after the boundary; a boundary at the very end of the
        // body with neither after it is not a delimiter.
        for (p += 2 + boundary_length; p + 1 < length; p++) {
            if ((body[p] == '\r' && body[p + 1] == '\n') || (body[p] == '-' && body[p + 1] == '-')) {
                return i;
            }
        }
    }
    return length;
}

}  // namespace

// Calls informItem for each complete part before it checks the next one, so items before a
// malformed part are still reported even though false is returned.
bool enumerateMultipartFormData(const char* body, uint32_t length, const char* boundary,
                                MultipartFormDataEnumerator& enumerator)
{
    // The body must open with "--" straight away; no preamble is skipped.
    if (length < 2 || body[0] != '-' || body[1] != '-') {
        return false;
    }
    // A body opening with "--" CRLF is accepted as having no parts, whatever follows.
    if (length >= 4 && body[2] == '\r' && body[3] == '\n') {
        return true;
    }
    const size_t boundary_length = std::strlen(boundary);
    size_t pos = 0;  // start of a boundary line
    for (;;) {
        // Boundary line: "--" boundary, anything, CRLF.
        if (length - pos < 2 + boundary_length || body[pos] != '-' || body[pos + 1] != '-' ||
            std::memcmp(body + pos + 2, boundary, boundary_length) != 0) {
            return false;
        }
        // The rest of a boundary line, after the boundary, is not checked except on the last line.
        const size_t line_end = find_crlf(body, length, pos + 2 + boundary_length);
        if (line_end == length) {
            return false;
        }
        // A line that ends at the body's end must be "--boundary--"; line_end - pos >= 4 keeps the
        // closing "--" from being the same characters as the opening one.
        if (line_end + 2 == length) {
            // The last line must be the closing delimiter.
            return line_end - pos >= 4 && body[line_end - 2] == '-' && body[line_end - 1] == '-';
        }

        // Header lines up to an empty line.
        MultipartFormDataItemState item{};
        // Without a name header, the name is an empty slice at a valid pointer, which matches only
        // an empty name.
        item.name = body + line_end;
        item.content_type = body + line_end;
        size_t line = line_end + 2;
        for (;;) {
            const size_t end = find_crlf(body, length, line);
            if (end == length) {
                return false;
            }
            // An empty line ends the headers, and the content starts after its CRLF.
            if (end == line) {
                line += 2;
                break;
            }
            const char* text = body + line;
            const char* text_end = body + end;
            // Lines without a colon, and headers other than these two, are ignored; header names
            // match without regard to case once trailing blanks are trimmed.
            const char* colon = static_cast<const char*>(std::memchr(text, ':', static_cast<size_t>(end - line)));
            if (colon != nullptr) {
                const char* name_end = trim_trailing_blanks(text, colon);
                const size_t name_length = static_cast<size_t>(name_end - text);
                if (equals_ignore_case(text, name_length, "Content-Disposition", 19)) {
                    read_disposition_name(&item, colon + 1, text_end);
                } else if (equals_ignore_case(text, name_length, "Content-Type", 12)) {
                    read_content_type(&item, colon + 1, text_end);
                }
            }
            line = end + 2;
        }

        // Content up to the delimiter line.
        const size_t delimiter = find_delimiter(body, length, line, boundary, boundary_length);
        if (delimiter == length) {
            return false;
        }
        item.content = body + line;
        item.content_length = static_cast<uint32_t>(delimiter - line);
        enumerator.informItem(item);
        // The delimiter's CRLF belongs to the delimiter, not the content; pos skips it to land on
        // the next "--boundary" line.
        pos = delimiter + 2;
    }
}

// The name, the output buffer and info are borrowed, so they must outlive the enumeration.
MultipartFormDataFinder::MultipartFormDataFinder(const char* name, char* out, uint32_t out_size,
                                                 FormDataItemInfo* info)
    : m_name(name), m_out(out), m_out_size(out_size), m_info(info), m_found(false)
{
}

void MultipartFormDataFinder::informItem(const MultipartFormDataItemState& item)
{
    // Only the first matching item is kept; later items with the same name are ignored.
    if (m_found || !equals_ignore_case(item.name, item.name_length, m_name, std::strlen(m_name))) {
        return;
    }
    m_found = true;
    if (m_out_size > 0) {
        // Copies at most out_size - 1 bytes and terminates, so longer content is cut: with
        // out_size 8 and 12 bytes of content, 7 are copied.
        const uint32_t n = item.content_length < m_out_size - 1 ? item.content_length : m_out_size - 1;
        std::memcpy(m_out, item.content, n);
        m_out[n] = '\0';
    }
    // The info fields point into the body, so they are valid only while the body is.
    if (m_info != nullptr) {
        m_info->content = item.content;
        m_info->content_length = item.content_length;
        m_info->content_type = item.content_type;
        m_info->content_type_length = item.content_type_length;
    }
}

bool parseMultipartFormData(const char* body, uint32_t length, const char* boundary, const char* name, char* out,
                            uint32_t out_size, FormDataItemInfo* info)
{
    MultipartFormDataFinder finder(name, out, out_size, info);
    // The enumeration result is not used: an item found before a malformed part still counts.
    enumerateMultipartFormData(body, length, boundary, finder);
    return finder.found();
}
