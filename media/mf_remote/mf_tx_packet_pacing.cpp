// Transmit pacing: bypass, pacing wheel or network emulator.
#include "media/mf_remote/mf_tx_packet_pacing.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_pacing.h"

namespace {

// Tag for the direct path; RTP_PACKET_IS_TULN alone decides between the two texts.
const char* kind_tag(const rtp_packet* packet)
{
    return (packet->flags & RTP_PACKET_IS_TULN) != 0 ? "TULN_ENC_RTP" : "RTP";
}

// The bytes sent start at any prefix the packet carries in front of data, and a negative prefix
// count counts as none. Example: prefix 12 and length 100 give 112 bytes starting 12 bytes before
// data.
const uint8_t* wire_bytes(const rtp_packet* packet, uint32_t* length)
{
    const int prefix = packet->used_prefix_bytes > 0 ? packet->used_prefix_bytes : 0;
    *length = uint32_t(prefix + packet->length);
    return packet->data - prefix;
}

// The emulator's kind: RTP plus audio, video and resilience bits; a packet
// that is none of these is kind 0.
uint32_t emulator_kind(const rtp_packet* packet)
{
    uint32_t kind = 0;
    if (packet->flags & RTP_PACKET_IS_AUDIO)
        kind |= 2;
    if (packet->flags & RTP_PACKET_IS_VIDEO)
        kind |= 4;
    if (packet->flags & RTP_PACKET_IS_TULN)
        kind |= 8;
    // Bit 1 is added only when some media bit is set. Example: a video packet gives 4|1 = 5, and
    // an audio resilience-coded packet gives 2|8|1 = 11.
    return kind != 0 ? kind | 1 : 0;
}

// Called by the wheel for each due packet; the wheel keeps its reference.
void tx_packet_pacing_deliver(void* user, rtp_packet* packet)
{
    mf_tx_packet_pacing* pacing = static_cast<mf_tx_packet_pacing*>(user);
    uint32_t length = 0;
    const uint8_t* bytes = wire_bytes(packet, &length);
    // The emulator is used only when its flag is on and an emulator exists; otherwise the packet
    // takes the tagged callback path below.
    simple_network_emulator* emulator = __atomic_load_n(&pacing->emulator, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&pacing->emulator_on, __ATOMIC_RELAXED) && emulator != nullptr) {
        uint8_t handle[8];
        // The output handle travels as 8 bytes of context through the emulator and is rebuilt in
        // tx_packet_pacing_emulator_deliver.
        memcpy(handle, &packet->output_handle, sizeof(handle));
        simple_network_emulator_receive(emulator, bytes, length, handle, sizeof(handle), emulator_kind(packet),
                                        packet->output_handle);
        return;
    }
    // Wheel-paced packets carry their SSRC in hex after a newline, for example "RTP\nSsrc 1a2b",
    // within a 64-byte tag.
    char tag[64];
    zq_sprintf(tag, sizeof(tag), "%s\nSsrc %x", kind_tag(packet), packet->ssrc);
    if (pacing->callback != nullptr)
        pacing->callback(pacing->user_data, packet->output_handle, tag, bytes, length);
}

// Output side of the emulator. It rebuilds the handle from at most 8 context bytes, and a shorter
// context leaves the upper bytes 0. The tag is the emulator's kind name, not an SSRC tag.
void tx_packet_pacing_emulator_deliver(void* user, const uint8_t* data, uint32_t length, const uint8_t* context,
                                       uint32_t context_length, const char* kind_name)
{
    mf_tx_packet_pacing* pacing = static_cast<mf_tx_packet_pacing*>(user);
    uint64_t handle = 0;
    memcpy(&handle, context, context_length < sizeof(handle) ? context_length : sizeof(handle));
    if (pacing->callback != nullptr)
        pacing->callback(pacing->user_data, handle, kind_name, data, length);
}

} // namespace

void mf_tx_packet_pacing_init(mf_tx_packet_pacing* pacing, mf_tx_packet_pacing_deliver_t callback,
                              uint64_t user_data, media_environment* environment)
{
    pacing->callback = callback;
    pacing->user_data = user_data;
    pacing->environment = environment;
    // Without an environment or an RTP context there is no wheel, so every packet takes the direct
    // path in dispatch_rtp and run does nothing.
    pacing->rtp = environment != nullptr ? environment->rtp : nullptr;
    pacing->emulator_on = false;
    pacing->emulator = nullptr;
    pacing->bypass_flags = MF_TX_PACING_DEFAULT_BYPASS_FLAGS;
    if (pacing->rtp != nullptr) {
        // Hooks this pacing into the RTP context, so that the wheel hands due packets to
        // tx_packet_pacing_deliver with this struct as user. The struct must therefore stay at
        // this address while the wheel runs.
        pacing->rtp->pacing_user = pacing;
        pacing->rtp->pacing_send = tx_packet_pacing_deliver;
    }
}

void mf_tx_packet_pacing_run(mf_tx_packet_pacing* pacing)
{
    if (pacing->rtp != nullptr)
        rtp_tx_packet_pacing_run(pacing->rtp);
}

void mf_tx_packet_pacing_dispatch_rtp(mf_tx_packet_pacing* pacing, rtp_packet* packet)
{
    if (packet == nullptr)
        return;
    // The wheel takes only audio, video and resilience-coded packets; any
    // other kind goes out at once rather than stopping the process.
    const bool wheel_kind = (packet->flags & (RTP_PACKET_IS_AUDIO | RTP_PACKET_IS_VIDEO | RTP_PACKET_IS_TULN)) != 0;
    // The direct path is taken when the packet has any bypass flag, when no wheel exists, or when
    // the wheel does not take its kind. The direct path never adds an SSRC tag and never goes
    // through the emulator.
    if ((packet->flags & mf_tx_packet_pacing_get_bypass_flags(pacing)) != 0 || pacing->rtp == nullptr || !wheel_kind) {
        uint32_t length = 0;
        const uint8_t* bytes = wire_bytes(packet, &length);
        if (pacing->callback != nullptr)
            pacing->callback(pacing->user_data, packet->output_handle, kind_tag(packet), bytes, length);
        // Drops the reference taken over from the caller once the callback returns, so the
        // callback must copy any bytes it keeps.
        rtp_packet_destroy(packet);
        return;
    }
    // The wheel takes a reference of its own.
    rtp_paced_send(pacing->rtp, packet);
    // Releases the caller's reference; the packet stays alive through the wheel's own reference.
    rtp_packet_destroy(packet);
}

void mf_tx_packet_pacing_enable_network_emulator(mf_tx_packet_pacing* pacing, bool on)
{
    // The emulator is created once, on the first enable, and is kept when pacing turns it off;
    // later enables reuse it.
    if (on && __atomic_load_n(&pacing->emulator, __ATOMIC_ACQUIRE) == nullptr) {
        simple_network_emulator* emulator =
            simple_network_emulator_create(pacing->environment, pacing, tx_packet_pacing_emulator_deliver);
        __atomic_store_n(&pacing->emulator, emulator, __ATOMIC_RELEASE);
    }
    // Turning the emulator off only clears the flag.
    __atomic_store_n(&pacing->emulator_on, on, __ATOMIC_RELAXED);
}

simple_network_emulator* mf_tx_packet_pacing_get_network_emulator(mf_tx_packet_pacing* pacing)
{
    return __atomic_load_n(&pacing->emulator, __ATOMIC_ACQUIRE);
}

uint32_t mf_tx_packet_pacing_get_bypass_flags(mf_tx_packet_pacing* pacing)
{
    return __atomic_load_n(&pacing->bypass_flags, __ATOMIC_RELAXED);
}

void mf_tx_packet_pacing_set_bypass_flags(mf_tx_packet_pacing* pacing, uint32_t flags)
{
    __atomic_store_n(&pacing->bypass_flags, flags, __ATOMIC_RELAXED);
}
