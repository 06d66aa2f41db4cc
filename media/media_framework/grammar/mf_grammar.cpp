// The control-text grammar: a text read in place against a constant
// vocabulary (see mf_grammar.h).
#include "media/media_framework/grammar/mf_grammar.h"

#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "media/media_framework/engine/media_framework.h"

// Null-terminated word lists. With word_number, "yes" is 1 in the first list and "no" is 1 in the
// second.
const char* const mf_yes_no_words[] = {"yes", "no", nullptr};
const char* const mf_no_yes_words[] = {"no", "yes", nullptr};

namespace {

// The offending word is printed by its length: at the text's end it need not be terminated.
void report(const mf_grammar_sink_t* sink, const char* format, const char* word, size_t word_length, const char* b,
            const char* c)
{
    // Without a sink or an error callback, the error is dropped. Longer texts are cut to 255
    // characters by snprintf.
    if (sink == nullptr || sink->error == nullptr)
        return;
    char text[256];
    snprintf(text, sizeof(text), format, int(word_length), word, b, c);
    sink->error(sink->user, text);
}

template <typename T>
T* field(void* record, int32_t offset)
{
    // The offset is in bytes from the start of the record; neither alignment nor bounds are
    // checked.
    return reinterpret_cast<T*>(static_cast<char*>(record) + offset);
}

bool equal(const char* text, size_t length, const char* word)
{
    // All length characters must match and the word must end right there. So "ye" does not match
    // "yes", and "yess" does not match "yes" either.
    return strncmp(text, word, length) == 0 && word[length] == '\0';
}

// 1-based index of the word, or count + 1 for any other text (an empty one too).
uint32_t word_number(const char* const* words, const char* text, size_t length)
{
    // A null list returns 1. With mf_yes_no_words, "no" gives 2 and "maybe" gives 3.
    uint32_t i = 0;
    for (; words != nullptr && words[i] != nullptr; i++)
        if (length > 0 && equal(text, length, words[i]))
            return i + 1;
    return i + 1;
}

// The value of the digits before the first bad character, for 64-bit fields
// whose text does not parse.
template <typename T>
void keep_leading_digits(T* out, const char* text, size_t length, uint8_t base)
{
    // Base 0 marks a signed field, where a leading '-' is counted. For example, "12x4" in base 10
    // stops at n = 2 and stores 12.
    size_t n = 0;
    if (base == 0)  // signed
        n = (length > 0 && text[0] == '-') ? 1 : 0;
    while (n < length) {
        const char c = text[n];
        const bool digit = (c >= '0' && c <= '9') ||
                           (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            break;
        n++;
    }
    if (n == length)
        return;  // too wide rather than a bad character: the default stays
    // 64-bit signed types go to parseToSigned; all others go to parseToUnsigned with the given
    // base.
    if constexpr (sizeof(T) == 8 && T(-1) < T(0))
        parseToSigned(out, text, n);
    else
        parseToUnsigned(out, text, n, base);
}

bool parse_number(const mf_key_t& key, void* record, const char* value, size_t length)
{
    // Narrower kinds return the parser's result as it stands; only 64-bit kinds fall back to the
    // leading digits, and they still return false. Flags, words and lists return true because
    // nothing is parsed here.
    switch (key.kind) {
    case MF_KEY_U8:
        return parseToUnsigned(field<uint8_t>(record, key.offset), value, length, 10);
    case MF_KEY_U16:
        return parseToUnsigned(field<uint16_t>(record, key.offset), value, length, 10);
    case MF_KEY_U32:
        return parseToUnsigned(field<uint32_t>(record, key.offset), value, length, 10);
    case MF_KEY_U32_HEX:
        return parseToUnsigned(field<uint32_t>(record, key.offset), value, length, 16);
    case MF_KEY_S32:
        return parseToSigned(field<int32_t>(record, key.offset), value, length);
    case MF_KEY_S16:
        return parseToSigned(field<int16_t>(record, key.offset), value, length);
    case MF_KEY_U64:
    case MF_KEY_U64_HEX: {
        const uint8_t base = key.kind == MF_KEY_U64 ? 10 : 16;
        uint64_t* out = field<uint64_t>(record, key.offset);
        if (parseToUnsigned(out, value, length, base))
            return true;
        keep_leading_digits(out, value, length, base);
        return false;
    }
    case MF_KEY_S64: {
        int64_t* out = field<int64_t>(record, key.offset);
        if (parseToSigned(out, value, length))
            return true;
        keep_leading_digits(out, value, length, 0);
        return false;
    }
    default:
        return true;
    }
}

void set_defaults(const mf_message_vocabulary_t& message, void* record)
{
    // Each default is cast to the field's width, so a U8 default of 300 stores 44. Flags and lists
    // stay as the memset left them.
    for (uint32_t i = 0; i < message.key_count; i++) {
        const mf_key_t& key = message.keys[i];
        switch (key.kind) {
        case MF_KEY_U8:
            *field<uint8_t>(record, key.offset) = uint8_t(key.default_value);
            break;
        case MF_KEY_U16:
            *field<uint16_t>(record, key.offset) = uint16_t(key.default_value);
            break;
        case MF_KEY_U32:
        case MF_KEY_U32_HEX:
        case MF_KEY_WORD:
        case MF_KEY_WORD_DEFAULT:
            *field<uint32_t>(record, key.offset) = uint32_t(key.default_value);
            break;
        case MF_KEY_S32:
            *field<int32_t>(record, key.offset) = int32_t(key.default_value);
            break;
        case MF_KEY_S16:
            *field<int16_t>(record, key.offset) = int16_t(key.default_value);
            break;
        case MF_KEY_U64:
        case MF_KEY_U64_HEX:
        case MF_KEY_S64:
            *field<uint64_t>(record, key.offset) = key.default_value;
            break;
        case MF_KEY_FLAG:
        case MF_KEY_U32_LIST:
        case MF_KEY_U16_LIST:
        case MF_KEY_S32_LIST:
        case MF_KEY_WORD_LIST:
            break;  // zeroed with the record
        }
    }
}

void read_list(const mf_vocabulary_t* vocabulary, const mf_message_vocabulary_t& message, const mf_key_t& key,
               void* record, char* value, char* line_end, const mf_grammar_sink_t* sink)
{
    // Reads up to list_max space-separated items into consecutive slots. A bad item is reported
    // and still counted, leaving its slot as it was, so "3 x 5" gives count 3 and one error.
    uint32_t count = 0;
    char* start = value;
    while (count < key.list_max) {
        char* space = static_cast<char*>(memchr(start, ' ', size_t(line_end - start)));
        char* end = space != nullptr ? space : line_end;
        // Ending the item in place lets the parser and the error text see it alone.
        if (space != nullptr)
            *space = '\0';
        const size_t length = size_t(end - start);
        bool parsed = true;
        switch (key.kind) {
        case MF_KEY_U16_LIST: {
            uint16_t v = 0;
            if ((parsed = parseToUnsigned(&v, start, length, 10)))
                field<uint16_t>(record, key.offset)[count] = v;
            break;
        }
        case MF_KEY_S32_LIST: {
            int32_t v = 0;
            if ((parsed = parseToSigned(&v, start, length)))
                field<int32_t>(record, key.offset)[count] = v;
            break;
        }
        case MF_KEY_WORD_LIST:
            field<uint32_t>(record, key.offset)[count] = word_number(key.words, start, length);
            break;
        default: {
            uint32_t v = 0;
            if ((parsed = parseToUnsigned(&v, start, length, 10)))
                field<uint32_t>(record, key.offset)[count] = v;
            break;
        }
        }
        if (!parsed)
            report(sink, "Unable to parse %.*s for parameter %s.%s", start, length, message.name, key.name);
        count++;
        // Stops at the end of the line, at a trailing space, or after list_max items; extra items
        // are ignored without an error.
        if (space == nullptr || space + 1 >= line_end)
            break;
        start = space + 1;
    }
    *field<uint32_t>(record, key.presence_offset) = count;
    (void)vocabulary;
}

// argument_words holds one null-terminated list per word position, back to back. Each word is
// looked up in its own list, then the pointer steps past that list's null. An empty list, or
// running out of words, ends the loop.
void read_first_line_words(const mf_message_vocabulary_t& message, void* record, char* words, char* line_end)
{
    uint32_t* values = field<uint32_t>(record, message.argument_offset);
    const char* const* list = message.argument_words;
    char* start = words;
    for (uint32_t i = 0; list != nullptr && list[0] != nullptr && start <= line_end; i++) {
        char* space = static_cast<char*>(memchr(start, ' ', size_t(line_end - start)));
        char* end = space != nullptr ? space : line_end;
        if (space != nullptr)
            *space = '\0';
        values[i] = word_number(list, start, size_t(end - start));
        while (*list != nullptr)
            list++;
        list++;  // the next word's list
        if (space == nullptr)
            break;
        start = space + 1;
    }
}

void read_key_line(const mf_vocabulary_t* vocabulary, const mf_message_vocabulary_t& message, void* record,
                   char* line, char* line_end, const mf_grammar_sink_t* sink)
{
    // The key name runs up to the first space. Unknown keys are reported and the line is skipped.
    char* space = static_cast<char*>(memchr(line, ' ', size_t(line_end - line)));
    const size_t key_length = size_t((space != nullptr ? space : line_end) - line);
    if (space != nullptr)
        *space = '\0';
    const mf_key_t* key = nullptr;
    for (uint32_t i = 0; i < message.key_count && key == nullptr; i++)
        if (equal(line, key_length, message.keys[i].name))
            key = &message.keys[i];
    if (key == nullptr) {
        report(sink, "Unrecognised parameter %.*s in %s to %s.", line, key_length, message.name, vocabulary->type_name);
        return;
    }
    // A list key with no value sets its count to 0.
    if (key->kind == MF_KEY_U32_LIST || key->kind == MF_KEY_U16_LIST || key->kind == MF_KEY_S32_LIST ||
        key->kind == MF_KEY_WORD_LIST) {
        if (space == nullptr)
            *field<uint32_t>(record, key->presence_offset) = 0;
        else
            read_list(vocabulary, message, *key, record, space + 1, line_end, sink);
        return;
    }
    // Presence is set for any recognised non-list key, even when its value is missing or fails to
    // parse.
    if (key->presence_offset != MF_NO_FIELD)
        *field<bool>(record, key->presence_offset) = true;
    if (key->kind == MF_KEY_FLAG) {
        *field<bool>(record, key->offset) = true;
        return;
    }
    if (space == nullptr)
        return;  // a key alone: presence only
    char* value = space + 1;
    // Only the first token after the key is the value; the rest of the line is ignored.
    char* value_end = static_cast<char*>(memchr(value, ' ', size_t(line_end - value)));
    if (value_end == nullptr)
        value_end = line_end;
    else
        *value_end = '\0';
    const size_t value_length = size_t(value_end - value);
    // WORD stores the 1-based word number. WORD_DEFAULT subtracts one, so the first word is 0 and
    // an unknown word gives the list's count.
    if (key->kind == MF_KEY_WORD) {
        *field<uint32_t>(record, key->offset) = word_number(key->words, value, value_length);
    } else if (key->kind == MF_KEY_WORD_DEFAULT) {
        *field<uint32_t>(record, key->offset) = word_number(key->words, value, value_length) - 1;
    } else if (!parse_number(*key, record, value, value_length)) {
        report(sink, "Unable to parse %.*s for parameter %s.%s", value, value_length, message.name, key->name);
    }
}

} // namespace

// Rewrites text in place, turning newlines and separating spaces into NULs. length caps the scan,
// and an earlier NUL ends it sooner. Returns the 1-based message number, or 0 for an unknown name,
// in which case the record is left untouched.
uint32_t mf_grammar_parse(const mf_vocabulary_t* vocabulary, void* record, char* text, uint32_t length,
                          const mf_grammar_sink_t* sink)
{
    char* const end = text + strnlen(text, length);
    char* line_end = static_cast<char*>(memchr(text, '\n', size_t(end - text)));
    if (line_end == nullptr)
        line_end = end;
    else
        *line_end = '\0';
    char* space = static_cast<char*>(memchr(text, ' ', size_t(line_end - text)));
    const size_t name_length = size_t((space != nullptr ? space : line_end) - text);
    char* argument = nullptr;
    if (space != nullptr) {
        *space = '\0';
        argument = space + 1;
    }

    uint32_t number = 0;
    for (uint32_t i = 0; i < vocabulary->message_count && number == 0; i++)
        if (equal(text, name_length, vocabulary->messages[i].name))
            number = i + 1;
    if (number == 0) {
        report(sink, "Unrecognised message %.*s to %s.%s", text, name_length, vocabulary->type_name, "");
        return 0;
    }

    const mf_message_vocabulary_t& message = vocabulary->messages[number - 1];
    // The record is cleared and given its defaults only once the message is known.
    memset(record, 0, vocabulary->record_size);
    set_defaults(message, record);
    // A TEXT argument points into the caller's buffer and stays valid only as long as that buffer.
    // It is null when no space follows the name.
    if (message.argument == MF_ARGUMENT_TEXT) {
        *field<char*>(record, message.argument_offset) = argument;
    } else if (message.argument == MF_ARGUMENT_WORD && argument != nullptr) {
        // WORD takes only the first token; strcspn also stops at the NUL written at the end of the
        // line.
        const size_t word_length = strcspn(argument, " ");
        *field<uint32_t>(record, message.argument_offset) =
            word_number(message.argument_words, argument, word_length);
    } else if (message.argument == MF_ARGUMENT_WORDS && argument != nullptr) {
        read_first_line_words(message, record, argument, line_end);
    }
    // A message without keys ignores any further lines.
    if (message.key_count == 0)
        return number;

    // Each later line sets one key, and empty lines are skipped. A key repeated on a later line
    // overwrites its earlier value.
    char* line = line_end < end ? line_end + 1 : end;
    while (line < end) {
        char* next = static_cast<char*>(memchr(line, '\n', size_t(end - line)));
        if (next == nullptr)
            next = end;
        else
            *next = '\0';
        if (next > line)
            read_key_line(vocabulary, message, record, line, next, sink);
        line = next < end ? next + 1 : end;
    }
    return number;
}

namespace {
struct object_sink
{
    mf_global_context* ctx;
    uint64_t handle;
};
void object_error(void* user, const char* text)
{
    const object_sink* s = static_cast<const object_sink*>(user);
    mf_errorf(s->ctx, s->handle, "%s", text);
}
} // namespace

// Parse errors become error statuses for the given object handle, sent through mf_errorf.
uint32_t mf_grammar_parse_for_object(const mf_vocabulary_t* vocabulary, void* record, mf_global_context* ctx,
                                     uint64_t handle, char* text, uint32_t length)
{
    object_sink s{ctx, handle};
    const mf_grammar_sink_t sink{object_error, &s};
    return mf_grammar_parse(vocabulary, record, text, length, &sink);
}
