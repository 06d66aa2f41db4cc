/*
 * Declares the message model that the parser fills and writeMessage reads. Type, Code and Method
 * together select which MessageData member is live. Every string is a fixed-size array, so the
 * parser can copy a whole MessageData with memcpy. Only an addConference request or a
 * getConference response carries a heap record, reached through its conferenceInfo pointer. Each
 * per-method record must be prepared by its Initialise function before fields are filled.
 */
#pragma once
// C3P conference-control messages (application/cccp+xml): one flat record for
// a request, a response or a notification, with a union of per-method
// records, and the writer that turns it into the XML body.

#include <cstddef>
#include <cstdint>

#include "protocols/sip/conference_control/rfc4575_conference_info.h"

// Only a pointer is taken, so a forward declaration is enough.
template <typename CharType>
class TextBuffer;

namespace C3p
{

// Values 0 to 3 also index typeToString's name table.
enum Type : uint32_t
{
    TYPE_INVALID = 0,
    TYPE_REQUEST = 1,
    TYPE_RESPONSE = 2,
    TYPE_NOTIFY = 3,
};

// Set from a response's code attribute; requests keep CODE_NONE.
enum Code : uint32_t
{
    CODE_NONE = 0,
    CODE_SUCCESS = 1,
    CODE_PENDING = 2,
    CODE_FAILURE = 3,
};

// Numbered in the same order as methodToString's table, so a new method must go into both at the
// same position.
enum Method : uint32_t
{
    METHOD_INVALID = 0,
    METHOD_ADD_USER = 1,
    METHOD_ADD_CONFERENCE = 2,
    METHOD_DELETE_CONFERENCE = 3,
    METHOD_DELETE_USER = 4,
    METHOD_GET_AVAILABLE_MCU_TYPES = 5,
    METHOD_GET_CONFERENCE = 6,
    METHOD_GET_CONFERENCES = 7,
    METHOD_GET_CONFERENCING_CAPABILITIES = 8,
    METHOD_GET_ENCRYPTION_KEY = 9,
    METHOD_MODIFY_ENDPOINT = 10,
    METHOD_MODIFY_ENDPOINT_MEDIA = 11,
    METHOD_MODIFY_CONFERENCE = 12,
    METHOD_MCUS_INFO = 13,
    METHOD_PING = 14,
    METHOD_RESOLVE_CONFERENCE = 15,
};

// Roles of addUser.
constexpr uint32_t ROLE_NONE = 0;
// AddUserData::role holds one of these; the parser sets only ATTENDEE or PRESENTER, from a roles
// entry's text.
constexpr uint32_t ROLE_ATTENDEE = 1;
constexpr uint32_t ROLE_PRESENTER = 2;

// Joining methods of addUser.
constexpr uint32_t JOINING_METHOD_NONE = 0;
// The parser sets only DIALED_IN or DIALED_OUT, from joining-method text.
constexpr uint32_t JOINING_METHOD_LOBBY_CAPABLE = 1;
constexpr uint32_t JOINING_METHOD_DIALED_IN = 2;
constexpr uint32_t JOINING_METHOD_DIALED_OUT = 3;

// Admission policies of addConference (numbered unlike the conference-info ones).
constexpr uint32_t ADMISSION_OPEN_AUTHENTICATED = 0;
// addConferenceDataInitialise starts admissionPolicy at OPEN_AUTHENTICATED.
constexpr uint32_t ADMISSION_CLOSED_AUTHENTICATED = 1;
constexpr uint32_t ADMISSION_ANONYMOUS = 2;

// Failure reasons.
constexpr uint32_t REASON_NONE = 0;
// The parser never writes the reason fields of AddUserData, DeleteConferenceData or
// GetConferenceData, so after parsing they stay REASON_NONE.
constexpr uint32_t REASON_CONFERENCE_DOES_NOT_EXIST = 1;
constexpr uint32_t REASON_INVALID_ENCRYPTION_KEY = 2; // getConference
constexpr uint32_t REASON_OTHER_FAILURE = 3;           // getConference

// Bits of getAvailableMcuTypes.
constexpr uint32_t MCU_TYPE_AUDIO_VIDEO = 1u << 0;
// Flags combine in GetAvailableMcuTypesData::mcuTypes; AUDIO_VIDEO | CHAT is 3.
constexpr uint32_t MCU_TYPE_CHAT = 1u << 1;
constexpr uint32_t MCU_TYPE_MEETING = 1u << 2;
constexpr uint32_t MCU_TYPE_DATA_CONF = 1u << 3;
constexpr uint32_t MCU_TYPE_PHONE_CONF = 1u << 4;
constexpr uint32_t MCU_TYPE_APPLICATION_SHARING = 1u << 5;
constexpr uint32_t MCU_TYPE_WEB_INTERNAL = 1u << 6;
constexpr uint32_t MCU_TYPE_WEB_EXTERNAL = 1u << 7;

// Media modes of modifyEndpointMedia and filter modes of modifyConference.
constexpr uint32_t MEDIA_MODE_NONE = 0;
// Zero means unset for both groups, which is what the memset initialisers leave.
constexpr uint32_t MEDIA_MODE_SENDRECV_BLOCKED = 1;
constexpr uint32_t MEDIA_MODE_RECVONLY_UNBLOCKED = 2;
constexpr uint32_t FILTERS_MODE_NONE = 0;
constexpr uint32_t FILTERS_MODE_BLOCK_ATTENDEES = 1;
constexpr uint32_t FILTERS_MODE_UNBLOCK = 2;

// resolveConference response reasons.
constexpr uint32_t RESOLVE_REASON_NONE = 0;
// Taken from the reason attribute of a resolveConference response; an unknown string leaves
// RESOLVE_REASON_NONE.
constexpr uint32_t RESOLVE_REASON_PSTN_MEETING_ID_NOT_FOUND = 1;
constexpr uint32_t RESOLVE_REASON_UNAUTHORIZED = 2;
constexpr uint32_t RESOLVE_REASON_OTHER_FAILURE = 3;

// Text sizes: a text of N characters has room for N + 1.
constexpr size_t kText255 = 256;
// Each size is the longest text plus one byte for its terminator.
constexpr size_t kText511 = 512;
constexpr size_t kText1023 = 1024;

// Filled from an addUser request's conferenceKeys, user, roles and endpoint elements. A response
// only gets the zeroed record.
struct AddUserData
{
    uint32_t reason;
    char displayText[kText255];
    char endpointEntity[kText1023];
    char endpointUri[kText1023];
    char userEntity[kText511];
    char confEntity[kText511];
    uint32_t role;
    uint32_t joiningMethod;
    char mcuServerUri[kText1023];
    char mcuConferenceUri[kText1023];
};

struct AddConferenceData
{
    uint32_t admissionPolicy;
    uint32_t autopromote;
    bool pstnLobbyBypass;
    uint32_t serverMode;
    char conferenceId[kText255];
    char conferenceInstance[kText511];
    Rfc4575::ConferenceInfoData* conferenceInfo; // owned by the message
};

struct DeleteConferenceData
{
    char conferenceId[kText255];
    char confEntity[kText511];
    uint32_t reason;
};

struct DeleteUserData
{
    char confEntity[kText511];
    char userEntity[kText511];
};

struct GetAvailableMcuTypesData
{
    uint32_t mcuTypes;
    // Narrower than AddConferenceData::serverMode; the parser stores only 13 or 14 here.
    uint16_t serverMode;
};

struct GetConferenceData
{
    uint32_t reason;
    char confEntity[kText511];
    // notify means something only when notifyPresent is true; both stay false when no notify
    // element was given.
    bool notifyPresent;
    bool notify;
    Rfc4575::ConferenceInfoData* conferenceInfo; // owned by the message
};

struct GetConferencesData
{
    // True only when the static attribute is exactly "true"; absent means false.
    bool isStatic;
};

// Has no members, so its initialiser does nothing.
struct GetConferencingCapabilitiesData
{
};

struct ModifyEndpointData
{
    char confEntity[kText511];
    char userEntity[kText511];
    char endpointEntity[kText1023];
    bool clientRecording;
};

struct ModifyEndpointMediaData
{
    char confEntity[kText511];
    char userEntity[kText511];
    char endpointEntity[kText1023];
    char mcuUri[kText511];
    uint32_t mediaMode;
};

struct ModifyConferenceData
{
    char confEntity[kText511];
    char mcuUri[kText511];
    uint32_t filtersMode;
};

struct McusInfoData
{
    char vendor[kText255];
};

struct ResolveConferenceData
{
    char pstnMeetingId[kText255];
};

// Filled from a resolveConference response: entity and reason from attributes, userEntity from a
// user child, conferenceId from conference-id text.
struct ResolveConferenceResponse
{
    char entity[kText511];
    char conferenceId[kText255];
    char userEntity[kText511];
    uint32_t reason;
};

// Only the member matching the message's method holds data, and for resolveConference only in a
// response. The members share storage, and the parser zeroes the whole union on reset.
union MessageData
{
    AddUserData addUser;
    AddConferenceData addConference;
    DeleteConferenceData deleteConference;
    DeleteUserData deleteUser;
    GetAvailableMcuTypesData getAvailableMcuTypes;
    GetConferenceData getConference;
    GetConferencesData getConferences;
    GetConferencingCapabilitiesData getConferencingCapabilities;
    ModifyEndpointData modifyEndpoint;
    ModifyEndpointMediaData modifyEndpointMedia;
    ModifyConferenceData modifyConference;
    McusInfoData mcusInfo;
    ResolveConferenceData resolveConference;
    ResolveConferenceResponse resolveConferenceResponse;
};

struct Message
{
    Type type;
    Code code;
    Method method;
    uint32_t requestId;
    // The parser always delivers this empty.
    char notificationId[kText255];
    // The parser delivers no message unless both to and from are non-empty.
    char to[kText1023];
    char from[kText1023];
    MessageData data;
};

// The answer to one request as the application layer records it.
struct MessageResponse
{
    uint32_t requestId;
    uint32_t value;
};

// Both return an empty string, never null, for values outside their tables.
const char* methodToString(Method method);
const char* typeToString(Type type);

// Appends the XML body; false when the message cannot be written (the text
// written until then stays in `out`).
bool writeMessage(TextBuffer<char>* out, const Message* message);

// "...conf:focus:id:..." becomes "...conf:<mcuType>:id:...".
bool replaceFocusWith(char* out, size_t size, const char* uri, const char* mcuType);
// "...conf:focus:id:..." becomes "...conf:<mcuType>:focus:id:...".
bool prefixFocusWith(char* out, size_t size, const char* uri, const char* mcuType);

// Most of these zero the whole record, but some set only chosen fields, so a record must not be
// assumed fully zeroed after initialisation.
void addUserDataInitialise(AddUserData* data);
void addConferenceDataInitialise(AddConferenceData* data);
void deleteConferenceDataInitialise(DeleteConferenceData* data);
void deleteUserDataInitialise(DeleteUserData* data);
void getAvailableMcuTypesDataInitialise(GetAvailableMcuTypesData* data);
void getConferenceDataInitialise(GetConferenceData* data);
void getConferencesDataInitialise(GetConferencesData* data);
void getConferencingCapabilitiesInitialise(GetConferencingCapabilitiesData* data);
void modifyEndpointInitialise(ModifyEndpointData* data);
void modifyEndpointMediaInitialise(ModifyEndpointMediaData* data);
void modifyConferenceInitialise(ModifyConferenceData* data);
void mcusInfoInitialise(McusInfoData* data);
void resolveConferenceInitialise(ResolveConferenceData* data);
void resolveConferenceResponseInitialise(ResolveConferenceResponse* data);

} // namespace C3p
