/*
 * Maps Method and Type values to their names, rewrites the focus marker of a conference URI for a
 * given MCU type, and fills each per-method record with its starting values. The parser calls an
 * initialiser as soon as it meets a method element and before it copies any attributes. A field
 * the XML leaves out therefore keeps the value set here.
 */
#include "protocols/sip/conference_control/c3p_message.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

namespace C3p
{

const char* methodToString(Method method)
{
    // The table is indexed by the Method value, so its order must follow the enum; for example
    // METHOD_PING = 14 picks "Ping".
    static const char* const texts[] = {"Invalid",
                                        "AddUser",
                                        "AddConference",
                                        "DeleteConference",
                                        "DeleteUser",
                                        "GetAvailableMcuTypes",
                                        "GetConference",
                                        "GetConferences",
                                        "GetConferencingCapabilities",
                                        "GetEncryptionKey",
                                        "ModifyEndpoint",
                                        "ModifyEndpointMedia",
                                        "ModifyConference",
                                        "McusInfo",
                                        "Ping",
                                        "ResolveConference"};
    // Values past the end of the table give an empty string instead of reading beyond it.
    return method < sizeof(texts) / sizeof(texts[0]) ? texts[method] : "";
}

const char* typeToString(Type type)
{
    static const char* const texts[] = {"Invalid", "Request", "Response", "Notify"};
    return type < 4 ? texts[type] : "";
}

namespace
{

const char* const kFocus = "conf:focus:id:";

// Builds the result from the characters of uri before the first marker, the format's literal text
// with mcuType inserted, and the rest of uri after the marker. Without a marker, out is not
// touched and false is returned.
bool rewriteFocus(char* out, size_t size, const char* uri, const char* mcuType, const char* format)
{
    const char* focus = strstr(uri, kFocus);
    if (focus == nullptr)
        return false;
    // Width and precision both take the prefix length, so %*.*s prints exactly the text before the
    // marker. Example: uri "x;conf:focus:id:42" with mcuType "chat" gives prefix 2 and, through
    // replaceFocusWith, "x;conf:chat:id:42".
    const int prefix = static_cast<int>(focus - uri);
    zq_sprintf(out, static_cast<uint32_t>(size), format, prefix, prefix, uri, mcuType, focus + strlen(kFocus));
    return true;
}

} // namespace

bool replaceFocusWith(char* out, size_t size, const char* uri, const char* mcuType)
{
    return rewriteFocus(out, size, uri, mcuType, "%*.*sconf:%s:id:%s");
}

bool prefixFocusWith(char* out, size_t size, const char* uri, const char* mcuType)
{
    return rewriteFocus(out, size, uri, mcuType, "%*.*sconf:%s:focus:id:%s");
}

void addUserDataInitialise(AddUserData* data)
{
    memset(data, 0, sizeof(*data));
}

// Sets fields one by one instead of zeroing the record. The parser later overwrites only
// conferenceInstance and conferenceInfo.
void addConferenceDataInitialise(AddConferenceData* data)
{
    data->admissionPolicy = ADMISSION_OPEN_AUTHENTICATED;
    data->autopromote = 0x80000000u;
    data->pstnLobbyBypass = true;
    data->serverMode = 14;
    data->conferenceId[0] = '\0';
    data->conferenceInstance[0] = '\0';
    data->conferenceInfo = nullptr;
}

void deleteConferenceDataInitialise(DeleteConferenceData* data)
{
    memset(data, 0, sizeof(*data));
}

void deleteUserDataInitialise(DeleteUserData* data)
{
    memset(data, 0, sizeof(*data));
}

void getAvailableMcuTypesDataInitialise(GetAvailableMcuTypesData* data)
{
    data->mcuTypes = 0;
    // 13 stays when a getAvailableMcuTypes request has no server-mode attribute; the parser
    // replaces it only with 13 or 14.
    data->serverMode = 13;
}

void getConferenceDataInitialise(GetConferenceData* data)
{
    memset(data, 0, sizeof(*data));
    // Set explicitly so the pointer is null whatever memset's zero bytes mean for a pointer.
    data->conferenceInfo = nullptr;
}

void getConferencesDataInitialise(GetConferencesData* data)
{
    data->isStatic = false;
}

void getConferencingCapabilitiesInitialise(GetConferencingCapabilitiesData*)
{
}

void modifyEndpointInitialise(ModifyEndpointData* data)
{
    memset(data, 0, sizeof(*data));
}

void modifyEndpointMediaInitialise(ModifyEndpointMediaData* data)
{
    memset(data, 0, sizeof(*data));
}

void modifyConferenceInitialise(ModifyConferenceData* data)
{
    memset(data, 0, sizeof(*data));
}

void mcusInfoInitialise(McusInfoData* data)
{
    data->vendor[0] = '\0';
}

void resolveConferenceInitialise(ResolveConferenceData* data)
{
    data->pstnMeetingId[0] = '\0';
}

void resolveConferenceResponseInitialise(ResolveConferenceResponse* data)
{
    memset(data, 0, sizeof(*data));
}

} // namespace C3p
