// Binary <-> text encoders and decoders of escaped text: hexadecimal, base64
// (standard and URL-safe), percent-decoding, XML entities and escaping,
// ECMAScript string escapes, and multipart/form-data enumeration.
// Encoders that write into a caller's buffer write no terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Hexadecimal: two digits per byte, first digit high.
bool parseHexByteArray(uint8_t* out, size_t out_size, size_t* count, const char* text, size_t length);
size_t writeHexByteArray(char* out, size_t out_size, const uint8_t* data, size_t length);

// Base64; url_safe selects the "-_" alphabet without padding.
size_t writeBase64ByteArray(char* out, size_t out_size, const uint8_t* data, size_t length, bool url_safe);
std::string writeBase64ByteArray(const uint8_t* data, size_t length, bool url_safe);
bool parseBase64ByteArray(uint8_t* out, size_t out_size, size_t* count, const char* text, size_t length,
                          bool url_safe);
std::vector<uint8_t> parseBase64ByteArray(const char* text, size_t length, bool url_safe);

// Percent-decoding results of parseURLEncodedToAscii.
enum
{
    URL_DECODE_DONE = 0,
    URL_DECODE_INVALID = 1,
    URL_DECODE_NO_ROOM = 2,
};

class UrlDecodeInvalidEncodingException : public std::runtime_error
{
public:
    UrlDecodeInvalidEncodingException() : std::runtime_error("Bad URL UTF-8 Encoding") {}
};

// "%XX" and "+" (a blank); zero bytes are left out; the output is terminated.
int parseURLEncodedToAscii(char* out, size_t out_size, const char* text, size_t length);
bool writeURLEncodedAsAscii(char* out, size_t out_size, const char* text, size_t length);
// Decodes the "%XX" escapes of text[position, position + count); "+" stays.
std::string urlDecode(const std::string& text, size_t position, size_t count);

// XML entities known to the decoders, searched in table order.
struct zq_escaped_char_t
{
    const char* entity;
    uint32_t length;
    char character;
};
extern const zq_escaped_char_t escaped_chars[6];

// Receives each run of plain text, each decoded character as a run of one,
// and at the end the rest of the text (possibly empty).
typedef void (*zq_xml_decoded_run_fn)(void* user, const char* run, uint32_t run_length);

bool parseXmlEncoded(const char* text, uint32_t length, zq_xml_decoded_run_fn sink, void* user);
bool writeXmlEncodedAsAscii(char* out, size_t out_size, const char* text, size_t length);

// Escapes " & ' < > until the text (or its NUL) ends or the output is full.
size_t zq_write_as_escaped_xml(char* out, size_t out_size, size_t* consumed, const char* text);
size_t zq_write_as_escaped_xml(char* out, size_t out_size, size_t* consumed, const char* text, size_t length);

// Decodes ECMAScript string escapes; code points of 128 and above become the
// replacement. The output is terminated; false when it cannot hold the text.
bool writeECMAEncodedAsAscii(char* out, size_t out_size, const char* text, size_t length, char replacement);

// One item of a multipart/form-data body; every pointer points into the body.
struct MultipartFormDataItemState
{
    const char* name;
    uint32_t name_length;
    const char* content;
    uint32_t content_length;
    const char* content_type;
    uint32_t content_type_length;
};

class MultipartFormDataEnumerator
{
public:
    virtual ~MultipartFormDataEnumerator() = default;
    virtual void informItem(const MultipartFormDataItemState& item) = 0;
};

struct FormDataItemInfo
{
    const char* content;
    uint32_t content_length;
    const char* content_type;
    uint32_t content_type_length;
};

// The enumerator behind parseMultipartFormData: keeps the first item whose
// name matches without regard to case.
class MultipartFormDataFinder : public MultipartFormDataEnumerator
{
public:
    MultipartFormDataFinder(const char* name, char* out, uint32_t out_size, FormDataItemInfo* info);
    void informItem(const MultipartFormDataItemState& item) override;
    bool found() const { return m_found; }

private:
    const char* m_name;
    char* m_out;
    uint32_t m_out_size;
    FormDataItemInfo* m_info;
    bool m_found;
};

// The boundary is given without its leading "--".
bool enumerateMultipartFormData(const char* body, uint32_t length, const char* boundary,
                                MultipartFormDataEnumerator& enumerator);
bool parseMultipartFormData(const char* body, uint32_t length, const char* boundary, const char* name, char* out,
                            uint32_t out_size, FormDataItemInfo* info);
