/*
 * Readers for packed parameter strings and for command-line arguments, plus number and hash
 * helpers. The packed readers return true only for a name found with a usable value, and leave the
 * output as it was when the name is absent. The command-line readers always store either the
 * parsed argument or the default. A tool runs all its readers with one zeroed parameter_tracker,
 * and then passes the same tracker to zq_media_util_assert_no_remaining_parameters, so that any
 * argument no reader took stops the process.
 */
#pragma once
// Packed parameter strings ("name=value;name=value"): the option texts of
// media objects and the environment, with typed readers. Also name=value
// command-line readers with a help listing for stand-alone media tools, and
// small number and hash helpers.

#include <cstdint>

bool parse_packed_parameter_string_int(const char* text, const char* name, int* out);
bool parse_packed_parameter_string_float(const char* text, const char* name, float* out);
bool parse_packed_parameter_string_string(const char* text, const char* name, char* buffer, int buffer_size);
bool parse_packed_parameter_string_bool(const char* text, const char* name, bool* out);
bool parse_packed_parameter_string_s16(const char* text, const char* name, int16_t* out);
bool parse_packed_parameter_string_s32(const char* text, const char* name, int32_t* out);
bool parse_packed_parameter_string_u32(const char* text, const char* name, uint32_t* out);

// Arguments at this index or later can never be marked; the remaining-parameter report always
// lists them.
#define PARAMETER_TRACKER_MAX_PARAMETERS 32

struct parameter_tracker
{
    // used[i] is set to 1 when a reader takes argv[i] and is never cleared, so the tracker must
    // start zeroed.
    uint8_t used[PARAMETER_TRACKER_MAX_PARAMETERS];
};

// Filled by zq_media_util_parse_common_parameters. After it runs, subtest is -1 when no subtest
// argument is given and -2 when return_num_subtests is nonzero, and speedup defaults to -1.
struct media_app_common_parameters
{
    int32_t return_supports_parallel_execution;
    int32_t return_num_subtests;
    int32_t subtest;
    int32_t speedup;
    int32_t num_threads;
};

// Defined in zq_packed_parameters.cpp; once true, every command-line reader prints its help line.
extern bool zq_media_util_get_parameter_help;

bool zq_media_util_get_help(int argc, const char* const* argv);
void zq_media_util_get_int_parameter(int argc, const char* const* argv, const char* name, int* out, int default_value,
                                     const char* help_text, parameter_tracker* tracker, int min, int max);
void zq_media_util_get_float_parameter(int argc, const char* const* argv, const char* name, float* out,
                                       float default_value, const char* help_text, parameter_tracker* tracker,
                                       float min, float max);
// The output is a heap copy (free()) of the value or the default, or null.
void zq_media_util_get_string_parameter(int argc, const char* const* argv, const char* name, const char** out,
                                        const char* default_value, const char* help_text, parameter_tracker* tracker);
void zq_media_util_parse_common_parameters(int argc, const char* const* argv, media_app_common_parameters* params,
                                           parameter_tracker* tracker);
uint32_t zq_media_util_remaining_parameters(int argc, const char* const* argv, parameter_tracker* tracker, char* text,
                                            uint32_t size);
void zq_media_util_assert_no_remaining_parameters(int argc, const char* const* argv, parameter_tracker* tracker);

uint32_t zq_media_util_atoh(const char* text);
uint32_t zq_media_util_parse_unsigned(const char* text);
uint32_t zq_media_util_block_hash(const uint8_t* bytes, uint32_t length);
void dump_block_u8(const char* label, const uint8_t* bytes, int stride, int width, int rows);
void dump_block_s16(const char* label, const int16_t* values, int stride, int width, int rows);
