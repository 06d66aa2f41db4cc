// The header table of SipParser::fieldRead: names, compact forms and the rule
// that reads each recognised value into the record. A header that cannot be
// read is dropped with a diagnostic; the message is never failed here.

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/text_utils/zq_text_encoders.h"
#include "protocols/sip/sip_message/sip_message_checks.h"
#include "protocols/sip/sip_message/sip_parser.h"
#include "protocols/sip/sip_message/sip_stack.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace Sip
{

namespace
{

// Lowers only the ASCII letters A to Z by adding 32. Every other byte, including those above 127,
// is returned unchanged, so matching does not depend on the locale.
constexpr unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Compares exactly `length` bytes of both texts, ignoring ASCII case. Neither text needs a
// terminator, but both must hold at least `length` bytes.
bool equalsIgnoringCase(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The length test comes first, so a short text is never read past its end: a 3-byte text cannot
// match the 4-byte prefix "tag=".
bool beginsIgnoringCase(const char* text, size_t length, const char* prefix, size_t prefixLength)
{
    return length >= prefixLength && equalsIgnoringCase(text, prefix, prefixLength);
}

// CR and LF count as blanks, so values that still carry line ends or folds are trimmed like
// spaces.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Case-sensitive search bounded by `length`; the needle must be NUL-terminated, the text need not
// be.
const char* findSensitive(const char* text, size_t length, const char* needle)
{
    return static_cast<const char*>(memmem(text, length, needle, strlen(needle)));
}

// ASCII case-insensitive search; the first character is matched cheaply.
const char* findInsensitive(const char* text, size_t length, const char* needle)
{
    const size_t needleLength = strlen(needle);
    // An empty needle matches at the start; a needle longer than the text cannot match.
    if (needleLength == 0 || needleLength > length)
        return needleLength == 0 ? text : nullptr;
    const unsigned char first = lowerAscii(static_cast<unsigned char>(needle[0]));
    // This is the last start where the whole needle still fits: for a 10-byte text and a 4-byte
    // needle, starts 0 to 6 are tried.
    const char* last = text + length - needleLength;
    for (const char* p = text; p <= last; ++p)
        if (lowerAscii(static_cast<unsigned char>(*p)) == first && equalsIgnoringCase(p + 1, needle + 1, needleLength - 1))
            return p;
    return nullptr;
}

// Copies at most size - 1 characters and terminates; returns the count.
uint64_t copyCut(char* out, size_t size, const char* text, size_t length)
{
    // One byte is kept for the terminator: with size 8 and a 10-byte text, 7 bytes are copied and
    // out[7] is 0.
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

// Copies a text known to fit in `size` characters; terminated when room is left.
uint64_t copyFitting(char* out, size_t size, const char* text, size_t length)
{
    // Unlike copyCut, the whole size may be used. With size 4 and a 4-byte text, all 4 bytes are
    // copied and no terminator is written, so readers must go by the returned length.
    const size_t n = length < size ? length : size;
    memcpy(out, text, n);
    if (n < size)
        out[n] = '\0';
    return n;
}

bool parseDecimal(uint32_t* out, const char* text, size_t length)
{
    // An empty text is refused here before parseToUnsigned is reached; the base is always 10.
    return length > 0 && parseToUnsigned(out, text, length, 10);
}

// Moves *text past leading blanks and shortens *length past trailing ones; an all-blank text ends
// with length 0.
void trim(const char** text, size_t* length)
{
    const char* p = *text;
    const char* e = p + *length;
    while (p < e && isBlank(*p))
        ++p;
    while (e > p && isBlank(e[-1]))
        --e;
    *text = p;
    *length = static_cast<size_t>(e - p);
}

} // namespace

// Full names, dispatched on their length first.
const SipParser::FieldRule SipParser::kFieldRules[] = {
    {"Call-ID", 7, &SipParser::readCallId},
    {"CSeq", 4, &SipParser::readCSeq},
    {"Content-Type", 12, &SipParser::readContentType},
    {"Content-Length", 14, &SipParser::readContentLength},
    {"Via", 3, &SipParser::readVia},
    {"To", 2, &SipParser::readTo},
    {"From", 4, &SipParser::readFrom},
    {"Remote-Party-ID", 15, &SipParser::readRemotePartyId},
    {"Contact", 7, &SipParser::readContact},
    {"Session-Expires", 15, &SipParser::readSessionExpires},
    {"Min-SE", 6, &SipParser::readMinSe},
    {"Supported", 9, &SipParser::readSupported},
    {"Require", 7, &SipParser::readRequire},
    {"Expires", 7, &SipParser::readExpires},
    {"User-Agent", 10, &SipParser::readUserAgent},
    {"Accept", 6, &SipParser::readAccept},
    {"Session-ID", 10, &SipParser::readSessionId},
    {"Call-Info", 9, &SipParser::readCallInfo},
    {"Refer-To", 8, &SipParser::readReferTo},
    {"Referred-By", 11, &SipParser::readReferredBy},
    {"Event", 5, &SipParser::readEvent},
    {"Locus", 5, &SipParser::readLocus},
    {"Allow", 5, &SipParser::readAllow},
    {"Record-Route", 12, &SipParser::readRecordRoute},
    {"ms-focus-uri", 12, &SipParser::readMsFocusUri},
    {"x-nt-e164-clid", 14, &SipParser::readNtE164Clid},
    {"Ms-Call-Source", 14, &SipParser::readMsCallSource},
    {"ms-diagnostics", 14, &SipParser::readMsDiagnostics},
    {"ms-client-diagnostics", 21, &SipParser::readMsClientDiagnostics},
    {"Ms-Conversation-ID", 18, &SipParser::readMsConversationId},
    {"subscription-state", 18, &SipParser::readSubscriptionState},
    {"AuthenticationInfo", 18, &SipParser::readAuthenticationInfo},
    {"Authorization", 13, &SipParser::readAuthorization},
    {"WWW-Authenticate", 16, &SipParser::readWwwAuthenticate},
    {"P-Asserted-Identity", 19, &SipParser::readPAssertedIdentity},
    {"P-Preferred-Identity", 20, &SipParser::readPPreferredIdentity},
    {"Av-Global-Session-ID", 20, &SipParser::readAvGlobalSessionId},
    {"ms-mediation-generated", 22, &SipParser::readMsMediationGenerated},
    {"ms-trunking-peer", 16, &SipParser::readMsTrunkingPeer},
    {"ms-edge-proxy-message-trust", 27, &SipParser::readMsEdgeProxyMessageTrust},
    {"ms-asserted-verification-level", 30, &SipParser::readMsAssertedVerificationLevel},
    {"Resource-Priority", 17, &SipParser::readResourcePriority},
    {"Accept-Resource-Priority", 24, &SipParser::readAcceptResourcePriority},
    {"RSeq", 4, &SipParser::readRSeq},
    {"RAck", 4, &SipParser::readRAck},
    {"Date", 4, &SipParser::readDate},
    {"Ms-Sender", 9, &SipParser::readMsSender},
    {nullptr, 0, nullptr},
};

// Compact forms, indexed by their lower-case letter.
const SipParser::FieldRule SipParser::kCompactRules[] = {
    {"i", 1, &SipParser::readCallId},         {"c", 1, &SipParser::readContentType},
    {"l", 1, &SipParser::readContentLength},  {"v", 1, &SipParser::readVia},
    {"t", 1, &SipParser::readTo},             {"f", 1, &SipParser::readFrom},
    {"m", 1, &SipParser::readContact},        {"x", 1, &SipParser::readSessionExpires},
    {"k", 1, &SipParser::readSupported},      {"o", 1, &SipParser::readEvent},
    {"r", 1, &SipParser::readReferTo},        {nullptr, 0, nullptr},
};


// Trims the value, records its structural checks through noteField, then runs the reader chosen by
// dispatchField. Trailing blanks are removed first, leading ones after; the last flag is ignored.
void SipParser::fieldRead(const char* name, size_t nameLength, const char* value, size_t valueLength, bool)
{
    while (valueLength > 0 && isBlank(value[valueLength - 1]))
        --valueLength;
    // A value that starts on a folded line keeps the fold's blanks.
    while (valueLength > 0 && isBlank(value[0]))
    {
        ++value;
        --valueLength;
    }
    // noteField runs for every header, even one with no reader, so its counts also cover
    // Max-Forwards, which only noteField knows.
    noteField(name, nameLength, value, valueLength);
    dispatchField(name, nameLength, value, valueLength);
}

namespace
{

// Saturating counter: it stops at 255 instead of wrapping to 0, so a flood of repeats still reads
// as many.
void countField(uint8_t* count)
{
    if (*count < 255)
        ++*count;
}

// An empty run is not digits, so an empty Content-Length or Max-Forwards value is flagged as bad.
bool isDigits(const char* text, size_t length)
{
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The value of a digit run, held at `limit` + 1 once it passes the limit.
uint64_t boundedValue(const char* text, size_t length, uint64_t limit)
{
    uint64_t value = 0;
    // The loop stops as soon as the value passes the limit, so value stays at most 10 × limit + 9
    // and cannot overflow 64 bits even for a 32-bit limit. For example, "70000" with limit 65535
    // returns 65536.
    for (size_t i = 0; i < length && value <= limit; ++i)
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    return value <= limit ? value : limit + 1;
}

const char* skipBlanks(const char* p, const char* end)
{
    while (p < end && isBlank(*p))
        ++p;
    return p;
}

// A dotted quad of four numbers, each at most 255.
bool isIpv4Address(const char* text, size_t length)
{
    // Each part is read up to a fourth digit only to detect too many digits. "1234.0.0.1" reads 4
    // digits and fails, "1.2.3" ends after 3 parts and fails, and "1.2.3." leaves an empty last
    // part and fails.
    unsigned parts = 0;
    size_t at = 0;
    while (at <= length)
    {
        size_t digits = 0;
        unsigned value = 0;
        while (at + digits < length && text[at + digits] >= '0' && text[at + digits] <= '9' && digits < 4)
            value = value * 10 + unsigned(text[at + digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        at += digits;
        // Success needs the text to end right after a number, and that number must be the fourth.
        if (at == length)
            return parts == 4;
        if (text[at] != '.')
            return false;
        ++at;
    }
    return false;
}

// host [":" port], blanks allowed around the colon: a name, an IPv4 address
// or a bracketed IPv6 reference. A name made of digits and dots only must be
// an IPv4 address.
bool sentByBad(const char* text, size_t length)
{
    // All blanks, including any inside the host, are removed before judging, so "host : 5060" is
    // judged as "host:5060".
    char compact[300];
    size_t n = 0;
    for (size_t i = 0; i < length; ++i)
        if (!isBlank(text[i]))
        {
            if (n == sizeof(compact))
                return false; // too long to judge here
            compact[n++] = text[i];
        }
    // A sent-by with no characters, as after "SIP/2.0/UDP" with nothing following, is bad.
    if (n == 0)
        return true;
    const char* host = compact;
    size_t hostLength = n;
    const char* port = nullptr;
    size_t portLength = 0;
    // In the bracketed form the brackets must close and hold something; after "]" only ":" and a
    // port may follow.
    if (compact[0] == '[')
    {
        const char* close = static_cast<const char*>(memchr(compact, ']', n));
        if (close == nullptr || close == compact + 1)
            return true;
        // Hex digits, colons and dots, and a zone after "%".
        for (const char* p = compact + 1; p < close; ++p)
            if (!isalnum(static_cast<unsigned char>(*p)) && *p != ':' && *p != '.' && *p != '%')
                return true;
        const char* after = close + 1;
        const char* end = compact + n;
        if (after < end)
        {
            if (*after != ':')
                return true;
            port = after + 1;
            portLength = static_cast<size_t>(end - port);
        }
        // A host length of 0 marks the bracketed case, so the name checks below are skipped for
        // it.
        hostLength = 0;
    }
    else
    {
        const char* colon = static_cast<const char*>(memchr(compact, ':', n));
        // A second colon means the text is not host:port. Such a value is then accepted when it
        // holds only hex digits, colons and dots, and no port is split off.
        if (colon != nullptr && memchr(colon + 1, ':', static_cast<size_t>(compact + n - colon - 1)) != nullptr)
        {
            // Several colons without brackets: taken as a bare IPv6 address.
            for (size_t i = 0; i < n; ++i)
                if (!isxdigit(static_cast<unsigned char>(compact[i])) && compact[i] != ':' && compact[i] != '.')
                    return true;
            return false;
        }
        // One colon splits host from port; "example.com:" leaves an empty port, which fails the
        // digit check below.
        if (colon != nullptr)
        {
            hostLength = static_cast<size_t>(colon - compact);
            port = colon + 1;
            portLength = static_cast<size_t>(compact + n - port);
        }
    }
    // Reached for unbracketed hosts only; ":5060" has an empty host and is bad.
    if (hostLength > 0 || compact[0] != '[')
    {
        if (hostLength == 0)
            return true;
        bool numeric = true;
        for (size_t i = 0; i < hostLength; ++i)
        {
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (!isalnum(c) && c != '-' && c != '.' && c != '_')
                return true;
            numeric = numeric && (isdigit(c) || c == '.');
        }
        if (numeric && !isIpv4Address(host, hostLength))
            return true;
    }
    if (port != nullptr)
    {
        // A port is 1 to 5 digits with a value of at most 65535: "5060" passes, while "65536" and
        // "050600" fail.
        if (portLength > 5 || !isDigits(port, portLength) || boundedValue(port, portLength, 65535) > 65535)
            return true;
    }
    return false;
}

// One Via entry: sent-protocol, sent-by and parameters, each parameter a name
// with a value after "=" if it has one. The protocol itself is not judged:
// peers in use send Via values that repeat "Via:" inside them.
bool viaItemBad(const char* p, size_t n)
{
    const char* end = p + n;
    // Parameters begin at the first ";"; the head before it holds sent-protocol and sent-by.
    const char* parameters = static_cast<const char*>(memchr(p, ';', n));
    const char* headEnd = parameters ? parameters : end;
    // sent-by is judged only when the head has two slashes, as in "SIP/2.0/UDP host". With fewer
    // slashes, only the parameters are checked.
    const char* first = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(headEnd - p)));
    const char* second =
        first ? static_cast<const char*>(memchr(first + 1, '/', static_cast<size_t>(headEnd - first - 1))) : nullptr;
    if (second != nullptr)
    {
        // The transport token, then the sent-by.
        const char* q = skipBlanks(second + 1, headEnd);
        while (q < headEnd && !isBlank(*q))
            ++q;
        if (sentByBad(q, static_cast<size_t>(headEnd - q)))
            return true;
    }
    while (parameters != nullptr)
    {
        // Each parameter runs to the next ";" or to the end and is trimmed before the check, so a
        // trailing ";" or a ";;" gives an empty parameter and makes the entry bad.
        const char* start = parameters + 1;
        const char* next = static_cast<const char*>(memchr(start, ';', static_cast<size_t>(end - start)));
        const char* text = start;
        size_t textLength = static_cast<size_t>((next ? next : end) - start);
        trim(&text, &textLength);
        if (textLength == 0)
            return true;
        const char* equals = static_cast<const char*>(memchr(text, '=', textLength));
        // "branch=" and "=x" are bad; a bare name such as "rport" is accepted.
        if (equals != nullptr)
        {
            const char* name = text;
            size_t nameLength = static_cast<size_t>(equals - text);
            const char* value = equals + 1;
            size_t valueLength = static_cast<size_t>(text + textLength - value);
            trim(&name, &nameLength);
            trim(&value, &valueLength);
            if (nameLength == 0 || valueLength == 0)
                return true;
        }
        parameters = next;
    }
    return false;
}

// An empty comma-separated entry, a malformed sent-by or an empty parameter
// or parameter value.
bool viaValueBad(const char* value, size_t length)
{
    const char* end = value + length;
    const char* item = value;
    // Entries are split on every comma and each is trimmed; a trailing comma leaves an empty last
    // entry, so "a, " is bad.
    while (item <= end)
    {
        const char* comma = static_cast<const char*>(memchr(item, ',', static_cast<size_t>(end - item)));
        const char* itemEnd = comma ? comma : end;
        const char* p = item;
        size_t n = static_cast<size_t>(itemEnd - item);
        trim(&p, &n);
        if (n == 0 || viaItemBad(p, n))
            return true;
        if (!comma)
            break;
        item = comma + 1;
    }
    return false;
}

// Quotes (with their escapes) and angle brackets balance; a display name
// outside quotes is tokens and blanks (bytes above ASCII are let through);
// nothing inside the brackets is blank.
bool nameAddrValueBad(const char* value, size_t length)
{
    // The scan is in one of three states: inside quotes, inside angle brackets, or outside both.
    // seenBracket stays set after the first "<" closes, since only one bracketed address is
    // allowed.
    bool quoted = false;
    bool bracketed = false;
    bool seenBracket = false;
    bool unquotedName = false;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = value[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (quoted)
        {
            // A backslash escapes the next byte, so \" does not end the quoted string; a backslash
            // as the last byte leaves the quote open.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        }
        else if (bracketed)
        {
            // Inside brackets, blanks and a second "<" are refused: "<sip:a b@x>" is bad.
            if (c == '>')
                bracketed = false;
            else if (c == '<' || isBlank(c))
                return true;
        }
        else if (c == '"')
            quoted = true;
        else if (c == '<')
        {
            if (seenBracket)
                return true;
            bracketed = true;
            seenBracket = true;
        }
        else if (c == '>')
            return true;
        else if (!seenBracket && !isBlank(c) && u < 0x80 && !isSipTokenCharacter(c))
            unquotedName = true; // judged only once a bracket shows this was a display name
    }
    // An unclosed quote or bracket is bad. A non-token character outside quotes counts only when a
    // bracket follows, so a bare address without brackets is not failed for the characters it
    // holds.
    return quoted || bracketed || (seenBracket && unquotedName);
}

// A one-letter name matches only the compact letter, compared in lower case. Passing 0 as compact
// means the header has no compact form, so no single letter is taken as Max-Forwards or CSeq.
bool named(const char* name, size_t nameLength, const char* full, char compact)
{
    if (nameLength == 1)
        return compact != 0 && lowerAscii(static_cast<unsigned char>(name[0])) == static_cast<unsigned char>(compact);
    return nameLength == strlen(full) && equalsIgnoringCase(name, full, nameLength);
}

} // namespace

// Records in m_message->checks how often key headers occur and whether their values are malformed,
// apart from what the readers store. The From, To and Via flags stay set once any copy is bad,
// while the Content-Length, Max-Forwards and CSeq results reflect only the last copy seen.
void SipParser::noteField(const char* name, size_t nameLength, const char* value, size_t length)
{
    MessageChecks& checks = m_message->checks;
    if (named(name, nameLength, "Call-ID", 'i'))
        countField(&checks.callIdCount);
    else if (named(name, nameLength, "From", 'f'))
    {
        countField(&checks.fromCount);
        checks.fromBad = checks.fromBad || nameAddrValueBad(value, length);
    }
    else if (named(name, nameLength, "To", 't'))
    {
        countField(&checks.toCount);
        checks.toBad = checks.toBad || nameAddrValueBad(value, length);
    }
    else if (named(name, nameLength, "Via", 'v'))
    {
        countField(&checks.viaCount);
        checks.viaBad = checks.viaBad || viaValueBad(value, length);
    }
    else if (named(name, nameLength, "Content-Type", 'c'))
        countField(&checks.contentTypeCount);
    else if (named(name, nameLength, "Content-Length", 'l'))
    {
        countField(&checks.contentLengthCount);
        // The value must be all digits and fit in 32 bits: "4294967296" bounds to 4294967296,
        // which is above the limit, so it is bad.
        checks.contentLengthBad = !isDigits(value, length) || boundedValue(value, length, 0xffffffffu) > 0xffffffffu;
    }
    else if (named(name, nameLength, "Max-Forwards", 0))
    {
        countField(&checks.maxForwardsCount);
        // Non-digits are mapped to 256, so a single test marks them bad. "70" stores 70, while
        // "300" bounds to 256, is bad and stores 0.
        const uint64_t hops = isDigits(value, length) ? boundedValue(value, length, 255) : 256;
        checks.maxForwardsBad = hops > 255;
        checks.maxForwards = static_cast<uint8_t>(hops > 255 ? 0 : hops);
    }
    else if (named(name, nameLength, "CSeq", 0))
    {
        countField(&checks.cseqCount);
        // 1*DIGIT LWS Method, the number below 2^31.
        size_t digits = 0;
        while (digits < length && value[digits] >= '0' && value[digits] <= '9')
            ++digits;
        // method is where the method starts after the blanks. "101 INVITE" gives digits 3 and
        // method 4, while "101INVITE" leaves method equal to digits and is bad for lacking a
        // blank.
        size_t method = digits;
        while (method < length && isBlank(value[method]))
            ++method;
        // fieldRead has already trimmed trailing blanks, so method reaching the end means there is
        // no method at all, as in "101".
        bool bad = digits == 0 || method == digits || method == length ||
                   boundedValue(value, digits, 0x7fffffffu) > 0x7fffffffu;
        for (size_t i = method; i < length && !bad; ++i)
            bad = !isSipTokenCharacter(value[i]);
        checks.cseqBad = bad;
        // The method text is copied, cut to the buffer, even when the value is bad.
        copyCut(checks.cseqMethod, sizeof(checks.cseqMethod), value + method, length - method);
    }
}

// Finds the reader for a header and runs it, recording the rule's table index as a bit in
// m_compactRulesRun or m_rulesRun. One-letter names are looked up in kCompactRules; longer names
// are compared only with kFieldRules entries of the same length.
void SipParser::dispatchField(const char* name, size_t nameLength, const char* value, size_t length)
{
    constexpr size_t kMaxNameLength = 32;
    // Groups kFieldRules indexes by name length: order holds them bucket after bucket, and first
    // and count give each bucket's slice. For length 12 the slice lists Content-Type, Record-Route
    // and ms-focus-uri, in table order.
    struct Buckets
    {
        uint8_t first[kMaxNameLength + 1];
        uint8_t count[kMaxNameLength + 1];
        uint8_t order[64];
        Buckets()
        {
            memset(first, 0, sizeof(first));
            memset(count, 0, sizeof(count));
            uint8_t used = 0;
            for (size_t len = 2; len <= kMaxNameLength; ++len)
            {
                first[len] = used;
                for (uint8_t r = 0; kFieldRules[r].name; ++r)
                    if (kFieldRules[r].length == len)
                    {
                        order[used++] = r;
                        ++count[len];
                    }
            }
        }
    };
    // Built once, on first use, as a function-local static. The table holds 47 rules, so every
    // index fits in order and in the 64-bit m_rulesRun mask.
    static const Buckets buckets;

    if (nameLength == 1)
    {
        // The compact letter is lowered, so "I" and "i" both reach readCallId; an unknown letter
        // runs nothing.
        const unsigned char letter = lowerAscii(static_cast<unsigned char>(name[0]));
        for (const FieldRule* rule = kCompactRules; rule->name; ++rule)
            if (static_cast<unsigned char>(rule->name[0]) == letter)
            {
                m_compactRulesRun |= uint32_t(1) << (rule - kCompactRules);
                (this->*rule->reader)(value, length);
                return;
            }
        return;
    }
    // Names longer than any bucket are ignored without a lookup.
    if (nameLength > kMaxNameLength)
        return;
    const uint8_t first = buckets.first[nameLength];
    for (uint8_t i = 0; i < buckets.count[nameLength]; ++i)
    {
        const FieldRule& rule = kFieldRules[buckets.order[first + i]];
        // Lengths already match within a bucket, so only the bytes are compared, ignoring case.
        if (equalsIgnoringCase(name, rule.name, nameLength))
        {
            m_rulesRun |= uint64_t(1) << buckets.order[first + i];
            (this->*rule.reader)(value, length);
            return;
        }
    }
}

// ---- name-addresses ----

void SipParser::parseNameAddrLine(NameAddrData* data, const char* value, size_t length,
                                  ContactLineParameters* contactParameters)
{
    // Clears data, then parses. A parse failure is only logged, and whatever parameters were found
    // are still scanned.
    nameAddrDataClear(data);
    if (!nameAddrHeaderParse(data, value, length))
        logMessage(LOG_LEVEL_INFO, "error parsing line");
    if (!data->parameters)
        return;

    const char* p = data->parameters;
    const char* end = p + data->parametersLength;
    // Walks the ";"-separated parameters in place. The stored tag, epid and ms-fe pointers point
    // into the caller's value text, so they are usable only while that text is.
    while (p <= end)
    {
        const char* semicolon = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        const char* itemEnd = semicolon ? semicolon : end;
        const char* item = p;
        const size_t itemLength = static_cast<size_t>(itemEnd - p);
        p = itemEnd + 1;

        // Items of two characters or fewer cannot hold a recognised parameter and are skipped; p
        // has already moved past the separator.
        if (itemLength <= 2)
        {
            if (!semicolon)
                break;
            continue;
        }
        // Names are matched case-insensitively at the very start of the item, which is not
        // trimmed, so " tag=x" is not taken as a tag.
        if (itemLength > 4 && beginsIgnoringCase(item, itemLength, "tag=", 4))
        {
            // Tags over 256 characters are logged and left out rather than cut; epid has the same
            // limit and ms-fe allows 512.
            if (itemLength - 4 > 256)
                logMessage(LOG_LEVEL_INFO, "tag too large (%u)", static_cast<unsigned>(itemLength - 4));
            else
            {
                data->tag = item + 4;
                data->tagLength = itemLength - 4;
            }
        }
        else if (itemLength > 5 && beginsIgnoringCase(item, itemLength, "epid=", 5))
        {
            if (itemLength - 5 > 256)
                logMessage(LOG_LEVEL_INFO, "epid too large (%u)", static_cast<unsigned>(itemLength - 5));
            else
            {
                data->epid = item + 5;
                data->epidLength = itemLength - 5;
            }
        }
        else if (itemLength > 8 && beginsIgnoringCase(item, itemLength, "expires=", 8))
        {
            // The expires flag is set before parsing. A value that does not parse ends the whole
            // scan, so parameters after it are not read.
            data->expiresPresent = true;
            if (!parseDecimal(&data->expires, item + 8, itemLength - 8))
            {
                logMessage(LOG_LEVEL_INFO, "Invalid expires value");
                return;
            }
        }
        else if (itemLength > 2 && beginsIgnoringCase(item, itemLength, "q=", 2))
        {
            data->qPresent = true;
            // q is read as an unsigned fixed-point number with 3 as the scale argument; a failure
            // is only logged and qPresent stays set.
            if (!parseToUnsignedFixedPoint(&data->q, item + 2, itemLength - 2, 3))
                logMessage(LOG_LEVEL_INFO, "Invalid q (=preference) value");
        }
        else if (itemLength > 6 && beginsIgnoringCase(item, itemLength, "ms-fe=", 6))
        {
            if (itemLength - 6 > 512)
                logMessage(LOG_LEVEL_INFO, "ms-fe too large (%u)", static_cast<unsigned>(itemLength - 6));
            else
            {
                data->msFe = item + 6;
                data->msFeLength = itemLength - 6;
            }
        }
        else if (contactParameters)
        {
            if (itemLength == 7 && equalsIgnoringCase(item, "isFocus", 7))
                contactParameters->isFocus = true;
            else if (itemLength == 11 && equalsIgnoringCase(item, "x-vexin-rud", 11))
                contactParameters->rud = true;
            else if (itemLength > 13 && beginsIgnoringCase(item, itemLength, "x-vexin-rec=\"", 13))
                copyCut(contactParameters->recordingParameters, sizeof(contactParameters->recordingParameters),
                        item + 13, itemLength - 14);
            else if (itemLength > 16 && beginsIgnoringCase(item, itemLength, "x-vexin-stream=\"", 16))
                copyCut(contactParameters->streamingParameters, sizeof(contactParameters->streamingParameters),
                        item + 16, itemLength - 17);
        }
        if (!semicolon)
            break;
    }
}

// Reads the parsed display name as a terminated string; an empty one leaves out and *outLength
// untouched. The encoded form is written into at most 128 bytes of out, and the length is updated
// only when the encoding succeeds.
void SipParser::storeDisplayName(char* out, uint64_t* outLength, const NameAddrData& data)
{
    const size_t length = strlen(data.displayName);
    if (length == 0)
        return;
    if (writeURLEncodedAsAscii(out, 128, data.displayName, length))
        *outLength = strlen(out);
}

// Stores the To URI, tag, display name, epid and ms-fe. A missing, empty or over-511-character URI
// drops the whole header and leaves earlier To data in place.
void SipParser::readTo(const char* value, size_t length)
{
    NameAddrData data;
    parseNameAddrLine(&data, value, length, nullptr);
    if (!data.uri || data.uriLength == 0)
    {
        logMessage(LOG_LEVEL_INFO, "could not parse To uri");
        return;
    }
    if (data.uriLength > 511)
    {
        logMessage(LOG_LEVEL_INFO, "To line too long");
        return;
    }
    MessageData* m = m_message;
    m->toUriLength = copyCut(m->toUri, sizeof(m->toUri), data.uri, data.uriLength);
    // copyFitting writes no terminator when the tag, epid or ms-fe fills its buffer, so the stored
    // lengths bound these texts.
    if (data.tag)
        m->toTagLength = copyFitting(m->toTag, sizeof(m->toTag), data.tag, data.tagLength);
    storeDisplayName(m->toDisplayName, &m->toDisplayNameLength, data);
    if (data.epid)
        m->toEpidLength = copyFitting(m->toEpid, sizeof(m->toEpid), data.epid, data.epidLength);
    if (data.msFe)
        m->toMsFeLength = copyFitting(m->toMsFe, sizeof(m->toMsFe), data.msFe, data.msFeLength);
}

// Works like readTo, and also keeps the raw value in fromUntouched. A value too long for that
// buffer drops the whole header, even when the URI alone would fit.
void SipParser::readFrom(const char* value, size_t length)
{
    NameAddrData data;
    parseNameAddrLine(&data, value, length, nullptr);
    if (!data.uri || data.uriLength == 0)
    {
        logMessage(LOG_LEVEL_INFO, "could not parse From uri");
        return;
    }
    if (data.uriLength > 511)
    {
        logMessage(LOG_LEVEL_INFO, "From line too long");
        return;
    }
    MessageData* m = m_message;
    if (length > sizeof(m->fromUntouched) - 1)
    {
        logMessage(LOG_LEVEL_INFO, "From field too long (%u >= %u)", static_cast<unsigned>(length),
                   static_cast<unsigned>(sizeof(m->fromUntouched)));
        return;
    }
    m->fromUriLength = copyCut(m->fromUri, sizeof(m->fromUri), data.uri, data.uriLength);
    m->fromUntouchedLength = copyCut(m->fromUntouched, sizeof(m->fromUntouched), value, length);
    if (data.tag)
        m->fromTagLength = copyFitting(m->fromTag, sizeof(m->fromTag), data.tag, data.tagLength);
    storeDisplayName(m->fromDisplayName, &m->fromDisplayNameLength, data);
    if (data.epid)
        m->fromEpidLength = copyFitting(m->fromEpid, sizeof(m->fromEpid), data.epid, data.epidLength);
}

// Uses the same URI rules as readTo; only the URI and the display name are kept.
void SipParser::readRemotePartyId(const char* value, size_t length)
{
    NameAddrData data;
    parseNameAddrLine(&data, value, length, nullptr);
    if (!data.uri || data.uriLength == 0)
    {
        logMessage(LOG_LEVEL_INFO, "could not parse Remote-Party-ID uri");
        return;
    }
    if (data.uriLength > 511)
    {
        logMessage(LOG_LEVEL_INFO, "Remote-Party-ID line too long");
        return;
    }
    MessageData* m = m_message;
    m->remotePartyIdUriLength = copyCut(m->remotePartyIdUri, sizeof(m->remotePartyIdUri), data.uri, data.uriLength);
    storeDisplayName(m->remotePartyIdDisplayName, &m->remotePartyIdDisplayNameLength, data);
}

// Adds one entry to contacts, up to kMaxContacts. The slot is taken only after the URI passes, so
// a rejected line leaves contactCount unchanged; raw lines of 512 characters or more are refused
// before parsing.
void SipParser::readContact(const char* value, size_t length)
{
    MessageData* m = m_message;
    if (m->contactCount >= MessageData::kMaxContacts)
    {
        logMessage(LOG_LEVEL_INFO, "unable to handle all contact lines in SIP message - maximum %u",
                   MessageData::kMaxContacts);
        return;
    }
    if (length >= 512)
    {
        logMessage(LOG_LEVEL_INFO, "SIP contact line too long (length:%u, max:%u)", static_cast<unsigned>(length),
                   512u);
        return;
    }
    NameAddrData data;
    parseNameAddrLine(&data, value, length, &m->contactParameters);
    if (!data.uri || data.uriLength == 0)
    {
        logMessage(LOG_LEVEL_INFO, "could not parse Contact uri");
        return;
    }
    if (data.uriLength > 511)
    {
        logMessage(LOG_LEVEL_INFO, "Contact line too long");
        return;
    }
    ContactLine& contact = m->contacts[m->contactCount++];
    copyCut(contact.uri, sizeof(contact.uri), data.uri, data.uriLength);
    // Contact entries keep no display-name length, so it goes to a throwaway.
    uint64_t ignored = 0;
    storeDisplayName(contact.displayName, &ignored, data);
    contact.expiresPresent = data.expiresPresent;
    contact.expires = data.expires;
    contact.qPresent = data.qPresent;
    contact.q = data.q;
}

// The display name is stored before any check, so it is kept even when the URI or epid is refused
// afterwards; the URI is likewise stored before the epid is checked.
void SipParser::readMsSender(const char* value, size_t length)
{
    NameAddrData data;
    parseNameAddrLine(&data, value, length, nullptr);
    MessageData* m = m_message;
    storeDisplayName(m->msSenderDisplayName, &m->msSenderDisplayNameLength, data);
    if (!data.uri || data.uriLength == 0)
    {
        logMessage(LOG_LEVEL_INFO, "could not parse Ms-Sender uri");
        return;
    }
    if (data.uriLength > 511)
    {
        logMessage(LOG_LEVEL_INFO, "Ms-Sender line too long");
        return;
    }
    copyCut(m->msSenderUri, sizeof(m->msSenderUri), data.uri, data.uriLength);
    if (!data.epid)
    {
        logMessage(LOG_LEVEL_INFO, "could not parse Ms-Sender epid");
        return;
    }
    if (data.epidLength > 255)
    {
        logMessage(LOG_LEVEL_INFO, "Ms-Sender line too long");
        return;
    }
    copyCut(m->msSenderEpid, sizeof(m->msSenderEpid), data.epid, data.epidLength);
}

// ---- single values ----

void SipParser::readCallId(const char* value, size_t length)
{
    // Call-ID is cut to the buffer without a message, and no length is stored.
    copyCut(m_message->callId, sizeof(m_message->callId), value, length);
}

void SipParser::readCSeq(const char* value, size_t length)
{
    // Only a space ends the number: "101\tINVITE" has none and is refused.
    const char* space = static_cast<const char*>(memchr(value, ' ', length));
    if (!space)
    {
        logMessage(LOG_LEVEL_INFO, "invalid CSeq line (1)");
        return;
    }
    uint32_t number = 0;
    if (!parseDecimal(&number, value, static_cast<size_t>(space - value)))
    {
        logMessage(LOG_LEVEL_INFO, "invalid CSeq line (2)");
        return;
    }
    m_message->cseqNumber = number;
    m_message->cseqMethod = METHOD_NONE;
    // A folded CSeq keeps more than one blank before its method.
    const char* method = space + 1;
    while (method < value + length && isBlank(*method))
        ++method;
    m_message->cseqMethod = getMethodFromName(method, static_cast<size_t>(value + length - method));
}

// Picks the body type from the first table entry found anywhere in the value, ignoring case; an
// unknown type leaves bodyType as it was.
void SipParser::readContentType(const char* value, size_t length)
{
    static const struct
    {
        const char* text;
        MESSAGE_BODY_TYPE type;
    } kTypes[] = {
        {"application/sdpfrag", BODY_SDP_FRAGMENT},
        {"application/sdp", BODY_SDP},
        {"multipart/alternative", BODY_MULTIPART_ALTERNATIVE},
        {"multipart/mixed", BODY_MULTIPART_MIXED},
        {"application/media_control+xml", BODY_MEDIA_CONTROL},
        {"application/xml", BODY_XML},
        {"text/plain", BODY_TEXT_PLAIN},
        {"application/ms-conf-invite+xml", BODY_MS_CONF_INVITE},
        {"application/cccp+xml", BODY_C3P},
        {"application/conference-info+xml", BODY_CONFERENCE_INFO},
        {"application/msrtc-adrl-categorylist+xml", BODY_ADRL_CATEGORY_LIST},
        {"application/msrtc-media-relay-auth+xml", BODY_MEDIA_RELAY_AUTH},
        {"application/vnd-microsoft-roaming-provisioning-v2+xml", BODY_ROAMING_PROVISIONING_V2},
    };
    MESSAGE_BODY_TYPE type = BODY_NONE;
    // Table order matters: "application/sdpfrag" is tried before "application/sdp", which it
    // contains, so a fragment is not taken as plain SDP.
    for (const auto& candidate : kTypes)
        if (findInsensitive(value, length, candidate.text))
        {
            type = candidate.type;
            break;
        }
    if (type == BODY_NONE)
        return;
    // Only multipart types need a boundary; for them, bodyType is set only once a usable boundary
    // is stored.
    if (type != BODY_MULTIPART_ALTERNATIVE && type != BODY_MULTIPART_MIXED)
    {
        m_message->bodyType = type;
        return;
    }

    const bool alternative = type == BODY_MULTIPART_ALTERNATIVE;
    const char* boundary = findInsensitive(value, length, "boundary=");
    if (!boundary)
    {
        logMessage(LOG_LEVEL_INFO, alternative ? "invalid multipart/alternative content header"
                                               : "invalid multipart/mixed content header");
        return;
    }
    boundary += 9;
    // The boundary runs from "boundary=" to the end of the value, so any later parameter becomes
    // part of it.
    size_t boundaryLength = static_cast<size_t>(value + length - boundary);
    // Quotes are removed only for multipart/alternative, up to the last quote in the value;
    // without a closing quote, the opening one is kept. For boundary="b1" the stored text is
    // "--b1", with length 4.
    if (alternative && boundaryLength > 0 && boundary[0] == '"')
    {
        const char* lastQuote = value + length - 1;
        while (lastQuote > boundary && *lastQuote != '"')
            --lastQuote;
        if (lastQuote > boundary)
        {
            ++boundary;
            boundaryLength = static_cast<size_t>(lastQuote - boundary);
        }
    }
    if (boundaryLength > 126)
    {
        logMessage(LOG_LEVEL_INFO, "boundary parameter too long");
        return;
    }
    // "--" and a boundary of 126 characters fill all 128: readers use the length.
    m_message->multipartBoundary[0] = '-';
    m_message->multipartBoundary[1] = '-';
    // Up to 126 bytes follow the two dashes, with no terminator when they fill the space.
    copyFitting(m_message->multipartBoundary + 2, sizeof(m_message->multipartBoundary) - 2, boundary, boundaryLength);
    m_message->multipartBoundaryLength = boundaryLength + 2;
    m_message->bodyType = type;
}

void SipParser::readContentLength(const char* value, size_t length)
{
    uint32_t number = 0;
    // A value that does not parse leaves contentLength as set by any earlier header.
    if (parseDecimal(&number, value, length))
        m_message->contentLength = number;
}

void SipParser::readVia(const char* value, size_t length)
{
    // Hands each comma-separated item to parseViaItem, with this parser as the user data.
    zq_string_separate(value, static_cast<uint32_t>(length), &SipParser::parseViaItem, this, ',', false);
}

// Keeps each Via item verbatim and untrimmed, up to kMaxVia entries. An item that does not fit
// ViaLine::text together with its terminator is dropped and uses no slot.
void SipParser::parseViaItem(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* parser = static_cast<SipParser*>(user);
    MessageData* m = parser->m_message;
    if (m->viaCount >= MessageData::kMaxVia)
    {
        parser->logMessage(LOG_LEVEL_INFO, "too many via lines (max %u)", MessageData::kMaxVia);
        return;
    }
    if (length >= sizeof(ViaLine::text))
    {
        parser->logMessage(LOG_LEVEL_INFO, "via line too long (%u)", length);
        return;
    }
    ViaLine& via = m->via[m->viaCount++];
    memcpy(via.text, item, length);
    via.text[length] = '\0';
    via.length = length;
}

void SipParser::readSessionExpires(const char* value, size_t length)
{
    MessageData* m = m_message;
    // refresher= is searched for case-sensitively anywhere in the value; when it is present, the
    // seconds are the text before the first ";", which must exist.
    const char* refresher = findSensitive(value, length, "refresher=");
    if (refresher)
    {
        const char* semicolon = static_cast<const char*>(memchr(value, ';', length));
        if (!semicolon)
        {
            logMessage(LOG_LEVEL_INFO, "problem parsing session expiry (missing colon)");
            return;
        }
        uint32_t seconds = 0;
        // Seconds that do not parse drop the header without a message, leaving earlier
        // Session-Expires data.
        if (!parseDecimal(&seconds, value, static_cast<size_t>(semicolon - value)))
            return;
        m->sessionExpires = seconds;
        m->sessionExpiresPresent = true;
        // The refresher value runs to the end of the value, so only exactly "uac" or "uas" sets
        // it; "1800;refresher=uac;x" sets the expiry but no refresher.
        const char* who = refresher + 10;
        const size_t whoLength = static_cast<size_t>(value + length - who);
        if (whoLength == 3 && memcmp(who, "uac", 3) == 0)
        {
            m->refresherPresent = true;
            m->refresherUac = true;
        }
        else if (whoLength == 3 && memcmp(who, "uas", 3) == 0)
        {
            m->refresherPresent = true;
            m->refresherUac = false;
        }
        return;
    }
    uint32_t seconds = 0;
    // Without a refresher the whole value is the number, and the presence flag follows the parse
    // result, so a failure clears a flag an earlier header set.
    m->sessionExpiresPresent = parseDecimal(&seconds, value, length);
    m->sessionExpires = seconds;
}

// Min-SE is stored and marked present only when it parses.
void SipParser::readMinSe(const char* value, size_t length)
{
    uint32_t seconds = 0;
    if (parseDecimal(&seconds, value, length))
    {
        m_message->minSe = seconds;
        m_message->minSePresent = true;
    }
}

// These are substring tests, not token matches: any option containing "timer" sets supportedTimer.
// The first four tests are case-sensitive and the last two are not; flags are only set here, never
// cleared.
void SipParser::readSupported(const char* value, size_t length)
{
    MessageData* m = m_message;
    if (findSensitive(value, length, "timer"))
        m->supportedTimer = true;
    if (findSensitive(value, length, "100rel"))
        m->supported100rel = true;
    if (findSensitive(value, length, "x-nortel-sipvc"))
        m->supportedNortelSipVc = true;
    if (findSensitive(value, length, "replaces"))
        m->supportedReplaces = true;
    if (findInsensitive(value, length, "x-vexin-callinfo"))
        m->vexinCallInfo = true;
    if (findInsensitive(value, length, "ms-dialog-route-set-update"))
        m->supportedMsDialogRouteSetUpdate = true;
}

// Sorts comma-separated options into known flags, matched exactly and case-sensitively after
// trimming, and a comma-joined list of all the rest. The list restarts with each Require header;
// the flags do not.
void SipParser::readRequire(const char* value, size_t length)
{
    MessageData* m = m_message;
    m->requireUnsupportedOptions[0] = '\0';
    size_t used = 0;
    const char* p = value;
    const char* end = value + length;
    while (p < end)
    {
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* itemEnd = comma ? comma : end;
        const char* item = p;
        size_t itemLength = static_cast<size_t>(itemEnd - p);
        trim(&item, &itemLength);
        p = comma ? comma + 1 : end;
        if (itemLength == 5 && memcmp(item, "timer", 5) == 0)
            m->requireTimer = true;
        else if (itemLength == 6 && memcmp(item, "100rel", 6) == 0)
            m->require100rel = true;
        else if (itemLength == 17 && memcmp(item, "resource-priority", 17) == 0)
            m->requireResourcePriority = true;
        else
        {
            m->requireUnsupported = true;
            // An option is appended, with a leading comma after the first, only if it and the
            // terminator fit. One that does not fit is skipped, yet later shorter ones can still
            // be added.
            const size_t needed = itemLength + (used ? 1 : 0);
            if (used + needed <= sizeof(m->requireUnsupportedOptions) - 1)
            {
                if (used)
                    m->requireUnsupportedOptions[used++] = ',';
                memcpy(m->requireUnsupportedOptions + used, item, itemLength);
                used += itemLength;
                m->requireUnsupportedOptions[used] = '\0';
            }
        }
    }
}

void SipParser::readExpires(const char* value, size_t length)
{
    // Expires is marked present even when the number does not parse; expires then keeps its old
    // value.
    m_message->expiresPresent = true;
    uint32_t seconds = 0;
    if (parseDecimal(&seconds, value, length))
        m_message->expires = seconds;
    else
        logMessage(LOG_LEVEL_INFO, "unable to parse Expires header");
}

// Over-long values here and in readAccept are cut to the buffer, not refused.
void SipParser::readUserAgent(const char* value, size_t length)
{
    m_message->userAgentLength = copyCut(m_message->userAgent, sizeof(m_message->userAgent), value, length);
}

void SipParser::readAccept(const char* value, size_t length)
{
    m_message->acceptLength = copyCut(m_message->accept, sizeof(m_message->accept), value, length);
}

void SipParser::readSessionId(const char* value, size_t length)
{
    // Above 127 characters the value is refused, not cut.
    if (length > 127)
    {
        logMessage(LOG_LEVEL_INFO, "Session-ID value too long");
        return;
    }
    m_message->sessionIdLength = copyCut(m_message->sessionId, sizeof(m_message->sessionId), value, length);
}

// Acts only on a Call-Info whose URI is exactly urn:x-vexin-remotecc:callinfo, ignoring case, and
// that has parameters; the first security parameter decides the status.
void SipParser::readCallInfo(const char* value, size_t length)
{
    NameAddrData data;
    nameAddrDataClear(&data);
    if (!nameAddrHeaderParse(&data, value, length))
        logMessage(LOG_LEVEL_INFO, "error parsing line");
    static constexpr char kUri[] = "urn:x-vexin-remotecc:callinfo";
    if (!data.uri || data.uriLength != sizeof(kUri) - 1 || !equalsIgnoringCase(data.uri, kUri, sizeof(kUri) - 1) ||
        !data.parameters || data.parametersLength == 0)
        return;
    for (HeaderParameterIterator it(data.parameters, data.parametersLength); it.valid(); it.advance())
    {
        const CharArrayPointer key = it.get_key();
        if (key.length != 8 || !equalsIgnoringCase(key.pointer, "security", 8))
            continue;
        const CharArrayPointer status = it.get_value();
        // Any value other than encrypted or authenticated, including an empty one, counts as not
        // authenticated.
        VexinCallSecurityStatus security = VEXIN_CALL_SECURITY_NOT_AUTHENTICATED;
        if (status.length == 9 && equalsIgnoringCase(status.pointer, "encrypted", 9))
            security = VEXIN_CALL_SECURITY_ENCRYPTED;
        else if (status.length == 13 && equalsIgnoringCase(status.pointer, "authenticated", 13))
            security = VEXIN_CALL_SECURITY_AUTHENTICATED;
        m_message->vexinCallInfo = true;
        m_message->vexinCallSecurity = security;
        return;
    }
}

void SipParser::readReferTo(const char* value, size_t length)
{
    // Every Refer-To is counted, including one refused as too long.
    ++m_message->referToCount;
    if (length > 255)
    {
        logMessage(LOG_LEVEL_INFO, "Refer-To line too long (%u)", static_cast<unsigned>(length));
        return;
    }
    m_message->referToLength = copyCut(m_message->referTo, sizeof(m_message->referTo), value, length);
}

// Above 1023 characters the value is refused, not cut.
void SipParser::readReferredBy(const char* value, size_t length)
{
    if (length > 1023)
    {
        logMessage(LOG_LEVEL_INFO, "Referred-By line too long (%u)", static_cast<unsigned>(length));
        return;
    }
    m_message->referredByLength = copyCut(m_message->referredBy, sizeof(m_message->referredBy), value, length);
}

void SipParser::readEvent(const char* value, size_t length)
{
    // Values over 63 characters are refused; the log shows their first 64 characters.
    if (length > 63)
    {
        logMessage(LOG_LEVEL_INFO, "event line too long (%u) - begins \"%*.*s\"...", static_cast<unsigned>(length),
                   64, 64, value);
        return;
    }
    m_message->eventLength = copyCut(m_message->event, sizeof(m_message->event), value, length);
}

void SipParser::readLocus(const char* value, size_t length)
{
    if (length > 255)
    {
        logMessage(LOG_LEVEL_INFO, "Locus value too long");
        return;
    }
    m_message->locusLength = copyCut(m_message->locus, sizeof(m_message->locus), value, length);
}

void SipParser::readAllow(const char* value, size_t length)
{
    zq_string_separate(value, static_cast<uint32_t>(length), &SipParser::parseAllowItem, this, ',', false);
}

// Trims an Allow item and cuts it to 31 characters before the method lookup. Only methods from
// METHOD_REGISTER to METHOD_SERVICE in enum order are recorded, each as an index into allow.
void SipParser::parseAllowItem(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* parser = static_cast<SipParser*>(user);
    size_t itemLength = length;
    trim(&item, &itemLength);
    if (itemLength > 31)
        itemLength = 31;
    const MESSAGE_METHOD method = getMethodFromName(item, itemLength);
    if (method >= METHOD_REGISTER && method <= METHOD_SERVICE)
    {
        parser->m_message->allow[method] = true;
        parser->m_message->allowPresent = true;
    }
}

// Walks the name-addr list one element at a time until the helper gives no element or no position.
// Each element is counted in recordRouteSeen, stored or not; a full list, an element over 4095
// characters or a failed append sets recordRouteOverflow, and the walk goes on.
void SipParser::readRecordRoute(const char* value, size_t length)
{
    MessageData* m = m_message;
    const char* p = value;
    const char* end = value + length;
    while (p && p < end)
    {
        const char* element = nullptr;
        size_t elementLength = 0;
        p = nameAddrListGetNextElement(p, static_cast<size_t>(end - p), &element, &elementLength);
        if (!element)
            break;
        ++m->recordRouteSeen;
        if (m->recordRoute.size() >= RecordRouteList::kMaxEntries)
        {
            m->recordRouteOverflow = true;
            continue;
        }
        if (elementLength > 4095)
        {
            logMessage(LOG_LEVEL_INFO, "record route line too long (%u)", static_cast<unsigned>(elementLength));
            m->recordRouteOverflow = true;
            continue;
        }
        // Loose routing is detected as a case-sensitive ";lr" anywhere in the element.
        const bool lr = findSensitive(element, elementLength, ";lr") != nullptr;
        if (!m->recordRoute.append(element, elementLength, lr))
            m->recordRouteOverflow = true;
    }
}

void SipParser::readMsFocusUri(const char* value, size_t length)
{
    if (length > 511)
    {
        zq_printf("ms-focus-uri value too long\n");
        return;
    }
    // getUriFromLine extracts the URI into the buffer, and its result is kept as the length.
    m_message->msFocusUriLength = getUriFromLine(m_message->msFocusUri, sizeof(m_message->msFocusUri), value, length,
                                                 stackLogger(m_stack));
}

// Cut to the buffer without a message, as are the trunking-peer, edge-proxy trust and
// verification-level values below.
void SipParser::readNtE164Clid(const char* value, size_t length)
{
    m_message->ntE164ClidLength = copyCut(m_message->ntE164Clid, sizeof(m_message->ntE164Clid), value, length);
}

void SipParser::readMsCallSource(const char* value, size_t length)
{
    // Above 15 characters the value is refused, not cut; this message and those of the readers
    // below go to zq_printf rather than logMessage.
    if (length > 15)
    {
        zq_printf("Ms-Call-Source value too long\n");
        return;
    }
    m_message->msCallSourceLength = copyCut(m_message->msCallSource, sizeof(m_message->msCallSource), value, length);
}

void SipParser::readMsConversationId(const char* value, size_t length)
{
    if (length > 255)
    {
        zq_printf("Ms-Conversation-ID value too long\n");
        return;
    }
    m_message->msConversationIdLength =
        copyCut(m_message->msConversationId, sizeof(m_message->msConversationId), value, length);
}

void SipParser::readAvGlobalSessionId(const char* value, size_t length)
{
    if (length > 255)
    {
        zq_printf("Av-Global-Session-ID value too long\n");
        return;
    }
    m_message->avGlobalSessionIdLength =
        copyCut(m_message->avGlobalSessionId, sizeof(m_message->avGlobalSessionId), value, length);
}

void SipParser::readMsMediationGenerated(const char* value, size_t length)
{
    // Only the exact, case-sensitive "yes" gives true; any other value clears a flag set before.
    m_message->msMediationGenerated = length == 3 && memcmp(value, "yes", 3) == 0;
}

void SipParser::readMsTrunkingPeer(const char* value, size_t length)
{
    m_message->msTrunkingPeerLength =
        copyCut(m_message->msTrunkingPeer, sizeof(m_message->msTrunkingPeer), value, length);
}

void SipParser::readMsEdgeProxyMessageTrust(const char* value, size_t length)
{
    m_message->msEdgeProxyMessageTrustLength =
        copyCut(m_message->msEdgeProxyMessageTrust, sizeof(m_message->msEdgeProxyMessageTrust), value, length);
}

void SipParser::readMsAssertedVerificationLevel(const char* value, size_t length)
{
    m_message->msAssertedVerificationLevelLength = copyCut(
        m_message->msAssertedVerificationLevel, sizeof(m_message->msAssertedVerificationLevel), value, length);
}

// Keeps the state before the first ";" and, if a reason= parameter follows anywhere, its value up
// to the next ";". For "terminated;reason=timeout;retry-after=5" these are "terminated" and
// "timeout".
void SipParser::readSubscriptionState(const char* value, size_t length)
{
    MessageData* m = m_message;
    if (length > 511)
    {
        zq_printf("'subscription-state' value too long\n");
        return;
    }
    const char* semicolon = static_cast<const char*>(memchr(value, ';', length));
    copyCut(m->subscriptionState, sizeof(m->subscriptionState), value,
            semicolon ? static_cast<size_t>(semicolon - value) : length);
    if (!semicolon)
        return;
    const char* rest = semicolon + 1;
    const size_t restLength = static_cast<size_t>(value + length - rest);
    const char* reason = findInsensitive(rest, restLength, "reason=");
    if (!reason)
        return;
    reason += 7;
    const char* end = value + length;
    const char* stop = static_cast<const char*>(memchr(reason, ';', static_cast<size_t>(end - reason)));
    copyCut(m->subscriptionStateReason, sizeof(m->subscriptionStateReason), reason,
            static_cast<size_t>((stop ? stop : end) - reason));
}

// Parses ms-diagnostics or its client form: first the code before the first ";", then the reason
// parameter. The client form may have one component= parameter first, which is skipped; any other
// first parameter, or a second one that is not reason=, ends the parse.
void SipParser::readDiagnostics(const char* value, size_t length, bool client)
{
    MessageData* m = m_message;
    const char* end = value + length;
    const char* semicolon = static_cast<const char*>(memchr(value, ';', length));
    uint32_t* code = client ? &m->msClientDiagnosticsCode : &m->msDiagnosticsCode;
    // A code that does not parse is logged, and the reason is still read.
    if (!parseDecimal(code, value, static_cast<size_t>((semicolon ? semicolon : end) - value)))
        logMessage(LOG_LEVEL_INFO, client ? "Unable to parse ms-client-diagnostics" : "Unable to parse ms-diagnostics");
    if (!semicolon)
        return;

    const char* p = semicolon + 1;
    for (int pass = 0; pass < 2; ++pass)
    {
        while (p < end && isBlank(*p))
            ++p;
        const char* stop = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        const char* parameterEnd = stop ? stop : end;
        const size_t parameterLength = static_cast<size_t>(parameterEnd - p);
        // component= needs at least one value character to be skipped.
        if (client && pass == 0 && parameterLength >= 11 && beginsIgnoringCase(p, parameterLength, "component=", 10))
        {
            if (!stop)
                return;
            p = stop + 1;
            continue;
        }
        // reason= must have a value; a shorter or different parameter leaves the reason unset.
        if (parameterLength < 8 || !beginsIgnoringCase(p, parameterLength, "reason=", 7))
            return;
        const char* reason = p + 7;
        const char* reasonEnd = parameterEnd;
        // A quoted reason ends at the next quote inside the parameter, and without one it runs to
        // the parameter's end; for reason="Bad" the copied text is Bad.
        if (*reason == '"')
        {
            ++reason;
            const char* quote = static_cast<const char*>(memchr(reason, '"', static_cast<size_t>(parameterEnd - reason)));
            if (quote)
                reasonEnd = quote;
        }
        char* out = client ? m->msClientDiagnosticsReason : m->msDiagnosticsReason;
        // Both reason buffers are written through this fixed 256-byte limit.
        copyCut(out, 256, reason, static_cast<size_t>(reasonEnd - reason));
        return;
    }
}

void SipParser::readMsDiagnostics(const char* value, size_t length)
{
    readDiagnostics(value, length, false);
}

void SipParser::readMsClientDiagnostics(const char* value, size_t length)
{
    readDiagnostics(value, length, true);
}

// Splits at the first comma only, so a third identity stays inside the second part. Parts are not
// trimmed, so the second keeps any blank after the comma; empty or over-255-character parts are
// skipped.
void SipParser::readIdentity(IdentityValue* table, uint32_t* count, const char* value, size_t length,
                             const char* name)
{
    const char* comma = static_cast<const char*>(memchr(value, ',', length));
    const char* parts[2] = {value, comma ? comma + 1 : nullptr};
    const size_t lengths[2] = {comma ? static_cast<size_t>(comma - value) : length,
                               comma ? static_cast<size_t>(value + length - comma - 1) : 0};
    for (unsigned pass = 0; pass < 2; ++pass)
    {
        if (!parts[pass] || lengths[pass] == 0)
            continue;
        if (lengths[pass] > 255)
        {
            zq_printf("%s value too long (pass:%u)\n", name, pass);
            continue;
        }
        // A table holds two values; later ones are left out.
        if (*count >= 2)
            continue;
        // count is shared across repeated headers, so two identities in the first header fill the
        // table for all later ones.
        IdentityValue& entry = table[(*count)++];
        entry.length = copyCut(entry.value, sizeof(entry.value), parts[pass], lengths[pass]);
    }
}

void SipParser::readPAssertedIdentity(const char* value, size_t length)
{
    readIdentity(m_message->pAssertedIdentity, &m_message->pAssertedIdentityCount, value, length,
                 "P-Asserted-Identity");
}

void SipParser::readPPreferredIdentity(const char* value, size_t length)
{
    readIdentity(m_message->pPreferredIdentity, &m_message->pPreferredIdentityCount, value, length,
                 "P-Preferred-Identity");
}

namespace
{

// One namespace.priority item into a table of eight.
void readPriorityItem(ResourcePriorityValue* table, uint32_t* count, const char* item, size_t length)
{
    if (*count >= MessageData::kMaxResourcePriority)
        return;
    // The item needs exactly one dot, with both sides non-empty after trimming: " wps.2" gives
    // namespace "wps" and priority "2", while "a.b.c" and ".2" are refused; items past the table's
    // capacity are dropped.
    const char* dot = static_cast<const char*>(memchr(item, '.', length));
    if (!dot)
        return;
    const char* name = item;
    size_t nameLength = static_cast<size_t>(dot - item);
    const char* priority = dot + 1;
    size_t priorityLength = static_cast<size_t>(item + length - priority);
    if (memchr(priority, '.', priorityLength))
        return;
    trim(&name, &nameLength);
    trim(&priority, &priorityLength);
    if (nameLength == 0 || priorityLength == 0)
        return;
    ResourcePriorityValue& entry = table[(*count)++];
    copyCut(entry.namespaceName, sizeof(entry.namespaceName), name, nameLength);
    copyCut(entry.priority, sizeof(entry.priority), priority, priorityLength);
}

} // namespace

void SipParser::readResourcePriority(const char* value, size_t length)
{
    zq_string_separate(value, static_cast<uint32_t>(length), &SipParser::parseResourcePriorityItem, this, ',', false);
}

void SipParser::readAcceptResourcePriority(const char* value, size_t length)
{
    zq_string_separate(value, static_cast<uint32_t>(length), &SipParser::parseAcceptResourcePriorityItem, this, ',',
                       false);
}

// Callback for zq_string_separate; user is the SipParser that readResourcePriority passed, and
// parseAcceptResourcePriorityItem below works the same way.
void SipParser::parseResourcePriorityItem(void* user, const char* item, uint32_t length, bool, bool)
{
    MessageData* m = static_cast<SipParser*>(user)->m_message;
    readPriorityItem(m->resourcePriority, &m->resourcePriorityCount, item, length);
}

void SipParser::parseAcceptResourcePriorityItem(void* user, const char* item, uint32_t length, bool, bool)
{
    MessageData* m = static_cast<SipParser*>(user)->m_message;
    readPriorityItem(m->acceptResourcePriority, &m->acceptResourcePriorityCount, item, length);
}

void SipParser::readRSeq(const char* value, size_t length)
{
    uint32_t number = 0;
    // A value that does not parse is logged and leaves rseq unchanged.
    if (!parseDecimal(&number, value, length))
    {
        zq_printf("Unable to parse RSeq header\n");
        return;
    }
    // Zero is logged as invalid but is still stored.
    if (number == 0)
        zq_printf("RSeq header invalid (rSeq %u)\n", number);
    m_message->rseq = number;
}

void SipParser::readRAck(const char* value, size_t length)
{
    // Expects "rseq SP cseq SP method", with exactly one space between fields: "1 314159 INVITE"
    // stores rackRseq 1, rackCseq 314159 and METHOD_INVITE.
    MessageData* m = m_message;
    const char* end = value + length;
    const char* space = static_cast<const char*>(memchr(value, ' ', length));
    if (!space)
    {
        zq_printf("Invalid RAck header (1)\n");
        return;
    }
    uint32_t responseNumber = 0;
    if (!parseDecimal(&responseNumber, value, static_cast<size_t>(space - value)))
    {
        zq_printf("Invalid RAck header (2)\n");
        return;
    }
    const char* cseq = space + 1;
    if (cseq >= end)
    {
        zq_printf("Invalid RAck header (3)\n");
        return;
    }
    const char* second = static_cast<const char*>(memchr(cseq, ' ', static_cast<size_t>(end - cseq)));
    if (!second)
    {
        zq_printf("Invalid RAck header (4)\n");
        return;
    }
    uint32_t cseqNumber = 0;
    if (!parseDecimal(&cseqNumber, cseq, static_cast<size_t>(second - cseq)))
    {
        zq_printf("Invalid RAck header (5)\n");
        return;
    }
    // rackCseq is stored before the method is checked, so a RAck without INVITE still updates it,
    // while rackRseq is left alone.
    m->rackCseq = cseqNumber;
    const char* method = second + 1;
    if (method >= end)
    {
        zq_printf("Invalid RAck header (6)\n");
        return;
    }
    m->rackMethod = METHOD_NONE;
    // Only the first six bytes are compared, case-sensitively, so the method must begin with
    // INVITE.
    if (static_cast<size_t>(end - method) >= 6 && memcmp(method, "INVITE", 6) == 0)
    {
        m->rackMethod = METHOD_INVITE;
        m->rackRseq = responseNumber;
        return;
    }
    zq_printf("Invalid RAck header (7)\n");
}

void SipParser::readDate(const char* value, size_t length)
{
    char text[256];
    // The value is copied, cut to 255 characters, into a terminated buffer, because strptime needs
    // a terminated string.
    copyCut(text, sizeof(text), value, length);
    struct tm date;
    // Zeroed, so fields that the format does not set stay 0.
    memset(&date, 0, sizeof(date));
    // The format is a weekday name, a comma, the day, a month name, the year, HH:MM:SS and a zone
    // name; on failure, date and datePresent are left unchanged.
    if (!strptime(text, "%a, %d %b %Y %T %Z", &date))
    {
        zq_printf("Unable to parse Date line\n");
        return;
    }
    m_message->date = date;
    m_message->datePresent = true;
}

} // namespace Sip
