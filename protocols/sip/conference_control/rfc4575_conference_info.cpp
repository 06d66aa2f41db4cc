/*
 * Allocates, links, merges and frees conference-information records, all placed in memory from the
 * module allocator that initialise sets. A document owns three intrusive lists (users, trusted
 * entities and view entities), and each user owns a list of endpoints. Every record's destroy
 * unlinks it from its list and hands the block back, and a parent's destroy empties its lists
 * first. Merging walks an update document with visitors that move its items into the target or
 * mark target items deleted, and then destroys the update with whatever it still holds.
 * purgeDeletedData later frees the marked items, while the document constructor and destructor
 * feed the counters read by getStats.
 */
#include "protocols/sip/conference_control/rfc4575_conference_info.h"

#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"

namespace Rfc4575
{

MemoryAllocator* allocator = nullptr;
LoggingInterface* logger = nullptr;
std::atomic<uint32_t> num_ConferenceInfoData_created{0};
std::atomic<uint32_t> num_ConferenceInfoData_destroyed{0};

namespace
{

const char* const kTagDocument = "Rfc4575::ConferenceInfoData";
const char* const kTagUser = "Rfc4575::UserData";
const char* const kTagEndpoint = "Rfc4575::EndpointData";
const char* const kTagViewEntity = "Rfc4575::ConferenceViewEntityData";

// Placement-constructs T inside a block from the module allocator. Returns null when the allocator
// has no block, so every caller must check. initialise must have set allocator before the first
// call.
template <typename T>
T* allocateRecord(const char* tag)
{
    void* block = allocator->allocateDynamic(sizeof(T), tag);
    if (block == nullptr)
        return nullptr;
    return new (block) T();
}

// Runs the destructor before handing the block back, the reverse of allocateRecord.
template <typename T>
void releaseRecord(T* record)
{
    record->~T();
    allocator->releaseDynamic(record);
}

} // namespace

void initialise(MemoryAllocator* a, LoggingInterface* l)
{
    allocator = a;
    logger = l;
}

// Either pointer may be null, and that counter is then skipped.
void getStats(unsigned* created, unsigned* destroyed)
{
    if (created)
        *created = num_ConferenceInfoData_created.load();
    if (destroyed)
        *destroyed = num_ConferenceInfoData_destroyed.load();
}

const char* uriPurposeToString(UriPurpose value)
{
    static const char* const texts[] = {"Invalid",   "AudioVideo", "ApplicationSharing", "Chat",
                                        "DataConf", "PhoneConf",  "MsSipOutboundProxy", "MsNotification"};
    // The bound is the table's own entry count, which is 8, so any value from 8 up returns an
    // empty string instead of reading past the table.
    return value < sizeof(texts) / sizeof(texts[0]) ? texts[value] : "";
}

const char* admissionPolicyToString(AdmissionPolicy value)
{
    static const char* const texts[] = {"unknown", "closedAuthenticated", "openAuthenticated", "anonymous"};
    // 4 is the table's entry count; larger values give an empty string.
    return value < 4 ? texts[value] : "";
}

const char* trustedEntitiesStateToString(TrustedEntitiesState value)
{
    static const char* const texts[] = {"unknown", "full", "partial", "deleted"};
    return value < 4 ? texts[value] : "";
}

const char* endpointDataMediaTypeToString(EndpointDataMediaType value)
{
    static const char* const texts[] = {"unknown", "audio", "video", "applicationsharing", "phone-conf"};
    return value < 5 ? texts[value] : "";
}

const char* endpointDataMediaStatusToString(EndpointDataMediaStatus value)
{
    static const char* const texts[] = {"unknown", "sendonly", "recvonly", "sendrcv", "inactive"};
    return value < 5 ? texts[value] : "";
}

const char* endpointDataSessionTypeToString(EndpointDataSessionType value)
{
    static const char* const texts[] = {"unknown", "focus", "audio-video", "applicationsharing", "phone-conf"};
    return value < 5 ? texts[value] : "";
}

void initialiseUriAndPurpose(UriAndPurpose* value)
{
    value->uri[0] = '\0';
    value->purpose = URI_PURPOSE_INVALID;
}

void initialiseConferenceDescriptionData(ConferenceDescriptionData* value)
{
    memset(value, 0, sizeof(*value));
    // Zero-fills every text, flag, count and table, so all texts start empty and admissionPolicy
    // starts unknown; serverMode alone starts non-zero.
    value->serverMode = 13;
}

void initialiseConferenceViewData(ConferenceViewData* value)
{
    // Only the state is set; the list is left as its own constructor made it.
    value->state = ELEMENT_STATE_NONE;
}

void initialiseUsersDescriptionData(UsersData* value)
{
    value->state = ELEMENT_STATE_NONE;
}

void initialiseTrustedEntitiesData(TrustedEntitiesData* value)
{
    value->state = TRUSTED_ENTITIES_STATE_UNKNOWN;
}

void initialiseUserDescriptionData(UserData* value)
{
    value->state = ELEMENT_STATE_NONE;
    value->entity[0] = '\0';
    value->displayText[0] = '\0';
    value->role = USER_ROLE_NONE;
}

void initialiseEndpointDataMedia(EndpointDataMedia* value)
{
    value->idPresent = false;
    value->type = ENDPOINT_MEDIA_TYPE_UNKNOWN;
    value->status = ENDPOINT_MEDIA_STATUS_UNKNOWN;
    value->label[0] = '\0';
    value->sourceName[0] = '\0';
    value->mediaSourceIdPresent = false;
}

// ---- endpoints ----

EndpointData::EndpointData()
    : sessionType(ENDPOINT_SESSION_TYPE_UNKNOWN), state(ELEMENT_STATE_NONE), clientRecording(false), mediaCount(0),
      link(this)
{
    entity[0] = '\0';
    endpointUri[0] = '\0';
    status[0] = '\0';
    // Zeroes every media slot even though mediaCount starts at 0, so unused slots read as unknown
    // type and unknown status.
    memset(media, 0, sizeof(media));
}

void EndpointData::destroy()
{
    // Unlinking first means the owning list never keeps a link to freed memory; the getStart loops
    // in the parents' destroy depend on this to move forward.
    link.remove();
    releaseRecord(this);
}

void EndpointData::updatePartial(EndpointData* update)
{
    // Nothing is copied from the update; the call only logs, and only when a logger was given.
    if (logger)
        logger->messageInfo("Rfc4575: EndpointData partial update %p to %p, not yet supported", (void*)update,
                            (void*)this);
}

// ---- users ----

UserData::UserData() : link(this)
{
    initialiseUserDescriptionData(this);
}

UserData::~UserData() = default;

EndpointData* UserData::createEndpoint()
{
    // On allocation failure nothing is linked and null is returned.
    EndpointData* endpoint = allocateRecord<EndpointData>(kTagEndpoint);
    if (endpoint)
        endpoint->link.addToEnd(&endpoints);
    return endpoint;
}

EndpointData* UserData::findEndpointByEntity(const char* text) const
{
    // Linear search comparing entity text exactly; if entities repeat, the first match wins.
    for (EndpointData* endpoint : endpoints)
        if (strcmp(endpoint->entity, text) == 0)
            return endpoint;
    return nullptr;
}

uint32_t UserData::enumerateEndpoints(UserDataEndpointDataVisitor* visitor) const
{
    if (visitor)
        for (const EndpointData* endpoint : endpoints)
            visitor->visit(endpoint);
    return endpoints.getLength();
}

uint32_t UserData::enumerateEndpoints(UserDataEndpointDataModifyingVisitor* visitor)
{
    if (visitor)
    {
        // The next link is saved before each visit because the visitor may move the endpoint to
        // another list or destroy it, and either one changes its link.
        LinkedListLink<EndpointData>* link = endpoints.m_link_start;
        while (link)
        {
            LinkedListLink<EndpointData>* next = link->m_next;
            visitor->visit(link->m_owner);
            link = next;
        }
    }
    // The length is read after the visits, so it reflects any endpoints the visitor moved out or
    // destroyed.
    return endpoints.getLength();
}

namespace
{

// Applies one update user's endpoints to a target user, matching them by endpoint entity.
class EndpointDataMerger : public UserDataEndpointDataModifyingVisitor
{
public:
    explicit EndpointDataMerger(UserData* target) : m_target(target) {}

    void visit(EndpointData* update) override
    {
        EndpointData* existing = m_target->findEndpointByEntity(update->entity);
        // An endpoint with no match moves into the target as it is, whatever its state, including
        // deleted.
        if (existing == nullptr)
        {
            update->link.addToEnd(&m_target->endpoints);
            return;
        }
        switch (update->state)
        {
        // A full endpoint replaces its match. It is appended before the old one is destroyed, so
        // the replacement ends up last in the list.
        case ELEMENT_STATE_FULL:
            update->link.addToEnd(&m_target->endpoints);
            existing->destroy();
            break;
        case ELEMENT_STATE_PARTIAL:
            existing->updatePartial(update);
            break;
        // The match is only marked, and purgeDeletedData frees it later. The update endpoint stays
        // in the update user and is freed along with it.
        case ELEMENT_STATE_DELETED:
            existing->state = ELEMENT_STATE_DELETED;
            break;
        default:
            break;
        }
    }

private:
    UserData* m_target;
};

} // namespace

void UserData::updatePartial(UserData* update)
{
    // Endpoints the merger does not take stay in the update user and are freed when that user is
    // destroyed.
    EndpointDataMerger merger(this);
    update->enumerateEndpoints(&merger);
}

void UserData::destroy()
{
    // Each endpoint's destroy unlinks it, so getStart returns the next one, and the loop ends when
    // the list is empty.
    while (EndpointData* endpoint = endpoints.getStart())
        endpoint->destroy();
    link.remove();
    releaseRecord(this);
}

// ---- conference view ----

ConferenceViewEntityData::ConferenceViewEntityData()
    : state(ELEMENT_STATE_NONE), type(VIEW_ENTITY_TYPE_NONE), mediaCount(0), filtersRulesCount(0),
      multiViewCapable(false), link(this)
{
    entity[0] = '\0';
    memset(media, 0, sizeof(media));
    memset(filtersRules, 0, sizeof(filtersRules));
}

void ConferenceViewEntityData::destroy()
{
    link.remove();
    releaseRecord(this);
}

void ConferenceViewEntityData::updatePartial(ConferenceViewEntityData* update)
{
    if (logger)
        logger->messageInfo("Rfc4575: ConferenceViewEntityData - updatePartial %p into %p, not yet supported",
                            (void*)update, (void*)this);
}

ConferenceViewEntityData* ConferenceViewData::createEntity()
{
    ConferenceViewEntityData* entity = allocateRecord<ConferenceViewEntityData>(kTagViewEntity);
    if (entity)
        entity->link.addToEnd(&list);
    return entity;
}

ConferenceViewEntityData* ConferenceViewData::findEntityByEntity(const char* text)
{
    for (ConferenceViewEntityData* entity : list)
        if (strcmp(entity->entity, text) == 0)
            return entity;
    return nullptr;
}

uint32_t ConferenceViewData::enumerateEntities(ConferenceViewEntityDataVisitor* visitor) const
{
    if (visitor)
        for (const ConferenceViewEntityData* entity : list)
            visitor->visit(entity);
    return list.getLength();
}

uint32_t ConferenceViewData::enumerateEntities(ConferenceViewEntityDataModifyingVisitor* visitor)
{
    if (visitor)
    {
        LinkedListLink<ConferenceViewEntityData>* link = list.m_link_start;
        while (link)
        {
            LinkedListLink<ConferenceViewEntityData>* next = link->m_next;
            visitor->visit(link->m_owner);
            link = next;
        }
    }
    return list.getLength();
}

// ---- document ----

ConferenceInfoData::ConferenceInfoData()
    : state(ELEMENT_STATE_NONE), versionPresent(false), version(0), isStatic(false), descriptionPresent(false),
      usersPresent(false), viewPresent(false), trustedEntitiesPresent(false), viewText(nullptr)
{
    entity[0] = '\0';
    initialiseConferenceDescriptionData(&description);
    initialiseUsersDescriptionData(&users);
    initialiseConferenceViewData(&view);
    initialiseTrustedEntitiesData(&trustedEntities);
    // Counted here and again in the destructor, so created minus destroyed from getStats gives the
    // number of documents still alive.
    num_ConferenceInfoData_created.fetch_add(1);
}

ConferenceInfoData::~ConferenceInfoData()
{
    // These checks enforce the order in destroy: all three lists must be emptied before
    // releaseRecord runs this destructor.
    LINKED_LIST_ASSERT(users.list.getLength() == 0);
    LINKED_LIST_ASSERT(trustedEntities.list.getLength() == 0);
    LINKED_LIST_ASSERT(view.list.getLength() == 0);
    num_ConferenceInfoData_destroyed.fetch_add(1);
}

// Returns null when the allocator has no memory.
ConferenceInfoData* ConferenceInfoData::create()
{
    return allocateRecord<ConferenceInfoData>(kTagDocument);
}

void ConferenceInfoData::destroy()
{
    // The lists are emptied before releaseRecord because the destructor asserts they are empty.
    // Trusted entities are UserData too and are freed the same way.
    while (UserData* user = users.list.getStart())
        user->destroy();
    while (UserData* user = trustedEntities.list.getStart())
        user->destroy();
    while (ConferenceViewEntityData* entity = view.list.getStart())
        entity->destroy();
    releaseRecord(this);
}

// Static, so the caller chooses the list the new user joins, either users or trusted entities.
UserData* ConferenceInfoData::createUser(LinkedList<UserData>* list)
{
    UserData* user = allocateRecord<UserData>(kTagUser);
    if (user)
        user->link.addToEnd(list);
    return user;
}

namespace
{

UserData* findInList(const LinkedList<UserData>& list, const char* text)
{
    for (UserData* user : list)
        if (strcmp(user->entity, text) == 0)
            return user;
    return nullptr;
}

uint32_t walkUsers(const LinkedList<UserData>& list, ConferenceInfoDataUserDataVisitor* visitor)
{
    if (visitor)
        for (const UserData* user : list)
            visitor->visit(user);
    return list.getLength();
}

// Uses the same next-before-visit walk as enumerateEndpoints. The type is passed through so the
// visitor knows which target list the user belongs with.
uint32_t walkUsers(LinkedList<UserData>& list, ConferenceInfoDataUserDataModifyingVisitor* visitor, UserType type)
{
    if (visitor)
    {
        LinkedListLink<UserData>* link = list.m_link_start;
        while (link)
        {
            LinkedListLink<UserData>* next = link->m_next;
            visitor->visit(link->m_owner, type);
            link = next;
        }
    }
    return list.getLength();
}

} // namespace

UserData* ConferenceInfoData::findUserByEntity(const char* text) const
{
    // Returns null while usersPresent is false, even if the list has entries. The merger then
    // appends every update user as new.
    return usersPresent ? findInList(users.list, text) : nullptr;
}

UserData* ConferenceInfoData::findTrustedEntityByEntity(const char* text) const
{
    return trustedEntitiesPresent ? findInList(trustedEntities.list, text) : nullptr;
}

uint32_t ConferenceInfoData::enumerateUsers(ConferenceInfoDataUserDataVisitor* visitor) const
{
    return walkUsers(users.list, visitor);
}

uint32_t ConferenceInfoData::enumerateUsers(ConferenceInfoDataUserDataModifyingVisitor* visitor)
{
    return walkUsers(users.list, visitor, USER_TYPE_USER);
}

uint32_t ConferenceInfoData::enumerateTrustedEntities(ConferenceInfoDataUserDataVisitor* visitor) const
{
    return walkUsers(trustedEntities.list, visitor);
}

uint32_t ConferenceInfoData::enumerateTrustedEntities(ConferenceInfoDataUserDataModifyingVisitor* visitor)
{
    return walkUsers(trustedEntities.list, visitor, USER_TYPE_TRUSTED_ENTITY);
}

void ConferenceInfoData::merge(ConferenceInfoData* update)
{
    ConferenceInfoDataMerger merger(this);
    merger.merge(update);
}

void ConferenceInfoData::purgeDeletedData()
{
    // Users and trusted entities share one pass. A deleted user is freed with all its endpoints,
    // and a user that is not deleted loses only its deleted endpoints.
    LinkedList<UserData>* lists[] = {&users.list, &trustedEntities.list};
    for (LinkedList<UserData>* list : lists)
    {
        LinkedListLink<UserData>* link = list->m_link_start;
        while (link)
        {
            // Saved before destroy unlinks the current user.
            LinkedListLink<UserData>* next = link->m_next;
            UserData* user = link->m_owner;
            if (user->state == ELEMENT_STATE_DELETED)
            {
                user->destroy();
            }
            else
            {
                LinkedListLink<EndpointData>* e = user->endpoints.m_link_start;
                while (e)
                {
                    LinkedListLink<EndpointData>* following = e->m_next;
                    if (e->m_owner->state == ELEMENT_STATE_DELETED)
                        e->m_owner->destroy();
                    e = following;
                }
            }
            link = next;
        }
    }
    // View entities have no child lists, so only the deleted ones themselves are freed.
    LinkedListLink<ConferenceViewEntityData>* link = view.list.m_link_start;
    while (link)
    {
        LinkedListLink<ConferenceViewEntityData>* next = link->m_next;
        if (link->m_owner->state == ELEMENT_STATE_DELETED)
            link->m_owner->destroy();
        link = next;
    }
}

// ---- merger ----

void ConferenceInfoDataMerger::merge(ConferenceInfoData* update)
{
    // Only sections the update carried are walked. The walks move the items the target takes, and
    // whatever remains goes when the update is destroyed below.
    if (update->usersPresent)
        update->enumerateUsers(static_cast<ConferenceInfoDataUserDataModifyingVisitor*>(this));
    if (update->trustedEntitiesPresent)
        update->enumerateTrustedEntities(static_cast<ConferenceInfoDataUserDataModifyingVisitor*>(this));
    if (update->viewPresent)
        update->view.enumerateEntities(static_cast<ConferenceViewEntityDataModifyingVisitor*>(this));
    // Frees the update document together with every item the visits left in it.
    update->destroy();
}

void ConferenceInfoDataMerger::merge(UserData* existing, UserData* update, LinkedList<UserData>* list)
{
    switch (update->state)
    {
    // The target is unchanged; the update user stays in the update and is freed with it.
    case ELEMENT_STATE_NONE:
        break; // freed with the update
    // Replace: the update user joins the end of the target list, and then the old user and its
    // endpoints are destroyed.
    case ELEMENT_STATE_FULL:
        update->link.addToEnd(list);
        existing->destroy();
        break;
    // The update's endpoints are merged into the existing user. The update user itself stays
    // behind and is freed with the update.
    case ELEMENT_STATE_PARTIAL:
        existing->updatePartial(update);
        break;
    // The existing user is only marked, so purgeDeletedData frees it later; the update copy is
    // freed now.
    case ELEMENT_STATE_DELETED:
        existing->state = ELEMENT_STATE_DELETED;
        update->destroy();
        break;
    default:
        // Any other state value discards the update user.
        update->destroy();
        break;
    }
}

void ConferenceInfoDataMerger::visit(UserData* user, UserType type)
{
    LinkedList<UserData>* list;
    UserData* existing;
    // The type chooses both the target list and the lookup. Any other value returns early and
    // leaves the user in the update, to be freed with it.
    if (type == USER_TYPE_USER)
    {
        list = &m_target->users.list;
        existing = m_target->findUserByEntity(user->entity);
    }
    else if (type == USER_TYPE_TRUSTED_ENTITY)
    {
        list = &m_target->trustedEntities.list;
        existing = m_target->findTrustedEntityByEntity(user->entity);
    }
    else
    {
        return;
    }
    // A user with no match is appended as it is, with whatever state it carries, including
    // deleted.
    if (existing == nullptr)
        user->link.addToEnd(list);
    else
        merge(existing, user, list);
}

void ConferenceInfoDataMerger::merge(ConferenceViewEntityData* existing, ConferenceViewEntityData* update)
{
    // Same cases as the user merge, but with no child list to carry over. A NONE update stays in
    // the update document and is freed with it.
    switch (update->state)
    {
    case ELEMENT_STATE_NONE:
        break;
    case ELEMENT_STATE_FULL:
        update->link.addToEnd(&m_target->view.list);
        existing->destroy();
        break;
    case ELEMENT_STATE_PARTIAL:
        existing->updatePartial(update);
        break;
    case ELEMENT_STATE_DELETED:
        existing->state = ELEMENT_STATE_DELETED;
        update->destroy();
        break;
    default:
        update->destroy();
        break;
    }
}

void ConferenceInfoDataMerger::visit(ConferenceViewEntityData* entity)
{
    // Entities are looked up only once the target has a view; before that, every entity is
    // appended.
    ConferenceViewEntityData* existing =
        m_target->viewPresent ? m_target->view.findEntityByEntity(entity->entity) : nullptr;
    if (existing == nullptr)
        entity->link.addToEnd(&m_target->view.list);
    else
        merge(existing, entity);
    // Set after each entity, so from the second entity on, entities are matched against the
    // target's list.
    m_target->viewPresent = true;
}

} // namespace Rfc4575
