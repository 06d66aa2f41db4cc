// quenda's children seen from outside: the processes /proc lists under its
// threads, and a thread's or process's niceness.
#pragma once

#include <sys/types.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quenda_test {

inline std::set<pid_t> childrenOf(pid_t pid)
{
    std::set<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return children;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        for (pid_t child = 0; list >> child;)
            children.insert(child);
    }
    closedir(dir);
    return children;
}

// The threads of a process.
inline std::vector<pid_t> threadsOf(pid_t pid)
{
    std::vector<pid_t> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return threads;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            threads.push_back(pid_t(std::stol(entry->d_name)));
    closedir(dir);
    return threads;
}

// A thread's (or a process's main thread's) niceness and name from its stat; false when gone.
inline bool niceOf(pid_t tid, int* nice, std::string* name = nullptr)
{
    std::ifstream in("/proc/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    if (name != nullptr)
        *name = text.substr(open + 1, close - open - 1);
    // After the name: state is field 3, nice field 19.
    std::istringstream fields(text.substr(close + 2));
    std::string value;
    for (int field = 3; field <= 19 && fields >> value; ++field)
        if (field == 19) {
            *nice = std::stoi(value);
            return true;
        }
    return false;
}

}  // namespace quenda_test
