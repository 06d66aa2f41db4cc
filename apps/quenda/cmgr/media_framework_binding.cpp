/*
 * Wraps each framework entity the manager reports in a MediaFramework built in the call manager's
 * allocator and appended to its framework list, and brings the manager, the local framework and
 * the object-link manager up. Create and Release run under the application lock; a delivery pass
 * under that lock lets the manager act on its changes, then marks every listed framework active,
 * and the count and first-available lookups read those marks. Control messages and object creation
 * go through the entity and do nothing, or give null, when there is none.
 */
#include "apps/quenda/cmgr/media_framework_binding.h"

#include "apps/quenda/cmgr/call.h"
#include "apps/quenda/cmgr/cmgr_parameters.h"
#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_object_link_manager.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/mf_remote/routing/mf_remote.h"

#include <cstring>
#include <new>

namespace Quenda::Cmgr {

MediaFramework::MediaFramework(CallManagerServices* cmgr, MediaFrameworkManagerEntityInterface* entity)
    : m_cmgr(cmgr), m_entity(entity)
{
}

MediaFramework::~MediaFramework() = default;

MediaFramework* MediaFramework::Create(CallManagerServices* cmgr, MediaFrameworkManagerEntityInterface* entity)
{
    // The memory comes from the call manager's allocator, so the object is built with placement
    // new and must be torn down through Release, never delete.
    void* block = cmgr->getMemoryAllocator()->allocateDynamic(sizeof(MediaFramework), "MediaFramework");
    if (block == nullptr)
        return nullptr;
    MediaFramework* framework = new (block) MediaFramework(cmgr, entity);
    // Appended inactive: only the next delivery pass marks it active.
    framework->m_link.addToEnd(cmgr->cmgr_getMediaFrameworks());
    return framework;
}

void MediaFramework::Release()
{
    // Fatal unless the application mutex may be held, since the list is edited below.
    ZQ_FATAL_ASSERT(zq_mutex_get_status(m_cmgr->getApplicationMutex()) != ZqMutexStatus_DefinitelyNotLocked);
    // Fetched before the destructor runs, because m_cmgr cannot be read once the object is
    // destroyed.
    MemoryAllocator* allocator = m_cmgr->getMemoryAllocator();
    // Unlinked first so that no walk of the list can reach an object being destroyed.
    m_link.remove();
    this->~MediaFramework();
    allocator->releaseDynamic(this);
}

void MediaFramework::sendGlobalControlMessage(const char* text)
{
    sendGlobalControlMessage(text, nullptr, 0);
}

void MediaFramework::sendGlobalControlMessage(const char* text, const uint8_t* data, uint32_t length)
{
    if (m_entity == nullptr || text == nullptr)
        return;
    // Counts the calls in progress on the global counter; the increment and the decrement must
    // stay paired around mf_remote_control.
    __atomic_add_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    // Object 0 addresses the framework as a whole; the length is the text's, without its NUL.
    mf_remote_control(m_entity->getFrameworkHandle(), 0, text, static_cast<uint32_t>(strlen(text)), data, length,
                      nullptr);
    __atomic_sub_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
}

MediaFrameworkObject* MediaFramework::createMediaFrameworkObject(const char* type, MediaFrameworkObjectOwner* owner,
                                                                 const char* name)
{
    if (m_entity == nullptr)
        return nullptr;
    return m_entity->createObject(type, owner, name);
}

UniqueMediaFrameworkObject MediaFramework::createUniqueMediaFrameworkObject(const char* type,
                                                                           MediaFrameworkObjectOwner* owner,
                                                                           const char* name)
{
    return UniqueMediaFrameworkObject(createMediaFrameworkObject(type, owner, name));
}

void MediaFramework::mediaFrameworkEntity_noLongerAvailable()
{
    if (m_cmgr->mediaTraceEnabled())
        m_cmgr->cmgr_getParameters()->logger->messageInfo("mediaFrameworkEntity_noLongerAvailable");
}

void MediaFramework::mediaFrameworkEntity_updated()
{
    if (m_cmgr->mediaTraceEnabled())
        m_cmgr->cmgr_getParameters()->logger->messageInfo("mediaFrameworkEntity_updated");
}

void mediaFrameworkDeliveryPass(CallManagerServices* cmgr, MediaFrameworkManagerChangeNotifier* notifier)
{
    ZqMutex* mutex = cmgr->getApplicationMutex();
    zq_mutex_lock(mutex, __FILE__, __LINE__);
    media_framework_manager_act_on_changes(notifier);
    LinkedList<MediaFramework>* list = cmgr->cmgr_getMediaFrameworks();
    // Marks every framework on the list, including any that the pass above just created; no mark
    // is cleared here.
    for (MediaFramework* framework : *list)
        framework->setActive();
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
}

uint32_t mediaFrameworkCountActive(CallManagerServices* cmgr)
{
    ZqMutex* mutex = cmgr->getApplicationMutex();
    zq_mutex_lock(mutex, __FILE__, __LINE__);
    uint32_t count = 0;
    LinkedList<MediaFramework>* list = cmgr->cmgr_getMediaFrameworks();
    for (MediaFramework* framework : *list)
        if (framework->isActive())
            count++;
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
    return count;
}

// Takes no lock of its own, unlike the count: the caller must already hold the application lock.
MediaFramework* mediaFrameworkFirstAvailable(CallManagerServices* cmgr)
{
    LinkedList<MediaFramework>* list = cmgr->cmgr_getMediaFrameworks();
    if (list == nullptr)
        return nullptr;
    for (MediaFramework* framework : *list)
        if (framework->isActive())
            return framework;
    return nullptr;
}

MediaFrameworkObjectLinkManager* mediaFrameworkBringUp(MemoryAllocator* allocator, MemoryAllocator* cmgrAllocator,
                                                       LoggingInterface* logger)
{
    MediaFrameworkManagerParametersImplementation manager{};
    manager.entity_count = 10;
    // An audio-only recording holds two objects, a video one four: 500 objects
    // stopped recording at 250 calls. Each slot costs about 3.6 KB.
    manager.object_max = 2048;
    manager.compose_state_count = 100;
    manager.compose_max_cells = 20;
    manager.compose_max_text_cells = 16;
    manager.mixer_slot_state_count = 1;
    manager.mixer_slot_index_offset = 100;
    manager.allocator = MemoryAllocatorProviderAdvanced::Create(allocator, "MediaFrameworkManager");
    manager.logger = logger;
    media_framework_manager_init(&manager);
    mf_load();
    // The remote layer runs in local mode, and its status and data callbacks come from the
    // framework manager, so reports flow back into it.
    mf_remote_init(MF_REMOTE_MODE_LOCAL, cmgrAllocator, media_framework_manager_get_status_callback(),
                   media_framework_manager_get_data_callback(), "Quenda", 0, "");
    MediaFrameworkObjectLinkManagerParametersImplementation links{};
    links.allocator = MemoryAllocatorProviderAdvanced::Create(allocator, "MediaFrameworkObjectLinkManager");
    links.logger = logger;
    links.num_sources = 5000;
    links.num_sinks = 5000;
    // Without an allocator no link manager is attempted; either way a null result is logged only
    // when there is a logger.
    MediaFrameworkObjectLinkManager* linkManager =
        links.allocator != nullptr ? MediaFrameworkObjectLinkManager::Create(&links) : nullptr;
    if (linkManager == nullptr && logger != nullptr)
        logger->messageError("MediaFrameworkObjectLinkManager::Create() failed");
    return linkManager;
}

}  // namespace Quenda::Cmgr
