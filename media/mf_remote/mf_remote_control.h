#pragma once
// Delivery of control texts to a framework of a given handle. In the local
// mode every framework lives in this process, so delivery is a direct call
// into the framework's control entry, which the control plane installs when
// it starts (the remote layer sits below it and cannot name it). A capture
// function, when set, sees every text first; diagnostics use it to record
// what the pipe manager sends.

#include <cstdint>

typedef void (*mf_remote_delivery_fn)(uint64_t framework, uint64_t object, const char* text, uint32_t length,
                                      const uint8_t* payload, uint32_t payload_length);

void mf_remote_control_internal(uint64_t framework, uint64_t object, const char* text, uint32_t length,
                                const uint8_t* payload, uint32_t payload_length);

// Delivery to frameworks of other hosts (host id of the handle not 0);
// installed by the remote set-up modes. Without it every text goes to the
// local entry, which ignores handles it does not know.
void mf_remote_set_remote_delivery(mf_remote_delivery_fn delivery);
// The local control entry; installed once by the control plane.
void mf_remote_set_local_delivery(mf_remote_delivery_fn delivery);
// Sees every text before delivery; null removes it. Returns the previous one.
mf_remote_delivery_fn mf_remote_set_capture(mf_remote_delivery_fn capture);
