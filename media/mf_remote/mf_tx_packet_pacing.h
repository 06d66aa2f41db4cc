#pragma once
// Transmit pacing of one framework instance: the last stage of the outgoing
// RTP path. A packet whose flags meet the bypass flags goes out at once
// through the data callback ("RTP", or "TULN_ENC_RTP" for resilience-coded
// packets); any other waits on the RTP context's pacing wheel and leaves
// tagged with its SSRC, or passes through the network emulator when that is
// on.

#include <cstdint>

struct rtp_packet;
struct rtp_context;
struct media_environment;
struct simple_network_emulator;

typedef void (*mf_tx_packet_pacing_deliver_t)(uint64_t user_data, uint64_t object, const char* tag,
                                              const uint8_t* bytes, uint32_t length);

#define MF_TX_PACING_DEFAULT_BYPASS_FLAGS 0x200080u

struct mf_tx_packet_pacing
{
    mf_tx_packet_pacing_deliver_t callback;
    uint64_t user_data;
    media_environment* environment;
    rtp_context* rtp;
    bool emulator_on;
    simple_network_emulator* emulator;
    uint32_t bypass_flags;
};

void mf_tx_packet_pacing_init(mf_tx_packet_pacing* pacing, mf_tx_packet_pacing_deliver_t callback,
                              uint64_t user_data, media_environment* environment);
void mf_tx_packet_pacing_run(mf_tx_packet_pacing* pacing);
// Takes over one reference of the packet.
void mf_tx_packet_pacing_dispatch_rtp(mf_tx_packet_pacing* pacing, rtp_packet* packet);
void mf_tx_packet_pacing_enable_network_emulator(mf_tx_packet_pacing* pacing, bool on);
simple_network_emulator* mf_tx_packet_pacing_get_network_emulator(mf_tx_packet_pacing* pacing);
uint32_t mf_tx_packet_pacing_get_bypass_flags(mf_tx_packet_pacing* pacing);
void mf_tx_packet_pacing_set_bypass_flags(mf_tx_packet_pacing* pacing, uint32_t flags);
