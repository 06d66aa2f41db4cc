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

// The local control entry; installed once by the control plane.
void mf_remote_set_local_delivery(mf_remote_delivery_fn delivery);
// Sees every text before delivery; null removes it. Returns the previous one.
mf_remote_delivery_fn mf_remote_set_capture(mf_remote_delivery_fn capture);
