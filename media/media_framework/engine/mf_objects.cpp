// The process-wide registry of object types and mf_load, which fills it once.
#include <cstring>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/media_framework/object_types/mf_object_types.h"
#include "media/mf_remote/mf_pipe_services.h"

namespace {

// Keeps a fixed-size, process-wide table of object-type call tables that mf_load fills once and
// that lookups read without a lock. g_registered counts the filled slots. A writer stores the slot
// first and then publishes the new count with a release store, so a reader that acquires the count
// can use every slot below it. mf_load uses g_loading as a one-winner claim and g_loaded as the
// done flag, so concurrent or later callers wait until the winner has registered every type.
const mf_object_call_table_t* g_registry[MF_MAX_REGISTERED_OBJECT_TYPES];
int g_registered = 0;  // atomic
int g_loading = 0;     // atomic
int g_loaded = 0;      // atomic

struct registry_words
{
    // Runs once, during static initialisation of g_registry_words, and passes each of the three
    // counters to ZQ_ATOMIC_WORD.
    registry_words()
    {
        ZQ_ATOMIC_WORD(g_registered);
        ZQ_ATOMIC_WORD(g_loading);
        ZQ_ATOMIC_WORD(g_loaded);
    }
};
const registry_words g_registry_words;

} // namespace

// Appends at the next free slot. Once all MF_MAX_REGISTERED_OBJECT_TYPES slots are used it returns
// false and stores nothing. The count is raised only after the slot is written, so a reader that
// sees count n+1 also sees slot n.
bool mf_register_object(const mf_object_call_table_t* table)
{
    const int n = __atomic_load_n(&g_registered, __ATOMIC_ACQUIRE);
    if (n >= MF_MAX_REGISTERED_OBJECT_TYPES)
        return false;
    g_registry[n] = table;
    ZQ_HAPPENS_BEFORE(&g_registered);
    __atomic_store_n(&g_registered, n + 1, __ATOMIC_RELEASE);
    return true;
}

void mf_load()
{
    if (__atomic_load_n(&g_loaded, __ATOMIC_ACQUIRE)) {
        ZQ_HAPPENS_AFTER(&g_loaded);
        return;
    }
    int expected = 0;
    // Only the caller that moves g_loading from 0 to 1 registers the types. Every other caller
    // polls g_loaded in 1 ms sleeps and returns once the winner has finished.
    if (!__atomic_compare_exchange_n(&g_loading, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        while (!__atomic_load_n(&g_loaded, __ATOMIC_ACQUIRE))
            zq_sleep(1);
        ZQ_HAPPENS_AFTER(&g_loaded);
        return;
    }
    // A false return, meaning the registry is full, trips the fatal assert instead of silently
    // leaving a type unregistered.
    ZQ_FATAL_ASSERT(mf_register_object(&mf_audio_file_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_audio_streamer_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_audio_decoder_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_audio_encoder_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_audio_mixer_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_audio_token_reader_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_audio_grab_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_canvas_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_memstreamer_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_compose_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_scaler_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_decoder_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_encoder_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_channel_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_file_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_bitmapifier_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_video_modifier_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_analysis_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_sync_pipe_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_tuln_encoder_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_tuln_decoder_call_table));
    // The pipe source and sink global setup runs before their call tables become visible in the
    // registry.
    mf_pipe_source_global_init();
    mf_pipe_sink_global_init();
    ZQ_FATAL_ASSERT(mf_register_object(&mf_pipe_source_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_pipe_sink_call_table));
    ZQ_FATAL_ASSERT(mf_register_object(&mf_rtp_muxer_call_table));
    // g_loaded is raised only after the last registration, so any caller that returns from mf_load
    // sees the complete table.
    zq_barrier();
    ZQ_HAPPENS_BEFORE(&g_loaded);
    __atomic_store_n(&g_loaded, 1, __ATOMIC_RELEASE);
}

// Does a linear, exact-name search over the registered prefix. It returns nullptr for a null name
// or when nothing matches. If two types share a name, the earlier registration wins.
const mf_object_call_table_t* mf_find_object_type(const char* name)
{
    if (name == nullptr)
        return nullptr;
    const int n = __atomic_load_n(&g_registered, __ATOMIC_ACQUIRE);
    ZQ_HAPPENS_AFTER(&g_registered);
    for (int i = 0; i < n; ++i)
        if (strcmp(g_registry[i]->name, name) == 0)
            return g_registry[i];
    return nullptr;
}

int mf_get_num_object_types()
{
    return __atomic_load_n(&g_registered, __ATOMIC_ACQUIRE);
}

// Returns nullptr for any index outside 0..count-1, so callers can walk indices from 0 to
// mf_get_num_object_types().
const mf_object_call_table_t* mf_get_registered_object_type(int index)
{
    if (index < 0 || index >= __atomic_load_n(&g_registered, __ATOMIC_ACQUIRE))
        return nullptr;
    ZQ_HAPPENS_AFTER(&g_registered);
    return g_registry[index];
}
