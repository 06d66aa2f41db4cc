// Shared audio encoders: a process-wide registry of 4096 slots without
// chaining; a key that lands on a slot held by another key is not shared.

#include "media/audio/audio_encoder/audio_shared_encoder.h"

#include <cstring>

#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"

// Read by encode and by decoder input; while false neither call touches the registry.
bool enable_shared_audio_encoders = false;

namespace {

struct registry
{
    zq_lock_t lock;
    audio_shared_encoder_t* slots[SHARED_ENCODER_SLOTS];
};

// Built once on first use by the static initialiser and never freed, so its lock outlives every
// shared encoder.
registry* get_registry()
{
    static registry* r = [] {
        registry* made = new registry();
        zq_lock_init(&made->lock, "shared audio encoders");
        return made;
    }();
    return r;
}

// The record has padding and a name pointer: hash its fields, with the name's
// characters, so equal settings always give the same key.
uint32_t info_hash(const audio_codec_info_t* info)
{
    // Layout: 64 bytes of name, at most 63 characters and zero-filled, then 16 bytes of 32-bit
    // fields, 4 of 16-bit fields and 5 single bytes, so n ends at 89 of the 96.
    uint8_t bytes[96] = {};
    uint32_t n = 0;
    const size_t name_length = info->name != nullptr ? strnlen(info->name, 63) : 0;
    memcpy(bytes, info->name, name_length);
    n += 64;
    auto put = [&](const void* v, uint32_t size) {
        memcpy(bytes + n, v, size);
        n += size;
    };
    put(&info->sample_rate, 4);
    put(&info->rtp_clock_rate, 4);
    put(&info->bit_rate, 4);
    put(&info->frame_size_ms, 4);
    put(&info->frames_per_rtp_packet, 2);
    put(&info->reserved_count, 2);
    const uint8_t small[5] = {info->stream_type_index, uint8_t(info->vad_enabled), info->max_channels,
                              uint8_t(info->marker_on_talkspurt), uint8_t(info->conceal_with_silence)};
    put(small, 5);
    return zq_media_util_block_hash(bytes, n);
}

// The stream id's bytes are hashed in host order and mixed into the settings hash by XOR.
uint32_t key_hash(const audio_codec_info_t* info, uint32_t stream_id)
{
    uint8_t id[4];
    memcpy(id, &stream_id, 4);
    return info_hash(info) ^ zq_media_util_block_hash(id, 4);
}

bool same_key(const audio_shared_encoder_t* se, uint32_t hash, const audio_codec_info_t* info, uint32_t stream_id)
{
    // The hash is compared first; the full settings compare still decides, since different keys
    // can land on the same slot.
    return se->hash == hash && se->stream_id == stream_id && audio_codec_info_equal(&se->info, info);
}

// Under the encoder's lock.
void push_history(audio_shared_encoder_t* se, audioframe_t* entry)
{
    // Destroys the oldest entry, shifts the rest down and takes over the caller's entry as the
    // newest.
    audioframe_safe_destroy(&se->history[SHARED_ENCODER_HISTORY - 1]);
    for (int i = SHARED_ENCODER_HISTORY - 1; i > 0; i--)
        se->history[i] = se->history[i - 1];
    se->history[0] = entry;
}

audioframe_t* encoded_entry(audioframe_t* source, int bytes)
{
    // An even size keeps the frame's 16-bit trailer aligned.
    audioframe_t* e = audioframe_create(source->context, AS_ENCODED, (bytes + 1) & ~1, nullptr);
    // num_samples holds the payload's byte count, e.g. 5 bytes in a 6-byte buffer; the parent
    // reference keeps the source frame alive and is what encode matches on.
    e->num_samples = bytes;
    e->parent = audioframe_reference(source);
    return e;
}

} // namespace

uint32_t audio_shared_encoder_slot(const audio_codec_info_t* info, uint32_t stream_id)
{
    // The low 12 bits of the key hash, as the slot count is a power of two.
    return key_hash(info, stream_id) & (SHARED_ENCODER_SLOTS - 1);
}

audio_shared_encoder_t* audio_shared_encoder_in_slot(uint32_t slot)
{
    registry* r = get_registry();
    zq_lock(&r->lock);
    audio_shared_encoder_t* se = r->slots[slot & (SHARED_ENCODER_SLOTS - 1)];
    zq_unlock(&r->lock);
    return se;
}

// Three steps: release a held encoder whose stream id no longer matches (this call then returns
// 0), join or create the encoder in the key's slot, then reuse a history entry whose parent is
// this very frame or encode the frame once and store it. A slot held by another key also returns
// 0, so the caller encodes with its own codec.
int audio_shared_encoder_encode(audio_shared_encoder_t** held, const audio_codec_info_t* info, uint32_t stream_id,
                                audioframe_t* frame, int* in_used, uint8_t* out, int out_size)
{
    if (!enable_shared_audio_encoders)
        return 0;
    if (*held != nullptr && (*held)->stream_id != stream_id) {
        destroy_shared_encoder(*held);
        *held = nullptr;
        return 0;
    }
    if (*held == nullptr) {
        registry* r = get_registry();
        const uint32_t hash = key_hash(info, stream_id);
        const uint32_t slot = hash & (SHARED_ENCODER_SLOTS - 1);
        zq_lock(&r->lock);
        audio_shared_encoder_t* se = r->slots[slot];
        // The codec is created under the registry lock, so two callers with the same key cannot
        // both fill the slot.
        if (se == nullptr) {
            const audio_codec_fns_t* fns = nullptr;
            void* context = create_encoder(frame->context, info, &fns, "shared");
            if (context != nullptr) {
                se = new audio_shared_encoder_t();
                se->info = *info;
                se->stream_id = stream_id;
                se->hash = hash;
                se->reference_count = 1;
                se->slot = slot;
                zq_lock_init(&se->lock, "shared audio encoder");
                se->context = context;
                se->fns = fns;
                r->slots[slot] = se;
            }
        } else if (same_key(se, hash, info, stream_id)) {
            se->reference_count++;
        } else {
            se = nullptr;
        }
        zq_unlock(&r->lock);
        if (se == nullptr)
            return 0;
        *held = se;
    }

    audio_shared_encoder_t* se = *held;
    zq_lock(&se->lock);
    audioframe_t* entry = nullptr;
    for (audioframe_t* h : se->history)
        if (h != nullptr && h->parent == frame) {
            entry = h;
            break;
        }
    if (entry == nullptr) {
        if (se->fns->process == nullptr || out_size <= 0) {
            zq_unlock(&se->lock);
            return 0;
        }
        entry = encoded_entry(frame, out_size);
        int used = 0;
        int produced = 0;
        // Input is passed as num_samples * 2 bytes, two per sample; the entry starts sized
        // out_size and is trimmed to what the codec produced.
        se->fns->process(se->context, frame->samples, frame->num_samples * 2, &used, entry->samples, out_size,
                         &produced);
        entry->num_samples = produced;
        push_history(se, entry);
    }
    // An entry from a decoder or another caller may be longer than this out_size, so the copy is
    // cut to fit, while in_used still reports the whole source frame in bytes.
    const int length = entry->num_samples < out_size ? entry->num_samples : out_size;
    memcpy(out, entry->samples, size_t(length));
    *in_used = entry->parent->num_samples * 2;
    zq_unlock(&se->lock);
    return length;
}

void destroy_shared_encoder(audio_shared_encoder_t* se)
{
    if (se == nullptr)
        return;
    registry* r = get_registry();
    zq_lock(&r->lock);
    zq_media_assertf(se->reference_count > 0, "se->reference_count>0");
    // Only the last reference frees the history, the codec context and the slot, all under the
    // registry lock, so no lookup can reach a half-freed encoder.
    if (--se->reference_count == 0) {
        zq_lock(&se->lock);
        for (audioframe_t*& h : se->history)
            audioframe_safe_destroy(&h);
        zq_unlock(&se->lock);
        zq_lock_destroy(&se->lock);
        se->fns->destroy(se->context);
        r->slots[se->slot] = nullptr;
        delete se;
    }
    zq_unlock(&r->lock);
}

void shared_encoder_decoder_input(uint32_t stream_id, const audio_codec_info_t* info, audioframe_t* frame,
                                  const uint8_t* payload, int length)
{
    // Never creates an encoder: the payload is stored as the encoding of frame only when the slot
    // already holds the same key.
    if (!enable_shared_audio_encoders || frame == nullptr || payload == nullptr || length <= 0)
        return;
    registry* r = get_registry();
    const uint32_t hash = key_hash(info, stream_id);
    // The registry lock stays held around the push, so the encoder cannot be freed meanwhile.
    zq_lock(&r->lock);
    audio_shared_encoder_t* se = r->slots[hash & (SHARED_ENCODER_SLOTS - 1)];
    if (se != nullptr && same_key(se, hash, info, stream_id)) {
        audioframe_t* entry = encoded_entry(frame, length);
        memcpy(entry->samples, payload, size_t(length));
        zq_lock(&se->lock);
        push_history(se, entry);
        zq_unlock(&se->lock);
    }
    zq_unlock(&r->lock);
}
