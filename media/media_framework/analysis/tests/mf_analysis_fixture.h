/*
 * Helpers that drive an analysis object through the shared test driver: they reach its context,
 * send it text, and filter the driver's status log into that object's reports and errors. They
 * also parse report lines, write executable shell scripts into scratch space, and read files or
 * command output. Analysis owns one object's lifetime: connect records each producer link so the
 * destructor can undo it before destroying the object, and start and stop block until the matching
 * report arrives.
 */
#pragma once
// Analysis objects through the test driver: their context, their reports
// and errors, stand-in comparison programs, and indexed connections.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "media/media_framework/analysis/mf_analysis.h"
#include "media/media_framework/video_modifier/tests/mf_video_picture_fixture.h"
#include "media/mf_remote/routing/mf_remote.h"

namespace mf_analysis_test {

using namespace mf_video_picture_test;

inline mf_analysis_context* context(mf_object_handle_t h)
{
    return static_cast<mf_analysis_context*>(object_of(h)->state);
}

inline void apply(mf_object_handle_t h, const std::string& text)
{
    send(h, text, "analysis");
}

// Reports of an object whose first line is name, in order.
inline std::vector<std::string> reports(mf_object_handle_t h, const std::string& name)
{
    std::vector<std::string> out;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == h && s.type == MF_STATUS_REPORT && s.text.rfind(name + "\n", 0) == 0)
            out.push_back(s.text);
    return out;
}

inline std::string wait_report(mf_object_handle_t h, const std::string& name, size_t count = 1,
                               int timeout_ms = 60000)
{
    // count is one-based and must be at least 1; an empty string means the wait timed out, which
    // callers check with empty().
    if (!wait_until([&] { return reports(h, name).size() >= count; }, timeout_ms))
        return std::string();
    return reports(h, name)[count - 1];
}

// Errors of an object other than the markers of send() and the applier's answer to them.
inline std::vector<std::string> analysis_errors(mf_object_handle_t h)
{
    std::vector<std::string> out;
    bool after_marker = false;
    for (const mf_testing::status_entry& s : driver()->statuses()) {
        if (s.object != h || s.type != MF_STATUS_ERROR)
            continue;
        // A marker entry is dropped, and so is one "Unrecognised analysis message." directly after
        // it. For example, marker, unrecognised, unrecognised keeps only the second unrecognised.
        const bool marker = s.text.find("zz_applied_") != std::string::npos;
        if (!marker && !(after_marker && s.text == "Unrecognised analysis message."))
            out.push_back(s.text);
        after_marker = marker;
    }
    return out;
}

// "Key value" lines of a report.
inline std::map<std::string, std::string> lines_of(const std::string& report)
{
    std::map<std::string, std::string> out;
    std::istringstream in(report);
    std::string line;
    // The first line is the report's name and is skipped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos)
            out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

inline std::string script(const std::string& name, const std::string& body)
{
    const std::string path = scratch() + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before chmod makes
    // the file owner-executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0700);
    return path;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    // lstat counts a symbolic link as existing even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

inline long size_of(const std::string& path)
{
    struct stat st;
    // stat follows links; -1 stands for a path that cannot be stat'ed.
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard output of a shell command line the test itself wrote.
inline std::string slurp_command(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// An analysis object, disconnected from its producers and destroyed at the end.
struct Analysis
{
    mf_object_handle_t handle;
    struct Link
    {
        mf_object_handle_t producer;
        uint8_t out;
        uint8_t in;
    };
    std::vector<Link> links;
    explicit Analysis(mf_object_handle_t h) : handle(h) { EXPECT_TRUE(driver()->create(h, "analysis")); }
    ~Analysis()
    {
        // Links are undone before destroy so no producer still feeds the object as it goes.
        for (const Link& l : links)
            mf_remote_disconnect(driver()->framework(), driver()->framework(), l.producer, l.out, handle, l.in);
        driver()->destroy(handle);
        // Waits until the object is gone or its state has been freed.
        wait_until([&] { return object_of(handle) == nullptr || object_of(handle)->state == nullptr; });
    }
    mf_analysis_context* c() { return context(handle); }
    void send(const std::string& text) { apply(handle, text); }
    void connect(mf_object_handle_t producer, uint8_t out, uint8_t in)
    {
        links.push_back({producer, out, in});
        mf_remote_connect(driver()->framework(), driver()->framework(), producer, out, handle, in);
    }
    // Starts now and waits until the analysis runs.
    void start()
    {
        // Counting earlier reports first makes the wait look for a new one, not one left from an
        // earlier start.
        const size_t before = reports(handle, "AnalysisStartReport").size();
        send("start");
        ASSERT_FALSE(wait_report(handle, "AnalysisStartReport", before + 1).empty());
    }
    std::string stop()
    {
        const size_t before = reports(handle, "AnalysisReport").size();
        send("stop");
        // The longer limit covers a stop that waits for the comparison program to finish.
        return wait_report(handle, "AnalysisReport", before + 1, 120000);
    }
};

} // namespace mf_analysis_test
