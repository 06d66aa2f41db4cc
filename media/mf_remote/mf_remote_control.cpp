// Local delivery of control texts (see mf_remote_control.h).
#include "media/mf_remote/mf_remote_control.h"

namespace {
// Atomic builtins read and write these pointers, so installers and senders may run on different
// threads. A null pointer means that stage is skipped.
mf_remote_delivery_fn g_local_delivery = nullptr;
mf_remote_delivery_fn g_capture = nullptr;
mf_remote_delivery_fn g_remote_delivery = nullptr;
} // namespace

// The capture function runs first, when one is set. The text then goes to the remote delivery when
// one is installed and the handle's host byte (bits 8 to 15) is not 0; otherwise it goes to the
// local entry. Example: framework 0x0203 has host 2, so with remote delivery set it leaves the
// process.
void mf_remote_control_internal(uint64_t framework, uint64_t object, const char* text, uint32_t length,
                                const uint8_t* payload, uint32_t payload_length)
{
    mf_remote_delivery_fn capture = __atomic_load_n(&g_capture, __ATOMIC_ACQUIRE);
    if (capture != nullptr)
        capture(framework, object, text, length, payload, payload_length);
    mf_remote_delivery_fn delivery = __atomic_load_n(&g_local_delivery, __ATOMIC_ACQUIRE);
    mf_remote_delivery_fn remote = __atomic_load_n(&g_remote_delivery, __ATOMIC_ACQUIRE);
    if (remote != nullptr && ((framework >> 8) & 0xFF) != 0)
        delivery = remote;
    if (delivery != nullptr)
        delivery(framework, object, text, length, payload, payload_length);
}

void mf_remote_set_local_delivery(mf_remote_delivery_fn delivery)
{
    __atomic_store_n(&g_local_delivery, delivery, __ATOMIC_RELEASE);
}

// An exchange rather than a store, so the caller gets back the previous capture function and can
// restore it when it is done.
mf_remote_delivery_fn mf_remote_set_capture(mf_remote_delivery_fn capture)
{
    return __atomic_exchange_n(&g_capture, capture, __ATOMIC_ACQ_REL);
}

void mf_remote_set_remote_delivery(mf_remote_delivery_fn delivery)
{
    __atomic_store_n(&g_remote_delivery, delivery, __ATOMIC_RELEASE);
}
