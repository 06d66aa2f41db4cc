/*
 * Declares a conference-information document and its parts. Plain structs hold fixed-size texts
 * and count-plus-array tables for the description, media and filter data. The classes are items of
 * intrusive lists, and each carries its own link. Records come from the module allocator, so
 * initialise must run first, and each record is freed by its destroy method, which unlinks it and
 * returns its memory. Lists are walked through visitor interfaces; the modifying ones let the
 * visitor move or free the visited item, which is how ConferenceInfoDataMerger carries items from
 * an update into a target.
 */
#pragma once
// RFC 4575 conference information (application/conference-info+xml) with the
// Microsoft extensions, as one fixed record per document plus intrusive lists
// of users, trusted entities and conference-view entities. The same record
// holds full documents and partial notifications; merge folds a notification
// into a stored document and purgeDeletedData drops what it marked deleted.

#include <atomic>
#include <cstdint>

#include "common/include/linked_list/linked_list.h"

class MemoryAllocator;
class LoggingInterface;
class TextWriter;
template <typename CharType>
class TextBuffer;

namespace Rfc4575
{

// Values index the table in uriPurposeToString, so this order must match it.
enum UriPurpose : uint32_t
{
    URI_PURPOSE_INVALID = 0,
    URI_PURPOSE_AUDIO_VIDEO = 1,
    URI_PURPOSE_APPLICATION_SHARING = 2,
    URI_PURPOSE_CHAT = 3,
    URI_PURPOSE_DATA_CONF = 4,
    URI_PURPOSE_PHONE_CONF = 5,
    URI_PURPOSE_MS_SIP_OUTBOUND_PROXY = 6,
    URI_PURPOSE_MS_NOTIFICATION = 7,
};

// The order matches admissionPolicyToString's table; a new value needs a table entry or it prints
// as empty.
enum AdmissionPolicy : uint32_t
{
    ADMISSION_POLICY_UNKNOWN = 0,
    ADMISSION_POLICY_CLOSED_AUTHENTICATED = 1,
    ADMISSION_POLICY_OPEN_AUTHENTICATED = 2,
    ADMISSION_POLICY_ANONYMOUS = 3,
};

// stateWord in the debug dump also uses these names to print ElementState values, because both
// enums number 0 to 3 the same way.
enum TrustedEntitiesState : uint32_t
{
    TRUSTED_ENTITIES_STATE_UNKNOWN = 0,
    TRUSTED_ENTITIES_STATE_FULL = 1,
    TRUSTED_ENTITIES_STATE_PARTIAL = 2,
    TRUSTED_ENTITIES_STATE_DELETED = 3,
};

// The order matches the table in endpointDataMediaTypeToString.
enum EndpointDataMediaType : uint32_t
{
    ENDPOINT_MEDIA_TYPE_UNKNOWN = 0,
    ENDPOINT_MEDIA_TYPE_AUDIO = 1,
    ENDPOINT_MEDIA_TYPE_VIDEO = 2,
    ENDPOINT_MEDIA_TYPE_APPLICATION_SHARING = 3,
    ENDPOINT_MEDIA_TYPE_PHONE_CONF = 4,
};

// The order matches the table in endpointDataMediaStatusToString.
enum EndpointDataMediaStatus : uint32_t
{
    ENDPOINT_MEDIA_STATUS_UNKNOWN = 0,
    ENDPOINT_MEDIA_STATUS_SENDONLY = 1,
    ENDPOINT_MEDIA_STATUS_RECVONLY = 2,
    ENDPOINT_MEDIA_STATUS_SENDRECV = 3,
    ENDPOINT_MEDIA_STATUS_INACTIVE = 4,
};

// The order matches the table in endpointDataSessionTypeToString.
enum EndpointDataSessionType : uint32_t
{
    ENDPOINT_SESSION_TYPE_UNKNOWN = 0,
    ENDPOINT_SESSION_TYPE_FOCUS = 1,
    ENDPOINT_SESSION_TYPE_AUDIO_VIDEO = 2,
    ENDPOINT_SESSION_TYPE_APPLICATION_SHARING = 3,
    ENDPOINT_SESSION_TYPE_PHONE_CONF = 4,
};

// There is no zero value. The merger uses this to pick the target list and skips a user whose type
// is neither value.
enum UserType : uint32_t
{
    USER_TYPE_USER = 1,
    USER_TYPE_TRUSTED_ENTITY = 2,
};

// Drives merging. FULL replaces the match, PARTIAL hands the update to updatePartial, DELETED
// marks the match for purgeDeletedData, and NONE leaves the match as it is.
enum ElementState : uint32_t
{
    ELEMENT_STATE_NONE = 0,
    ELEMENT_STATE_FULL = 1,
    ELEMENT_STATE_PARTIAL = 2,
    ELEMENT_STATE_DELETED = 3,
};

enum UserRole : uint32_t
{
    USER_ROLE_NONE = 0,
    USER_ROLE_ATTENDEE = 1,
    USER_ROLE_PRESENTER = 2,
};

// The debug dump prints media data only for AUDIO_VIDEO entities.
enum ViewEntityType : uint32_t
{
    VIEW_ENTITY_TYPE_NONE = 0,
    VIEW_ENTITY_TYPE_FOCUS = 1,
    VIEW_ENTITY_TYPE_APPLICATION_SHARING = 2,
    VIEW_ENTITY_TYPE_AUDIO_VIDEO = 3,
    VIEW_ENTITY_TYPE_CHAT = 4,
    VIEW_ENTITY_TYPE_DATA_CONF = 5,
};

enum ViewMediaType : uint32_t
{
    VIEW_MEDIA_TYPE_NONE = 0,
    VIEW_MEDIA_TYPE_AUDIO = 1,
    VIEW_MEDIA_TYPE_VIDEO = 2,
    VIEW_MEDIA_TYPE_PANORAMIC_VIDEO = 3,
};

enum VideoMode : uint32_t
{
    VIDEO_MODE_NONE = 0,
    VIDEO_MODE_MANUAL_SWITCHED = 1,
    VIDEO_MODE_DOMINANT_SPEAKER_SWITCHED = 2,
};

enum FilterRole : uint32_t
{
    FILTER_ROLE_NONE = 0,
    FILTER_ROLE_DEFAULT = 1,
    FILTER_ROLE_PRESENTER = 2,
};

enum IngressFilter : uint32_t
{
    INGRESS_FILTER_NONE = 0,
    INGRESS_FILTER_BLOCK = 1,
    INGRESS_FILTER_UNBLOCK = 2,
};

enum FilterValue : uint32_t
{
    FILTER_VALUE_NONE = 0,
    FILTER_VALUE_TRUE = 1,
    FILTER_VALUE_FALSE = 2,
};

// Fixed capacities (characters, terminator not counted) and table sizes.
constexpr unsigned kTextSize = 512;      // texts of 511
constexpr unsigned kLongTextSize = 1024; // texts of 1023
constexpr unsigned kShortTextSize = 32;  // texts of 31
// The debug dump caps each count at these capacities, so a larger count does not read past an
// array.
constexpr unsigned kMaxConfUris = 6;
constexpr unsigned kMaxServiceUris = 3;
constexpr unsigned kMaxEndpointMedia = 4;
constexpr unsigned kMaxViewMedia = 4;
constexpr unsigned kMaxFiltersRules = 4;
constexpr unsigned kMaxFilterPairs = 4;

struct UriAndPurpose
{
    char uri[kLongTextSize];
    UriPurpose purpose;
};

struct ConferenceDescriptionData
{
    char subject[kTextSize];
    char displayText[kTextSize];
    char conferenceId[kTextSize];
    bool maximumUserCountPresent;
    uint32_t maximumUserCount;
    bool expiryTimePresent;
    int64_t expiryTime; // seconds since 1970-01-01 00:00 UTC
    uint32_t serverMode;
    bool organizerPresent;
    char organizerEntity[kTextSize];
    char organizerDisplayName[kTextSize];
    // Only the first confUriCount entries are in use.
    uint32_t confUriCount;
    UriAndPurpose confUris[kMaxConfUris];
    uint32_t serviceUriCount;
    UriAndPurpose serviceUris[kMaxServiceUris];
    AdmissionPolicy admissionPolicy;
};

struct EndpointDataMedia
{
    // The debug dump prints id only when idPresent is set, and mediaSourceId only when
    // mediaSourceIdPresent is set.
    bool idPresent;
    uint16_t id;
    EndpointDataMediaType type;
    uint32_t sessionId; // applicationsharing media only
    EndpointDataMediaStatus status;
    char label[kShortTextSize];
    char sourceName[kShortTextSize];
    bool mediaSourceIdPresent;
    uint32_t mediaSourceId;
};

struct MediaFilterInitial
{
    FilterRole role;
    IngressFilter ingressFilter;
};

struct MediaFilterMayModify
{
    FilterRole role;
    FilterValue value;
};

struct MediaFiltersRules
{
    uint32_t audio; // 1 when the rules' type is audio
    // Counts of used entries in the arrays that follow.
    uint32_t initialFiltersCount;
    MediaFilterInitial initialFilters[kMaxFilterPairs];
    uint32_t mayModifyOwnFiltersCount;
    MediaFilterMayModify mayModifyOwnFilters[kMaxFilterPairs];
};

struct ConferenceViewMediaEntry
{
    ViewMediaType type;
    VideoMode videoMode;
    char intendedPrimaryPresenterSource[kLongTextSize];
};

class EndpointData;
class UserData;
class ConferenceViewEntityData;

// A read-only walk over users or trusted entities. The enumerate methods return the list length
// whether or not a visitor is given.
class ConferenceInfoDataUserDataVisitor
{
public:
    virtual void visit(const UserData* user) = 0;
};

// Receives the user and the kind of list it came from. The walk has already saved the next link,
// so the visitor may move or destroy the user.
class ConferenceInfoDataUserDataModifyingVisitor
{
public:
    virtual void visit(UserData* user, UserType type) = 0;
};

class UserDataEndpointDataVisitor
{
public:
    virtual void visit(const EndpointData* endpoint) = 0;
};

// Like the user visitor, it may move or destroy the endpoint it is given.
class UserDataEndpointDataModifyingVisitor
{
public:
    virtual void visit(EndpointData* endpoint) = 0;
};

class ConferenceViewEntityDataVisitor
{
public:
    virtual void visit(const ConferenceViewEntityData* entity) = 0;
};

// It may move or destroy the entity it is given, because the walk saves the next link first.
class ConferenceViewEntityDataModifyingVisitor
{
public:
    virtual void visit(ConferenceViewEntityData* entity) = 0;
};

// An endpoint of one user, held in that user's endpoints list through link.
class EndpointData
{
public:
    EndpointData();
    void destroy();
    // Partial endpoint updates are not applied; the fact is logged.
    void updatePartial(EndpointData* update);

    char entity[kTextSize];
    char endpointUri[kLongTextSize];
    char status[kShortTextSize];
    EndpointDataSessionType sessionType;
    ElementState state;
    bool clientRecording;
    // The number of media entries in use; the dump never reads beyond kMaxEndpointMedia.
    uint8_t mediaCount;
    EndpointDataMedia media[kMaxEndpointMedia];
    LinkedListLink<EndpointData> link;
};

// A user or a trusted entity. Both kinds share this class and differ only in which document list
// holds them.
class UserData
{
public:
    UserData();
    ~UserData();

    // Allocates an endpoint and appends it to endpoints, or returns null if allocation fails.
    EndpointData* createEndpoint();
    // Returns the first endpoint whose entity equals the text exactly, or null.
    EndpointData* findEndpointByEntity(const char* entity) const;
    uint32_t enumerateEndpoints(UserDataEndpointDataVisitor* visitor) const;
    uint32_t enumerateEndpoints(UserDataEndpointDataModifyingVisitor* visitor);
    // Merges the update's endpoints into this user; the user's own fields stay.
    void updatePartial(UserData* update);
    // Destroys the endpoints, unlinks the user and releases it.
    void destroy();

    // Merges match on entity, compared exactly, and the update's state decides what happens to the
    // match.
    ElementState state;
    char entity[kTextSize];
    UserRole role;
    char displayText[kTextSize];
    // Owned: destroy frees every endpoint in this list.
    LinkedList<EndpointData> endpoints;
    LinkedListLink<UserData> link;
};

// One entity of the conference view, held in the document's view list.
class ConferenceViewEntityData
{
public:
    ConferenceViewEntityData();
    void destroy();
    // Partial view updates are not applied; the fact is logged.
    void updatePartial(ConferenceViewEntityData* update);

    ElementState state;
    ViewEntityType type;
    char entity[kTextSize];
    // Audio-video view data, meaningful only for audio-video entities.
    uint32_t mediaCount;
    ConferenceViewMediaEntry media[kMaxViewMedia];
    uint32_t filtersRulesCount;
    MediaFiltersRules filtersRules[kMaxFiltersRules];
    bool multiViewCapable;
    LinkedListLink<ConferenceViewEntityData> link;
};

struct UsersData
{
    ElementState state;
    LinkedList<UserData> list;
};

struct TrustedEntitiesData
{
    TrustedEntitiesState state;
    LinkedList<UserData> list;
};

class ConferenceViewData
{
public:
    // Appends a new entity to list, or returns null if allocation fails.
    ConferenceViewEntityData* createEntity();
    ConferenceViewEntityData* findEntityByEntity(const char* entity);
    uint32_t enumerateEntities(ConferenceViewEntityDataVisitor* visitor) const;
    uint32_t enumerateEntities(ConferenceViewEntityDataModifyingVisitor* visitor);

    // Printed by the debug dump; merging leaves it unchanged.
    ElementState state;
    LinkedList<ConferenceViewEntityData> list;
};

class ConferenceInfoData
{
public:
    // Allocates through the module allocator and returns null on failure. The result is freed with
    // destroy.
    static ConferenceInfoData* create();
    // Counts the document as created; the destructor counts it as destroyed.
    ConferenceInfoData();
    ~ConferenceInfoData();
    // Copying is disabled because the lists link records by address, so a copy would share them.
    ConferenceInfoData(const ConferenceInfoData&) = delete;
    ConferenceInfoData& operator=(const ConferenceInfoData&) = delete;

    // Frees the users, trusted entities and view entities, then the document.
    void destroy();

    static UserData* createUser(LinkedList<UserData>* list);
    // Returns null while usersPresent is false, whatever the list holds.
    UserData* findUserByEntity(const char* entity) const;
    // Returns null while trustedEntitiesPresent is false.
    UserData* findTrustedEntityByEntity(const char* entity) const;

    uint32_t enumerateUsers(ConferenceInfoDataUserDataVisitor* visitor) const;
    uint32_t enumerateUsers(ConferenceInfoDataUserDataModifyingVisitor* visitor);
    uint32_t enumerateTrustedEntities(ConferenceInfoDataUserDataVisitor* visitor) const;
    uint32_t enumerateTrustedEntities(ConferenceInfoDataUserDataModifyingVisitor* visitor);

    // Folds a partial notification into this document and destroys it.
    void merge(ConferenceInfoData* update);
    // Removes and frees every item whose state is deleted.
    void purgeDeletedData();
    // Writes to the module logger and does nothing when no logger was given.
    void dumpDebug() const;

    char entity[kTextSize];
    ElementState state;
    bool versionPresent;
    uint32_t version;
    bool isStatic;
    bool descriptionPresent;
    ConferenceDescriptionData description;
    // merge walks the users of an update only when this flag is set, and the user lookups depend
    // on it as well.
    bool usersPresent;
    UsersData users;
    // Set by the merger once any entity has been merged in.
    bool viewPresent;
    ConferenceViewData view;
    bool trustedEntitiesPresent;
    TrustedEntitiesData trustedEntities;
    // A complete conference-view element written elsewhere; not owned.
    TextBuffer<char>* viewText;
};

// Moves the items of an update into a target document (see ConferenceInfoData::merge).
class ConferenceInfoDataMerger : public ConferenceInfoDataUserDataModifyingVisitor,
                                 public ConferenceViewEntityDataModifyingVisitor
{
public:
    // The target must outlive the merger, because items are linked straight into its lists.
    explicit ConferenceInfoDataMerger(ConferenceInfoData* target) : m_target(target) {}

    void merge(ConferenceInfoData* update);
    // list is the target list the update user joins when it replaces existing.
    void merge(UserData* existing, UserData* update, LinkedList<UserData>* list);
    void merge(ConferenceViewEntityData* existing, ConferenceViewEntityData* update);
    void visit(UserData* user, UserType type) override;
    void visit(ConferenceViewEntityData* entity) override;

private:
    ConferenceInfoData* m_target;
};

// Module state, set by initialise before any record is created.
extern MemoryAllocator* allocator;
extern LoggingInterface* logger;
// Incremented in the document's constructor and destructor and read through getStats.
extern std::atomic<uint32_t> num_ConferenceInfoData_created;
extern std::atomic<uint32_t> num_ConferenceInfoData_destroyed;

// Stores both pointers. logger may be null, and the code then skips its logging.
void initialise(MemoryAllocator* allocator, LoggingInterface* logger);
void getStats(unsigned* created, unsigned* destroyed);

const char* uriPurposeToString(UriPurpose value);
const char* admissionPolicyToString(AdmissionPolicy value);
const char* trustedEntitiesStateToString(TrustedEntitiesState value);
const char* endpointDataMediaTypeToString(EndpointDataMediaType value);
const char* endpointDataMediaStatusToString(EndpointDataMediaStatus value);
const char* endpointDataSessionTypeToString(EndpointDataSessionType value);

void initialiseUriAndPurpose(UriAndPurpose* value);
void initialiseConferenceDescriptionData(ConferenceDescriptionData* value);
void initialiseConferenceViewData(ConferenceViewData* value);
void initialiseUsersDescriptionData(UsersData* value);
void initialiseTrustedEntitiesData(TrustedEntitiesData* value);
// Called by the UserData constructor. It sets only state, entity, displayText and role, and leaves
// endpoints and link alone.
void initialiseUserDescriptionData(UserData* value);
void initialiseEndpointDataMedia(EndpointDataMedia* value);

// Writer (rfc4575_writer.cpp).
bool writeConferenceInfoData(TextBuffer<char>* out, const ConferenceInfoData* doc);
bool writeUriPurposeString(char* out, unsigned size, UriPurpose purpose);
bool writeUriPurpose(TextWriter* out, UriPurpose purpose);

} // namespace Rfc4575
