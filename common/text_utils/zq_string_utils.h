// Bounded text functions and number parsers used instead of the C library's.
//
// A terminated text ends at its first NUL. A counted text is a pointer and a
// length; it need not be terminated and no byte beyond the length is read.
// Bounded copies take the destination size in bytes (terminator included),
// store at most size - 1 characters, terminate when size > 0 and return the
// number of characters stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A counted text: a pointer and a 32-bit length, not necessarily terminated.
struct CharArrayPointer
{
    const char* pointer = nullptr;
    uint32_t length = 0;
};

// UTF-8 result flags.
constexpr uint32_t ZQ_UTF8_FLAG_OUTPUT_FULL = 1;
constexpr uint32_t ZQ_UTF8_FLAG_INVALID = 2;

// ---- copies ----
uint32_t zq_string_copy(char* out, uint32_t size, const char* text, uint32_t length);
uint32_t zq_string_copy(char* out, uint32_t size, const char* text);
uint32_t zq_string_copy_utf8_safe(char* out, uint32_t size, const char* text, uint32_t length);
uint32_t zq_string_copy_utf8_safe(char* out, uint32_t size, const char* text);
uint32_t zq_string_copy_utf8_source_unverified(char* out, uint32_t size, const char* text, uint32_t length);
uint32_t zq_string_copy_utf8_source_unverified(char* out, uint32_t size, const char* text);
uint32_t zq_string_copy_trim_whitespace(char* out, uint32_t size, const char* text, uint32_t length);
uint32_t zq_string_copy_trim_whitespace(char* out, uint32_t size, const char* text);
uint32_t zq_string_copy_until(char* out, size_t size, const char* text, char delimiter);
uint32_t zq_string_replace(char* out, uint32_t size, const char* text, char from, char to);

// ---- lengths ----
uint32_t zq_string_length(const char* text);
uint32_t zq_string_nlength(const char* text, uint32_t max);

// ---- comparisons: negative, zero or positive; bytes compare as signed chars ----
int zq_string_compare_case_sensitive(const char* a, uint32_t a_length, const char* b, uint32_t b_length);
int zq_string_compare_case_insensitive(const char* a, uint32_t a_length, const char* b, uint32_t b_length);
int zq_string_compare_case_sensitive(const char* a, const char* b);
int zq_string_compare_case_insensitive(const char* a, const char* b);
int zq_string_compare_case_sensitive(const char* a, uint32_t a_length, const char* b);
int zq_string_compare_case_insensitive(const char* a, uint32_t a_length, const char* b);

// ---- searches: pointer into the searched text, or null ----
const char* zq_string_find(const char* text, uint32_t length, const char* needle, uint32_t needle_length, bool case_sensitive);
char* zq_string_find(char* text, uint32_t length, const char* needle, uint32_t needle_length, bool case_sensitive);
const char* zq_string_find(const char* text, uint32_t length, const char* needle);
char* zq_string_find(char* text, uint32_t length, const char* needle);
const char* zq_string_find(const char* text, const char* needle);
char* zq_string_find(char* text, const char* needle);
const char* zq_string_find_insensitive(const char* text, uint32_t length, const char* needle);
char* zq_string_find_insensitive(char* text, uint32_t length, const char* needle);
const char* zq_string_find_insensitive(const char* text, const char* needle);
char* zq_string_find_insensitive(char* text, const char* needle);

bool zq_string_find_insensitive_from_token(const char* text, const char* token, char separator);
bool zq_string_ends_with(const char* text, uint32_t max, const char* suffix, bool case_sensitive);
bool zq_string_ends_with(const char* text, const char* suffix, bool case_sensitive);
const char* zq_string_split_last(const char* text, char delimiter);

// ---- classifiers ----
bool zq_string_validate_characters(const char* text, const char* allowed);
bool zq_string_is_whitespace(const char* text, uint32_t length);
bool zq_character_is_whitespace(char c);
bool zq_utf32_is_space(uint32_t code_point);

// ---- splitting and filtering ----
typedef void (*zq_string_separate_callback)(void* user, const char* field, uint32_t field_length, bool quoted,
                                            bool ended_by_separator);
void zq_string_separate(const char* text, uint32_t length, zq_string_separate_callback callback, void* user,
                        char separator, bool report_empty);

typedef void (*zq_string_filter_callback)(void* user, const char* run, uint32_t run_length);
void zq_string_filter(const char* text, uint32_t length, char marker, zq_string_filter_callback outside,
                      zq_string_filter_callback inside, void* user);

// ---- cleaning ----
uint32_t zq_string_discard_control_characters_in_place(char* text);
uint32_t zq_string_discard_control_characters_in_place(char* text, uint32_t length);

// ---- UTF-8 and UTF-32 ----
// A flags pointer may be null; when given, it is set to the flags of this
// call (not accumulated across calls).
uint32_t zq_utf8_length(const uint8_t* p, uint32_t length);
bool zq_utf8_validate(const uint8_t* text, uint32_t length, uint32_t* valid_length);
uint32_t zq_utf8_string_length(const uint8_t* text, uint32_t length, uint32_t* flags);
uint32_t zq_get_utf8_character(uint8_t* out, uint32_t out_size, const uint8_t* text, uint32_t text_length,
                               uint32_t position, uint32_t* flags);
uint32_t zq_utf8_to_utf32(uint32_t* out, uint32_t capacity, const uint8_t* text, uint32_t length, uint32_t* flags);
uint32_t zq_ascii_to_utf32(uint32_t* out, uint32_t capacity, const char* text, uint32_t length, uint32_t* flags);
uint32_t zq_utf8_to_upper(uint8_t* out, uint32_t out_size, const uint8_t* text, uint32_t length, uint32_t* flags);
bool zq_utf8_buffer_analyse(uint32_t* leading, uint32_t* trailing, const uint8_t* buffer, uint32_t length);

// ---- number parsers ----
// Every character of the counted text must belong to the number. An empty
// text gives 0 and true. On failure the target keeps its value (the 64-bit
// forms of parseToUnsigned and parseToSigned may hold a partial value).
bool parseToUnsigned(uint64_t* out, const char* text, size_t length, uint8_t base);
bool parseToUnsigned(uint32_t* out, const char* text, size_t length, uint8_t base);
bool parseToUnsigned(uint16_t* out, const char* text, size_t length, uint8_t base);
bool parseToUnsigned(uint8_t* out, const char* text, size_t length, uint8_t base);
bool parseToSigned(int64_t* out, const char* text, size_t length);
bool parseToSigned(int32_t* out, const char* text, size_t length);
bool parseToSigned(int16_t* out, const char* text, size_t length);
bool parseToSigned(int8_t* out, const char* text, size_t length);
bool parseToTimeT(int64_t* out, const char* text, size_t length);
bool parseToUnsignedFixedPoint(uint64_t* out, const char* text, size_t length, uint8_t decimals);
bool parseToUnsignedFixedPoint(uint32_t* out, const char* text, size_t length, uint8_t decimals);
bool parseToUnsignedFixedPoint(uint16_t* out, const char* text, size_t length, uint8_t decimals);
bool parseToUnsignedFixedPoint(uint8_t* out, const char* text, size_t length, uint8_t decimals);
bool parseSeparatedNumbers(uint32_t* out, uint32_t count, const char* text, uint32_t length, char separator);
