#pragma once
// Helpers for the media common tests: a fresh process for tests that need
// untouched process-wide state, and stdout capture for fatal paths.

#include <string>
#include <vector>

struct ChildResult
{
    bool exited = false;   // normal exit (else killed by a signal)
    int code = -1;         // exit code or signal number
    std::string output;    // stdout and stderr together
};

// Runs test Fresh.<name> in a new copy of this program (nothing initialised
// yet), with extra "KEY=value" environment entries and an optional working
// directory; the child skips every other test.
ChildResult run_fresh(const std::string& name, const std::vector<std::string>& extra_env = {},
                      const std::string& cwd = "");

// True inside the child started for test Fresh.<name>.
bool in_fresh(const char* name);

// Makes a private temporary directory; removed by the caller with remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& path);
std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);
