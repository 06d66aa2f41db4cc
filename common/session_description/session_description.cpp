/*
 * Manages the life of SessionDescription records and their owned, singly linked list of media
 * descriptions. allocate and free bracket each record and keep the session counters. clone and
 * copyFrom copy the plain fields before mediaDescriptions in one block and then rebuild the list.
 * The remaining methods search, visit, prune or copy parts across media descriptions. m_canary is
 * checked on entry to free, clone and copyFrom, and set to the dead value by free.
 */
#include "common/session_description/session_description.h"

#include "common/session_description/session_description_internal.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstring>

SessionDescription::SessionDescription()
{
    // Zeroing the whole record also starts the media list as null before any field defaults are
    // set.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    ipAddressMakeInvalid(&originAddress);
    zq_string_copy(sessionName, sizeof(sessionName), "-");
    m_canary = SESSION_DESCRIPTION_CANARY_LIVE;
}

SessionDescription* SessionDescription::allocate()
{
    session_description_count(SD_COUNTER_SESSION_ALLOCATED);
    return new SessionDescription();
}

void SessionDescription::free(SessionDescription* session)
{
    session_description_count(SD_COUNTER_SESSION_FREED);
    if (session == nullptr)
        return;
    SESSION_DESCRIPTION_CHECK_CANARY(session->m_canary, "m_canary == 0xBEEF");
    // Unlinks each media description before freeing it, so the list head never points at freed
    // memory.
    while (session->mediaDescriptions != nullptr)
    {
        MediaDescription* description = session->mediaDescriptions;
        session->mediaDescriptions = description->next;
        MediaDescription::free(description);
    }
    session->m_canary = SESSION_DESCRIPTION_CANARY_DEAD;
    delete session;
}

SessionDescription* SessionDescription::clone() const
{
    SESSION_DESCRIPTION_CHECK_CANARY(m_canary, "m_canary == 0xBEEF");
    SessionDescription* copy = allocate();
    // Every session field before the list is plain data.
    std::memcpy(static_cast<void*>(copy), static_cast<const void*>(this),
                offsetof(SessionDescription, mediaDescriptions));
    for (const MediaDescription* description = mediaDescriptions; description != nullptr;
         description = description->next)
        copy->addMediaDescription(description->clone(false));
    return copy;
}

void SessionDescription::copyFrom(const SessionDescription* other)
{
    SESSION_DESCRIPTION_CHECK_CANARY(m_canary, "m_canary == 0xBEEF");
    SESSION_DESCRIPTION_CHECK_CANARY(other->m_canary, "m_canary == 0xBEEF");
    // The canary check reads other, so other must not be null.
    if (other == this)
        return;
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(other),
                offsetof(SessionDescription, mediaDescriptions));
    MediaDescription** link = &mediaDescriptions;
    for (const MediaDescription* source = other->mediaDescriptions; source != nullptr; source = source->next)
    {
        // Existing records are reused in place, and only positions beyond this list's length get a
        // new clone. The clone's next is cleared so the new tail ends the list.
        if (*link == nullptr)
        {
            *link = source->clone(false);
            (*link)->next = nullptr;
        }
        else
            (*link)->copyFrom(source);
        link = &(*link)->next;
    }
    // Media descriptions beyond the other's count go.
    while (*link != nullptr)
    {
        // For example, with three records here and two in other, the first two are overwritten and
        // the third is freed.
        MediaDescription* spare = *link;
        *link = spare->next;
        MediaDescription::free(spare);
    }
}

void SessionDescription::addMediaDescription(MediaDescription* description)
{
    if (description == nullptr)
        return;
    // Clearing next means a description that was linked elsewhere brings no chain with it.
    description->next = nullptr;
    MediaDescription** tail = &mediaDescriptions;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = description;
}

MediaDescription* SessionDescription::getFirstAudioMediaDescription() const
{
    // Returns the first audio entry in list order, or null when there is none.
    for (MediaDescription* description = mediaDescriptions; description != nullptr; description = description->next)
    {
        if (description->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_AUDIO)
            return description;
    }
    return nullptr;
}

uint32_t SessionDescription::enumerateMediaDescriptions(MediaDescriptionVisitor* visitor) const
{
    uint32_t count = 0;
    for (const MediaDescription* description = mediaDescriptions; description != nullptr;
         description = description->next)
    {
        // A null visitor still yields the count, so the call can be used just to count.
        if (visitor != nullptr)
            visitor->visit(description);
        ++count;
    }
    return count;
}

uint32_t SessionDescription::enumerateMediaDescriptions(ModifyingMediaDescriptionVisitor* visitor)
{
    uint32_t count = 0;
    for (MediaDescription* description = mediaDescriptions; description != nullptr; description = description->next)
    {
        if (visitor != nullptr)
            visitor->visit(description);
        ++count;
    }
    return count;
}

void SessionDescription::removeBfcpMediaDescription()
{
    MediaDescription** link = &mediaDescriptions;
    // Walking by link pointer removes the head with no special case. The continue skips advancing
    // because *link already holds the next record.
    while (*link != nullptr)
    {
        MediaDescription* description = *link;
        if (description->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP)
        {
            *link = description->next;
            MediaDescription::free(description);
            continue;
        }
        link = &description->next;
    }
}

bool SessionDescription::iceSupported() const
{
    for (const MediaDescription* description = mediaDescriptions; description != nullptr;
         description = description->next)
    {
        // ICE counts as supported when any media description has a non-empty ufrag.
        if (description->iceUfrag[0] != '\0')
            return true;
    }
    return false;
}

void SessionDescription::copyFirstAudioCodec(const SessionDescription* other)
{
    if (other == nullptr)
        return;
    const MediaDescription* source = other->getFirstAudioMediaDescription();
    MediaDescription* target = getFirstAudioMediaDescription();
    // Nothing changes unless both sessions have an audio description and the source has codecs.
    if (source == nullptr || target == nullptr || source->codecs == nullptr)
        return;
    // Cloned first: the source may be this very description.
    MediaCodec* copy = source->codecs->clone();
    target->removeAllMediaCodecs();
    target->addMediaCodec(copy);
}

void SessionDescription::copyCryptoParams(const SessionDescription* other)
{
    if (other == nullptr)
        return;
    const MediaDescription* source = other->getFirstAudioMediaDescription();
    if (source == nullptr)
        return;
    for (MediaDescription* description = mediaDescriptions; description != nullptr; description = description->next)
    {
        // Every media description takes the crypto of other's first audio one. The source itself
        // is skipped, which matters when other is this session.
        if (description != source)
            description->copyCryptoParams(source);
    }
}
