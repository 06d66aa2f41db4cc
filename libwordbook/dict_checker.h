#pragma once
// Client of the password-dictionary service: asks whether a word is acceptable.

#include <memory>
#include <string>

namespace dict {

class __attribute__((visibility("default"))) DictChecker {
public:
    // Connects to the UNIX socket "/tmp/dictd".
    DictChecker();
    // A path starting with '/' is a UNIX socket; anything else an IP literal (port 2628).
    explicit DictChecker(const std::string& address);
    ~DictChecker();
    DictChecker(const DictChecker&) = delete;
    DictChecker& operator=(const DictChecker&) = delete;

    // One request/reply exchange; returns the server's verdict unchanged.
    // Every failure raises std::runtime_error (or a class derived from it).
    bool check(const char* word);

    class Connection;

private:
    std::unique_ptr<Connection> conn_;
};

} // namespace dict
