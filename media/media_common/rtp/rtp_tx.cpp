// RTP sender: capture, SRTP, FEC grouping with the FEC marker, TURN
// ChannelData framing and hand-over to the owner's output.
#include "media/media_common/rtp/rtp_tx.h"

#include <atomic>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_ntp/zq_ntp.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_fec.h"
#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Process-wide skew in NTP units, shared by every sender and readable from any thread;
// rtp_tx_get_stats adds a positive value to the video lip-sync NTP and the size of a negative
// value to the non-video lip-sync NTP.
std::atomic<int64_t> g_additional_skew{0};

// Length of the zero-filled placeholder element installed while the TULN extension is on.
const uint8_t kTulnElementLength = 7;
// Suffix bytes the builder reserves while the TULN extension is on; turning it off sets the suffix
// back to zero.
const uint8_t kTulnSuffix = 10;

// Configures ID with no data and zero length, which is how the TULN code drops the element it
// installed under its previous ID; ID must be 1..14, the range of RFC 5285 one-byte IDs.
void remove_element(rtp_tx_t* tx, uint16_t ID)
{
    ZQ_FATAL_ASSERT((ID>0)&&(ID<=14));
    rtp_packet_builder_configure_rfc5285_header_extension(tx->builder, ID, nullptr, 0);
}

// Writes n bytes directly in front of the prefix already in use and grows used_prefix_bytes, so
// each later call lands further forward: a 5-byte FEC marker goes to data-5 and a TURN header
// after it to data-9. The caller must have checked max_prefix_bytes.
void put_prefix(rtp_packet_t* p, const uint8_t* bytes, int n)
{
    memcpy(p->data - p->used_prefix_bytes - n, bytes, size_t(n));
    p->used_prefix_bytes = int8_t(p->used_prefix_bytes + n);
}

void send(rtp_tx_t* tx, rtp_packet_t* pkt)
{
    // A nonzero channel means TURN ChannelData framing: a 2-byte channel number and a 2-byte
    // length, both big-endian. The length covers any prefix already written plus the packet, so a
    // 100-byte FEC packet behind its 5-byte marker announces 105.
    if (tx->turn_channel != 0) {
        ZQ_FATAL_ASSERT(pkt->used_prefix_bytes+4<=pkt->max_prefix_bytes);
        const uint32_t length = uint32_t(pkt->used_prefix_bytes) + uint32_t(pkt->length);
        const uint8_t header[4] = {uint8_t(tx->turn_channel >> 8), uint8_t(tx->turn_channel), uint8_t(length >> 8),
                                   uint8_t(length)};
        put_prefix(pkt, header, 4);
    }
    // Callers in this file release their own reference to pkt after this returns.
    tx->output(tx->output_user, pkt);
}

} // namespace

rtp_tx_t* rtp_tx_create(media_environment* environment, const char* name)
{
    ensure_media_environment(&environment);
    void* block = media_block_alloc(environment->block_allocator, sizeof(rtp_tx_t), nullptr);
    if (block == nullptr)
        return nullptr;
    // Zeroing leaves TURN off, FEC off with an empty history, no capture and TULN ID 0, which the
    // later code reads as "not configured".
    memset(block, 0, sizeof(rtp_tx_t));
    rtp_tx_t* tx = static_cast<rtp_tx_t*>(block);
    tx->environment = environment;
    tx->allocator = environment->block_allocator;
    tx->context = environment->rtp;
    // Random SSRC until rtp_tx_set_ssrc replaces it.
    tx->ssrc = zq_rand();
    // Name is never null after this, so it can be handed on.
    tx->name = name != nullptr ? name : "";
    tx->builder = rtp_packet_builder_create(environment, tx->name);
    if (tx->builder == nullptr) {
        media_block_free(tx->allocator, tx);
        return nullptr;
    }
    // First marker byte fixed here; bytes 1..4 stay zero unless header extension ID 1 is
    // configured with exactly four bytes.
    tx->fec_marker[0] = 0xC0;
    // Every packet the builder closes is routed through rtp_tx_process with this tx as user.
    rtp_packet_builder_set_output_callback(tx->builder, tx, rtp_tx_process);
    rtp_packet_builder_set_parent(tx->builder, tx);
    tx->srtp = srtp_context_create(environment, true, tx->name);
    return tx;
}

void rtp_tx_destroy(rtp_tx_t* tx)
{
    if (tx == nullptr)
        return;
    rtp_packet_builder_destroy(tx->builder);
    // History holds references taken in rtp_tx_process; unused slots are still null from the
    // memset.
    for (rtp_packet_t*& p : tx->history)
        rtp_packet_safe_destroy(&p);
    if (tx->capture != nullptr)
        rtp_file_writer_destroy(tx->capture);
    srtp_context_destroy(tx->srtp);
    media_block_free(tx->allocator, tx);
}

void rtp_tx_set_output_callback(rtp_tx_t* tx, void* user, rtp_output_callback_t callback)
{
    // With a null callback rtp_tx_process encrypts each packet and then drops it.
    tx->output_user = user;
    tx->output = callback;
}

rtp_packet_builder_t* rtp_tx_get_packet_builder(rtp_tx_t* tx)
{
    return tx->builder;
}

rtp_context_t* rtp_tx_get_context(rtp_tx_t* tx)
{
    return tx != nullptr ? tx->context : nullptr;
}

void rtp_tx_set_ssrc(rtp_tx_t* tx, uint32_t ssrc)
{
    rtp_packet_builder_set_ssrc(tx->builder, ssrc);
    // Builder and tx copy kept in step; tx->ssrc is what the stats use to look up the ROC.
    tx->ssrc = ssrc;
}

void rtp_tx_set_inter_frame_spacing(rtp_tx_t* tx, int ms)
{
    rtp_packet_builder_set_inter_frame_spacing(tx->builder, ms);
}

void rtp_tx_configure_rfc5285_header_extension(rtp_tx_t* tx, uint16_t ID, const uint8_t* data, uint32_t data_length)
{
    ZQ_FATAL_ASSERT((ID>0)&&(ID<=14));
    ZQ_FATAL_ASSERT(data_length<=16);
    rtp_packet_builder_configure_rfc5285_header_extension(tx->builder, ID, data, data_length);
    // An ID-1 element of exactly four bytes is also copied into FEC marker bytes 1..4, so FEC
    // packets carry it behind the fixed first byte.
    if (ID == 1 && data_length == 4)
        memcpy(tx->fec_marker + 1, data, 4);
}

void rtp_tx_configure_tuln_extension(rtp_tx_t* tx, uint16_t ID, uint16_t version)
{
    // Only version 1 is handled, and asking again for the current ID changes nothing, so repeat
    // calls don't reinstall the element.
    if (version != 1 || ID == tx->tuln_extension_id)
        return;
    ZQ_FATAL_ASSERT(ID<=14);
    // Turning on or moving: reserve the suffix, drop the element under the previous ID, install
    // the zeroed placeholder under the new one; moving from 3 to 5 removes 3 and installs 5.
    if (ID != 0) {
        rtp_packet_builder_set_suffix(tx->builder, 0, kTulnSuffix);
        if (tx->tuln_extension_id != 0)
            remove_element(tx, tx->tuln_extension_id);
        const uint8_t zeros[kTulnElementLength] = {};
        rtp_packet_builder_configure_rfc5285_header_extension(tx->builder, ID, zeros, kTulnElementLength);
    } else {
        // ID 0 turns the extension off: suffix back to zero and the old element removed.
        rtp_packet_builder_set_suffix(tx->builder, 0, 0);
        if (tx->tuln_extension_id != 0)
            remove_element(tx, tx->tuln_extension_id);
    }
    tx->tuln_extension_id = ID;
}

void rtp_tx_set_srtp(rtp_tx_t* tx, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile, const uint8_t* key,
                     uint32_t key_length)
{
    srtp_context_configure(tx->srtp, ssrc, any_ssrc, profile, key, key_length);
    // Suffix sized to the SRTP tag so the builder leaves room for the tag srtp_process appends.
    rtp_packet_builder_set_suffix(tx->builder, 0, uint8_t(srtp_get_tag_length(tx->srtp)));
}

bool rtp_tx_set_srtp_roc(rtp_tx_t* tx, uint32_t ssrc, uint32_t value)
{
    return srtp_context_set_roc(tx->srtp, ssrc, value);
}

bool rtp_tx_get_srtp_roc(rtp_tx_t* tx, uint32_t ssrc, uint32_t* out)
{
    // False when there is no tx, no SRTP context or no ROC for ssrc; out may be null to just
    // probe.
    if (tx == nullptr || tx->srtp == nullptr)
        return false;
    uint32_t roc = 0;
    if (!srtp_context_get_roc(tx->srtp, ssrc, &roc))
        return false;
    if (out != nullptr)
        *out = roc;
    return true;
}

void rtp_tx_clear_srtp(rtp_tx_t* tx)
{
    // Drops the tag room as well as the keys.
    rtp_packet_builder_set_suffix(tx->builder, 0, 0);
    srtp_context_reset(tx->srtp);
}

void rtp_tx_set_turn_channel_number(rtp_tx_t* tx, uint16_t channel)
{
    // ChannelData channel numbers start at 0x4000, so lower values turn framing off. The 4 prefix
    // bytes are added only on off-to-on and removed only on on-to-off, so switching between two
    // valid channels keeps one header's room.
    if (channel > 0x3FFF) {
        if (tx->turn_channel == 0)
            rtp_packet_builder_add_prefix(tx->builder, 4);
        tx->turn_channel = channel;
    } else if (tx->turn_channel != 0) {
        rtp_packet_builder_add_prefix(tx->builder, -4);
        tx->turn_channel = 0;
    }
}

void rtp_tx_record_rtp(rtp_tx_t* tx, const char* path)
{
    // Any capture in progress is closed first; a null or empty path just stops recording.
    if (tx->capture != nullptr) {
        rtp_file_writer_destroy(tx->capture);
        tx->capture = nullptr;
    }
    if (path != nullptr && path[0] != '\0')
        tx->capture = rtp_file_writer_create(tx->environment, path, false);
}

void rtp_tx_fec_enable(rtp_tx_t* tx, int group_size)
{
    // Zero turns grouping off; otherwise every group_size-th packet processed closes an FEC group.
    tx->fec_group_size = uint16_t(group_size);
}

void rtp_tx_set_is_video(rtp_tx_t* tx, bool on)
{
    if (tx != nullptr)
        tx->is_video = on;
}

void rtp_tx_set_is_audio(rtp_tx_t* tx, bool on)
{
    if (tx != nullptr)
        tx->is_audio = on;
}

uint32_t rtp_tx_get_pacing_delay(rtp_tx_t* tx)
{
    const uint32_t index = rtp_packet_builder_get_tx_index(tx->builder);
    // Without a builder index there is no pacing stream to ask, so the delay is 0.
    if (index == RTP_BUILDER_NO_INDEX)
        return 0;
    return rtp_tx_get_pacing_delay(tx->context, index);
}

uint32_t rtp_tx_get_stats(rtp_tx_t* tx, char* buffer, uint32_t size, bool reset)
{
    uint32_t n = 0;
    // zq_text_append returns the count it appended, so n is the running write offset.
    if (tx->encryption_failures != 0)
        n += zq_text_append(buffer + n, size - n, "EncryptionFailed %d\n", int(tx->encryption_failures));
    uint32_t ts = 0;
    uint64_t ntp = 0;
    rtp_packet_builder_get_lipsync(tx->builder, &ts, &ntp);
    const int64_t skew = g_additional_skew.load();
    // Skew +X moves video NTP later by X; skew -X moves non-video NTP later by X; the other side
    // is left as the builder reported it.
    if (skew != 0) {
        zq_printf("additional skew %d\n", int(skew));
        if (tx->is_video && skew > 0)
            ntp += uint64_t(skew);
        else if (!tx->is_video && skew < 0)
            ntp += uint64_t(-skew);
    }
    uint32_t roc = 0;
    // The ROC line appears only when SRTP has one for this sender's SSRC.
    if (srtp_context_get_roc(tx->srtp, tx->ssrc, &roc))
        n += zq_text_append(buffer + n, size - n, "SrtpROC %d\n", int(roc));
    n += zq_text_append(buffer + n, size - n, "LipSyncRTP %L32x\n", ts);
    n += zq_text_append(buffer + n, size - n, "LipSyncNTP %L64x\n", ntp);
    // Only the failure counter resets; the lip-sync values are read fresh on every call.
    if (reset)
        tx->encryption_failures = 0;
    return n;
}

rtp_packet_t* rtp_tx_encrypt(rtp_tx_t* tx, rtp_packet_t* packet)
{
    // Needs free room for the tag: capacity 1200, length 1190 and a 16-byte tag give nullptr.
    if (packet->capacity - packet->length < int32_t(srtp_get_tag_length(tx->srtp)))
        return nullptr;
    return srtp_process(tx->srtp, packet, nullptr);
}

rtp_output_errorcode_t rtp_tx_process(void* user, rtp_packet_t* packet)
{
    rtp_tx_t* tx = static_cast<rtp_tx_t*>(user);
    // Capture is written before SRTP, so recorded packets are plaintext.
    if (tx->capture != nullptr)
        rtp_file_writer_write(tx->capture, packet);
    // SRTP yields the packet that is sent, owned here and released at the end; on failure the
    // count rises and nothing is sent.
    rtp_packet_t* out = srtp_process(tx->srtp, packet, nullptr);
    if (out == nullptr) {
        ++tx->encryption_failures;
        return RTP_OUTPUT_ERROR;
    }
    out->flow_id = packet->flow_id;
    if (tx->output == nullptr) {
        rtp_packet_destroy(out);
        return RTP_OUTPUT_OK;
    }
    const uint16_t g = tx->fec_group_size;
    // With g=4 the counter runs 1, 2, 3 and at the fourth packet sets mask 0x0F, selecting
    // history[0..3], the newest four including this one.
    if (g != 0 && ++tx->fec_counter >= g) {
        out->fec_value = uint16_t((1u << g) - 1);
        tx->fec_counter = 0;
    }
    if (tx->fec_active) {
        // History fills only once FEC is active; newest at index 0, the oldest reference released
        // as it falls off, history_count stopping at RTP_TX_FEC_HISTORY.
        rtp_packet_safe_destroy(&tx->history[RTP_TX_FEC_HISTORY - 1]);
        memmove(&tx->history[1], &tx->history[0], sizeof(rtp_packet_t*) * (RTP_TX_FEC_HISTORY - 1));
        tx->history[0] = rtp_packet_reference(out);
        if (tx->history_count < RTP_TX_FEC_HISTORY)
            ++tx->history_count;
    }
    if (out->fec_value == 0) {
        send(tx, out);
    } else {
        // The first closed group turns history on and widens the builder prefix by the marker
        // length; that packet itself finds the history empty and goes out alone.
        if (!tx->fec_active) {
            tx->fec_active = true;
            rtp_packet_builder_add_prefix(tx->builder, NUM_ZQ_EXTRA_FEC_BYTES);
        }
        // The mask is read from history[0], which is this packet.
        rtp_packet_t* fec_pkt =
            tx->history_count > 0 ? generate_fec_packet_from_mask(tx->context, tx->history, tx->history_count) : nullptr;
        if (fec_pkt == nullptr) {
            send(tx, out);
        } else {
            fec_pkt->flow_id = packet->flow_id;
            ZQ_FATAL_ASSERT(fec_pkt && ((fec_pkt->used_prefix_bytes+NUM_ZQ_EXTRA_FEC_BYTES)<=fec_pkt->max_prefix_bytes));
            // Marker goes on before send adds the TURN header, so the ChannelData length includes
            // it.
            put_prefix(fec_pkt, tx->fec_marker, NUM_ZQ_EXTRA_FEC_BYTES);
            // Media first, then its repair; both are released here after sending.
            send(tx, out);
            send(tx, fec_pkt);
            rtp_packet_destroy(fec_pkt);
        }
    }
    rtp_packet_destroy(out);
    return RTP_OUTPUT_OK;
}

void rtp_tx_set_additional_lipsync_skew_ms(double ms)
{
    g_additional_skew = zq_ms_to_ntp(ms);
}

int64_t rtp_tx_get_additional_lipsync_skew()
{
    return g_additional_skew.load();
}
