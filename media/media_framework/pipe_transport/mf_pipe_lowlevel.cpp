// In-process pipe transport.
#include "media/media_framework/pipe_transport/mf_pipe_lowlevel.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace {
// Serialises description and plane deliveries of every caller and guards the two picture receiver
// pointers.
zq_lock_t g_lock;
bool g_initialised = false;  // set once before any delivery
mf_pipe_receiver_t g_description_receiver = nullptr;
mf_pipe_receiver_t g_plane_receiver = nullptr;
mf_pipe_backchannel_receiver_t g_backchannel_receiver = nullptr;  // atomic
} // namespace

// May be called again to swap receivers, as each test fixture does; the swap is made under the
// lock so it never lands between the deliveries of one send. The lock itself is created on the
// first call only.
void mf_pipe_lowlevel_init(mf_pipe_receiver_t description_receiver, mf_pipe_receiver_t plane_receiver)
{
    if (!g_initialised) {
        zq_lock_init(&g_lock, "mf_pipe_lowlevel");
        g_initialised = true;
    }
    zq_lock(&g_lock);
    g_description_receiver = description_receiver;
    g_plane_receiver = plane_receiver;
    zq_unlock(&g_lock);
}

void mf_pipe_lowlevel_set_backchannel_receiver(mf_pipe_backchannel_receiver_t receiver)
{
    __atomic_store_n(&g_backchannel_receiver, receiver, __ATOMIC_RELEASE);
}

// Does nothing: every delivery happens inside the send calls themselves.
void mf_pipe_lowlevel_poll(uint32_t) {}

// Hands the same bytes to each destination in list order; sent is count × length (three
// destinations of 9 bytes give 27), and 0 when count is zero or negative. Always returns true.
bool mf_pipe_meta_tx(const mf_handle_t* destinations, int count, mf_handle_t source_framework,
                     mf_object_handle_t source_object, const void* description, uint32_t length, uint32_t* sent)
{
    ZQ_FATAL_ASSERT(g_initialised);
    zq_lock(&g_lock);
    for (int i = 0; i < count; ++i)
        if (g_description_receiver != nullptr)
            g_description_receiver(destinations[i], source_framework, source_object,
                                   static_cast<const uint8_t*>(description), length);
    zq_unlock(&g_lock);
    *sent = uint32_t(count > 0 ? count : 0) * length;
    return true;
}

bool mf_pipe_surface_tx(const mf_handle_t* destinations, int count, mf_handle_t source_framework,
                        mf_object_handle_t source_object, const void* plane, uint32_t row_length, uint32_t rows,
                        uint32_t stride, uint32_t* sent)
{
    ZQ_FATAL_ASSERT(g_initialised);
    const size_t total = size_t(row_length) * rows;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total > 0 ? total : 1]);
    ZQ_FATAL_ASSERT(buf != NULL);
    const uint8_t* from = static_cast<const uint8_t*>(plane);
    // Rows are packed before the lock is taken, so the lock covers only the deliveries: row r is
    // read at r × stride and written at r × row_length.
    for (uint32_t r = 0; r < rows; ++r)
        memcpy(buf.get() + size_t(r) * row_length, from + size_t(r) * stride, row_length);
    // Every destination receives the same buffer, which is freed when this function returns, so a
    // receiver must copy what it keeps.
    zq_lock(&g_lock);
    for (int i = 0; i < count; ++i)
        if (g_plane_receiver != nullptr)
            g_plane_receiver(destinations[i], source_framework, source_object, buf.get(), uint32_t(total));
    zq_unlock(&g_lock);
    *sent = uint32_t(total) * uint32_t(count > 0 ? count : 0);
    return true;
}

bool mf_pipe_backchannel_tx(mf_handle_t sender_framework, mf_handle_t framework, mf_object_handle_t object,
                            mf_pipe_backchannel_data* record)
{
    // No lock here, so back-channel records never wait on a picture send; the acquire load pairs
    // with the release store in the setter. The receiver gets framework and object first, then the
    // sender.
    mf_pipe_backchannel_receiver_t receiver = __atomic_load_n(&g_backchannel_receiver, __ATOMIC_ACQUIRE);
    if (receiver != nullptr)
        receiver(framework, object, sender_framework, record);
    return true;
}
