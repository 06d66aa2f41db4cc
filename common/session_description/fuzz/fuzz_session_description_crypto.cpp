// SDES crypto values from outside SDP: parse, and when accepted, write back,
// read again and turn into a libsrtp2 policy.
#include "common/session_description/media_description.h"
#include "common/session_description/sdes_crypto_text.h"

#include "common/text_utils/text_writer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Empty input is ignored, because the first byte is needed to choose the attribute.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses between a=crypto and a=cryptoscale.
    bool cryptoscale = (data[0] & 1) != 0;
    const char* value = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    MediaDescription::CryptoLine line;
    auto role = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
    SdesCryptoTextResult result;
    // The role pointer is passed only for cryptoscale, so an a=crypto parse sees null.
    bool ok = sdes_crypto_parse(&line, cryptoscale ? &role : nullptr, value, length, &result);
    if (!ok)
    {
        // A rejection must carry an error code and a NUL-terminated message; otherwise the run
        // aborts.
        if (result.error == SDES_CRYPTO_TEXT_OK || std::memchr(result.message, '\0', sizeof(result.message)) == nullptr)
            std::abort();
        return 0;
    }

    char text[256];
    TextBuffer<char> out(text, sizeof(text));
    // Any accepted line must be written back whole into 256 characters.
    if (!sdes_crypto_write(&out, &line, role, true) || out.truncated())
        std::abort();
    std::string written(text, out.getUsed());
    // Parsing resumes after the first colon. With no colon, npos + 1 wraps to 0 and the whole text
    // is parsed.
    size_t colon = written.find(':');
    MediaDescription::CryptoLine again;
    auto roleAgain = MediaDescription::SSRTP_CRYPTOSCALE_TYPE_NONE;
    if (!sdes_crypto_parse(&again, cryptoscale ? &roleAgain : nullptr, written.data() + colon + 1,
                           written.size() - colon - 1, nullptr))
        std::abort();
    // Everything read is written back, the MKI included.
    if (!MediaDescription::cryptoLinesEqual(&line, &again) || roleAgain != role)
        std::abort();

    // The summary and policy are built only to run that code; their results are ignored, and
    // releasePolicy accepts null.
    char summary[96];
    MediaDescription::writeCryptoSummary(summary, sizeof(summary), &line, true);
    std::string reason;
    srtp_policy_t* policy = line.createPolicy(ssrc_any_inbound, &reason);
    MediaDescription::CryptoLine::releasePolicy(policy);
    return 0;
}
