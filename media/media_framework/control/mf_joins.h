#pragma once
// The control plane's own record of the joins it made. The engine keeps no
// reverse index (a consumer does not know its producers), and an object
// type's destroy treats a still-connected end as a fatal inconsistency, so
// a destroy consults this record instead: per pair of ends (producer output,
// consumer input) which end kinds are joined and whether the consumer is on
// the producer's notify list, and how many connects or disconnects between
// the two are still on their way.

#include "media/media_framework/engine/media_framework.h"

struct mf_synchronize_t;
struct mf_join_t;

// Registers a connect or disconnect before its synchronize messages are
// posted (caller's thread), and stores the entry in the record. False when
// either object is no longer live or no memory is left: post nothing then.
bool mf_join_begin(mf_global_context* ctx, mf_synchronize_t* record);

// The operation is over (the worker that carried it out, or the caller when
// it was never carried out): records the ends as they now stand. Both
// objects stand at the record, so their ends and notify list hold still.
void mf_join_end(mf_global_context* ctx, mf_synchronize_t* record, bool carried_out);

typedef enum
{
    MF_JOIN_DESTROY_SUBMITTED = 0,  // destroy_submitted is set: post the destroy message
    MF_JOIN_DESTROY_BUSY = 1,       // a connect or disconnect of the object is on its way: retry
    MF_JOIN_DESTROY_CONNECTED = 2,  // the object still feeds or is fed (or is notified)
    MF_JOIN_DESTROY_GONE = 3        // no live object of that handle
} mf_join_destroy_t;

// Marks the object for destruction when nothing joins it. The check and the
// mark are one step against mf_join_begin, so no join can slip in between.
mf_join_destroy_t mf_join_submit_destroy(mf_global_context* ctx, mf_object_t* object, mf_object_handle_t handle);

// A change to the queue marks or the join record (a mark released, an
// operation over) for control threads that must wait for one: they sleep
// until the next change instead of polling. Read the count before the check
// that failed, then wait for it to move (or for timeout_ms to pass).
uint64_t mf_join_change_count();
void mf_join_changed();
void mf_join_wait_change(uint64_t seen, uint32_t timeout_ms);
