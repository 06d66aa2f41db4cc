#pragma once

// The SDES text of a crypto line: the value of a=crypto (after "a=crypto:")
// and of a=cryptoscale (after "a=cryptoscale:"), read into a CryptoLine and
// written back. The SDP parser and writer call these for those attributes.

#include "common/session_description/media_description.h"

#include <cstddef>
#include <cstdint>

class TextWriter;

enum SDES_CRYPTO_TEXT_ERROR : uint32_t
{
    SDES_CRYPTO_TEXT_OK = 0,
    SDES_CRYPTO_TEXT_BAD_TAG,         // "Couldn't parse %s tag\n", always on standard output
    SDES_CRYPTO_TEXT_BAD_ROLE,        // cryptoscale role neither client nor server; no message
    SDES_CRYPTO_TEXT_UNKNOWN_SUITE,   // "Unknown crypto suite %*.*s"
    SDES_CRYPTO_TEXT_NO_INLINE_KEY,   // "No inline key"
    SDES_CRYPTO_TEXT_BAD_KEY_LENGTH,  // "Bad key||salt length %u expected %u"
    SDES_CRYPTO_TEXT_BAD_MKI,         // "Bad master key identifier \"%*.*s\"", quoting nothing of the key parameter
    SDES_CRYPTO_TEXT_BAD_MKI_LENGTH,  // "Bad master key legnth \"%*.*s\"", likewise
};

struct SdesCryptoTextResult
{
    SDES_CRYPTO_TEXT_ERROR error;
    // The diagnostic of the error, empty when there is none. Key bytes never appear in it.
    char message[160];
};

// Reads one value into `line` (initialised first with initCryptoLine). With a
// non-null `role` the value is a cryptoscale value and the role word is
// read into it. Returns false on a refused value; `line` then holds what was
// read before the failure. `result` may be null.
bool sdes_crypto_parse(MediaDescription::CryptoLine* line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE* role,
                       const char* value, size_t length, SdesCryptoTextResult* result);

// How many leading characters of a crypto or cryptoscale text a message may
// show: everything before "inline:" (in any case), where the key begins.
size_t sdes_crypto_loggable_length(const char* text, size_t length);

// Writes "a=crypto:%u " (kind none), "a=cryptoscale:%u client " or
// "a=cryptoscale:%u server ", the suite, " inline:" and the Base64 key and
// salt, "|2^%u" with the lifetime when asked, "|%u:%u" with the MKI and its
// length when either is set, and the UNENCRYPTED_SRTP and
// UNENCRYPTED_SRTCP flags; no line end. A line without a profile writes
// nothing and gives false.
bool sdes_crypto_write(TextWriter* out, const MediaDescription::CryptoLine* line,
                       MediaDescription::SSRTP_CRYPTOSCALE_TYPE kind, bool withLifetime);
