#pragma once

// The in-process media framework as calls and the recorder use it: one
// MediaFramework per framework that registered with the framework manager,
// kept on the call manager's framework list for the life of the process, and
// the bring-up and delivery steps the call manager runs.

#include "common/include/linked_list/linked_list.h"
#include "common/media_framework_manager/media_framework_manager.h"
#include "common/media_framework_manager/media_framework_object.h"

#include <cstdint>
#include <memory>

class LoggingInterface;
class MemoryAllocator;
class MediaFrameworkObjectLinkManager;

namespace Quenda::Cmgr {

class CallManagerServices;

struct MediaFrameworkObjectDestroy
{
    void operator()(MediaFrameworkObject* object) const
    {
        if (object != nullptr)
            object->Destroy();
    }
};
using UniqueMediaFrameworkObject = std::unique_ptr<MediaFrameworkObject, MediaFrameworkObjectDestroy>;

class MediaFramework : public MediaFrameworkManagerEntityUser
{
public:
    // Appends the new (inactive) object to the framework list; null when out of
    // memory. The application lock is held.
    static MediaFramework* Create(CallManagerServices* cmgr, MediaFrameworkManagerEntityInterface* entity);
    // Takes the object off the list and frees it; the application lock is held.
    void Release();

    // A control message for the framework as a whole.
    void sendGlobalControlMessage(const char* text);
    void sendGlobalControlMessage(const char* text, const uint8_t* data, uint32_t length);
    // Null when there is no entity.
    MediaFrameworkObject* createMediaFrameworkObject(const char* type, MediaFrameworkObjectOwner* owner,
                                                     const char* name);
    UniqueMediaFrameworkObject createUniqueMediaFrameworkObject(const char* type, MediaFrameworkObjectOwner* owner,
                                                                const char* name);

    // A framework that goes away keeps its object and its active mark.
    void mediaFrameworkEntity_noLongerAvailable() override;
    void mediaFrameworkEntity_updated() override;

    MediaFrameworkManagerEntityInterface* getEntity() const { return m_entity; }
    bool isActive() const { return m_active; }
    void setActive() { m_active = true; }

private:
    MediaFramework(CallManagerServices* cmgr, MediaFrameworkManagerEntityInterface* entity);
    virtual ~MediaFramework();

    CallManagerServices* const m_cmgr;
    MediaFrameworkManagerEntityInterface* const m_entity;

public:
    LinkedListLink<MediaFramework> m_link{this};

private:
    bool m_active = false;
};

// One delivery pass of the framework manager's thread, after its wait: under
// the application lock, new frameworks reach notifier->mediaEntityAvailable
// (which answers with MediaFramework::Create) and reports reach their owners;
// then every framework on the list counts as active.
void mediaFrameworkDeliveryPass(CallManagerServices* cmgr, MediaFrameworkManagerChangeNotifier* notifier);

// Active frameworks on the list, counted under the application lock.
uint32_t mediaFrameworkCountActive(CallManagerServices* cmgr);

// The first active framework of the list; the caller holds the application lock.
MediaFramework* mediaFrameworkFirstAvailable(CallManagerServices* cmgr);

// Brings the framework manager, one local framework ("Quenda") and the object-link
// manager up. allocator is the parameters' allocator (the parent of the manager's
// and the link manager's own allocators), cmgrAllocator the call manager's.
// Null (with an ERROR) when the link manager cannot be made.
MediaFrameworkObjectLinkManager* mediaFrameworkBringUp(MemoryAllocator* allocator, MemoryAllocator* cmgrAllocator,
                                                       LoggingInterface* logger);

}  // namespace Quenda::Cmgr
