// Debug dump of a conference-information document to the module logger, one
// fact per info line.

#include "common/logging/logging_interface.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"

namespace Rfc4575
{

namespace
{

// Prints an ElementState with the trusted-entities names, whose values line up: 0 prints as
// unknown, 1 as full, 2 as partial and 3 as deleted.
const char* stateWord(uint32_t state)
{
    return trustedEntitiesStateToString(static_cast<TrustedEntitiesState>(state));
}

// The header line is printed for every entity. Media details follow only for audio-video entities,
// and video mode and presenter only for video or panoramic media.
void dumpViewEntity(LoggingInterface* log, const ConferenceViewEntityData* e)
{
    log->messageInfo("    entity: %s state: %u type: %u", e->entity, e->state, e->type);
    if (e->type != VIEW_ENTITY_TYPE_AUDIO_VIDEO)
        return;
    log->messageInfo("      multi-view capable: %s", e->multiViewCapable ? "yes" : "no");
    log->messageInfo("      media entries: %u", e->mediaCount);
    // The loop stops at kMaxViewMedia even when mediaCount is larger, so the array is never read
    // past its end.
    for (uint32_t i = 0; i < e->mediaCount && i < kMaxViewMedia; ++i)
    {
        const ConferenceViewMediaEntry& m = e->media[i];
        log->messageInfo("        media type: %u", m.type);
        if (m.type == VIEW_MEDIA_TYPE_VIDEO || m.type == VIEW_MEDIA_TYPE_PANORAMIC_VIDEO)
        {
            log->messageInfo("          video mode: %u", m.videoMode);
            log->messageInfo("          primary presenter: %s", m.intendedPrimaryPresenterSource);
        }
    }
}

void dumpEndpoint(LoggingInterface* log, const EndpointData* p)
{
    log->messageInfo("    endpoint uri: %s", p->endpointUri);
    log->messageInfo("      entity: %s", p->entity);
    log->messageInfo("      session type: %s", endpointDataSessionTypeToString(p->sessionType));
    log->messageInfo("      client recording: %s", p->clientRecording ? "yes" : "no");
    log->messageInfo("      state: %s", stateWord(p->state));
    // Capped at kMaxEndpointMedia in the same way; each optional id is printed only when its flag
    // is set.
    for (uint32_t i = 0; i < p->mediaCount && i < kMaxEndpointMedia; ++i)
    {
        const EndpointDataMedia& m = p->media[i];
        log->messageInfo("      media type: %s status: %s label: %s source name: %s",
                         endpointDataMediaTypeToString(m.type), endpointDataMediaStatusToString(m.status), m.label,
                         m.sourceName);
        if (m.idPresent)
            log->messageInfo("        id: %u", m.id);
        if (m.mediaSourceIdPresent)
            log->messageInfo("        media source id: %u", m.mediaSourceId);
        if (m.type == ENDPOINT_MEDIA_TYPE_APPLICATION_SHARING)
            log->messageInfo("        session id: %u", m.sessionId);
    }
}

} // namespace

// Prints nothing without a logger. Users are listed whether or not usersPresent is set, numbered
// from 1, and trusted entities show only their list state.
void ConferenceInfoData::dumpDebug() const
{
    LoggingInterface* log = logger;
    if (log == nullptr)
        return;
    if (descriptionPresent)
    {
        log->messageInfo("Conference URIs:");
        for (uint32_t i = 0; i < description.confUriCount && i < kMaxConfUris; ++i)
        {
            // Holds the purpose name; writeUriPurposeString is given this buffer's size.
            char purpose[32];
            writeUriPurposeString(purpose, sizeof(purpose), description.confUris[i].purpose);
            log->messageInfo("  %u: %s %s", i, description.confUris[i].uri, purpose);
        }
    }
    if (viewPresent)
    {
        log->messageInfo("Conference view");
        log->messageInfo("  state: %s", stateWord(view.state));
        for (const ConferenceViewEntityData* e : view.list)
            dumpViewEntity(log, e);
    }
    unsigned number = 1;
    for (const UserData* user : users.list)
    {
        log->messageInfo("User %u: %s", number++, user->entity);
        log->messageInfo("  display text: %s", user->displayText);
        for (const EndpointData* p : user->endpoints)
            dumpEndpoint(log, p);
    }
    if (trustedEntitiesPresent)
        log->messageInfo("Trusted entities state: %s", trustedEntitiesStateToString(trustedEntities.state));
}

} // namespace Rfc4575
