/*
 * Implements the media-control container: a buffer of messages drawn from the environment's block
 * allocator, guarded by its own lock and freed when the last reference is released. One walker
 * validates each sequence message by message and drives appending, filtering, head extraction,
 * verification and printing. Appends build or copy messages at the used end, growing the buffer in
 * fixed steps up to a ceiling. Extraction and serialising take whole messages off the front and
 * shift the rest down. Marker checks and the verify step stop the process through fatal asserts
 * when a container or its bytes are found corrupt.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

// Live and destroyed values of marker; check_marker fatal-asserts the live one.
#define MARKER_OK 0x7135622u
#define MARKER_DEAD 0xabc2763u

const uint8_t zq_media_control_sei_uuid[16] = {0xbd, 0x8d, 0x08, 0x0c, 0x64, 0x75, 0x45, 0x5a,
                                               0x94, 0x8a, 0xc3, 0x4c, 0x1b, 0xbe, 0x9c, 0xcc};

namespace {

// Walks a byte sequence of messages, calling act(offset, header) for each
// well-formed one. Returns whether the whole sequence was well formed; *end
// gets the offset the walk reached (a single trailing byte is left out).
template <typename Act>
bool walk(const char* name, const uint8_t* bytes, int count, int* end, Act act)
{
    int offset = 0;
    bool ok = true;
    while (offset < count) {
        const int left = count - offset;
        if (left == 1)
            break;
        if (left < ZQ_MEDIA_CONTROL_HEADER_SIZE) {
            printf("zq_media_control_container %s: iterate error1 %d/%d/%d/%d\n", name, offset, count, left,
                   ZQ_MEDIA_CONTROL_HEADER_SIZE);
            ok = false;
            break;
        }
        const zq_media_control_header* h = reinterpret_cast<const zq_media_control_header*>(bytes + offset);
        // A version above the maximum is taken as garbage and ends the walk.
        if (h->version > ZQ_MEDIA_CONTROL_MAX_VERSION) {
            printf("zq_media_control_container %s: iterate error offs=%d len=%d left=%d, bad version 0x%x\n", name,
                   offset, count, left, h->version);
            ok = false;
            break;
        }
        const int payload = zq_media_control_payload_length(h);
        // Example: with 20 bytes and a head declaring 4 payload bytes, the message spans 12 and
        // the walk moves to offset 12; a declared 20 there would exceed the 8 bytes left and fail.
        if (payload + ZQ_MEDIA_CONTROL_HEADER_SIZE > left) {
            printf("zq_media_control_container %s: iterate error2 %d/%d/%d/%d/%d\n", name, offset, count, left,
                   ZQ_MEDIA_CONTROL_HEADER_SIZE, payload);
            ok = false;
            break;
        }
        act(offset, h);
        offset += payload + ZQ_MEDIA_CONTROL_HEADER_SIZE;
    }
    if (end != nullptr)
        *end = offset;
    return ok;
}

void check_marker(const zq_media_control_container_t* c)
{
    ZQ_FATAL_ASSERT(c->marker==MARKER_OK);
}

media_block_allocator* allocator_of(const zq_media_control_container_t* c)
{
    return c->environment->block_allocator;
}

// Grows in 2048-byte steps until `needed` bytes fit; refuses beyond 8192
// bytes, on allocation failure, and for a container whose buffer was never
// made. Called under the lock.
bool make_room(zq_media_control_container_t* c, int needed)
{
    check_marker(c);
    if (c->buffer == nullptr)
        return false;
    // Each step allocates a fresh block and copies the used bytes over. From capacity 2048,
    // needing 5000 takes two steps, to 4096 and then 6144. The ceiling depends on the start: a
    // container begun at 100 bytes stops at 6244, since one more step would give 8292.
    while (c->capacity < needed) {
        const int grown = c->capacity + ZQ_MEDIA_CONTROL_CONTAINER_GROWTH;
        if (grown > ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY)
            return false;
        uint8_t* buffer = static_cast<uint8_t*>(media_block_alloc(allocator_of(c), uint32_t(grown), nullptr));
        if (buffer == nullptr)
            return false;
        memcpy(buffer, c->buffer, size_t(c->used));
        media_block_free(allocator_of(c), c->buffer);
        c->buffer = buffer;
        c->capacity = grown;
    }
    return true;
}

// Appends one message under the lock. Copies of received messages go through
// here too, whatever their payload length (the writers' limit guards only
// messages this side builds).
bool append_locked(zq_media_control_container_t* c, uint8_t version, uint8_t type, uint16_t length, uint32_t uid,
                   const void* payload)
{
    // A 16-bit length can ask for up to 65543 bytes; make_room refuses anything past the ceiling,
    // and then nothing is written.
    if (!make_room(c, c->used + length + ZQ_MEDIA_CONTROL_HEADER_SIZE))
        return false;
    uint8_t* p = c->buffer + c->used;
    p[0] = version;
    p[1] = type;
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    // The UID bytes are copied in host order with memcpy, because the slot is unaligned.
    memcpy(p + 4, &uid, 4);
    if (length > 0)
        memcpy(p + ZQ_MEDIA_CONTROL_HEADER_SIZE, payload, length);
    c->used += length + ZQ_MEDIA_CONTROL_HEADER_SIZE;
    return true;
}

bool copy_message(zq_media_control_container_t* dst, const zq_media_control_header* h)
{
    // Takes only dst's lock; the filters call it while holding the source's lock.
    zq_lock(&dst->lock);
    const bool ok = append_locked(dst, h->version, h->type, zq_media_control_payload_length(h), h->uid,
                                  zq_media_control_payload(h));
    zq_unlock(&dst->lock);
    return ok;
}

// Moves whole head messages, in order, into out while they fit in max_bytes.
// Called under the lock; returns the bytes moved.
int take_head(zq_media_control_container_t* c, int max_bytes, uint8_t* out)
{
    int taken = 0;
    bool stopped = false;
    walk(c->name, c->buffer, c->used, nullptr, [&](int, const zq_media_control_header* h) {
        const int size = zq_media_control_payload_length(h) + ZQ_MEDIA_CONTROL_HEADER_SIZE;
        // Once a message does not fit, later ones are skipped even if they are smaller, so order
        // is kept: with max 100 and messages of 40, 80 and 20 bytes, only the 40 is taken.
        if (stopped || taken + size > max_bytes) {
            stopped = true;
            return;
        }
        memcpy(out + taken, h, size_t(size));
        taken += size;
    });
    if (taken > 0) {
        // Shifts the remaining messages to the front, so the next call starts at a message head.
        memmove(c->buffer, c->buffer + taken, size_t(c->used - taken));
        c->used -= taken;
    }
    return taken;
}

// The server name of a type-35 payload: kind byte, then up to 31 name bytes.
void server_name(const zq_media_control_header* h, const char** label, char name[32])
{
    const int length = zq_media_control_payload_length(h);
    const uint8_t* p = zq_media_control_payload(h);
    // A zero-length payload has no kind byte: n clamps to 0, kind reads 0 and the label is "?: ".
    // A 40-byte payload is cut to 31 name bytes.
    int n = length - 1;
    if (n > 31)
        n = 31;
    if (n < 0)
        n = 0;
    const int kind = length > 0 ? p[0] : 0;
    memcpy(name, p + 1, size_t(n));
    name[n] = '\0';
    *label = kind == 1 ? "at: " : kind == 2 ? "from: " : "?: ";
}

} // namespace

zq_media_control_container_t* zq_media_control_container_create(media_environment* environment, const char* name,
                                                                int capacity)
{
    ensure_media_environment(&environment);
    zq_media_control_container_t* c = static_cast<zq_media_control_container_t*>(
        media_block_alloc(environment->block_allocator, sizeof(zq_media_control_container_t), nullptr));
    if (c == nullptr)
        return nullptr;
    memset(c, 0, sizeof(*c));
    c->environment = environment;
    zq_lock_init(&c->lock, "zq_media_control_container");
    c->name = name;
    c->reference_count = 1;
    if (capacity > 0)
        c->buffer = static_cast<uint8_t*>(media_block_alloc(environment->block_allocator, uint32_t(capacity), nullptr));
    // Without a buffer the container stays empty and refuses every append.
    c->capacity = c->buffer != nullptr ? capacity : 0;
    c->used = 0;
    // The marker is set last, so checks pass only on a fully built container.
    c->marker = MARKER_OK;
    return c;
}

zq_media_control_container_t* zq_media_control_container_reference(zq_media_control_container_t* c)
{
    if (c == nullptr)
        return nullptr;
    check_marker(c);
    zq_lock(&c->lock);
    c->reference_count++;
    zq_unlock(&c->lock);
    return c;
}

void zq_media_control_container_destroy(zq_media_control_container_t* c)
{
    if (c == nullptr)
        return;
    check_marker(c);
    zq_lock(&c->lock);
    ZQ_FATAL_ASSERT(c->reference_count>=1);
    // The count is read and dropped under the lock, so exactly one caller sees zero and frees the
    // container.
    const bool last = --c->reference_count == 0;
    zq_unlock(&c->lock);
    if (!last)
        return;
    // The allocator is fetched first because the environment pointer lives inside the block about
    // to be freed.
    media_block_allocator* allocator = allocator_of(c);
    if (c->buffer != nullptr)
        media_block_free(allocator, c->buffer);
    c->buffer = nullptr;
    c->marker = MARKER_DEAD;
    zq_lock_destroy(&c->lock);
    media_block_free(allocator, c);
}

void zq_media_control_container_flush(zq_media_control_container_t* c)
{
    if (c == nullptr)
        return;
    check_marker(c);
    zq_lock(&c->lock);
    // Drops the messages but keeps the buffer and its capacity for reuse.
    c->used = 0;
    zq_unlock(&c->lock);
}

bool zq_media_control_container_append(zq_media_control_container_t* c, uint8_t type, uint16_t length, uint32_t uid,
                                       const void* payload)
{
    // The assert runs before the null check, so an oversize payload stops the process even when
    // there is no container.
    ZQ_FATAL_ASSERT(length<ZQ_MEDIA_CONTROL_MAX_MESSAGE_PAYLOAD_LENGTH);
    if (c == nullptr)
        return false;
    zq_lock(&c->lock);
    const bool ok = append_locked(c, ZQ_MEDIA_CONTROL_VERSION, type, length, uid, payload);
    zq_unlock(&c->lock);
    return ok;
}

bool zq_media_control_container_append_raw(zq_media_control_container_t* c, const uint8_t* bytes, int count)
{
    if (c == nullptr)
        return false;
    check_marker(c);
    if (count < 0)
        return false;
    zq_lock(&c->lock);
    int end = 0;
    // Validates the whole input first, so a malformed input appends nothing. end excludes a lone
    // trailing byte, which is dropped.
    if (!walk(c->name, bytes, count, &end, [](int, const zq_media_control_header*) {})) {
        printf("zq_media_control_container %s append iterate raw error\n", c->name);
        zq_unlock(&c->lock);
        return false;
    }
    bool ok = true;
    if (end > 0) {
        ok = make_room(c, c->used + end);
        if (ok) {
            memcpy(c->buffer + c->used, bytes, size_t(end));
            c->used += end;
        }
    }
    zq_unlock(&c->lock);
    // verify takes the lock itself, so it runs only after the unlock.
    if (!ok)
        return false;
    return zq_media_control_container_verify(c, "append raw");
}

bool zq_media_control_container_concatenate(zq_media_control_container_t* dst, zq_media_control_container_t* src)
{
    if (dst == nullptr || src == nullptr || src->used == 0)
        return true;
    return zq_media_control_container_append_raw(dst, src->buffer, src->used);
}

bool zq_media_control_container_iterate_raw(const char* name, const uint8_t* bytes, int count, void* context,
                                            zq_media_control_iterate_fn fn)
{
    // Null or empty input counts as well formed; with a null fn the walk still validates.
    if (bytes == nullptr || count <= 0)
        return true;
    return walk(name, bytes, count, nullptr, [&](int, const zq_media_control_header* h) {
        if (fn != nullptr)
            fn(context, h);
    });
}

bool zq_media_control_container_iterate(zq_media_control_container_t* c, void* context,
                                        zq_media_control_iterate_fn fn)
{
    if (c == nullptr)
        return true;
    return zq_media_control_container_iterate_raw(c->name, c->buffer, c->used, context, fn);
}

namespace {

template <typename Select>
zq_media_control_container_t* filter_by(zq_media_control_container_t* c, Select select)
{
    if (c == nullptr)
        return nullptr;
    // The result starts at one growth step and grows like any container. If it cannot be created,
    // the walk still runs, copies nothing and null is returned.
    zq_media_control_container_t* out =
        zq_media_control_container_create(c->environment, c->name, ZQ_MEDIA_CONTROL_CONTAINER_GROWTH);
    zq_lock(&c->lock);
    // Holds the source's lock while each copy takes the result's lock, in that order.
    walk(c->name, c->buffer, c->used, nullptr, [&](int, const zq_media_control_header* h) {
        if (out != nullptr && select(h))
            copy_message(out, h);
    });
    zq_unlock(&c->lock);
    return out;
}

} // namespace

zq_media_control_container_t* zq_media_control_container_filter(zq_media_control_container_t* c, uint32_t uid)
{
    return filter_by(c, [uid](const zq_media_control_header* h) { return h->uid == uid; });
}

zq_media_control_container_t* zq_media_control_container_filter(zq_media_control_container_t* c, void* context,
                                                                zq_media_control_predicate_fn predicate)
{
    return filter_by(c, [&](const zq_media_control_header* h) { return predicate(context, h); });
}

zq_media_control_container_t* zq_media_control_container_filter_remove(zq_media_control_container_t* c,
                                                                       uint8_t type, uint32_t uid)
{
    if (c != nullptr)
        check_marker(c);
    return filter_by(c, [type, uid](const zq_media_control_header* h) {
        // Zero acts as a wildcard: type 0 and UID 0 together match every message, which leaves an
        // empty result.
        const bool type_matches = type == 0 || h->type == type;
        const bool uid_matches = uid == 0 || h->uid == uid;
        return !(type_matches && uid_matches);
    });
}

int zq_media_control_container_extract_head(zq_media_control_container_t* c, int max_bytes, uint8_t* out)
{
    if (c == nullptr || max_bytes <= 0)
        return 0;
    zq_lock(&c->lock);
    const int taken = take_head(c, max_bytes, out);
    zq_unlock(&c->lock);
    return taken;
}

bool zq_media_control_container_serialise_head(zq_media_control_container_t* c, bs_wr_t* bw, int bits_available)
{
    // 136 bits is the 128-bit UUID plus at least one byte; 1000 bits available give a budget of
    // (1000-128)/8 = 109 bytes.
    if (c == nullptr || bits_available < 136)
        return false;
    zq_media_control_container_verify(c, "serialise_head");
    int budget = (bits_available - 128) / 8;
    // The cap matches the stack array that the messages are copied into.
    if (budget > ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY)
        budget = ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY;
    uint8_t taken_bytes[ZQ_MEDIA_CONTROL_CONTAINER_MAX_CAPACITY];
    zq_lock(&c->lock);
    const int taken = take_head(c, budget, taken_bytes);
    zq_unlock(&c->lock);
    // If no head message fits, nothing is written, not even the UUID.
    if (taken == 0)
        return false;
    for (uint8_t b : zq_media_control_sei_uuid)
        bs_wr_write(bw, b, 8);
    for (int i = 0; i < taken; i++)
        bs_wr_write(bw, taken_bytes[i], 8);
    return true;
}

bool zq_media_control_container_deserialise_append(zq_media_control_container_t* c, bs_rd_t* br, int byte_count)
{
    if (c == nullptr || byte_count <= 0)
        return false;
    // Takes the smaller of the bits left and byte_count bytes; the 64-bit product keeps a large
    // byte_count from overflowing. With byte_count 50 and 300 bits left, 37 whole bytes are read.
    int bits = bs_rd_bits_left(br);
    if (int64_t(byte_count) * 8 < bits)
        bits = byte_count * 8;
    if (bits <= 7)
        return false;
    std::vector<uint8_t> bytes(size_t(bits / 8));
    for (uint8_t& b : bytes)
        b = uint8_t(bs_rd_read(br, 8));
    if (!zq_media_control_container_append_raw(c, bytes.data(), int(bytes.size())))
        return false;
    return zq_media_control_container_verify(c, "deserialise append");
}

bool zq_media_control_container_verify(zq_media_control_container_t* c, const char* label)
{
    if (c == nullptr)
        return true;
    zq_lock(&c->lock);
    // An empty container passes without a walk.
    const bool ok = c->used == 0 || walk(c->name, c->buffer, c->used, nullptr, [](int, const zq_media_control_header*) {});
    zq_unlock(&c->lock);
    if (!ok) {
        printf("zq_media_control_container %s verify %s failed\n", c->name, label);
        zq_media_control_container_print(c);
        fflush(stdout);
        // A malformed sequence stops the process here, after the dump, so the function only ever
        // returns true.
        ZQ_FATAL_ASSERT(!"zq_media_control_container verify failed");
    }
    return true;
}

int zq_media_control_container_length_used(zq_media_control_container_t* c)
{
    if (c == nullptr)
        return 0;
    zq_lock(&c->lock);
    const int used = c->used;
    zq_unlock(&c->lock);
    return used;
}

bool zq_media_control_container_empty(zq_media_control_container_t* c)
{
    return zq_media_control_container_length_used(c) == 0;
}

void zq_media_control_container_print(zq_media_control_container_t* c)
{
    if (c == nullptr)
        return;
    char text[2048];
    text[0] = '\0';
    uint32_t n = 0;
    // Each message adds a summary line to text, while server names print at once, ahead of the
    // final line.
    walk(c->name, c->buffer, c->used, nullptr, [&](int offset, const zq_media_control_header* h) {
        n += zq_text_append(text + n, uint32_t(sizeof(text)) - n, "offs %d msg v %d type %d UID %x pl_len %d\n",
                            offset, h->version, h->type, h->uid, zq_media_control_payload_length(h));
        if (h->type == ZQ_MEDIA_CONTROL_PANE_SERVER_NAME) {
            const char* label;
            char name[32];
            server_name(h, &label, name);
            printf("offs %d UID %x ZQ_MEDIA_CONTROL_PANE_SERVER_NAME: %s\n", offset, h->uid, name);
        }
    });
    printf("len %d max_len %d : %s\n", c->used, c->capacity, text);
}

bool zq_media_control_container_get_server_name(zq_media_control_container_t* c, uint32_t uid, char* text,
                                                uint32_t size)
{
    // A null container reports success and leaves text untouched.
    if (c == nullptr)
        return true;
    zq_lock(&c->lock);
    const bool ok = walk(c->name, c->buffer, c->used, nullptr, [&](int, const zq_media_control_header* h) {
        if (h->type != ZQ_MEDIA_CONTROL_PANE_SERVER_NAME || h->uid != uid || size == 0)
            return;
        const char* label;
        char name[32];
        server_name(h, &label, name);
        // Appends after whatever text already holds, so the caller must terminate it within size;
        // each match adds a line such as "at: " followed by the name.
        const uint32_t held = uint32_t(strnlen(text, size));
        if (held < size)
            zq_text_append(text + held, size - held, "%s%s\n", label, name);
    });
    zq_unlock(&c->lock);
    // Returns whether the walk found the sequence well formed, not whether a name matched.
    return ok;
}
