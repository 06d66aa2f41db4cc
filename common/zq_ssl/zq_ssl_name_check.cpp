// Host-name, address, XMPP-address, common-name and principal-name checks
// of a certificate.
#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_ssl/zq_ssl_checks.h"
#include "common/zq_ssl/zq_ssl_compat.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstring>
#include <locale>
#include <string>

namespace Ssl
{
namespace
{
// When the caller wants no address, a scratch one takes the parse and only the yes-or-no result
// counts.
bool isAddressLiteral(const char* name, size_t length, IpAddress* address)
{
    IpAddress scratch;
    return ipAddressFromString(address != nullptr ? address : &scratch, name, length);
}

// Each character is upper-cased through the global locale; the caller must ensure both strings
// have at least length characters.
bool equalUpperCase(const char* a, const char* b, size_t length)
{
    const std::locale locale;
    for (size_t i = 0; i < length; i++)
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
            return false;
    return true;
}

bool holdsNul(const unsigned char* data, int length)
{
    return memchr(data, '\0', static_cast<size_t>(length)) != nullptr;
}

// A certificate string as text; false when empty or holding a NUL.
bool usableText(const ASN1_STRING* value)
{
    const int length = ASN1_STRING_length(value);
    return length > 0 && !holdsNul(ASN1_STRING_get0_data(value), length);
}

// The first malformed or matching entry ends the search, in a fixed order: XMPP addresses first
// when xmpp is set, then IP entries if the name is an address literal, and otherwise DNS entries
// only.
int checkAltNames(const char* name, GENERAL_NAMES* names, bool xmpp)
{
    const size_t name_length = strlen(name);
    const int count = sk_GENERAL_NAME_num(names);
    if (xmpp)
    {
        for (int i = 0; i < count; i++)
        {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
            if (entry->type != GEN_OTHERNAME || OBJ_obj2nid(entry->d.otherName->type_id) != NID_XmppAddr ||
                entry->d.otherName->value->type != V_ASN1_UTF8STRING)
                continue;
            const ASN1_STRING* value = entry->d.otherName->value->value.utf8string;
            // A malformed XMPP address ends the whole check at once, even when a later entry would
            // have matched.
            if (!usableText(value))
                return NAME_CHECK_MALFORMED;
            if (matchCertificateName(name, name_length, reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     static_cast<size_t>(ASN1_STRING_length(value))))
                return NAME_CHECK_MATCH;
        }
    }
    IpAddress address;
    if (isAddressLiteral(name, name_length, &address))
    {
        // Scoped IPv6 literals ("fe80::1%eth0") never parse, so only scope 0 compares.
        const int wanted = address.type == IpAddress::IP_ADDRESS_V4 ? 4 : 16;
        for (int i = 0; i < count; i++)
        {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
            if (entry->type != GEN_IPADD)
                continue;
            const ASN1_OCTET_STRING* bytes = entry->d.iPAddress;
            if (ASN1_STRING_length(bytes) == wanted && memcmp(ASN1_STRING_get0_data(bytes), address.address, wanted) == 0)
                return NAME_CHECK_MATCH;
        }
        // An address literal is never compared with DNS names or the common name.
        return NAME_CHECK_MISMATCH;
    }
    for (int i = 0; i < count; i++)
    {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type != GEN_DNS)
            continue;
        const ASN1_STRING* value = entry->d.dNSName;
        const int length = ASN1_STRING_length(value);
        // Only an embedded NUL counts as malformed here; an empty DNS entry compares as an empty
        // pattern and can equal only an empty name.
        if (holdsNul(ASN1_STRING_get0_data(value), length))
            return NAME_CHECK_MALFORMED;
        if (matchCertificateName(name, name_length, reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                 static_cast<size_t>(length)))
            return NAME_CHECK_MATCH;
    }
    // The common name is not consulted once the certificate has alternative names.
    return NAME_CHECK_MISMATCH;
}

int checkCommonName(const char* name, X509* certificate)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    // Searching from -1 finds the first commonName entry, and only that one is compared.
    const int position = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (position < 0)
        return NAME_CHECK_NOTHING_TO_COMPARE;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, position));
    if (value == nullptr || !usableText(value))
        return NAME_CHECK_NOTHING_TO_COMPARE;
    return matchCertificateName(name, strlen(name), reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                static_cast<size_t>(ASN1_STRING_length(value)))
               ? NAME_CHECK_MATCH
               : NAME_CHECK_MISMATCH;
}
} // namespace

// A pattern is a wildcard only when it starts with '*', the name is not an address literal and at
// least two dots follow the '*'. For example, "*.example.com" is a wildcard, while "*.com" is
// compared literally. With a wildcard, trailing dots are dropped from both sides, the pattern
// minus its '*' must end the name (case-insensitive), and the name's first dot must come at or
// after where that suffix starts.
bool matchCertificateName(const char* name, size_t name_length, const char* pattern, size_t pattern_length)
{
    const bool literal_compare = pattern_length == 0 || pattern[0] != '*';
    bool wildcard = false;
    if (!literal_compare && !isAddressLiteral(name, name_length, nullptr))
    {
        size_t dots = 0;
        for (size_t i = 1; i < pattern_length; i++)
            dots += pattern[i] == '.' ? 1 : 0;
        wildcard = dots >= 2;
    }
    // The literal comparison needs equal lengths, so "host." does not match "host" on this path.
    if (!wildcard)
        return name_length == pattern_length &&
               zq_string_compare_case_insensitive(name, static_cast<uint32_t>(name_length), pattern,
                                                  static_cast<uint32_t>(pattern_length)) == 0;

    const char* suffix = pattern + 1;
    size_t suffix_length = pattern_length - 1;
    if (name_length > 0 && name[name_length - 1] == '.')
        name_length--;
    if (suffix_length > 0 && suffix[suffix_length - 1] == '.')
        suffix_length--;
    if (name_length < suffix_length)
        return false;
    const size_t suffix_start = name_length - suffix_length;
    if (!equalUpperCase(name + suffix_start, suffix, suffix_length))
        return false;
    // The '*' stands for part of one label only.
    const void* first_dot = memchr(name, '.', name_length);
    // Requiring the first dot at or after suffix_start keeps the part the '*' covers free of dots,
    // while "barfoo.example.com" still matches "*foo.example.com".
    return first_dot != nullptr && static_cast<const char*>(first_dot) - name >= static_cast<ptrdiff_t>(suffix_start);
}

// The alternative names decide alone when the extension is present; only a certificate without it
// is checked by its common name.
int validate_remote_hostname(const char* name, X509* certificate, bool xmpp)
{
    if (name == nullptr || certificate == nullptr)
        return NAME_CHECK_NOTHING_TO_COMPARE;
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return checkCommonName(name, certificate);
    const int result = checkAltNames(name, names, xmpp);
    generalNameStackFree(names);
    return result;
}

int validate_remote_hostname(const char* name, SSL* connection, bool xmpp)
{
    if (name == nullptr || connection == nullptr)
        return NAME_CHECK_NOTHING_TO_COMPARE;
    // Without a peer certificate the null goes through and yields NAME_CHECK_NOTHING_TO_COMPARE;
    // X509_free accepts null.
    X509* peer = compat::getPeerCertificate(connection);
    const int result = validate_remote_hostname(name, peer, xmpp);
    X509_free(peer);
    return result;
}

int validate_cname(const char* name, X509* certificate)
{
    if (name == nullptr || certificate == nullptr)
        return NAME_CHECK_NOTHING_TO_COMPARE;
    return checkCommonName(name, certificate);
}

// Only UTF-8 user-principal-name entries are compared, with equal length and case-insensitive; no
// extension gives NAME_CHECK_NO_ALT_NAMES, and no matching entry gives NAME_CHECK_MISMATCH.
int validate_principal_name(const char* principal, X509* certificate)
{
    if (principal == nullptr || certificate == nullptr)
        return NAME_CHECK_NOTHING_TO_COMPARE;
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return NAME_CHECK_NO_ALT_NAMES;
    const size_t principal_length = strlen(principal);
    int result = NAME_CHECK_MISMATCH;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++)
    {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type != GEN_OTHERNAME || OBJ_obj2nid(entry->d.otherName->type_id) != NID_ms_upn ||
            entry->d.otherName->value->type != V_ASN1_UTF8STRING)
            continue;
        const ASN1_STRING* value = entry->d.otherName->value->value.utf8string;
        // The first malformed principal entry ends the search, even if a later entry would match.
        if (!usableText(value))
        {
            result = NAME_CHECK_MALFORMED;
            break;
        }
        if (static_cast<size_t>(ASN1_STRING_length(value)) == principal_length &&
            equalUpperCase(principal, reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), principal_length))
        {
            result = NAME_CHECK_MATCH;
            break;
        }
    }
    generalNameStackFree(names);
    return result;
}

void generalNameStackFree(STACK_OF(GENERAL_NAME) * names)
{
    // Frees each entry with GENERAL_NAME_free, then the stack itself.
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
}

void OPENSSL_free_wrapper(void* memory)
{
    OPENSSL_free(memory);
}
} // namespace Ssl
