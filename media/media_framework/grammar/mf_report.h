#pragma once
// Text reports of the object types: a name line and "Key value" lines built
// in a fixed buffer; an over-long report is cut and announced by an error.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"

struct mf_report_t
{
    const char* name;
    uint32_t length;  // what was appended, also beyond the buffer
    char text[MF_REPORT_TEXT_SIZE];
};

// Starts the report with "name\n".
void mf_report_begin(mf_report_t* report, const char* name);
void mf_report_appendf(mf_report_t* report, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Room for a writer that fills the buffer itself (engine report writers):
// write at mf_report_tail up to mf_report_room bytes, then advance by what it wrote.
char* mf_report_tail(mf_report_t* report);
uint32_t mf_report_room(const mf_report_t* report);
void mf_report_advance(mf_report_t* report, uint32_t written);
// Sends the report; one longer than 16382 characters goes out cut, after
// the error "mf report overflow <name> (<length>/16383)".
void mf_report_send(mf_global_context* ctx, mf_object_handle_t handle, mf_report_t* report);

// Sends a JSON report, {"event": name, "report": content}, as a status of
// type MF_STATUS_JSON_REPORT whose text pointer is the address of that JSON
// value (valid only during the status call), not a text.
#include <string>
#include <nlohmann/json_fwd.hpp>
void mf_send_json_report(mf_global_context* ctx, mf_object_handle_t handle, const char* name,
                         const nlohmann::json& content);
// For a status callback that keeps what it is given: the JSON value of a
// type MF_STATUS_JSON_REPORT status written out as text.
std::string mf_json_report_text(const char* status_text);
