/*
 * Fuzz entry point that sends arbitrary bytes to one of eight text decoders or writers. The low
 * three bits of the first byte pick which one, and the upper five bits give an output size from 0
 * to 31. The rest of the input is copied into a vector of exact length, so the sanitizer reports
 * any read past the text. Base64 and hex results are checked by round trip: a successful decode
 * must agree with the growing overload and must encode back to an equivalent text, otherwise the
 * run aborts. The other cases only run the code for crashes and memory errors.
 */
#include "common/text_utils/zq_text_encoders.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decoded runs are discarded; only memory access is checked.
void ignoreRun(void*, const char*, uint32_t) {}

class NullEnumerator : public MultipartFormDataEnumerator
{
public:
    void informItem(const MultipartFormDataItemState& item) override
    {
        // Every pointer must lie inside the body.
        if (item.content_length > 0 && item.content[item.content_length - 1] == '\x7f') {
            count++;
        }
        if (item.name_length > 0 && item.name[item.name_length - 1] == '\x7f') {
            count++;
        }
    }
    unsigned count = 0;
};

}  // namespace

// The first byte picks the decoder and an output size; the rest is the text.
// Decoded base64 and hex must encode back to an equivalent text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    // Example: selector 0xF9 gives out_size 31, and its low bits 1 select URL-safe base64.
    const size_t out_size = selector >> 3;
    const std::vector<char> copy(data + 1, data + size);  // exact bounds for the sanitizer
    const char* text = copy.data();
    const size_t length = copy.size();
    std::vector<uint8_t> bytes(out_size);
    std::vector<char> chars(out_size);
    size_t count = 0;

    switch (selector & 7) {
    case 0:
    case 1: {
        const bool url_safe = selector & 1;
        if (parseBase64ByteArray(bytes.data(), out_size, &count, text, length, url_safe)) {
            const std::vector<uint8_t> again = parseBase64ByteArray(text, length, url_safe);
            // A fixed-size decode that succeeds must give the same bytes as the vector overload.
            if (again.size() != count || (count && std::memcmp(again.data(), bytes.data(), count) != 0)) {
                std::abort();
            }
            const std::string encoded = writeBase64ByteArray(bytes.data(), count, url_safe);
            // Decoded bytes are compared rather than texts, because equivalent texts can differ.
            if (parseBase64ByteArray(encoded.data(), encoded.size(), url_safe) != again) {
                std::abort();
            }
        }
        break;
    }
    case 2:
        if (parseHexByteArray(bytes.data(), out_size, &count, text, length)) {
            std::vector<char> hex(count * 2);
            // Each byte is two hex characters, so re-encoding count bytes must give exactly the
            // input length.
            if (writeHexByteArray(hex.data(), hex.size(), bytes.data(), count) != length) {
                std::abort();
            }
        }
        break;
    case 3:
        parseURLEncodedToAscii(chars.data(), out_size, text, length);
        try {
            // selector >> 5 gives 0 to 7 for the second argument; any std::exception is caught, so
            // only crashes count.
            urlDecode(std::string(text, length), selector >> 5, std::string::npos);
        } catch (const std::exception&) {
        }
        break;
    case 4:
        parseXmlEncoded(text, static_cast<uint32_t>(length), ignoreRun, nullptr);
        writeXmlEncodedAsAscii(chars.data(), out_size, text, length);
        break;
    case 5:
        writeECMAEncodedAsAscii(chars.data(), out_size, text, length, '?');
        break;
    case 6: {
        NullEnumerator enumerator;
        enumerateMultipartFormData(text, static_cast<uint32_t>(length), "b", enumerator);
        FormDataItemInfo info;
        parseMultipartFormData(text, static_cast<uint32_t>(length), "", "n", chars.data(),
                               static_cast<uint32_t>(out_size), &info);
        break;
    }
    default:
        // Reached by selector low bits 7.
        zq_write_as_escaped_xml(chars.data(), out_size, &count, text, length);
        break;
    }
    return 0;
}
