/*
 * Declares the manager's module state shared by its source files: the change semaphore, the three
 * mutexes, a copy of the parameters, the entity table with its size, the object array with its
 * in-use flags and generation numbers, the send states, the pending-object list and the
 * diagnostics counters. MFM_LOCK and MFM_UNLOCK wrap every mutex operation in these files and hand
 * the mutex the caller's file and line.
 */
#pragma once
// Module state of the manager, shared by its source files.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/media_framework_manager/media_framework_manager.h"
#include "common/media_framework_manager/media_framework_manager_entity.h"
#include "common/media_framework_manager/media_framework_object.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"

// One send state: an object handle paired with the function, user pointer and value used to send
// for it.
struct MediaFrameworkObjectSendState
{
    uint64_t object_handle;
    MediaFrameworkObjectSendFn send_fn;
    void* user;
    uint64_t value;
};

extern ZqNativeSemaphore* media_framework_manager_semaphore;
extern ZqMutex* media_framework_manager_mutex;
extern ZqMutex* media_framework_manager_object_entity_mutex;
extern ZqMutex* media_framework_manager_send_state_mutex;
extern MediaFrameworkManagerParametersImplementation media_framework_manager_parameters;
extern MediaFrameworkManagerEntity* media_entity_array;
extern uint32_t media_entity_array_size;
extern MediaFrameworkObjectImplementation* media_framework_manager_object_array;
extern uint8_t* media_framework_manager_object_in_use_array;
extern uint32_t* media_framework_manager_object_generation_array;
extern uint32_t media_framework_manager_object_max;
extern MediaFrameworkObjectSendState* media_framework_manager_send_state_array;
extern LinkedList<MediaFrameworkObjectImplementation>* media_framework_manager_object_pending_list;
extern MediaFrameworkManagerDiagnostics media_framework_manager_diagnostics;

#define MFM_LOCK(m) (m)->lock(__FILE__, __LINE__)
#define MFM_UNLOCK(m) (m)->unlock(__FILE__, __LINE__)

// Every warning and info message in these files goes through this logger, and each caller checks
// it for null before writing.
LoggingInterface* media_framework_manager_logger();
// True when the handle names a live proxy of this generation.
bool media_framework_manager_object_handle_valid(uint64_t handle);
// Trace writers.
void media_framework_manager_write_object_trace(MediaFrameworkObjectImplementation* object, const char* name,
                                                const char* text, int size);
void media_framework_manager_write_compact_message_trace(MediaFrameworkObjectImplementation* object,
                                                         const char* text, int size);
