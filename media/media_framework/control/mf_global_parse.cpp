// Parsing of global messages (object handle 0) into mf_global_message_t.
// The parser works in place: it writes NULs at line ends and at the spaces
// that end names, keys and values, so string fields point into the text.
#include <cstddef>
#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_control_text.h"

namespace {

// Selects how parse_value stores a value: integer kinds parse into a field of that width, word
// kinds store an int32_t code, and the last two are handled by the message loop before parse_value
// is reached.
enum field_type
{
    F_U64,
    F_U64_HEX,
    F_U32,
    F_U16,
    F_U8,
    F_S32,
    F_WORD,        // keyword list; other words map to the list's last code
    F_WORD0,       // the same with codes from 0 (the first word is 0)
    F_BARE_FLAG,   // presence sets flag and value
    F_HANDLE_LIST  // destroy_font handles
};

// One accepted parameter key of a message. The value goes offset bytes into the record. When
// present_offset is not NO_FLAG, the byte there is set to 1 as soon as the key's line is seen,
// even if its value is missing or fails to parse. Each table ends with an entry whose key is null.
struct key_spec
{
    const char* key;
    field_type type;
    size_t offset;
    ptrdiff_t present_offset;  // -1: no presence flag
    const char* const* words;  // F_WORD: words for codes 1..n; unknown gives n + 1
};

#define FIELD(rec, f) offsetof(rec, f)
#define NO_FLAG (-1)

// With F_WORD0 on profile_type, none gives 0, content gives 1 and any other word gives 2.
const char* const kProfileWords[] = {"none", "content", nullptr};
// As F_WORD codes: image_argb 1, image_png 2, audio_pcm16 3, audio_wav 4, anything else 5.
const char* const kFormatWords[] = {"image_argb", "image_png", "audio_pcm16", "audio_wav", nullptr};
const char* const kStateWords[] = {"sleep", "idle", "running", nullptr};
const char* const kYesNoWords[] = {"yes", "no", nullptr};
const char* const kOnOffWords[] = {"on", "off", nullptr};

const key_spec kCreateKeys[] = {
    {"handle", F_U64, FIELD(mf_global_create_t, handle), NO_FLAG, nullptr},
    {"priority", F_S32, FIELD(mf_global_create_t, priority), FIELD(mf_global_create_t, priority_present), nullptr},
    {"min_throttle_level", F_S32, FIELD(mf_global_create_t, min_throttle_level),
     FIELD(mf_global_create_t, min_throttle_level_present), nullptr},
    {"max_throttle_level", F_S32, FIELD(mf_global_create_t, max_throttle_level),
     FIELD(mf_global_create_t, max_throttle_level_present), nullptr},
    {"profile_type", F_WORD0, FIELD(mf_global_create_t, profile_type), NO_FLAG, kProfileWords},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};

const key_spec kHandleKeys[] = {{"handle", F_U64, FIELD(mf_global_handle_t, handle), NO_FLAG, nullptr},
                                {nullptr, F_U64, 0, NO_FLAG, nullptr}};

const key_spec kCheckingKeys[] = {
    {"mask", F_U64_HEX, FIELD(mf_global_object_handle_checking_t, mask), NO_FLAG, nullptr},
    {"bits", F_U64_HEX, FIELD(mf_global_object_handle_checking_t, bits), NO_FLAG, nullptr},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};

// connect and disconnect share this table; speculative takes no value, and its line alone sets
// both the field and its presence byte.
const key_spec kConnectKeys[] = {
    {"producer_handle", F_U64, FIELD(mf_global_connect_t, producer_handle), NO_FLAG, nullptr},
    {"producer_index", F_U16, FIELD(mf_global_connect_t, producer_index), NO_FLAG, nullptr},
    {"consumer_handle", F_U64, FIELD(mf_global_connect_t, consumer_handle), NO_FLAG, nullptr},
    {"consumer_index", F_U16, FIELD(mf_global_connect_t, consumer_index), NO_FLAG, nullptr},
    {"speculative", F_BARE_FLAG, FIELD(mf_global_connect_t, speculative),
     FIELD(mf_global_connect_t, speculative_present), nullptr},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};

const key_spec kLoadFontKeys[] = {{"font_index", F_U8, FIELD(mf_global_load_font_t, font_index), NO_FLAG, nullptr},
                                  {nullptr, F_U64, 0, NO_FLAG, nullptr}};

const key_spec kDestroyFontKeys[] = {
    {"font_index", F_U8, FIELD(mf_global_destroy_font_t, font_index), NO_FLAG, nullptr},
    {"handles", F_HANDLE_LIST, FIELD(mf_global_destroy_font_t, handles), NO_FLAG, nullptr},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};

const key_spec kBlobUploadKeys[] = {
    {"handle", F_U64, FIELD(mf_global_blob_upload_t, handle), NO_FLAG, nullptr},
    {"format", F_WORD, FIELD(mf_global_blob_upload_t, format), NO_FLAG, kFormatWords},
    {"image_width", F_U32, FIELD(mf_global_blob_upload_t, image_width),
     FIELD(mf_global_blob_upload_t, image_width_present), nullptr},
    {"image_height", F_U32, FIELD(mf_global_blob_upload_t, image_height),
     FIELD(mf_global_blob_upload_t, image_height_present), nullptr},
    {"image_stride", F_U32, FIELD(mf_global_blob_upload_t, image_stride),
     FIELD(mf_global_blob_upload_t, image_stride_present), nullptr},
    {"audio_sample_rate", F_U32, FIELD(mf_global_blob_upload_t, audio_sample_rate),
     FIELD(mf_global_blob_upload_t, audio_sample_rate_present), nullptr},
    {"audio_num_channels", F_U32, FIELD(mf_global_blob_upload_t, audio_num_channels),
     FIELD(mf_global_blob_upload_t, audio_num_channels_present), nullptr},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};

const key_spec kBlobCopyKeys[] = {
    {"source_handle", F_U64, FIELD(mf_global_blob_copy_t, source_handle), NO_FLAG, nullptr},
    {"dest_handle", F_U64, FIELD(mf_global_blob_copy_t, dest_handle), NO_FLAG, nullptr},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};

// set_activity, recording and rtp_video_packet_pacing all fill mf_global_word_t's value: sleep,
// idle and running give 1 to 3, yes and no give 1 and 2, and any other word gives the next code.
const key_spec kStateKeys[] = {{"state", F_WORD, FIELD(mf_global_word_t, value), NO_FLAG, kStateWords},
                               {nullptr, F_U64, 0, NO_FLAG, nullptr}};
const key_spec kEnabledKeys[] = {{"enabled", F_WORD, FIELD(mf_global_word_t, value), NO_FLAG, kYesNoWords},
                                 {nullptr, F_U64, 0, NO_FLAG, nullptr}};
const key_spec kAsyncKeys[] = {
    {"target_time", F_U64, FIELD(mf_global_asynchronous_run_t, target_time), NO_FLAG, nullptr},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};
const key_spec kExtraDebugKeys[] = {
    {"synchronize_debug", F_WORD, FIELD(mf_global_extra_debug_t, synchronize_debug),
     FIELD(mf_global_extra_debug_t, synchronize_debug_present), kOnOffWords},
    {nullptr, F_U64, 0, NO_FLAG, nullptr}};
const key_spec kPingKeys[] = {{"sequence_number", F_U32, FIELD(mf_global_ping_t, sequence_number), NO_FLAG, nullptr},
                              {"timestamp_last", F_U64, FIELD(mf_global_ping_t, timestamp_last), NO_FLAG, nullptr},
                              {"timestamp_now", F_U64, FIELD(mf_global_ping_t, timestamp_now), NO_FLAG, nullptr},
                              {nullptr, F_U64, 0, NO_FLAG, nullptr}};

enum argument_kind
{
    ARG_NONE,
    ARG_CREATE,
    ARG_REST  // the rest of line 1 into the record's first string field
};

// One global message: its first-line name, its parameter keys and how the rest of its first line
// is taken.
struct message_spec
{
    const char* name;
    const key_spec* keys;  // null: parameter lines are not read
    argument_kind argument;
};

// In the order of the message codes 1..22.
const message_spec kMessages[] = {
    {"create", kCreateKeys, ARG_CREATE},
    {"destroy", kHandleKeys, ARG_NONE},
    {"object_handle_checking", kCheckingKeys, ARG_NONE},
    {"connect", kConnectKeys, ARG_NONE},
    {"disconnect", kConnectKeys, ARG_NONE},
    {"load_font", kLoadFontKeys, ARG_REST},
    {"destroy_font", kDestroyFontKeys, ARG_NONE},
    {"blob_upload", kBlobUploadKeys, ARG_NONE},
    {"blob_copy", kBlobCopyKeys, ARG_NONE},
    {"blob_destroy", kHandleKeys, ARG_NONE},
    {"blob_download", kHandleKeys, ARG_NONE},
    {"debug", nullptr, ARG_REST},
    {"set_activity", kStateKeys, ARG_NONE},
    {"recording", kEnabledKeys, ARG_NONE},
    {"recording_filename", nullptr, ARG_REST},
    {"key_value_restore", nullptr, ARG_NONE},
    {"asynchronous_run", kAsyncKeys, ARG_NONE},
    {"extra_debug", kExtraDebugKeys, ARG_NONE},
    {"request_status_report", nullptr, ARG_NONE},
    {"flush_cached_memory", nullptr, ARG_NONE},
    {"rtp_video_packet_pacing", kEnabledKeys, ARG_NONE},
    {"ping", kPingKeys, ARG_NONE},
};

// Sends an error for report_handle through mf_errorf, filling up to three string arguments (empty
// by default); with a null context nothing is reported, so the parser can run without one.
void report(mf_global_context* ctx, mf_object_handle_t handle, const char* fmt, const char* a, const char* b = "",
            const char* c = "")
{
    if (ctx != nullptr)
        mf_errorf(ctx, handle, fmt, a, b, c);
}

// Finds value's 1-based position in the null-terminated words list, or one past the last word when
// it is absent: for kStateWords, idle gives 2 and an unknown word gives 4.
int32_t word_code(const char* const* words, const char* value)
{
    int32_t code = 1;
    for (; words[code - 1] != nullptr; ++code)
        if (strcmp(words[code - 1], value) == 0)
            return code;
    return code;
}

// Stores value into the field at spec.offset with the width and base its type names. Returns the
// parser's result for integers, and true for word kinds, whose unknown words still get a code.
bool parse_value(const key_spec& spec, uint8_t* record, const char* value, size_t length)
{
    void* field = record + spec.offset;
    switch (spec.type) {
    case F_U64:
        return parseToUnsigned(static_cast<uint64_t*>(field), value, length, 10);
    case F_U64_HEX:
        return parseToUnsigned(static_cast<uint64_t*>(field), value, length, 16);
    case F_U32:
        return parseToUnsigned(static_cast<uint32_t*>(field), value, length, 10);
    case F_U16:
        return parseToUnsigned(static_cast<uint16_t*>(field), value, length, 10);
    case F_U8:
        return parseToUnsigned(static_cast<uint8_t*>(field), value, length, 10);
    case F_S32:
        return parseToSigned(static_cast<int32_t*>(field), value, length);
    case F_WORD:
        *static_cast<int32_t*>(field) = word_code(spec.words, value);
        return true;
    case F_WORD0:
        *static_cast<int32_t*>(field) = word_code(spec.words, value) - 1;
        return true;
    default:
        return true;
    }
}

// The values after the key, single spaces apart; at most 16, each line replaces the list.
void parse_handles(mf_global_context* ctx, mf_object_handle_t report_handle, const char* message_name,
                   mf_global_destroy_font_t* record, char* values)
{
    // Clearing the count and the array first makes a repeated handles line replace the earlier
    // list instead of appending to it.
    record->num_handles = 0;
    memset(record->handles, 0, sizeof(record->handles));
    char* p = values;
    // Values beyond MF_DESTROY_FONT_MAX_HANDLES are left unread; each pass takes the token up to
    // the next single space, so two spaces in a row give an empty token.
    while (record->num_handles < MF_DESTROY_FONT_MAX_HANDLES) {
        char* space = strchr(p, ' ');
        const size_t length = space != nullptr ? size_t(space - p) : strlen(p);
        uint64_t handle = 0;
        // A token that fails to parse is cut at its space, so the report shows only that token,
        // and it is kept as handle 0 in its slot: handles 5 x 7 gives 5, 0, 7 with a count of 3
        // and one report.
        if (!parseToUnsigned(&handle, p, length, 10)) {
            if (space != nullptr)
                *space = '\0';
            report(ctx, report_handle, "Unable to parse %s for parameter %s.%s", p, message_name, "handles");
            handle = 0;
        }
        record->handles[record->num_handles++] = handle;
        if (space == nullptr)
            break;
        p = space + 1;
    }
}

} // namespace

// Parses one global message from text in place and returns its code, 1 to 22 in kMessages order,
// with message->kind set to it. Returns 0 with kind 0 when the name is unknown. Parameter errors
// are reported and skipped, so the message still returns its code.
int mf_process_global_message(mf_global_context* ctx, mf_object_handle_t report_handle,
                              mf_global_message_t* message, char* text, uint32_t length)
{
    // Zeroing first leaves every absent field, presence byte and string pointer at 0 or null.
    memset(static_cast<void*>(message), 0, sizeof(*message));
    mf_control_text cursor(text, length);
    char* line = cursor.next_line();
    if (line == nullptr)
        line = text + cursor.end_offset();  // empty text: an empty name
    // The name is the first line up to its first space; argument points past that space, or is
    // null when the line has no space.
    char* argument = strchr(line, ' ');
    if (argument != nullptr)
        *argument++ = '\0';
    const message_spec* spec = nullptr;
    int code = 0;
    // The position in kMessages plus one is the message code, so the table's order defines the
    // codes.
    for (size_t i = 0; i < sizeof(kMessages) / sizeof(kMessages[0]); ++i) {
        if (strcmp(kMessages[i].name, line) == 0) {
            spec = &kMessages[i];
            code = int(i) + 1;
            break;
        }
    }
    if (spec == nullptr) {
        report(ctx, report_handle, "Unrecognised message %s to global.", line);
        return 0;
    }
    message->kind = code;
    // Every record type's offsets are applied from the address of message->create, so each record
    // is read back from that same address.
    uint8_t* record = reinterpret_cast<uint8_t*>(&message->create);
    // For create, the first word after the name is the type name and everything after the next
    // space is the object name, which is null when there is none; with no argument at all, both
    // stay null.
    if (spec->argument == ARG_CREATE && argument != nullptr) {
        char* space = strchr(argument, ' ');
        if (space != nullptr)
            *space++ = '\0';
        message->create.type_name = argument;
        message->create.object_name = space;
    } else if (spec->argument == ARG_REST) {
        // load_font's path, the debug line and the recording file name share the first field.
        *reinterpret_cast<const char**>(record) = argument;
    }
    // Messages without a key table ignore every later line.
    if (spec->keys == nullptr)
        return code;
    while (char* parameter = cursor.next_line()) {
        if (*parameter == '\0')
            continue;
        char* value = strchr(parameter, ' ');
        if (value != nullptr)
            *value++ = '\0';
        const key_spec* key = spec->keys;
        while (key->key != nullptr && strcmp(key->key, parameter) != 0)
            ++key;
        if (key->key == nullptr) {
            report(ctx, report_handle, "Unrecognised parameter %s in %s to global.", parameter, spec->name);
            continue;
        }
        // The presence byte is set before the value is checked, so a key line with no value still
        // counts as present while its field keeps its earlier value.
        if (key->present_offset != NO_FLAG)
            record[key->present_offset] = 1;
        if (key->type == F_BARE_FLAG) {
            record[key->offset] = 1;
            continue;
        }
        if (value == nullptr)
            continue;
        // The handle list takes the whole rest of the line; the other kinds take only the first
        // word of the value and ignore the rest.
        if (key->type == F_HANDLE_LIST) {
            parse_handles(ctx, report_handle, spec->name, &message->destroy_font, value);
            continue;
        }
        char* space = strchr(value, ' ');
        if (space != nullptr)
            *space = '\0';
        // A value that fails to parse is reported, and the remaining lines are still read.
        if (!parse_value(*key, record, value, strlen(value)))
            report(ctx, report_handle, "Unable to parse %s for parameter %s.%s", value, spec->name, key->key);
    }
    return code;
}
