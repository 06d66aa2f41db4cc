// Bounded text reports (see mf_report.h).
#include "media/media_framework/grammar/mf_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Lengths above this are announced as overflowing; the buffer still holds 16383 characters plus
// the NUL that send forces at its last byte.
constexpr uint32_t kLimit = MF_REPORT_TEXT_SIZE - 2;  // 16382
}

void mf_report_begin(mf_report_t* report, const char* name)
{
    report->name = name;
    report->length = 0;
    report->text[0] = '\0';
    mf_report_appendf(report, "%s\n", name);
}

// Clamped to the last byte, so after an overflow every writer lands on the terminator slot.
char* mf_report_tail(mf_report_t* report)
{
    const uint32_t at = report->length < MF_REPORT_TEXT_SIZE - 1 ? report->length : MF_REPORT_TEXT_SIZE - 1;
    return report->text + at;
}

// Past the buffer only one byte is offered, just enough for vsnprintf's NUL.
uint32_t mf_report_room(const mf_report_t* report)
{
    return report->length < MF_REPORT_TEXT_SIZE ? MF_REPORT_TEXT_SIZE - report->length : 1;
}

void mf_report_advance(mf_report_t* report, uint32_t written)
{
    report->length += written;
}

void mf_report_appendf(mf_report_t* report, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // vsnprintf returns the untruncated length, so length keeps counting past the buffer and send
    // can detect it; a negative result adds nothing.
    const int n = vsnprintf(mf_report_tail(report), mf_report_room(report), format, args);
    va_end(args);
    if (n > 0)
        report->length += uint32_t(n);
}

void mf_report_send(mf_global_context* ctx, mf_object_handle_t handle, mf_report_t* report)
{
    if (report->length > kLimit) {
        const size_t name_length = strcspn(report->name, "\n");
        mf_errorf(ctx, 0, "mf report overflow %.*s (%d/%d)", int(name_length), report->name, int(report->length),
                  MF_REPORT_TEXT_SIZE - 1);
    }
    // Terminates a cut report, so it goes out as exactly 16383 characters.
    report->text[MF_REPORT_TEXT_SIZE - 1] = '\0';
    mf_send_report(ctx, handle, report->text);
}

#include <nlohmann/json.hpp>

#include "media/media_framework/engine/mf_internal.h"

void mf_send_json_report(mf_global_context* ctx, mf_object_handle_t handle, const char* name,
                         const nlohmann::json& content)
{
    nlohmann::json report;
    report["event"] = name;
    report["report"] = content;
    // The status text is the address of this local value, which is valid only until the call
    // returns.
    mf_send_status(ctx, handle, MF_STATUS_JSON_REPORT, reinterpret_cast<const char*>(&report));
}

std::string mf_json_report_text(const char* status_text)
{
    return status_text != nullptr ? reinterpret_cast<const nlohmann::json*>(status_text)->dump() : std::string();
}
