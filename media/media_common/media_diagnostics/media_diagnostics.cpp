/*
 * Keeps diagnostic messages per media object in a singly linked list of object records, each with
 * a fixed array of slots, inside one store that is created on first use. media_diagnostic takes
 * the store's lock, finds or appends the object's record, and writes the message into the slot
 * chosen for its type. media_diagnostic_get_messages, under the same lock, prints every used slot
 * as a text line, clears slots whose lifetime has passed, and unlinks records idle for more than
 * ten seconds.
 */
#include "media/media_common/media_diagnostics/media_diagnostics.h"

#include <atomic>
#include <cstring>

#include "common/include/zq_lock/zq_lock.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

struct media_diagnostic_store
{
    zq_lock_t lock;
    MemoryAllocator* allocator;
    media_diagnostic_object* objects;
    uint32_t calls;
};

media_diagnostic_store* g_store = nullptr;
std::atomic<int> g_started{0};
std::atomic<int> g_ready{0};

// An object whose last_used is more than this many milliseconds old is freed by the next
// media_diagnostic_get_messages call.
constexpr uint64_t kObjectIdleMs = 10000;

// The first caller claims creation by compare-exchange and publishes the store with a release
// store of g_ready; later callers take the acquire fast path, and callers racing the first one
// sleep until it is ready, so none sees a half-built store.
media_diagnostic_store* store()
{
    if (g_ready.load(std::memory_order_acquire))
        return g_store;
    int expected = 0;
    if (g_started.compare_exchange_strong(expected, 1)) {
        MemoryAllocator* allocator = zq_media_get_default_allocator();
        media_diagnostic_store* mdt =
            static_cast<media_diagnostic_store*>(allocator->allocateDynamic(sizeof(media_diagnostic_store), "media diagnostics"));
        ZQ_FATAL_ASSERT(mdt!=0);
        memset(static_cast<void*>(mdt), 0, sizeof(*mdt));
        zq_lock_init(&mdt->lock, "media diagnostics");
        mdt->allocator = allocator;
        g_store = mdt;
        zq_barrier();
        g_ready.store(1, std::memory_order_release);
        return g_store;
    }
    while (!g_ready.load(std::memory_order_acquire))
        zq_sleep(1);
    return g_store;
}

void fill(media_diagnostic_slot* slot, uint32_t type, uint32_t severity, uint32_t value, uint32_t now,
          uint32_t lifetime)
{
    slot->type = type;
    slot->severity = severity;
    slot->value = value;
    slot->set_time = now;
    // Expiry wraps with the 32-bit clock; the reader compares it through a signed difference. For
    // example, now 1000 with lifetime 5000 gives expiry 6000.
    slot->expiry = now + lifetime;
}

// The slot a message of this type would go to, or null when nothing is stored.
media_diagnostic_slot* choose_slot(media_diagnostic_object* obj, uint32_t type, uint32_t severity, bool* existing)
{
    *existing = false;
    // A slot already holding this type is reused whatever the severity.
    for (media_diagnostic_slot& slot : obj->slots) {
        if (slot.type == type) {
            *existing = true;
            return &slot;
        }
    }
    // A zero severity for a type that is not stored stores nothing.
    if (severity == 0)
        return nullptr;
    // Otherwise the first of the first seven slots at severity zero is taken, even one still
    // holding a type; when all seven have a severity, the last slot is overwritten.
    for (int i = 0; i < MEDIA_DIAGNOSTIC_SLOTS - 1; i++) {
        if (obj->slots[i].severity == 0)
            return &obj->slots[i];
    }
    return &obj->slots[MEDIA_DIAGNOSTIC_SLOTS - 1];
}

} // namespace

media_diagnostic_object* get_object_messages(uint64_t object_id)
{
    media_diagnostic_store* mdt = store();
    media_diagnostic_object** link = &mdt->objects;
    while (*link != nullptr) {
        if ((*link)->object_id == object_id) {
            (*link)->last_used = zq_millisecond_clock();
            return *link;
        }
        link = &(*link)->next;
    }
    media_diagnostic_object* obj_msg = static_cast<media_diagnostic_object*>(
        mdt->allocator->allocateDynamic(sizeof(media_diagnostic_object), "media diagnostics object"));
    ZQ_FATAL_ASSERT(obj_msg!=0);
    memset(static_cast<void*>(obj_msg), 0, sizeof(*obj_msg));
    obj_msg->object_id = object_id;
    obj_msg->last_used = zq_millisecond_clock();
    *link = obj_msg;
    return obj_msg;
}

media_diagnostic_slot* get_stored_message_slot(uint64_t object_id, media_diagnostic_message_type type,
                                               media_diagnostic_message_severity severity)
{
    bool existing = false;
    // May return null, for severity zero on a type the object does not hold; the flag saying
    // whether the type was already stored is dropped.
    return choose_slot(get_object_messages(object_id), uint32_t(type), severity, &existing);
}

void media_diagnostic(uint64_t object_id, media_diagnostic_message_type type,
                      media_diagnostic_message_severity severity, uint32_t value, uint32_t lifetime_ms)
{
    media_diagnostic_store* mdt = store();
    zq_lock(&mdt->lock);
    mdt->calls++;
    media_diagnostic_object* obj = get_object_messages(object_id);
    const uint32_t now = uint32_t(zq_millisecond_clock());
    bool existing = false;
    media_diagnostic_slot* slot = choose_slot(obj, uint32_t(type), severity, &existing);
    // The only message not written is a zero-severity one for a slot already at zero, so repeating
    // it neither renews the slot's time nor its expiry; zero severity on a nonzero slot keeps the
    // type listed until it expires.
    if (slot != nullptr && (!existing || severity != 0 || slot->severity != 0))
        fill(slot, uint32_t(type), severity, value, now, lifetime_ms);
    zq_unlock(&mdt->lock);
}

uint32_t media_diagnostic_get_messages(char* buffer, uint32_t size, bool with_names)
{
    media_diagnostic_store* mdt = store();
    uint32_t used = 0;
    if (size > 0)
        buffer[0] = '\0';
    zq_lock(&mdt->lock);
    const uint64_t now = zq_millisecond_clock();
    media_diagnostic_object** link = &mdt->objects;
    while (*link != nullptr) {
        media_diagnostic_object* obj = *link;
        for (media_diagnostic_slot& slot : obj->slots) {
            if (slot.type == 0)
                continue;
            // Each line gives object id, age in milliseconds, type, severity, value and optionally
            // the name; used adds up what each append reports.
            used += zq_text_append(buffer + used, size - used, "%L64u %u %u %u %u %s\n", obj->object_id,
                                   uint32_t(now) - slot.set_time, slot.type, slot.severity, slot.value,
                                   with_names ? media_diagnostic_message_to_string(
                                                    media_diagnostic_message_type(slot.type))
                                              : "");
            // An expired slot is printed once more and then zeroed: expiry 6000 at now 6001 gives
            // difference 1. A live slot renews the object's idle time, so an object with any live
            // message is kept.
            if (int32_t(uint32_t(now) - slot.expiry) > 0)
                memset(&slot, 0, sizeof(slot));
            else
                obj->last_used = now;
        }
        if (now - obj->last_used <= kObjectIdleMs) {
            link = &obj->next;
            continue;
        }
        *link = obj->next;
        mdt->allocator->releaseDynamic(obj);
    }
    // Once any message has been stored, an empty listing still yields a line; before the first
    // call the result is 0, with an empty buffer when size is nonzero.
    if (mdt->calls > 0 && used == 0)
        used += zq_text_append(buffer, size, "no messages\n");
    zq_unlock(&mdt->lock);
    return used;
}

const char* media_diagnostic_message_to_string(media_diagnostic_message_type type)
{
    switch (uint32_t(type)) {
    case 0: return "none";
    case 1: return "audio echo";
    case 2: return "audio loss";
    case 3: return "audio stopped";
    case 4: return "audio device failed";
    case 10: return "no microphone device found";
    case 11: return "microphone too loud";
    case 12: return "microphone muted";
    case 13: return "microphone set to low volume";
    case 14: return "microphone is noisy";
    case 15: return "microphone volume changed";
    case 16: return "microphone initialization failed";
    case 17: return "microphone stopped";
    case 20: return "no speaker device found";
    case 21: return "speaker muted";
    case 22: return "speaker set to low volume";
    case 23: return "speaker initialization failed";
    case 24: return "speaker stopped";
    case 30: return "camera muted";
    case 31: return "camera low framerate";
    case 32: return "no camera device found";
    case 33: return "camera run failed";
    case 34: return "camera stop failed";
    case 35: return "camera set format failed";
    case 36: return "camera create failed";
    case 40: return "low available CPU";
    case 50: return "packet loss";
    case 52: return "decryption failure";
    case 53: return "network jitter";
    case 54: return "recevied media packet reordering";
    case 60: return "shared window obscured";
    case 61: return "screen grabbing failure";
    case 70: return "video loss";
    // Codes not in the table, including those between the groups, map to unknown.
    default: return "unknown";
    }
}
