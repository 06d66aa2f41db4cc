/*
 * Holds the method-name table, the Record-Route list's allocations, reference-counted text buffers
 * and the MessageData lifetime. A shared text is one allocation whose atomic counter sits just
 * before the returned characters, so each reference or release finds the counter by stepping back
 * from the text pointer. Construction and clear zero-fill the record and then set the fields whose
 * default is not zero.
 */
#include "protocols/sip/sip_message/sip_message_data.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Sip
{

namespace
{

struct MethodName
{
    const char* wire;
    uint32_t length;
    const char* lower;
};

// Recognition order of getMethodFromName; index + 1 is the method number.
constexpr MethodName kMethods[] = {
    {"REGISTER", 8, "register"}, {"INVITE", 6, "invite"},       {"ACK", 3, "ack"},
    {"CANCEL", 6, "cancel"},     {"BYE", 3, "bye"},             {"INFO", 4, "info"},
    {"OPTIONS", 7, "options"},   {"UPDATE", 6, "update"},       {"SUBSCRIBE", 9, "subscribe"},
    {"NOTIFY", 6, "notify"},     {"BENOTIFY", 8, "benotify"},   {"REFER", 5, "refer"},
    {"PRACK", 5, "prack"},       {"NEGOTIATE", 9, "negotiate"}, {"MESSAGE", 7, "message"},
    {"SERVICE", 7, "service"},
};

struct SharedTextHeader
{
    std::atomic<uint32_t> references;
};

SharedTextHeader* sharedHeader(char* text)
{
    // Valid only for pointers returned by sharedTextCreate, whose header lies
    // sizeof(SharedTextHeader) bytes before the text.
    return reinterpret_cast<SharedTextHeader*>(text - sizeof(SharedTextHeader));
}

} // namespace

const char* getMethodName(MESSAGE_METHOD method)
{
    // Methods 1 to 16 index the table one below their value: METHOD_INVITE (2) reads entry 1.
    if (method >= METHOD_REGISTER && method <= METHOD_SERVICE)
        return kMethods[method - 1].lower;
    if (method == METHOD_RESPONSE)
        return "response";
    return "unknown";
}

MESSAGE_METHOD getMethodFromName(const char* text, size_t length)
{
    if (!text)
        return METHOD_NONE;
    for (uint32_t i = 0; i < sizeof(kMethods) / sizeof(kMethods[0]); ++i)
    {
        const MethodName& m = kMethods[i];
        // A case-sensitive prefix match: "INVITE" with length 7, which includes the parser's
        // terminator, matches; "invite" matches nothing.
        if (m.length <= length && memcmp(text, m.wire, m.length) == 0)
            return static_cast<MESSAGE_METHOD>(i + 1);
    }
    return METHOD_NONE;
}

bool RecordRouteList::append(const char* text, size_t length, bool lr)
{
    if (m_count >= kMaxEntries)
        return false;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy)
        return false;
    memcpy(copy, text, length);
    copy[length] = '\0';
    // The count advances only after the copy exists, so a full list or a failed allocation leaves
    // the list as it was.
    RecordRouteLine& entry = m_entries[m_count++];
    entry.line = copy;
    entry.lineLength = length;
    entry.lr = lr;
    return true;
}

void RecordRouteList::clear()
{
    for (uint32_t i = 0; i < m_count; ++i)
        free(m_entries[i].line);
    m_count = 0;
}

char* sharedTextCreate(const char* text, size_t length)
{
    // One block holds the counter, the text and a terminator; the creator holds the first
    // reference.
    void* block = malloc(sizeof(SharedTextHeader) + length + 1);
    if (!block)
        return nullptr;
    auto* header = new (block) SharedTextHeader;
    header->references.store(1);
    char* out = reinterpret_cast<char*>(header + 1);
    if (length)
        memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

char* sharedTextReference(char* text)
{
    if (text)
        sharedHeader(text)->references.fetch_add(1);
    return text;
}

void sharedTextRelease(char* text)
{
    if (!text)
        return;
    SharedTextHeader* header = sharedHeader(text);
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference;
    // the block is freed from its start, the header.
    if (header->references.fetch_sub(1) == 1)
    {
        header->~SharedTextHeader();
        free(header);
    }
}

MessageData::MessageData()
{
    memset(static_cast<void*>(this), 0, sizeof(*this));
    vexinCallSecurity = VEXIN_CALL_SECURITY_NONE;
    provisioningResponse.meetingSize = -1;
}

MessageData::~MessageData()
{
    recordRoute.clear();
    sharedTextRelease(instantMessage.text);
}

void MessageData::clear()
{
    // The owned pointers are released before the zero-fill, which would otherwise lose them.
    recordRoute.clear();
    sharedTextRelease(instantMessage.text);
    memset(static_cast<void*>(this), 0, sizeof(*this));
    vexinCallSecurity = VEXIN_CALL_SECURITY_NONE;
}

} // namespace Sip
