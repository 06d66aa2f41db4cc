#pragma once
// curl as the browser in the background, so that a test can answer for the
// conference server while a request waits, and the answer it got.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "clients/backend/entry/tests/gateway_process.h"

namespace lanthorne_test {

// An HTTP answer as curl -i wrote it; status 0 when none came.
struct HttpAnswer
{
    int status = 0;
    std::string headers;
    std::string body;
    // The value of the first header of that name, or "<none>".
    std::string header(const std::string& name) const
    {
        const std::string key = "\r\n" + name + ": ";
        const size_t at = headers.find(key);
        if (at == std::string::npos)
            return "<none>";
        const size_t start = at + key.size();
        return headers.substr(start, headers.find("\r\n", start) - start);
    }
};

struct PendingCurl
{
    std::string file;
};

// curl for the path on the loopback port, its answer going to the file.
inline PendingCurl startCurl(const std::string& file, uint16_t port, const std::string& arguments,
                             const std::string& path)
{
    PendingCurl pending{file};
    runShell("(curl -s -i --max-time 100 " + arguments + " 'http://127.0.0.1:" + std::to_string(port) + path +
             "' > '" + pending.file + "' 2>/dev/null; touch '" + pending.file + ".done') &");
    return pending;
}

// The answer once curl has finished, waiting up to 60 s for it.
inline HttpAnswer finishCurl(const PendingCurl& pending)
{
    HttpAnswer result;
    if (!waitFor([&] { return access((pending.file + ".done").c_str(), F_OK) == 0; }))
        return result;
    const std::string text = readFile(pending.file);
    const size_t split = text.find("\r\n\r\n");
    if (split == std::string::npos)
        return result;
    result.headers = text.substr(0, split + 2);
    result.body = text.substr(split + 4);
    if (result.headers.size() > 12)
        result.status = atoi(result.headers.c_str() + 9);
    return result;
}

} // namespace lanthorne_test
