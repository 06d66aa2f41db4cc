#pragma once
// One grammar for every object type's control texts. A type describes its
// vocabulary as constant tables (messages, their keys, value kinds and field
// offsets into its message record); mf_grammar_parse reads a text in place
// against them, fills the record and words its errors through a sink. No
// allocation: names, keys and arguments are cut out of the text with NULs.
//
// Text: first line "name[ argument]"; later lines "key[ value[ ignored]]";
// empty lines skipped. The text must be NUL-terminated at or before its
// length (the engine's message texts are).

#include <cstddef>
#include <cstdint>

struct mf_global_context;

typedef enum : uint8_t
{
    MF_KEY_U8,
    MF_KEY_U16,
    MF_KEY_U32,
    MF_KEY_U64,
    MF_KEY_U32_HEX,
    MF_KEY_U64_HEX,
    MF_KEY_S32,
    MF_KEY_S64,
    // uint32_t: 0 not given, 1..n the words in order, n + 1 any other text.
    MF_KEY_WORD,
    // uint32_t: 0..n-1 the words in order, n any other text; starts at the default.
    MF_KEY_WORD_DEFAULT,
    // bool value; giving the key sets value and presence.
    MF_KEY_FLAG,
    // uint32_t array of at most list_max values on the key's line; count
    // (uint32_t) at presence_offset.
    MF_KEY_U32_LIST,
    // The same with uint16_t and int32_t values, and with uint32_t word
    // numbers (numbered like MF_KEY_WORD); each value stands on its own.
    MF_KEY_U16_LIST,
    MF_KEY_S32_LIST,
    MF_KEY_WORD_LIST,
    MF_KEY_S16
} mf_key_kind_t;

#define MF_NO_FIELD (-1)

struct mf_key_t
{
    const char* name;
    mf_key_kind_t kind;
    uint8_t list_max;
    int32_t offset;            // of the value in the record
    int32_t presence_offset;   // bool presence flag (list: the count), or MF_NO_FIELD
    const char* const* words;  // null-terminated, for the word kinds
    uint64_t default_value;    // numbers; the default word's number for MF_KEY_WORD_DEFAULT
};

typedef enum : uint8_t
{
    MF_ARGUMENT_NONE,
    MF_ARGUMENT_TEXT,  // const char* at argument_offset: the rest of the first line, or null
    MF_ARGUMENT_WORD,  // uint32_t at argument_offset: first word numbered like MF_KEY_WORD
    // uint32_t array at argument_offset: the words of the first line, each
    // cut at its space and numbered like MF_KEY_WORD against its own list;
    // argument_words holds the null-terminated lists one after the other,
    // ended by an empty list. Words beyond the lists are ignored.
    MF_ARGUMENT_WORDS
} mf_argument_kind_t;

struct mf_message_vocabulary_t
{
    const char* name;
    const mf_key_t* keys;  // null for a message without keys
    uint32_t key_count;
    mf_argument_kind_t argument;
    int32_t argument_offset;
    const char* const* argument_words;
};

struct mf_vocabulary_t
{
    const char* type_name;  // in the error texts ("audio_decoder", "global", ...)
    const mf_message_vocabulary_t* messages;
    uint32_t message_count;
    size_t record_size;  // zeroed before a recognised message's defaults are set
};

// Receives each error text as it is worded (at most 255 characters).
struct mf_grammar_sink_t
{
    void (*error)(void* user, const char* text);
    void* user;
};

// Parses one text into record; returns the message number (1-based, in the
// vocabulary's order) or 0 for an unknown message. Errors go to sink (may be null).
uint32_t mf_grammar_parse(const mf_vocabulary_t* vocabulary, void* record, char* text, uint32_t length,
                          const mf_grammar_sink_t* sink);

// The same with errors sent as the object's error statuses.
uint32_t mf_grammar_parse_for_object(const mf_vocabulary_t* vocabulary, void* record, mf_global_context* ctx,
                                     uint64_t handle, char* text, uint32_t length);

// Helpers for the tables.
#define MF_KEY(rec, key, kind, field) {key, kind, 0, int32_t(offsetof(rec, field)), MF_NO_FIELD, nullptr, 0}
#define MF_KEY_P(rec, key, kind, field, present) \
    {key, kind, 0, int32_t(offsetof(rec, field)), int32_t(offsetof(rec, present)), nullptr, 0}
#define MF_KEY_D(rec, key, kind, field, def) {key, kind, 0, int32_t(offsetof(rec, field)), MF_NO_FIELD, nullptr, def}
#define MF_KEY_W(rec, key, field, words) \
    {key, MF_KEY_WORD, 0, int32_t(offsetof(rec, field)), MF_NO_FIELD, words, 0}
#define MF_KEY_WP(rec, key, field, present, words) \
    {key, MF_KEY_WORD, 0, int32_t(offsetof(rec, field)), int32_t(offsetof(rec, present)), words, 0}
#define MF_KEY_WD(rec, key, field, words, def) \
    {key, MF_KEY_WORD_DEFAULT, 0, int32_t(offsetof(rec, field)), MF_NO_FIELD, words, def}
#define MF_KEY_WDP(rec, key, field, present, words, def) \
    {key, MF_KEY_WORD_DEFAULT, 0, int32_t(offsetof(rec, field)), int32_t(offsetof(rec, present)), words, def}
#define MF_KEY_LIST(rec, key, field, count, max) \
    {key, MF_KEY_U32_LIST, max, int32_t(offsetof(rec, field)), int32_t(offsetof(rec, count)), nullptr, 0}
#define MF_KEY_LIST_OF(rec, key, kind, field, count, max, words) \
    {key, kind, max, int32_t(offsetof(rec, field)), int32_t(offsetof(rec, count)), words, 0}

extern const char* const mf_yes_no_words[];  // "yes", "no"
extern const char* const mf_no_yes_words[];  // "no", "yes"
