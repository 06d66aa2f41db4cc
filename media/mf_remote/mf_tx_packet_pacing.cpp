#include "media/mf_remote/mf_tx_packet_pacing.h"

#include "media/media_common/rtp/rtp_packet.h"

void mf_tx_packet_pacing_init(mf_tx_packet_pacing* pacing, mf_tx_packet_pacing_deliver_t callback,
                              uint64_t user_data, media_environment* environment)
{
    pacing->callback = callback;
    pacing->user_data = user_data;
    pacing->environment = environment;
    pacing->emulator_on = false;
    pacing->emulator = nullptr;
    pacing->bypass_flags = MF_TX_PACING_DEFAULT_BYPASS_FLAGS;
}

void mf_tx_packet_pacing_run(mf_tx_packet_pacing* pacing)
{
    (void)pacing;  // nothing is ever held back
}

void mf_tx_packet_pacing_dispatch_rtp(mf_tx_packet_pacing* pacing, rtp_packet* packet)
{
    if (packet == nullptr)
        return;
    if (pacing->callback != nullptr) {
        const char* tag = (packet->flags & RTP_PACKET_IS_TULN) != 0 ? "TULN_ENC_RTP" : "RTP";
        const int prefix = packet->used_prefix_bytes > 0 ? packet->used_prefix_bytes : 0;
        pacing->callback(pacing->user_data, packet->output_handle, tag, packet->data - prefix,
                         uint32_t(prefix + packet->length));
    }
    rtp_packet_destroy(packet);
}

void mf_tx_packet_pacing_enable_network_emulator(mf_tx_packet_pacing* pacing, bool on)
{
    __atomic_store_n(&pacing->emulator_on, on, __ATOMIC_RELAXED);
}

simple_network_emulator* mf_tx_packet_pacing_get_network_emulator(mf_tx_packet_pacing* pacing)
{
    return pacing->emulator;
}

uint32_t mf_tx_packet_pacing_get_bypass_flags(mf_tx_packet_pacing* pacing)
{
    return __atomic_load_n(&pacing->bypass_flags, __ATOMIC_RELAXED);
}

void mf_tx_packet_pacing_set_bypass_flags(mf_tx_packet_pacing* pacing, uint32_t flags)
{
    __atomic_store_n(&pacing->bypass_flags, flags, __ATOMIC_RELAXED);
}
