#pragma once
// The media configuration file (plain "key = value" lines, '#' comments), the
// media debug directory, the company name and the names of debug dump files.

#include <cstdint>
#include <cstdio>

bool zq_configfile_get_string_parameter(const char* key, char* out, int size);
bool zq_configfile_get_int_parameter(const char* key, int32_t* out);
bool zq_configfile_get_bool_parameter(const char* key, bool* out);
// When the key reads true: out = dump-file prefix + key; returns its length, else 0.
int zq_configfile_get_file_prefix(const char* key, char* out, uint32_t size);
// When the key reads true: opens dump-file prefix + key for writing (see zq_media_debug_file.h).
FILE* zq_configfile_debug_open(const char* key);

void media_set_debug_file_path(const char* path);
void media_set_company_name(const char* name);
void media_get_debug_file_path(char* out, int size, const char* file_name);
void media_get_company_name(char* out, int size);

// Names derived once at the first configuration-file call.
const char* zq_configfile_path();
const char* zq_configfile_dump_prefix();

namespace zq_configfile_detail {
// Scans an open stream as a configuration-file read does; value bounded by size.
bool find_value(FILE* f, const char* key, char* value, int size);
bool parse_bool(const char* value, bool* out);
}
