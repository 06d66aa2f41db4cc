// The encoder's tune-string reader over arbitrary text: keys, range checks,
// "pacing", "compatibility" and "quality" with its preset.
#include <cstdint>
#include <cstring>
#include <string>

#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/video/h264/h264_encoder_tuning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    rtp_packet_builder_t pb;
    memset(&pb, 0, sizeof(pb));
    h264_encoder_tune_state state;
    memset(&state, 0, sizeof(state));
    state.hp = size > 0 && (data[0] & 1) != 0;
    state.name = "fuzz";
    state.packet_builder = &pb;
    h264_encoder_tuning_init(&state.tune, state.hp);
    h264_encoder_apply_tune_string(&state, text.c_str());
    // The range-checked fields stay inside their limits whatever the text.
    if (state.tune.max_slice_size_bytes < 64 || state.tune.max_slice_size_bytes > 64511 ||
        state.tune.cabac_model_number < 0 || state.tune.cabac_model_number > 2 ||
        state.tune.superblock_size < 1 || state.compatibility[sizeof(state.compatibility) - 1] != '\0')
        __builtin_trap();
    h264_encoder_rounding_tables tables;
    h264_encoder_rounding_tables_compute(&state.tune, &tables);
    return 0;
}
