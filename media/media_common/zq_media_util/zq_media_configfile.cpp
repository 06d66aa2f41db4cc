/*
 * Reads single values from the media configuration file and keeps the process-wide debug directory
 * and company name that locate that file. Two groups of globals are built lazily. The first is the
 * settings, kept under their own lock and changed or read through the media_set/get functions. The
 * second is the names, meaning the configuration path and the dump-file prefix; these are derived
 * from the settings on the first file read and never rebuilt, so settings changed later do not
 * move them. Each getter opens the file, scans it with find_value and closes it again, so an edit
 * shows up on the next call.
 */
#include "media/media_common/zq_media_util/zq_media_configfile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/include/zq_lock/zq_lock.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_ntp/zq_ntp.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

constexpr int kPathSize = 512;
constexpr int kCompanySize = 128;
constexpr int kPrefixSize = 256;
constexpr int kLineSize = 256;
constexpr int kShortValue = 16;

// Both strings are read and written only under lock once settings_setup has run.
struct Settings
{
    zq_lock_t lock;
    char debug_path[kPathSize];
    char company[kCompanySize];
};

Settings g_settings;
std::atomic<int> g_settings_started{0};
std::atomic<int> g_settings_ready{0};

char g_config_path[kPathSize];
char g_dump_prefix[kPrefixSize];
std::atomic<int> g_names_started{0};
std::atomic<int> g_names_ready{0};

// Runs the set-up once. The thread that wins the compare-exchange initialises the lock and the
// defaults, then publishes ready. Any thread arriving meanwhile sleeps in steps of 1 until ready
// is set, so no caller takes the lock before zq_lock_init has run.
void settings_setup()
{
    if (g_settings_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_settings_started.compare_exchange_strong(expected, 1)) {
        zq_lock_init(&g_settings.lock, "media settings");
        g_settings.debug_path[0] = '\0';
        zq_string_copy(g_settings.company, kCompanySize, "Orvel");
        zq_barrier();
        g_settings_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_settings_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

bool is_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Builds the names once. The configuration path joins the debug directory, the company name and
// "config.txt" with no separator, so a directory without a trailing separator runs straight into
// the company name. Every byte of the time stamp that is not an ASCII letter or digit becomes '_',
// e.g. "zq_trace_a:b c" turns into "zq_trace_a_b_c", so the prefix holds only letters, digits and
// underscores.
void names_setup()
{
    if (g_names_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_names_started.compare_exchange_strong(expected, 1)) {
        char path[kPathSize];
        char company[kCompanySize];
        media_get_debug_file_path(path, kPathSize, "");
        media_get_company_name(company, kCompanySize);
        zq_sprintf(g_config_path, kPathSize, "%s%sconfig.txt", path, company);

        char stamp[kPrefixSize];
        char time_text[128];
        // A failed or empty time print leaves the stamp as just "zq_trace_".
        if (zq_sprint_ntp_time(time_text, sizeof(time_text), zq_ntp_time_now()) <= 0)
            time_text[0] = '\0';
        zq_sprintf(stamp, kPrefixSize, "zq_trace_%s", time_text);
        for (char* c = stamp; *c != '\0'; c++) {
            if (!is_letter_or_digit(*c))
                *c = '_';
        }
        zq_sprintf(g_dump_prefix, kPrefixSize, "%s%s_", path, stamp);
        zq_barrier();
        g_names_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_names_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

// Reads the key's value from the configuration file into value (size bytes).
bool read_value(const char* key, char* value, int size)
{
    // The names are built before the first open, so g_config_path is set here. A missing or
    // unreadable file counts as key not found.
    names_setup();
    FILE* f = fopen(g_config_path, "r");
    if (f == nullptr)
        return false;
    const bool found = zq_configfile_detail::find_value(f, key, value, size);
    fclose(f);
    return found;
}

} // namespace

namespace zq_configfile_detail {

// Returns the value on the first line that is not a '#' line, contains key anywhere and has an '='
// after it. The key is matched as a substring, so the key "trace" also matches a
// "media_trace_enabled = on" line.
bool find_value(FILE* f, const char* key, char* value, int size)
{
    if (key == nullptr || key[0] == '\0')
        return false;
    char line[kLineSize];
    while (fgets(line, kLineSize, f) != nullptr) {
        if (line[0] == '#')
            continue;
        const char* at = strstr(line, key);
        if (at == nullptr)
            continue;
        const char* equals = strchr(at + strlen(key), '=');
        if (equals == nullptr)
            continue;
        const char* v = equals + 1;
        // Only leading spaces are skipped. Tabs and trailing spaces stay part of the value.
        while (*v == ' ')
            v++;
        size_t n = strcspn(v, "\r\n");
        // With no room (size <= 0) the key still reports found, but nothing is written.
        if (size <= 0)
            return true;
        // Cuts the value to size-1 bytes: a 30-byte value read with size 16 keeps 15 bytes plus
        // the NUL.
        if (n > size_t(size - 1))
            n = size_t(size - 1);
        memcpy(value, v, n);
        value[n] = '\0';
        return true;
    }
    return false;
}

// Matches exactly and case-sensitively against the four words for each answer. Anything else,
// "True" included, returns false and leaves *out unchanged.
bool parse_bool(const char* value, bool* out)
{
    static const char* const kTrue[] = {"true", "on", "1", "yes"};
    static const char* const kFalse[] = {"false", "off", "0", "no"};
    for (const char* word : kTrue) {
        if (strcmp(value, word) == 0) {
            *out = true;
            return true;
        }
    }
    for (const char* word : kFalse) {
        if (strcmp(value, word) == 0) {
            *out = false;
            return true;
        }
    }
    return false;
}

} // namespace zq_configfile_detail

// out is cleared first, so a miss leaves an empty string. With size 1 a found key still returns
// true, but the result stays empty.
bool zq_configfile_get_string_parameter(const char* key, char* out, int size)
{
    if (out == nullptr)
        return false;
    if (size > 0)
        out[0] = '\0';
    char value[kLineSize];
    if (!read_value(key, value, kLineSize))
        return false;
    if (size > 1)
        zq_string_copy(out, uint32_t(size), value);
    return true;
}

// The value is cut to 15 characters before strtol. Text with no leading digits yields 0 and still
// returns true.
bool zq_configfile_get_int_parameter(const char* key, int32_t* out)
{
    char value[kShortValue];
    if (!read_value(key, value, kShortValue))
        return false;
    *out = int32_t(strtol(value, nullptr, 10));
    return true;
}

bool zq_configfile_get_bool_parameter(const char* key, bool* out)
{
    char value[kShortValue];
    if (!read_value(key, value, kShortValue))
        return false;
    return zq_configfile_detail::parse_bool(value, out);
}

// The bool read runs names_setup, so g_dump_prefix is built before it is used here. The return
// value is the written length capped at size.
int zq_configfile_get_file_prefix(const char* key, char* out, uint32_t size)
{
    bool on = false;
    if (!zq_configfile_get_bool_parameter(key, &on) || !on)
        return 0;
    return int(zq_text_append(out, size, "%s%s", g_dump_prefix, key));
}

// The create is not exclusive, so each open truncates any earlier dump of the same name.
FILE* zq_configfile_debug_open(const char* key)
{
    bool on = false;
    if (!zq_configfile_get_bool_parameter(key, &on) || !on)
        return nullptr;
    char name[kPathSize];
    zq_sprintf(name, kPathSize, "%s%s", g_dump_prefix, key);
    zq_printf("configfile debug: name is %s\n", name);
    return zq_media_debug_file_create(name, false);
}

// A null path stores an empty string. The new value affects the derived names only when it is set
// before the first configuration read.
void media_set_debug_file_path(const char* path)
{
    settings_setup();
    zq_lock(&g_settings.lock);
    zq_string_copy(g_settings.debug_path, kPathSize, path != nullptr ? path : "");
    zq_unlock(&g_settings.lock);
}

void media_set_company_name(const char* name)
{
    settings_setup();
    zq_lock(&g_settings.lock);
    zq_string_copy(g_settings.company, kCompanySize, name != nullptr ? name : "");
    zq_unlock(&g_settings.lock);
}

// The directory and file_name are joined under the lock, so both parts come from one consistent
// setting.
void media_get_debug_file_path(char* out, int size, const char* file_name)
{
    settings_setup();
    if (out == nullptr || size <= 0)
        return;
    zq_lock(&g_settings.lock);
    zq_sprintf(out, uint32_t(size), "%s%s", g_settings.debug_path, file_name != nullptr ? file_name : "");
    zq_unlock(&g_settings.lock);
}

void media_get_company_name(char* out, int size)
{
    settings_setup();
    if (out == nullptr || size <= 0)
        return;
    zq_lock(&g_settings.lock);
    zq_string_copy(out, uint32_t(size), g_settings.company);
    zq_unlock(&g_settings.lock);
}

const char* zq_configfile_path()
{
    names_setup();
    return g_config_path;
}

const char* zq_configfile_dump_prefix()
{
    names_setup();
    return g_dump_prefix;
}
