#pragma once
// One test driver per process, a scratch directory for generated media,
// and small helpers to wait for and read the statuses of an object.

#include <string>
#include <vector>

#include "media/media_framework/fixtures/mf_driver_fixture.h"

namespace mf_audio_file_test {

using mf_fixture::output_of;
using mf_fixture::report_value;
using mf_fixture::run;
using mf_fixture::wait_until;
using mf_testing::ZqMfTestDriver;

inline const std::string& scratch()
{
    static const std::string dir = mf_fixture::make_scratch_removed_at_exit("mf_audio_file");
    return dir;
}

inline ZqMfTestDriver* driver()
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("audio file test", scratch());
    return d;
}

inline std::vector<std::string> texts(mf_object_handle_t object, mf_status_t type)
{
    return mf_fixture::texts_of(driver(), object, type);
}

inline std::vector<std::string> reports(mf_object_handle_t object, const std::string& name)
{
    return mf_fixture::named(texts(object, MF_STATUS_REPORT), name);
}

inline mf_object_t* object_of(mf_object_handle_t handle)
{
    return mf_lookup_object(driver()->framework(), handle);
}

// Errors of an object other than the markers that send() uses.
inline std::vector<std::string> errors(mf_object_handle_t object)
{
    std::vector<std::string> out;
    for (const std::string& t : texts(object, MF_STATUS_ERROR))
        if (t.find("zz_applied_") == std::string::npos && t != "Unrecognised audio file message." &&
            t != "Unrecognised audio streamer message.")
            out.push_back(t);
    return out;
}

// Sends a control text and waits until the object has applied it.
inline void send(mf_object_handle_t handle, const std::string& text, const std::string& type = "audio_file")
{
    mf_fixture::send_applied(driver(), handle, text, {}, type);
}

} // namespace mf_audio_file_test
