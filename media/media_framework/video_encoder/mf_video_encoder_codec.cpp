// The "configure" message's codec description: the built-in one, adjusted
// from the message's keys.
#include "media/media_framework/video_encoder/mf_video_encoder_codec.h"

#include "media/media_framework/video_codec_find/mf_video_codec_find.h"

// Looks up the codec named by the message's text argument, then for each key the message marked
// present uses the message's value, and otherwise the table's value. When the lookup fails it
// returns false before writing anything to out.
bool mf_video_encoder_describe_codec(const mf_video_encoder_message_t& m, mf_video_encoder_codec_t* out)
{
    const auto& k = m.configure;
    const video_codec_info_t* found = mf_find_video_codec(k.codec);
    if (found == nullptr)
        return false;
    out->name = found->name;
    out->bit_rate = k.bit_rate_present ? k.bit_rate : found->bit_rate;
    out->use_discardable_frames =
        k.use_discardable_frames_present ? uint8_t(k.use_discardable_frames != 0) : found->use_discardable_frames;
    out->allow_frame_skipping =
        k.allow_frame_skipping_present ? uint8_t(k.allow_frame_skipping == MF_VE_YES) : found->allow_frame_skipping;
    out->rud_restricted_media =
        k.rud_restricted_media_present ? uint8_t(k.rud_restricted_media == MF_VE_YES) : found->rud_restricted_media;
    out->rud_video_refresh_byte = k.rud_video_refresh_byte_present ? uint8_t(k.rud_video_refresh_byte == MF_VE_YES)
                                                                   : found->rud_video_refresh_byte;
    out->packetization_mode =
        k.packetization_mode_present ? uint8_t(k.packetization_mode & 0xFF) : found->packetization_mode;
    out->width_alignment = found->width_alignment;
    out->height_alignment = found->height_alignment;
    out->codec_flags = found->codec_flags;
    // This key can only add the no-hardware bit to the table's flags. It never clears a flag the
    // table already has.
    if (k.disable_hardware_acceleration_present)
        out->codec_flags |= VIDEO_CODEC_FLAG_NO_HARDWARE;
    // These replace the description's own values whether given or not.
    out->allow_passthrough = k.allow_passthrough_present ? uint8_t(k.allow_passthrough == MF_VE_YES) : 1;
    out->allow_passthrough_packetization_mode1 = uint8_t(k.allow_passthrough_packetization_mode1 == MF_VE_YES);
    out->allow_passthrough_sei = uint8_t(k.allow_passthrough_sei == MF_VE_YES);
    out->allow_roi_coding = uint8_t(k.allow_roi_coding == MF_VE_YES);
    // This key is compared with MF_VE_DEFAULT_YES, while the other yes/no keys above are compared
    // with MF_VE_YES.
    out->force_software_codec = uint8_t(k.force_software_codec == MF_VE_DEFAULT_YES);
    out->input_formats = found->input_formats;
    return true;
}
