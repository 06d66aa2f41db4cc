/*
 * Decides, for each received message, whether usages may see it, whether a request is refused with
 * a status, or whether the message is dropped. checkReceivedMessage sends responses to
 * checkResponse and everything else to checkRequest. Both read the stored values and the
 * MessageChecks counters that parsing left in MessageData. A request runs one ordered chain where
 * the first fault found decides the verdict, so the chain's order sets which fault is reported
 * when several are present. A response is never answered: each fault drops it.
 */
#include "protocols/sip/sip_message/sip_message_checks.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace Sip
{

const char kSessionBodyTypes[] = "application/sdp, multipart/alternative, multipart/mixed";

namespace
{

// An empty text is not a token; otherwise every character must pass isSipTokenCharacter, so "INV
// ITE" fails at the space.
bool isToken(const char* text, size_t length)
{
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!isSipTokenCharacter(text[i]))
            return false;
    return true;
}

constexpr MessageCheck sound()
{
    return {MESSAGE_SOUND, 0, nullptr};
}

constexpr MessageCheck answer(uint16_t status, const char* reason)
{
    return {MESSAGE_ANSWER, status, reason};
}

constexpr MessageCheck drop(const char* reason)
{
    return {MESSAGE_DROP, 0, reason};
}

// 400 for what cannot be a URI at all; 416 for a scheme this stack does not serve.
MessageCheck checkRequestUri(const char* uri, size_t length)
{
    // scheme ends as the index of the first ":", or as length when there is none; "sip:alice@host"
    // gives 3.
    size_t scheme = 0;
    while (scheme < length && uri[scheme] != ':')
        ++scheme;
    const bool alpha = (uri[0] >= 'a' && uri[0] <= 'z') || (uri[0] >= 'A' && uri[0] <= 'Z');
    // No ":", an empty scheme or a first character that is not a letter makes the URI malformed;
    // the later scheme characters must be letters, digits, "-", "." or "+", which is what the
    // token set leaves after the excluded characters.
    bool bad = scheme == 0 || scheme == length || !alpha;
    for (size_t i = 1; i < scheme && !bad; ++i)
        bad = !isSipTokenCharacter(uri[i]) || strchr("!%*_`'~", uri[i]) != nullptr;
    // After the ":", any control byte, space, DEL, byte above 0x7E or listed delimiter makes the
    // URI malformed.
    for (size_t i = scheme + 1; i < length && !bad; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(uri[i]);
        bad = c <= 0x20 || c >= 0x7F || strchr("<>\"{}|\\^`", c) != nullptr;
    }
    if (bad)
        return answer(400, "Malformed Request-URI");
    const bool sip =
        (scheme == 3 && strncasecmp(uri, "sip", 3) == 0) || (scheme == 4 && strncasecmp(uri, "sips", 4) == 0);
    if (sip)
    {
        // Headers ("?" after the host part) have no place in a Request-URI; a
        // "?" in the user part does.
        const char* rest = uri + scheme + 1;
        const size_t restLength = length - scheme - 1;
        // Only the first "@" splits user from host: "sip:a?b@host" passes, while
        // "sip:host?subject=x" has no "@", so the search covers the whole rest and finds the "?".
        const char* at = static_cast<const char*>(memchr(rest, '@', restLength));
        const char* host = at != nullptr ? at + 1 : rest;
        if (memchr(host, '?', static_cast<size_t>(rest + restLength - host)) != nullptr)
            return answer(400, "Malformed Request-URI");
        return sound();
    }
    // Any other well-formed scheme, such as "mailto", gets 416 rather than 400.
    if (scheme == 3 && strncasecmp(uri, "tel", 3) == 0)
        return sound();
    return answer(416, "Unsupported URI Scheme");
}

// An INVITE's answer carries SDP: an Accept that names types must allow it.
bool acceptsSessionDescription(const MessageData& m)
{
    // The stored text is at most the array's size; an empty Accept allows any type. The
    // lower-case, terminated copy lets strstr match "Application/SDP" too.
    const size_t length = m.acceptLength < sizeof(m.accept) ? size_t(m.acceptLength) : sizeof(m.accept);
    if (length == 0)
        return true;
    char text[sizeof(m.accept) + 1];
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(tolower(static_cast<unsigned char>(m.accept[i])));
    text[length] = '\0';
    // A list cut at the field's size may have lost the type: only a complete one refuses.
    return strstr(text, "application/sdp") || strstr(text, "application/*") || strstr(text, "*/*") ||
           length >= sizeof(m.accept) - 1;
}

// A header that must appear exactly once.
const char* countFault(uint8_t count, const char* missing, const char* repeated)
{
    return count == 0 ? missing : count > 1 ? repeated : nullptr;
}

MessageCheck checkRequest(const MessageData& m)
{
    const MessageChecks& c = m.checks;
    // A method that is not a token is dropped at once, before the Via is looked at, so nothing is
    // sent even when an answer could be routed.
    if (!isToken(m.methodName, m.methodNameLength))
        return drop("malformed method");
    // Without a Via no answer can be addressed; an ACK is never answered.
    const bool answerable = m.viaCount > 0 && m.method != METHOD_ACK;
    MessageCheck fault = sound();
    // The first fault in this chain wins: a bad version with no Call-ID reports only 505.
    // requestUriLength counts the stored terminator, so "sip:a" stored as 6 is checked as 5
    // characters, and 0 skips the URI test. 483 needs Max-Forwards once with value 0 and no To
    // tag.
    if (c.startLineBad)
        fault = answer(400, "Malformed Request-Line");
    else if (c.versionBad)
        fault = answer(505, "Version Not Supported");
    // A URI too long to be stored is left to the usage, as before.
    else if (MessageCheck uri = m.requestUriLength ? checkRequestUri(m.requestUri, m.requestUriLength - 1) : sound();
             uri.verdict != MESSAGE_SOUND)
        fault = uri;
    else if (const char* r = countFault(c.callIdCount, "Missing Call-ID", "Repeated Call-ID"))
        fault = answer(400, r);
    else if (const char* r = countFault(c.fromCount, "Missing From", "Repeated From"))
        fault = answer(400, r);
    else if (const char* r = countFault(c.toCount, "Missing To", "Repeated To"))
        fault = answer(400, r);
    else if (const char* r = countFault(c.cseqCount, "Missing CSeq", "Repeated CSeq"))
        fault = answer(400, r);
    else if (c.viaBad)
        fault = answer(400, "Malformed Via");
    else if (c.fromBad)
        fault = answer(400, "Malformed From");
    else if (c.toBad)
        fault = answer(400, "Malformed To");
    else if (c.cseqBad)
        fault = answer(400, "Bad CSeq");
    else if (strcmp(c.cseqMethod, m.methodName) != 0)
        fault = answer(400, "CSeq Method Mismatch");
    else if (c.contentLengthCount > 1)
        fault = answer(400, "Repeated Content-Length");
    else if (c.contentLengthBad)
        fault = answer(400, "Bad Content-Length");
    else if (c.maxForwardsCount > 1 || c.maxForwardsBad)
        fault = answer(400, "Bad Max-Forwards");
    else if (c.maxForwardsCount == 1 && c.maxForwards == 0 && m.toTagLength == 0 && m.method != METHOD_OPTIONS &&
             m.method != METHOD_ACK && m.method != METHOD_CANCEL)
        fault = answer(483, "Too Many Hops");
    else if (m.requireUnsupported && m.method != METHOD_ACK && m.method != METHOD_CANCEL)
        fault = answer(420, "Bad Extension");
    else if ((m.method == METHOD_INVITE || m.method == METHOD_UPDATE || m.method == METHOD_ACK) &&
             m.contentLength > 0 && c.contentTypeCount > 0 && m.bodyType == BODY_NONE)
        fault = answer(415, "Unsupported Media Type");
    else if (m.method == METHOD_INVITE && !acceptsSessionDescription(m))
        fault = answer(406, "Not Acceptable");
    // No stored Via drops the request even when every test passed.
    if (m.viaCount == 0)
        return drop("no Via to answer to");
    // An ACK keeps the reason of its fault but loses the status: "Missing Call-ID" on an ACK
    // becomes a drop with that reason.
    if (fault.verdict == MESSAGE_ANSWER && !answerable)
        return drop(fault.reason);
    return fault;
}

// Fewer faults are tested here, in this order; the Via test uses the header count, not the stored
// entries.
MessageCheck checkResponse(const MessageData& m)
{
    const MessageChecks& c = m.checks;
    if (c.statusBad)
        return drop("bad status code");
    if (c.callIdCount != 1 || c.fromCount != 1 || c.toCount != 1 || c.cseqCount != 1 || c.cseqBad)
        return drop("missing, repeated or bad Call-ID, From, To or CSeq");
    if (c.viaCount == 0)
        return drop("missing Via");
    if (c.contentLengthCount > 1 || c.contentLengthBad)
        return drop("bad Content-Length");
    return sound();
}

} // namespace

bool isSipTokenCharacter(char c)
{
    // The NUL test is needed because strchr also finds the string's own terminator, which would
    // make '\0' count as a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("-.!%*_+`'~", c) != nullptr);
}

MessageCheck checkReceivedMessage(const MessageData& message)
{
    return message.method == METHOD_RESPONSE ? checkResponse(message) : checkRequest(message);
}

} // namespace Sip
