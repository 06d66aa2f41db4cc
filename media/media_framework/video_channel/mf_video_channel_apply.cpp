// The "video_channel" control messages applied to the object's switch.
#include <cstring>

#include "media/media_framework/video_channel/mf_video_channel.h"
#include "media/media_framework/video_channel/mf_video_channel_message.h"

namespace {

using M = mf_video_channel_message_t;

// Passes the channel only the index and whether "initial_state" was the word "active": "pending",
// the default when the key is absent, and any other word (value 2) all configure the input as not
// active. Each result code becomes an error status on the object, and nothing is returned to the
// caller.
void input_configuration(mf_video_channel_context* c, const M& m)
{
    const auto& k = m.input_configuration;
    switch (c->channel->configure_in_connection(k.index, k.initial_state == MF_VIDEO_CHANNEL_STATE_ACTIVE)) {
    case video_channel::CONFIGURE_OK:
        break;
    case video_channel::CONFIGURE_INDEX_TOO_LARGE:
        mf_errorf(c->framework, c->object_handle,
                  "ERROR tried to create video channel input with index above max num conn.\n");
        break;
    case video_channel::CONFIGURE_OTHER_INPUT_ACTIVE:
        mf_errorf(c->framework, c->object_handle,
                  "ERROR tried to configure video channel input as active but there is another active input.\n");
        break;
    case video_channel::CONFIGURE_ALREADY_ACTIVE:
        mf_errorf(c->framework, c->object_handle,
                  "ERROR tried to configure video channel input as active but it was already active.\n");
        break;
    default:
        mf_errorf(c->framework, c->object_handle,
                  "ERROR unexpected failure while trying to setup video channel input as active.\n");
        break;
    }
}

// The exclusion list is copied up to the first zero entry, and it never holds more than num_csi or
// MF_VIDEO_CHANNEL_MAX_CSI entries. For example, csi 5 0 7 with num_csi 3 gives {5, 0, 0, 0}, and
// every slot after the last copied one stays zero.
void output_configuration(mf_video_channel_context* c, const M& m)
{
    const auto& k = m.output_configuration;
    // The exclusion list ends at its first zero.
    uint32_t csi[MF_VIDEO_CHANNEL_MAX_CSI] = {};
    for (uint32_t i = 0; i < k.num_csi && i < MF_VIDEO_CHANNEL_MAX_CSI && k.csi[i] != 0; i++)
        csi[i] = k.csi[i];
    // Unlike an input, an output looks at whether the key was given: with no "initial_state", or
    // with any word but "active", the output starts as not active.
    const bool start_active = k.initial_state_present && k.initial_state == MF_VIDEO_CHANNEL_STATE_ACTIVE;
    switch (c->channel->configure_out_connection(k.index, start_active, csi, k.dst_object_id, k.dst_vid)) {
    case video_channel::CONFIGURE_OK:
        break;
    case video_channel::CONFIGURE_INDEX_TOO_LARGE:
        mf_errorf(c->framework, c->object_handle,
                  "ERROR tried to configure output connection with index above max num conn.\n");
        break;
    case video_channel::CONFIGURE_NO_MEMORY:
        mf_errorf(c->framework, c->object_handle,
                  "ERROR failed to allocate memory for a video channel output stage.\n");
        break;
    default:
        mf_errorf(c->framework, c->object_handle, "ERROR unexpected problem while creating output connection.\n");
        break;
    }
}

} // namespace

void mf_video_channel_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t*)
{
    // The state can be null, and the channel is null when its memory could not be had.
    // Configuration messages are then still parsed, so syntax errors are still reported, but they
    // are dropped.
    auto* c = static_cast<mf_video_channel_context*>(object->state);
    // The activity label is stored atomically so another thread can read it without a data race.
    // Relaxed order is enough because only the pointer is published.
    __atomic_store_n(&object->activity, static_cast<const char*>("video_channel_process_message"), __ATOMIC_RELAXED);
    M m;
    // The parser fills m and reports its own syntax errors. It returns 0 for a message name it
    // does not know.
    const int32_t number = mf_process_video_channel_message(ctx, object->handle, &m, text, length);
    if (number == MF_VIDEO_CHANNEL_UNKNOWN)
        mf_errorf(ctx, object->handle, "Unrecognised video channel message.\n");
    else if (c != nullptr && c->channel != nullptr && number == MF_VIDEO_CHANNEL_INPUT_CONFIGURATION)
        input_configuration(c, m);
    else if (c != nullptr && c->channel != nullptr && number == MF_VIDEO_CHANNEL_OUTPUT_CONFIGURATION)
        output_configuration(c, m);
    // Marks that the message was handled, whether or not it was applied.
    __atomic_store_n(&object->activity, static_cast<const char*>("video_channel_process_message ok"),
                     __ATOMIC_RELAXED);
}
