/*
 * Creates, configures and destroys the software H.264 encoder handle, whose validity is checked
 * through an alive marker on every entry. Creation copies the caller's parameters and derives
 * defaults from the codec name (uc, hp, rud variants) and from the tuning setup. Later calls
 * adjust QP overrides, IDR and refresh requests, temporal layers and other options through
 * per-field present flags. It also keeps the stream layout table of priority ids used by the
 * multi-layer mode, and maps a priority-id mask to this stream's lowest temporal layer. The first
 * encoder created registers a process-wide min_qp debug command that sets global QP offsets. The
 * functions are exported through the function tables at the end.
 */
#include "media/video/h264/h264_encoder_context.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/h264/h264_encoder_roi.h"

#include "media/video/h264/h264_encoder_frame.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_encoder_search.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/layout/layout_pane_usage.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_rpb.h"

uint8_t debug_tx_fec_enabled = 1;
uint8_t magic_flying_white_cross = 0;
uint8_t show_passthrough_enable = 0;
// Set by h264_encoder_min_qp_command; process-wide, shared by every encoder.
int32_t h264_intra_min_qp_offset = 0;
int32_t h264_inter_min_qp_offset = 0;

namespace {

// Log category and level passed to zq_media_logf.
constexpr int kLogVideo = 4;
constexpr int kLogWarning = 2;

// 0 unclaimed, 1 claimed, 2 registered.
int g_min_qp_registration = 0;

// Registers the min_qp command once across threads. The caller that moves the state from 0 to 1
// registers and then publishes 2. Any other caller polls each millisecond until it sees 2, so none
// returns before registration is complete.
void register_min_qp_command()
{
    int expected = 0;
    if (__atomic_compare_exchange_n(&g_min_qp_registration, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        media_debug_command_register_command("min_qp", h264_encoder_min_qp_command, "min_qp",
                                             "min_qp\n  set min_qp offsets", nullptr);
        __atomic_store_n(&g_min_qp_registration, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&g_min_qp_registration, __ATOMIC_ACQUIRE) != 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}


// A multi-layer stream carries at most three temporal layers.
int effective_layers(const h264_encoder* enc)
{
    const int layers = enc->temporal_layers;
    return enc->uc && layers > 3 ? 3 : layers;
}

// Sends a message to the trace callback installed through h264_encoder_control when one is set,
// otherwise to the media log as a warning.
void trace_log(const h264_encoder* enc, const char* format, const char* text)
{
    if (enc->trace.log != nullptr)
        enc->trace.log(enc->trace.word0, enc->trace.word1, format, text);
    else
        zq_media_logf(kLogVideo, kLogWarning, format, text);
}

} // namespace

// Maps an internal error code to its text; codes outside the table give Unknown.
const char* h264_internal_error_text(int code)
{
    static const char* const texts[] = {"PT FU-A in STAP",
                                        "PT Too long STAP",
                                        "Correction of aggregation state",
                                        "Packetization",
                                        "Layout serialization",
                                        "Enqueue media control",
                                        "Packet size",
                                        "Packetization loop",
                                        "PBuf not flushed",
                                        "Too many emulation prevention bytes",
                                        "Failed to make encoded frame fit"};
    if (code < 0 || code >= int(sizeof(texts) / sizeof(texts[0])))
        return "Unknown";
    return texts[code];
}

// Uses the clock of the caller's media environment when it has one, otherwise the default clock.
media_clock* h264_encoder_clock(const h264_encoder* enc)
{
    const video_encoder_parameters_t* p = &enc->param;
    if (p->media_environment != nullptr && p->media_environment->clock != nullptr)
        return p->media_environment->clock;
    return get_default_media_clock();
}

// Asserts that the handle is non-null and still carries the alive marker; destroy replaces it with
// the dead marker.
h264_encoder* h264_encoder_from_handle(video_encoder_context_t context)
{
    auto* enc = static_cast<h264_encoder*>(context);
    zq_media_assertf(enc != 0, "enc!=0");
    zq_media_assertf(H264_ENCODER_MARKER_ALIVE == enc->marker, "H264_ENCODER_MARKER_ALIVE==enc->marker");
    return enc;
}

// Allocates zeroed memory, copies the parameters and fills in defaults. The codec name selects the
// uc, hp and rud variants, which change the POC type, frame_num length, reference count, minimum
// frame interval and tuning.
video_encoder_context_t h264_encoder_create(video_encoder_parameters_t* parameters)
{
    zq_media_assertf(parameters != 0, "parameters!=0");
    auto* h = static_cast<h264_encoder*>(h264_enc_mem_calloc(int(sizeof(h264_encoder))));
    zq_media_assertf(h != 0, "h!=0");
    register_min_qp_command();
    __atomic_add_fetch(&h264_status.encoders_created, 1, __ATOMIC_RELAXED);
    h->param = *parameters;
    h->name = h->param.name != nullptr ? h->param.name : "h264";
    h->ratecontrol = h264_encoder_ratecontrol_create(h->param.packet_builder, h->name);
    zq_media_assertf(h->ratecontrol != 0, "rc!=0");

    const char* codec = h->param.codec_name;
    // A null codec name leaves all three variants off, as the memory is zeroed.
    if (codec != nullptr) {
        h->uc = strcmp(codec, "h264uc") == 0;
        h->hp = strcmp(codec, "h264hp") == 0;
        h->rud = strcmp(codec, "h264_rud") == 0;
    }

    media_clock_t* clock = h264_encoder_clock(h);
    h->marker = H264_ENCODER_MARKER_ALIVE;
    h->refresh_start_time = media_clock_microsecond(clock);
    h->refresh_period_ms = 0;
    h->local_features = H264_ENCODER_LOCAL_FEATURES;
    h->last_hello_ack_time = media_clock_90khz(clock);
    h->last_frame_ts = h->last_hello_ack_time;
    h->log2_max_poc_lsb_minus4 = 4;
    h->poc_type = h->rud ? 0 : 2;
    h->rud_restricted = h->rud ? h->param.rud_restricted_slices : 0;
    // All 16 history bits start set; h264_encoder_control shifts in a 1 for each report with no
    // ack.
    h->ack_history = 0xffff;
    h->last_idr_request_id = -1;
    h->activity = 0.5f;
    h->autoq_level = 100.0f;
    h->trailing_byte = h->param.trailing_byte;
    // A trailing byte makes the packet builder reserve one trailing byte.
    if (h->trailing_byte && h->param.packet_builder != nullptr)
        rtp_packet_builder_reserve_trailing_bytes(h->param.packet_builder, 1);
    h->qp_floor = 2.0f;
    h->max_num_ref_frames = h->hp ? 2 : 1;
    // rud turns off discardable frames and frame skipping whatever the parameters say.
    if (h->rud) {
        h->param.allow_discardable = 0;
        h->param.frame_skipping = 0;
    }
    h->temporal_layers = 1;
    h->log2_max_frame_num = (h->rud || h->uc) ? 8 : 6;
    h->min_frame_interval = h->uc ? 3000 : 1000;
    zq_lock_init(&h->lock, "h264 encoder");

    // Tuning starts from the built-in defaults for hp or not, then takes fixed overrides for ROI
    // and rud; the default tune string is applied last, over these values.
    h264_encoder_tune_state* t = &h->tuning;
    t->hp = h->hp;
    t->name = h->name;
    t->packet_builder = h->param.packet_builder;
    h264_encoder_tuning_init(&t->tune, h->hp);
    if (h->param.roi_enable)
        t->tune.max_ref = 2;
    if (h->rud) {
        t->tune.max_bits_per_macroblock = 1000;
        t->tune.max_slice_size_bytes = 3200;
        if (h->rud_restricted)
            t->tune.superblock_size = 8;
    }
    t->compatibility[0] = '\0';
    char default_tune[2048];
    h264_encoder_get_default_tune_string(default_tune, sizeof(default_tune));
    h264_encoder_apply_tune_string(t, default_tune);

    layout_pane_usage_init(&h->far_end_usage.pane_usage);
    h264_encoder_uc_stuff_init(&h->uc_stuff);
    h->sharpness = 50;
    h->last_sharpness_time = 0;
    return h;
}

void h264_encoder_destroy(video_encoder_context_t context)
{
    h264_encoder* enc = h264_encoder_from_handle(context);
    // The claimed source learns that this encoder is gone before anything else goes.
    h264_encoder_leave_passthrough(enc, &enc->passthrough);
    // Each container is destroyed if present, and its pointer is cleared.
    for (zq_media_control_container** c : {&enc->mc_out, &enc->pane_data, &enc->passthrough_pane_data}) {
        if (*c != nullptr)
            zq_media_control_container_destroy(*c);
        *c = nullptr;
    }
    zq_lock_destroy(&enc->lock);
    h264_encoder_zq_rpb_release(enc, &enc->feedback);
    delete enc->roi;
    enc->roi = nullptr;
    h264_encoder_hint_vec_free(enc->hint_vec);
    enc->hint_vec = nullptr;
    h264_enc_mem_free(enc->p_buf);
    h264_enc_mem_free(enc->annexb_buf);
    h264_encoder_free_picture_memory(enc);
    h264_encoder_ratecontrol_destroy(enc->ratecontrol);
    enc->ratecontrol = nullptr;
    // Marked dead before the memory is freed.
    enc->marker = H264_ENCODER_MARKER_DEAD;
    h264_enc_mem_free(enc);
    __atomic_add_fetch(&h264_status.encoders_destroyed, 1, __ATOMIC_RELAXED);
}

// Passes the parameters to rate control, then accepts the QP overrides only when each is 0 or
// 1-50, max is non-zero whenever min is, and max is not below min. Otherwise both keep their old
// values. Example: min 20 with max 0 is refused; min 0 with max 40 is kept.
void h264_encoder_ratecontrol(video_encoder_context_t context, video_encoder_ratecontrol_parameters_t* p)
{
    h264_encoder* enc = h264_encoder_from_handle(context);
    h264_encoder_ratecontrol_configure(enc->ratecontrol, p);
    const uint32_t lo = p->min_qp;
    const uint32_t hi = p->max_qp;
    bool valid = true;
    if (lo != 0 && (lo < 1 || lo > 50 || hi == 0))
        valid = false;
    if (hi != 0 && (hi < 1 || hi > 50 || hi < lo))
        valid = false;
    if (!valid) {
        zq_media_logf(kLogVideo, kLogWarning, "%s ignoring invalid qp override : min %d max %d", enc->name, int(lo),
                      int(hi));
        return;
    }
    enc->min_qp_override = uint8_t(lo);
    enc->max_qp_override = uint8_t(hi);
}

// Each field is applied only when its present flag or pointer is set, so one message can change
// any subset.
void h264_encoder_control(video_encoder_context_t context, video_encoder_control_parameters_t* c)
{
    h264_encoder* enc = h264_encoder_from_handle(context);
    h264_encoder_tuning* tune = &enc->tuning.tune;

    // An IDR request counts unless this stream's lowest temporal layer in the priority-id mask is
    // above 0 (no match gives -1, which still counts), or its request id repeats the last one. The
    // id is remembered either way.
    if (c->idr_request) {
        bool counts = true;
        if (c->prid_mask_present) {
            const int layer = h264_encoder_prid_mask_to_lowest_temporal_layer(enc, c->prid_mask);
            counts = layer <= 0;
        }
        if (c->idr_request_id_present) {
            if (int32_t(c->idr_request_id) == enc->last_idr_request_id)
                counts = false;
            enc->last_idr_request_id = int32_t(c->idr_request_id);
        }
        if (counts) {
            enc->idr_requested = 1;
            if (c->idr_request_ts_present) {
                enc->idr_request_ts_valid = 1;
                enc->idr_request_ts = c->idr_request_ts;
            }
        }
    }
    // Starts an intra refresh sweep of width 15 from column 0, unless refresh_width shows one is
    // already running.
    if (c->intra_refresh_request && enc->refresh_width == 0) {
        enc->refresh_width = 15;
        enc->refresh_column = 0;
    }
    if (c->intra_refresh_period_present)
        enc->refresh_period_ms = c->intra_refresh_period_ms;
    // A temporal layer count of 1-4 forces an IDR; more than two layers also switch to a custom
    // tune with max_ref 2.
    if (c->temporal_layers_present && c->temporal_layers >= 1 && c->temporal_layers <= 4) {
        enc->temporal_layers = c->temporal_layers;
        enc->idr_requested = 1;
        if (c->temporal_layers > 2) {
            enc->tuning.custom_tune = true;
            tune->max_ref = 2;
        }
    }
    if (c->uc_patch_layer_present)
        enc->uc_patch_layer = c->uc_patch_layer;
    if (c->ack_history_present)
        enc->ack_history = (enc->ack_history << 1) | (c->ack_received == 0 ? 1u : 0u);
    if (c->idr_interval_present)
        enc->idr_interval_ms = c->idr_interval_ms;
    if (c->tune != nullptr) {
        enc->tuning.custom_tune = true;
        h264_encoder_apply_tune_string(&enc->tuning, c->tune);
    }
    // idr_hq_aligned is taken only when the tune has an HQ frame interval.
    if (c->idr_hq_aligned_present && tune->hq_frame_interval > 0)
        enc->idr_hq_aligned = c->idr_hq_aligned;
    if (c->trace_present)
        enc->trace = c->trace;
    if (c->stream_layout_reset)
        h264_encoder_reset_stream_layout_table(enc);
    if (c->stream_layout_entry_present)
        h264_encoder_add_stream_layout_entry(enc, &c->stream_layout_entry);
    if (c->this_stream_prid_present)
        h264_encoder_set_this_stream_prid(enc, c->this_stream_prid);
    if (c->stream_layout_table_mode_present)
        h264_encoder_set_stream_layout_table_mode(enc, c->table_mode);
    if (c->sharpness_present) {
        enc->sharpness_enabled = 1;
        // Sharpness is capped at 100.
        enc->sharpness = c->sharpness > 100 ? 100 : c->sharpness;
    }
    if (c->forward_csrc_present)
        enc->forward_csrc = c->forward_csrc;
    // Turning increment_ssrc on restarts the counter at ssrc_base; leaving it on keeps the counter
    // running.
    if (c->increment_ssrc_present) {
        if (c->increment_ssrc && !enc->increment_ssrc)
            enc->ssrc_counter = c->ssrc_base;
        enc->increment_ssrc = c->increment_ssrc;
    }
    if (c->block_on_source_change_present)
        enc->block_on_source_change = c->block_on_source_change;
}

// Prints the error and records it as a bit; codes are folded modulo 32 into the 32-bit mask, so
// codes 32 apart share a bit.
void h264_encoder_internal_error(h264_encoder* enc, int code)
{
    zq_printf("h264_encoder %s internal error [%s]\n", enc->name, h264_internal_error_text(code));
    enc->internal_errors |= 1u << (unsigned(code) % 32);
}

// Starts with every layout entry free, this stream's priority id 16 and table mode 2.
void h264_encoder_uc_stuff_init(h264uc_encoder_stuff* uc)
{
    memset(uc, 0, sizeof(*uc));
    uc->this_stream_prid = 16;
    uc->table_mode = 2;
    for (h264uc_stream_layout_entry& e : uc->entries)
        e.prid = H264_UC_PRID_FREE;
}

void h264_encoder_reset_stream_layout_table(h264_encoder* enc)
{
    for (h264uc_stream_layout_entry& e : enc->uc_stuff.entries)
        e.prid = H264_UC_PRID_FREE;
}

void h264_encoder_add_stream_layout_entry(h264_encoder* enc, const h264uc_stream_layout_entry* entry)
{
    // A priority id must fit the 6-bit fields and the 64-bit map it is sent in.
    if (entry->prid >= H264_UC_PRID_LIMIT) {
        trace_log(enc, "%s add_stream_layout_entry failed", enc->name);
        return;
    }
    // An entry with the same priority id is overwritten; otherwise the first free slot is taken.
    // With neither available, the entry is dropped and traced.
    h264uc_stream_layout_entry* slot = nullptr;
    for (h264uc_stream_layout_entry& e : enc->uc_stuff.entries)
        if (e.prid == entry->prid) {
            slot = &e;
            break;
        }
    if (slot == nullptr)
        for (h264uc_stream_layout_entry& e : enc->uc_stuff.entries)
            if (e.prid == H264_UC_PRID_FREE) {
                slot = &e;
                break;
            }
    if (slot == nullptr) {
        trace_log(enc, "%s add_stream_layout_entry failed", enc->name);
        return;
    }
    *slot = *entry;
}

void h264_encoder_set_this_stream_prid(h264_encoder* enc, uint16_t prid)
{
    // Every layer's id (prid + layer) must stay below 64.
    if (int(prid) + effective_layers(enc) > H264_UC_PRID_LIMIT) {
        trace_log(enc, "%s set_this_stream_prid refused", enc->name);
        return;
    }
    enc->uc_stuff.this_stream_prid = prid;
}

void h264_encoder_set_stream_layout_table_mode(h264_encoder* enc, uint8_t mode)
{
    enc->uc_stuff.table_mode = mode;
}

// Returns the lowest temporal layer i whose id this_stream_prid + i has its bit set in mask, or -1
// when none does; ids of 64 and above are skipped. Example: priority id 16 and a mask with bit 17
// set give 1.
int h264_encoder_prid_mask_to_lowest_temporal_layer(const h264_encoder* enc, uint64_t mask)
{
    const int layers = effective_layers(enc);
    for (int i = 0; i < layers; i++) {
        const int bit = enc->uc_stuff.this_stream_prid + i;
        if (bit < 64 && (mask >> bit) & 1)
            return i;
    }
    return -1;
}

// Sets both offsets from argv[1], or intra from argv[1] and inter from argv[2]; non-numeric text
// parses as 0 under strtol. Always returns true.
bool h264_encoder_min_qp_command(unsigned long context, void (*print)(unsigned long, const char*, ...), int argc,
                                 const char** argv, void*)
{
    // argv[0] is the command's own name.
    if (argc < 2)
        return true;
    const int intra = int(strtol(argv[1], nullptr, 10));
    const int inter = argc >= 3 ? int(strtol(argv[2], nullptr, 10)) : intra;
    h264_intra_min_qp_offset = intra;
    h264_inter_min_qp_offset = inter;
    if (print != nullptr)
        print(context, "setting min_qp offsets to intra %d inter %d\n", intra, inter);
    return true;
}

namespace {

void h264_ready_entry(video_encoder_context_t) {}

void h264_size_report_entry(video_encoder_context_t, const video_encoder_size_report_t*) {}

} // namespace

// Aggregate-initialised in the declaration order of video_encoder_functions_t's members.
const video_encoder_functions_t software_h264_encoder_fns = {
    h264_encoder_create,
    h264_encoder_destroy,
    h264_encode_frame,
    h264_encoder_ratecontrol,
    h264_encoder_control,
    h264_encoder_zq_media_control,
    h264_encoder_application_data,
    h264_encoder_get_client_backchannel_data,
    h264_ready_entry,
    h264_size_report_entry,
};

// A modifiable copy of the software table.
video_encoder_functions_t h264_encoder_fns = software_h264_encoder_fns;

// Releases picture memory through the default allocator when there is any, and clears the pointer
// so a second call does nothing.
void h264_encoder_free_picture_memory(h264_encoder* enc)
{
    if (enc->picture_memory != nullptr)
        zq_media_get_default_allocator()->releaseDynamic(enc->picture_memory);
    enc->picture_memory = nullptr;
}
