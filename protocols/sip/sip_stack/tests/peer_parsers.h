#pragma once
// What two independent SIP parsers (GNU oSIP and libre) read from a message.

#include <string>

namespace SipStackTest
{

struct PeerRecord
{
    bool ok = false;
    std::string method;   // empty for a response
    unsigned status = 0;  // 0 for a request
    std::string callId;
    unsigned cseq = 0;
    std::string cseqMethod;
    std::string fromTag;
    std::string toTag;
    unsigned contentLength = 0;
    std::string error;
};

PeerRecord parseWithOsip(const std::string& message);
PeerRecord parseWithLibre(const std::string& message);

} // namespace SipStackTest
