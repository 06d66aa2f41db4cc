#pragma once
// Compose states and mixer slot states: report storage too large or too rare
// for every proxy, lent out from fixed pools made at start.
//
// A mixer slot index is offset + slot number + generation x 16384; the
// generation advances (mod 4) at each allocation, so an index of an earlier
// allocation no longer resolves.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/media_framework_manager/media_framework_manager_mixer_compose_records.h"

class MemoryAllocator;
class LoggingInterface;

class MediaFrameworkObjectComposeState
{
public:
    static MediaFrameworkObjectComposeState* Create(MemoryAllocator* allocator, LoggingInterface* logger,
                                                    uint32_t max_cells, uint32_t max_text_cells);
    // Clears the pending flags and the compose surface size.
    void reset();

    LinkedListLink<MediaFrameworkObjectComposeState> m_link{this};
    MediaFrameworkManagerComposeReport* m_report = nullptr;
    bool m_report_pending = false;
    MediaFrameworkManagerComposeCellReport* m_cells = nullptr;
    uint32_t m_num_cells = 0;
    MediaFrameworkManagerComposeCellLocation* m_locations = nullptr;
    uint32_t m_num_locations = 0;
    uint32_t m_surface_width = 0;
    uint32_t m_surface_height = 0;
    bool m_locations_pending = false;
    MediaFrameworkManagerComposeCellText* m_texts = nullptr;
    uint32_t m_num_texts = 0;
    bool m_texts_pending = false;
};

class MediaFrameworkMixerInputOwner
{
public:
    virtual void mixerSlotReportUpdate(const MediaFrameworkManagerMixerReport*) {}
    virtual void mixerSlotInputStatusUpdate(const MediaFrameworkManagerMixerInputStatus*) {}

protected:
    ~MediaFrameworkMixerInputOwner() = default;
};

class MediaFrameworkMixerSlotState
{
public:
    virtual void mediaFrameworkMixerSlotState_Release() = 0;
    virtual int mediaFrameworkMixerSlotState_getSlotIndex() = 0;
    virtual void mediaFrameworkMixerSlotState_activateInput(MediaFrameworkMixerInputOwner* owner) = 0;

protected:
    ~MediaFrameworkMixerSlotState() = default;
};

class MediaFrameworkMixerSlotStateImplementation final : public MediaFrameworkMixerSlotState
{
public:
    static MediaFrameworkMixerSlotStateImplementation* Create(MemoryAllocator* allocator, LoggingInterface* logger,
                                                              uint32_t slot_number);
    void mediaFrameworkMixerSlotState_Release() override;
    int mediaFrameworkMixerSlotState_getSlotIndex() override;
    void mediaFrameworkMixerSlotState_activateInput(MediaFrameworkMixerInputOwner* owner) override;
    // Without the locks (the caller holds them).
    int slotIndex() const;

    LinkedListLink<MediaFrameworkMixerSlotStateImplementation> m_link{this};
    uint32_t m_slot_number = 0;
    uint32_t m_generation = 0;
    MediaFrameworkMixerInputOwner* m_input_owner = nullptr;
    LinkedListLink<MediaFrameworkMixerSlotStateImplementation> m_pending_link{this};
    bool m_report_pending = false;
    MediaFrameworkManagerMixerReport m_report = {};
    bool m_input_status_pending = false;
    MediaFrameworkManagerMixerInputStatus m_input_status = {};
};

MediaFrameworkMixerSlotState* media_framework_manager_allocate_mixer_slot_state();
MediaFrameworkMixerSlotStateImplementation* media_framework_manager_resolve_mixer_slot_state_index(int index);
void media_framework_manager_get_mixer_slot_state_info(uint32_t* total, uint32_t* free_count);

// Pools, set up by media_framework_manager_init.
extern LinkedList<MediaFrameworkObjectComposeState>* media_framework_manager_compose_state_free_list;
extern LinkedList<MediaFrameworkMixerSlotStateImplementation>* media_framework_manager_mixer_slot_state_free_list;
extern LinkedList<MediaFrameworkMixerSlotStateImplementation>* media_framework_manager_mixer_slot_state_pending_list;
extern MediaFrameworkMixerSlotStateImplementation** media_framework_manager_slot_state_array;
extern uint32_t media_framework_manager_slot_state_array_size;
extern uint32_t media_framework_manager_mixer_slot_index_offset;
