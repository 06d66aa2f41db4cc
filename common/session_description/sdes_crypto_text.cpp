/*
 * Reads and writes the SDES value of a=crypto and a=cryptoscale lines. sdes_crypto_parse walks the
 * value word by word with Cursor: tag, then a role word when a role is wanted, suite, key
 * parameter, and last the session flags. parseKey splits the key parameter on '|' and passes its
 * parts to parseLifetime and parseMki. Each refusal goes through fail, which fills the optional
 * result. sdes_crypto_write builds the same text back from a CryptoLine. Messages quote input only
 * up to sdes_crypto_loggable_length, so no key text appears in them.
 */
#include "common/session_description/sdes_crypto_text.h"

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/text_utils/zq_text_encoders.h"

#include <cstring>

namespace
{
// A cursor over the value: words separated by single spaces.
struct Cursor
{
    const char* position;
    const char* end;

    // The text up to the next space (or the end); the cursor moves past the space.
    bool nextWord(const char** word, size_t* wordLength)
    {
        // An exhausted cursor gives false, but two spaces in a row give an empty word with true,
        // which callers then refuse as a tag, suite or key.
        if (position >= end)
            return false;
        const char* space = static_cast<const char*>(std::memchr(position, ' ', static_cast<size_t>(end - position)));
        const char* wordEnd = space != nullptr ? space : end;
        *word = position;
        *wordLength = static_cast<size_t>(wordEnd - position);
        // With no space left, the last word runs to the end and the cursor becomes empty.
        position = space != nullptr ? space + 1 : end;
        return true;
    }
};

bool fail(SdesCryptoTextResult* result, SDES_CRYPTO_TEXT_ERROR error, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));

// Always returns false, so every call site can write `return fail(...)`. With a null result
// nothing is recorded.
bool fail(SdesCryptoTextResult* result, SDES_CRYPTO_TEXT_ERROR error, const char* format, ...)
{
    if (result == nullptr)
        return false;
    result->error = error;
    // Cleared before formatting, so a call without a format, as for a bad role, leaves an empty
    // message.
    result->message[0] = '\0';
    if (format != nullptr)
    {
        va_list arguments;
        va_start(arguments, format);
        zq_vsprintf(result->message, sizeof(result->message), format, arguments);
        va_end(arguments);
    }
    return false;
}

// Quoted input in messages is cut to keep them short, and never reaches the key parameter.
int shown(const char* text, size_t length)
{
    // The cap of 64 is used as both the width and the precision of "%*.*s". For example, a
    // 100-character word with no "inline:" shows 64 characters, while "ab inline:x" shows only "ab
    // ".
    length = sdes_crypto_loggable_length(text, length);
    return static_cast<int>(length > 64 ? 64 : length);
}

bool startsWith(const char* text, size_t length, const char* prefix)
{
    size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

// "2^n": n into the lifetime; any other form is skipped.
void parseLifetime(MediaDescription::CryptoLine* line, const char* text, size_t length)
{
    // For "2^31" the digits "31" are parsed and 31 is stored. If parseToUnsigned refuses the
    // digits, the lifetime set by initCryptoLine stays.
    uint8_t lifetime = 0;
    if (length > 2 && parseToUnsigned(&lifetime, text + 2, length - 2, 10))
        line->lifetime = lifetime;
}

// "value:length"
bool parseMki(MediaDescription::CryptoLine* line, const char* text, size_t length, SdesCryptoTextResult* result)
{
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    size_t valueLength = colon != nullptr ? static_cast<size_t>(colon - text) : length;
    uint32_t mki = 0;
    // The MKI sits inside the key parameter, so the messages quote none of it.
    if (colon == nullptr || valueLength == 0 || !parseToUnsigned(&mki, text, valueLength, 10))
        return fail(result, SDES_CRYPTO_TEXT_BAD_MKI, "Bad master key identifier \"%*.*s\"", 0, 0, "");
    const char* lengthText = colon + 1;
    // For "1:4" the colon sits at offset 1, so valueLength is 1 and lengthLength is 3 - 1 - 1 = 1,
    // which gives mki 1 and mkiLength 4.
    size_t lengthLength = length - valueLength - 1;
    uint8_t mkiLength = 0;
    if (lengthLength == 0 || !parseToUnsigned(&mkiLength, lengthText, lengthLength, 10))
        return fail(result, SDES_CRYPTO_TEXT_BAD_MKI_LENGTH, "Bad master key legnth \"%*.*s\"", 0, 0, "");
    // Both fields are set only once both parts have parsed, but the key and salt and any lifetime
    // were already stored before a failure here.
    line->mki = mki;
    line->mkiLength = mkiLength;
    return true;
}

// The key parameter: "inline:" Base64 ["|" lifetime] ["|" mki].
bool parseKey(MediaDescription::CryptoLine* line, const char* token, size_t tokenLength,
              SdesCryptoTextResult* result)
{
    if (tokenLength <= 46 || !startsWith(token, tokenLength, "inline:"))
        return fail(result, SDES_CRYPTO_TEXT_NO_INLINE_KEY, "No inline key");
    // The key text begins after the 7 characters of "inline:".
    const char* key = token + 7;
    const char* end = token + tokenLength;
    const char* bar = static_cast<const char*>(std::memchr(key, '|', static_cast<size_t>(end - key)));
    const char* keyEnd = bar != nullptr ? bar : end;

    size_t decoded = 0;
    uint32_t expected = line->getKeySaltLength();
    uint8_t keySalt[MediaDescription::MAX_KEY_SALT_LENGTH];
    // The decoded key and salt must match the suite's length exactly. This is why the suite has to
    // be set before parseKey runs.
    if (!parseBase64ByteArray(keySalt, sizeof(keySalt), &decoded, key, static_cast<size_t>(keyEnd - key), false) ||
        decoded != expected)
        return fail(result, SDES_CRYPTO_TEXT_BAD_KEY_LENGTH, "Bad key||salt length %u expected %u",
                    static_cast<uint32_t>(decoded), expected);
    std::memcpy(line->keySalt, keySalt, decoded);
    if (bar == nullptr)
        return true;

    const char* first = bar + 1;
    const char* secondBar = static_cast<const char*>(std::memchr(first, '|', static_cast<size_t>(end - first)));
    // With two bars, the part after the second bar is always read as the MKI. The first part
    // counts only if it starts with "2^" and is ignored otherwise.
    if (secondBar != nullptr)
    {
        size_t firstLength = static_cast<size_t>(secondBar - first);
        if (startsWith(first, firstLength, "2^"))
            parseLifetime(line, first, firstLength);
        return parseMki(line, secondBar + 1, static_cast<size_t>(end - secondBar - 1), result);
    }
    size_t firstLength = static_cast<size_t>(end - first);
    if (startsWith(first, firstLength, "2^"))
    {
        parseLifetime(line, first, firstLength);
        return true;
    }
    // With one bar, the part is a lifetime if it starts with "2^", an MKI if it holds a colon, and
    // is ignored otherwise.
    if (std::memchr(first, ':', firstLength) != nullptr)
        return parseMki(line, first, firstLength, result);
    return true;
}
}  // namespace

bool sdes_crypto_parse(MediaDescription::CryptoLine* line, MediaDescription::SSRTP_CRYPTOSCALE_TYPE* role,
                       const char* value, size_t length, SdesCryptoTextResult* result)
{
    // Reset first so that a success leaves SDES_CRYPTO_TEXT_OK and an empty message.
    if (result != nullptr)
    {
        result->error = SDES_CRYPTO_TEXT_OK;
        result->message[0] = '\0';
    }
    MediaDescription::initCryptoLine(line);
    // A null value is read as empty, so the first nextWord fails and the call ends with
    // SDES_CRYPTO_TEXT_BAD_TAG.
    if (value == nullptr)
        length = 0;
    Cursor cursor{value, value + length};
    const char* word = nullptr;
    size_t wordLength = 0;

    if (!cursor.nextWord(&word, &wordLength) || wordLength == 0 || !parseToUnsigned(&line->tag, word, wordLength, 10))
        return fail(result, SDES_CRYPTO_TEXT_BAD_TAG, "Couldn't parse %s tag\n",
                    role != nullptr ? "cryptoscale" : "crypto");

    if (role != nullptr)
    {
        if (!cursor.nextWord(&word, &wordLength) || wordLength < 5)
            return fail(result, SDES_CRYPTO_TEXT_BAD_ROLE);
        // Any word starting with "clien" counts as client. Any word of at least five characters
        // starting with "server" counts as server.
        if (startsWith(word, wordLength, "clien"))
            *role = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT;
        else if (startsWith(word, wordLength, "server"))
            *role = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER;
        else
            return fail(result, SDES_CRYPTO_TEXT_BAD_ROLE);
    }

    if (!cursor.nextWord(&word, &wordLength))
    {
        // A missing suite word is turned into an empty one, so it is refused as an unknown suite
        // with an empty quote.
        word = "";
        wordLength = 0;
    }
    if (wordLength == 0 || !line->setProfileFromSdpSuiteName(word, wordLength))
        return fail(result, SDES_CRYPTO_TEXT_UNKNOWN_SUITE, "Unknown crypto suite %*.*s", shown(word, wordLength),
                    shown(word, wordLength), word);

    if (!cursor.nextWord(&word, &wordLength))
        return fail(result, SDES_CRYPTO_TEXT_NO_INLINE_KEY, "No inline key");
    if (!parseKey(line, word, wordLength, result))
        return false;

    // Session parameters: only the two unencrypted flags mean anything here.
    while (cursor.nextWord(&word, &wordLength))
    {
        // Unknown session parameters are skipped, and the loop reads to the end of the value.
        if (wordLength == 16 && std::memcmp(word, "UNENCRYPTED_SRTP", 16) == 0)
            line->unencryptedSrtp = true;
        else if (wordLength == 17 && std::memcmp(word, "UNENCRYPTED_SRTCP", 17) == 0)
            line->unencryptedSrtcp = true;
    }
    return true;
}

size_t sdes_crypto_loggable_length(const char* text, size_t length)
{
    static const char kKeyMethod[] = "inline:";
    const size_t methodLength = sizeof(kKeyMethod) - 1;
    if (text == nullptr)
        return 0;
    // Finds the first offset where a case-insensitive "inline:" begins. Text shorter than 7
    // characters is returned whole. For example, "1 X inline:abc" gives 4.
    for (size_t i = 0; i + methodLength <= length; ++i)
    {
        if (zq_string_compare_case_insensitive(text + i, static_cast<uint32_t>(methodLength), kKeyMethod,
                                               static_cast<uint32_t>(methodLength)) == 0)
            return i;
    }
    return length;
}

bool sdes_crypto_write(TextWriter* out, const MediaDescription::CryptoLine* line,
                       MediaDescription::SSRTP_CRYPTOSCALE_TYPE kind, bool withLifetime)
{
    // A line without a profile writes nothing and returns false.
    if (line == nullptr || !line->isProtected())
        return false;
    if (kind == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_CLIENT)
        out->printf("a=cryptoscale:%u client ", line->tag);
    else if (kind == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER)
        out->printf("a=cryptoscale:%u server ", line->tag);
    else
        out->printf("a=crypto:%u ", line->tag);
    out->stringCopyTerminated(line->getSdpSuiteName());
    out->stringCopyTerminated(" inline:");

    uint32_t length = line->getKeySaltLength();
    // Encodes at most MAX_KEY_SALT_LENGTH bytes.
    if (length > MediaDescription::MAX_KEY_SALT_LENGTH)
        length = MediaDescription::MAX_KEY_SALT_LENGTH;
    // 46 bytes need 64 Base64 characters.
    char base64[65];
    size_t written = writeBase64ByteArray(base64, sizeof(base64), line->keySalt, length, false);
    // Copies exactly the count the encoder returned, because base64 is not relied on to be
    // terminated.
    out->stringCopy(base64, written);
    if (withLifetime)
        out->printf("|2^%u", static_cast<uint32_t>(line->lifetime));
    // Read back as the MKI whether or not a lifetime stands before it; what
    // was read is written, even an MKI whose stated length is 0.
    if (line->mkiLength != 0 || line->mki != 0)
        out->printf("|%u:%u", line->mki, static_cast<uint32_t>(line->mkiLength));
    if (line->unencryptedSrtp)
        out->stringCopyTerminated(" UNENCRYPTED_SRTP");
    if (line->unencryptedSrtcp)
        out->stringCopyTerminated(" UNENCRYPTED_SRTCP");
    // The key is no longer needed on the stack.
    volatile char* wipe = base64;
    for (size_t i = 0; i < sizeof(base64); ++i)
        wipe[i] = 0;
    return true;
}
