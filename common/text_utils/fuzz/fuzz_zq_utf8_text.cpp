// UTF-8 helpers, splitting, filtering and the escaping writers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_string_utils.h"

namespace
{

// user carries the text's end pointer, and any field that ends past it aborts the run.
void field(void* user, const char* text, uint32_t length, bool, bool)
{
    const uint8_t* end = static_cast<const uint8_t*>(user);
    if (reinterpret_cast<const uint8_t*>(text) + length > end)
    {
        abort(); // a field must lie inside the text
    }
}

// Filter runs carry no flags, so they are passed to the same bounds check.
void run(void* user, const char* text, uint32_t length)
{
    field(user, text, length, false, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
    {
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    // A copy without slack, so any read past the length is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* text = bytes.data();
    const char* chars = reinterpret_cast<const char*>(text);
    uint32_t flags = 0;

    uint32_t valid = 0;
    const bool ok = zq_utf8_validate(text, length, &valid);
    // valid counts the leading bytes that validate, and the result must be true exactly when all
    // of them do.
    if (valid > length || ok != (valid == length))
    {
        abort();
    }
    zq_utf8_string_length(text, length, &flags);
    // Each conversion gets length as its capacity and must report no more than that.
    std::vector<uint32_t> wide(size + 1);
    if (zq_utf8_to_utf32(wide.data(), length, text, length, &flags) > length)
    {
        abort();
    }
    zq_ascii_to_utf32(wide.data(), length, chars, length, &flags);
    std::vector<uint8_t> upper(size);
    if (zq_utf8_to_upper(upper.data(), length, text, length, &flags) > length)
    {
        abort();
    }
    uint8_t character[4];
    // Only the first 64 positions are tried.
    for (uint32_t position = 0; position < length && position < 64; position++)
    {
        zq_get_utf8_character(character, sizeof(character), text, length, position, &flags);
    }
    uint32_t leading = 0;
    uint32_t trailing = 0;
    zq_utf8_buffer_analyse(&leading, &trailing, text, length);

    char out[32];
    zq_string_copy_utf8_safe(out, sizeof(out), chars, length);
    // out holds 32 bytes, so the returned count must leave room for the terminator.
    if (zq_string_copy_utf8_source_unverified(out, sizeof(out), chars, length) >= sizeof(out))
    {
        abort();
    }
    zq_string_copy_trim_whitespace(out, sizeof(out), chars, length);

    const uint8_t* end = text + length;
    zq_string_separate(chars, length, field, const_cast<uint8_t*>(end), ',', true);
    zq_string_separate(chars, length, field, const_cast<uint8_t*>(end), ',', false);
    // Plain and command runs both go to run, so every run is checked against the end.
    zq_string_filter(chars, length, '$', run, run, const_cast<uint8_t*>(end));

    char storage[64];
    TextBuffer<char> buffer(storage, sizeof(storage));
    buffer.writeAsEscapedXml(chars, length, false);
    buffer.writeAsEscapedXml(chars, length, true);
    buffer.writeAsEscapedJson(chars, length);
    buffer.writeAsPercentEncoded(chars, length);
    // The four writers share one 64-byte buffer. However much is dropped, the used count must stay
    // below the capacity, with a terminator right after it.
    if (buffer.getUsed() >= sizeof(storage) || storage[buffer.getUsed()] != '\0')
    {
        abort();
    }

    // The in-place removal gets its own writable copy because chars is const.
    std::vector<char> copy(chars, chars + size);
    zq_string_discard_control_characters_in_place(copy.data(), length);
    return 0;
}
