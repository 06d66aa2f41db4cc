// Whole received messages through the parser and the checks every message
// passes before a usage sees it: a response is never answered, every refusal
// has a reason and one of the answers the checks give, and the verdict does
// not depend on how the bytes were cut.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocols/sip/sip_message/sip_message_checks.h"
#include "protocols/sip/sip_message/sip_parser.h"

namespace
{

struct Reader
{
    Reader() : parser(nullptr, scratch, sizeof(scratch), &message) {}
    char scratch[4096];
    Sip::MessageData message;
    Sip::SipParser parser;
};

// False when the head does not parse or is not complete.
bool parseHead(Reader* r, const char* text, size_t length, size_t chunk)
{
    r->parser.reset();
    size_t offset = 0;
    bool complete = false;
    while (!complete && offset < length)
    {
        const size_t n = length - offset < chunk ? length - offset : chunk;
        size_t consumed = 0;
        if (!r->parser.parse(text + offset, n, &consumed, &complete))
            return false;
        offset += consumed;
    }
    return complete;
}

bool knownAnswer(uint16_t status)
{
    for (uint16_t code : {400, 406, 415, 416, 420, 483, 505})
        if (status == code)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Reader* whole = new Reader();
    static Reader* pieces = new Reader();
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] % 61;
    const char* text = reinterpret_cast<const char*>(data) + 1;
    const size_t length = size - 1;

    const bool parsedWhole = parseHead(whole, text, length, length ? length : 1);
    const bool parsedPieces = parseHead(pieces, text, length, chunk);
    if (parsedWhole != parsedPieces)
        __builtin_trap();
    if (!parsedWhole)
        return 0;
    const Sip::MessageCheck a = Sip::checkReceivedMessage(whole->message);
    const Sip::MessageCheck b = Sip::checkReceivedMessage(pieces->message);
    if (a.verdict != b.verdict || a.status != b.status ||
        (a.reason != nullptr) != (b.reason != nullptr) || (a.reason != nullptr && strcmp(a.reason, b.reason) != 0))
        __builtin_trap();
    if (a.verdict == Sip::MESSAGE_SOUND)
        return 0;
    if (a.reason == nullptr || a.reason[0] == '\0')
        __builtin_trap();
    if (a.verdict == Sip::MESSAGE_ANSWER &&
        (whole->message.method == Sip::METHOD_RESPONSE || whole->message.method == Sip::METHOD_ACK ||
         whole->message.viaCount == 0 || !knownAnswer(a.status)))
        __builtin_trap();
    return 0;
}
