// WWW-Authenticate, AuthenticationInfo and Authorization: a scheme, a space
// and comma-separated parameters, each named by a case-sensitive prefix.

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_message/sip_parser.h"

#include <cstring>

namespace Sip
{

namespace
{

// A slice of the header value; it is not NUL-terminated and is read only up to `length`.
struct Parameter
{
    const char* text;
    size_t length;
};

bool hasPrefix(const Parameter& p, const char* prefix, size_t prefixLength)
{
    // The length is checked first so memcmp never reads past the slice.
    return p.length >= prefixLength && memcmp(p.text, prefix, prefixLength) == 0;
}

// A quoted parameter, name="value": the value runs from after the opening
// quote to the parameter's last character, taken as the closing quote.
bool quotedValue(const Parameter& p, const char* prefix, const char** value, size_t* length)
{
    // Example: realm="abc" has length 11 and the prefix has length 7, so the value starts at
    // offset 7 with length 11 - 7 - 1 = 3, giving abc. The second check needs at least one
    // character after the prefix.
    const size_t prefixLength = strlen(prefix);
    if (!hasPrefix(p, prefix, prefixLength) || p.length < prefixLength + 1)
        return false;
    *value = p.text + prefixLength;
    *length = p.length - prefixLength - 1;
    return true;
}

bool plainValue(const Parameter& p, const char* prefix, const char** value, size_t* length)
{
    // Takes the whole rest of the parameter; "nc=00000001" gives "00000001", length 8.
    const size_t prefixLength = strlen(prefix);
    if (!hasPrefix(p, prefix, prefixLength))
        return false;
    *value = p.text + prefixLength;
    *length = p.length - prefixLength;
    return true;
}

void copyText(char* out, size_t size, const char* text, size_t length)
{
    // Writes a terminator only when the text is shorter than the buffer; callers first check a
    // per-field limit.
    memcpy(out, text, length);
    if (length < size)
        out[length] = '\0';
}

uint32_t schemeFromName(const char* text, size_t length)
{
    static const struct
    {
        const char* name;
        size_t length;
        uint32_t scheme;
    } kSchemes[] = {
        {"Digest", 6, AUTHENTICATION_SCHEME_DIGEST},
        {"NTLM", 4, AUTHENTICATION_SCHEME_NTLM},
        {"Kerberos", 8, AUTHENTICATION_SCHEME_KERBEROS},
        {"TLS-DSK", 7, AUTHENTICATION_SCHEME_TLS_DSK},
    };
    // The name must match a table entry in length and case exactly; anything else gives
    // AUTHENTICATION_SCHEME_NONE.
    for (const auto& s : kSchemes)
        if (length == s.length && memcmp(text, s.name, length) == 0)
            return s.scheme;
    return AUTHENTICATION_SCHEME_NONE;
}

// Calls `handle` for each parameter: each runs to the next comma, the next
// one starts `skip` characters after that comma.
template <typename Handler>
void forEachParameter(const char* p, const char* end, size_t skip, bool skipSpaces, Handler handle)
{
    // Example with skip 2: for "a=1, b=2" the first parameter is "a=1", the comma is at offset 3,
    // and the next parameter starts 2 characters later at "b=2".
    while (p < end)
    {
        if (skipSpaces)
            while (p < end && *p == ' ')
                ++p;
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* parameterEnd = comma ? comma : end;
        handle(Parameter{p, static_cast<size_t>(parameterEnd - p)});
        if (!comma)
            break;
        // When no more than `skip` characters follow the comma, the walk stops, so a trailing
        // comma yields no empty parameter.
        p = static_cast<size_t>(end - comma) > skip ? comma + skip : end;
    }
}

} // namespace

// Adds one challenge per header line, up to kMaxChallenges. The scheme is the text before the
// first space, and the rest is walked as parameters.
void SipParser::readWwwAuthenticate(const char* value, size_t length)
{
    MessageData* m = m_message;
    if (m->wwwAuthenticateCount >= MessageData::kMaxChallenges)
    {
        zq_printf("Too many WWW-Authenticate lines (max:%u)\n", MessageData::kMaxChallenges);
        return;
    }
    const char* space = static_cast<const char*>(memchr(value, ' ', length));
    if (!space)
    {
        zq_printf("invalid WWW-Authenticate line (1)\n");
        return;
    }
    const uint32_t scheme = schemeFromName(value, static_cast<size_t>(space - value));
    if (scheme == AUTHENTICATION_SCHEME_NONE)
    {
        const int schemeLength = static_cast<int>(space - value);
        zq_printf("unknown authentication type \"%*.*s\"\n", schemeLength, schemeLength, value);
        return;
    }

    AuthenticateChallenge& challenge = m->wwwAuthenticate[m->wwwAuthenticateCount];
    memset(&challenge, 0, sizeof(challenge));
    challenge.scheme = scheme;
    // -1 marks that no version parameter was read.
    challenge.version = -1;
    forEachParameter(space + 1, value + length, 2, false, [&](const Parameter& parameter) {
        // The shortest prefix, realm=" and its quote, is 7 characters, so shorter parameters
        // cannot match.
        if (parameter.length < 7)
            return;
        const char* text = nullptr;
        size_t n = 0;
        if (quotedValue(parameter, "realm=\"", &text, &n))
        {
            // A value over its limit is logged and skipped, leaving that field zeroed; the same
            // holds for every field below.
            if (n > 127)
                zq_printf("WWW-Authenticate realm too long\n");
            else
                copyText(challenge.realm, sizeof(challenge.realm), text, n);
        }
        else if (quotedValue(parameter, "targetname=\"", &text, &n))
        {
            if (n > 255)
                zq_printf("WWW-Authenticate targetname too long\n");
            else
                copyText(challenge.targetName, sizeof(challenge.targetName), text, n);
        }
        else if (plainValue(parameter, "version=", &text, &n))
        {
            int32_t version = 0;
            // The version must be non-empty and parse as a signed number; otherwise it stays -1.
            if (n > 0 && parseToSigned(&version, text, n))
                challenge.version = version;
            else
                zq_printf("WWW-Authenticate unable to parse version\n");
        }
        else if (quotedValue(parameter, "gssapi-data=\"", &text, &n))
        {
            if (n > 4095)
                zq_printf("WWW-Authenticate gssapi-data too long (%u)\n", static_cast<unsigned>(n));
            else
            {
                // gssapi-data and opaque keep an explicit length rather than a terminator.
                memcpy(challenge.gssapiData, text, n);
                challenge.gssapiDataLength = n;
            }
        }
        else if (quotedValue(parameter, "opaque=\"", &text, &n))
        {
            if (n > 63)
                zq_printf("WWW-Authenticate opaque too long (%u)\n", static_cast<unsigned>(n));
            else
            {
                memcpy(challenge.opaque, text, n);
                challenge.opaqueLength = n;
            }
        }
        else if (quotedValue(parameter, "sts-uri=\"", &text, &n))
        {
            // An sts-uri longer than 255 is dropped without a log line.
            if (n <= 255)
                copyText(challenge.stsUri, sizeof(challenge.stsUri), text, n);
        }
    });
    // The slot is counted once the scheme is known, even when no parameter matched.
    ++m->wwwAuthenticateCount;
}

void SipParser::readAuthenticationInfo(const char* value, size_t length)
{
    const char* space = static_cast<const char*>(memchr(value, ' ', length));
    if (!space)
    {
        zq_printf("invalid AuthenticationInfo line\n");
        return;
    }
    const uint32_t scheme = schemeFromName(value, static_cast<size_t>(space - value));
    if (scheme == AUTHENTICATION_SCHEME_NONE)
    {
        const int schemeLength = static_cast<int>(space - value);
        zq_printf("unknown authentication type \"%*.*s\"\n", schemeLength, schemeLength, value);
        return;
    }

    // Built in a local record and copied into the message only at the end.
    AuthenticationInfoLine line;
    memset(&line, 0, sizeof(line));
    line.scheme = scheme;
    bool snumRead = false;
    forEachParameter(space + 1, value + length, 2, false, [&](const Parameter& parameter) {
        const char* text = nullptr;
        size_t n = 0;
        if (quotedValue(parameter, "realm=\"", &text, &n))
        {
            if (n > 127)
                zq_printf("AuthenticationInfo realm too long\n");
            else
                copyText(line.realm, sizeof(line.realm), text, n);
        }
        else if (quotedValue(parameter, "targetname=\"", &text, &n))
        {
            if (n > 255)
                zq_printf("AuthenticationInfo targetname too long\n");
            else
                copyText(line.targetName, sizeof(line.targetName), text, n);
        }
        else if (quotedValue(parameter, "opaque=\"", &text, &n))
        {
            if (n > 63)
                zq_printf("AuthenticationInfo opaque too long (%u)\n", static_cast<unsigned>(n));
            else
            {
                memcpy(line.opaque, text, n);
                line.opaqueLength = n;
            }
        }
        else if (quotedValue(parameter, "rspauth=\"", &text, &n))
        {
            if (n > 63)
                zq_printf("AuthenticationInfo rspauth too long (%u)\n", static_cast<unsigned>(n));
            else
                copyText(line.rspauth, sizeof(line.rspauth), text, n);
        }
        else if (quotedValue(parameter, "snum=\"", &text, &n))
        {
            uint32_t snum = 0;
            // snum sits inside quotes and is read as an unsigned decimal.
            if (n > 0 && parseToUnsigned(&snum, text, n, 10))
            {
                line.snum = snum;
                snumRead = true;
            }
            else
                zq_printf("AuthenticationInfo unable to parse snum value\n");
        }
        else if (quotedValue(parameter, "srand=\"", &text, &n))
        {
            if (n > 8)
                zq_printf("AuthenticationInfo srand too long (%u)\n", static_cast<unsigned>(n));
            else
                copyText(line.srand, sizeof(line.srand), text, n);
        }
    });
    // Without a parsed snum the whole line is discarded and any earlier authenticationInfo stays
    // as it was.
    if (!snumRead)
    {
        zq_printf("missing snum value in AuthenticationInfo line\n");
        return;
    }
    m_message->authenticationInfo = line;
}

// The text before the first space is skipped rather than checked as a scheme. The message's
// authorization record is zeroed first, so a later Authorization line replaces an earlier one
// completely, even when it sets fewer fields.
void SipParser::readAuthorization(const char* value, size_t length)
{
    const char* space = static_cast<const char*>(memchr(value, ' ', length));
    if (!space)
    {
        zq_printf("invalid WWW-Authenticate line (1)\n");
        return;
    }
    AuthorizationLine& line = m_message->authorization;
    memset(&line, 0, sizeof(line));

    struct Field
    {
        const char* prefix;
        bool quoted;
        char* out;
        size_t size;
        size_t limit;
        const char* tooLong;
    };
    // Each prefix is matched from the start of the parameter, so "cnonce=\"" never matches the
    // "nonce=\"" entry. qop and nc are unquoted: nc=00000001 is 8 characters, exactly at its
    // limit.
    const Field fields[] = {
        {"realm=\"", true, line.realm, sizeof(line.realm), 127, "Authorization realm too long.\n"},
        {"username=\"", true, line.username, sizeof(line.username), 31, "Authorization user too long.\n"},
        {"nonce=\"", true, line.nonce, sizeof(line.nonce), 63, "Authorization nonce too long.\n"},
        {"uri=\"", true, line.uri, sizeof(line.uri), 255, "Authorization domain too long.\n"},
        {"response=\"", true, line.response, sizeof(line.response), 63, "Authorization response too long.\n"},
        {"cnonce=\"", true, line.cnonce, sizeof(line.cnonce), 63, "Authorization cnonce too long.\n"},
        {"opaque=\"", true, line.opaque, sizeof(line.opaque), 63, "Authorization opaque too long.\n"},
        {"qop=", false, line.qop, sizeof(line.qop), 15, "Authorization qop too long.\n"},
        {"nc=", false, line.nc, sizeof(line.nc), 8, "Authorization ncount too long.\n"},
    };
    // The step after a comma is 1 and any run of spaces is then skipped, so both "a,b" and "a,
    // b" split cleanly.
    forEachParameter(space + 1, value + length, 1, true, [&](const Parameter& parameter) {
        for (const Field& field : fields)
        {
            const char* text = nullptr;
            size_t n = 0;
            const bool matched = field.quoted ? quotedValue(parameter, field.prefix, &text, &n)
                                              : plainValue(parameter, field.prefix, &text, &n);
            if (!matched)
                continue;
            if (n > field.limit)
                zq_printf("%s", field.tooLong);
            else
                copyText(field.out, field.size, text, n);
            // Stops at the first matching field, so only parameters that match no field reach the
            // log line below.
            return;
        }
        // The parameter is printed with its length and text (a form that
        // gives only the length would print nothing).
        logMessage(LOG_LEVEL_INFO, "unknown Authorization parameter: %*.*s\n", static_cast<int>(parameter.length),
                   static_cast<int>(parameter.length), parameter.text);
    });
}

} // namespace Sip
