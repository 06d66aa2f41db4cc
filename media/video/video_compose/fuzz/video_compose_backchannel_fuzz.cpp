// Back-channel intake: arbitrary back-channel records from the compositor's
// consumer (client-information records, pane usage, display sizes, receiver
// flags) taken in by composition passes over a small layout.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/video_compose/video_compose.h"

namespace {

// Consumer for the compositor's output: add throws surfaces away, and backchannel copies out the
// record built from the input each time it is asked.
struct Consumer
{
    video_input_t input;
    video_backchannel_data_t record;
    static void add(void*, videosurface_t*) {}
    static void backchannel(void* context, video_backchannel_data_t* data)
    {
        *data = static_cast<Consumer*>(context)->record;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first four bytes are control bytes, so shorter inputs are skipped.
    if (size < 4)
        return 0;
    // The static lambda runs only once per process, so the clock and the work queue are set up a
    // single time and then shared by every later run.
    static media_environment env = [] {
        media_environment e = *zq_media_get_default_media_environment();
        e.clock = media_clock_create(e.block_allocator, 0, -1);
        media_clock_asynchronous_mode_advance(e.clock, 10000000);
        work_queue_init(zq_media_get_default_media_environment());   // the scalers' jobs
        return e;
    }();
    // panes lies in 1..4, e.g. data[2] = 7 gives 1 + 3 = 4.
    const uint8_t remote_flags = data[0], hint_bits = data[1], panes = uint8_t(1 + data[2] % 4), layout = data[3];
    data += 4;
    size -= 4;

    Consumer consumer;
    memset(static_cast<void*>(&consumer.record), 0, sizeof(consumer.record));
    // At most sizeof(record) bytes are copied. A shorter input leaves the rest of the record at
    // the zeros written by memset.
    memcpy(&consumer.record, data, size < sizeof(consumer.record) ? size : sizeof(consumer.record));
    // Half the inputs carry client records with a correct check, so that the
    // receiver's level, flags and content layout are reached too.
    if ((hint_bits & 0x10) != 0) {
        uint8_t* rec = consumer.record.client_info;
        // The parity of rec[8] picks a 48- or 16-byte record, and rec[8] is then rewritten to 2 or
        // 1 to match.
        const uint8_t length = rec[8] % 2 == 0 ? 48 : 16;
        rec[8] = length == 48 ? 2 : 1;
        rec[9] = length;
        // The check field is zeroed before hashing, so the hash covers the record with an empty
        // check. The hash is then folded to 16 bits, e.g. h = 0x12345678 gives 0x1234 ^ 0x5678 =
        // 0x444C.
        rec[10] = rec[11] = 0;
        const uint32_t h = zq_media_util_block_hash(rec, length);
        const uint16_t check = uint16_t((h ^ (h >> 16)) & 0xffff);
        memcpy(rec + 10, &check, 2);
        consumer.record.client_info_present = 1;
    }
    video_input_init(&consumer.input, &consumer, Consumer::add, Consumer::backchannel, nullptr);

    video_compose_t* c = video_compose_create(&env, 2, "fuzz");
    video_connect(video_compose_get_output(c, 0), &consumer.input);
    video_resolution_choice_t ch = {};
    ch.width = 320;
    ch.height = 180;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(c), &ch);
    video_compose_usage_hint hint = {};
    hint.fixed_framerate = 1;
    hint.server_encoder = hint_bits & 1;
    hint.freeform_layout = (hint_bits >> 1) & 1;
    hint.auto_crop = (hint_bits >> 2) & 1;
    hint.switch_up_delay = 9000;
    video_compose_set_usage_hint(c, hint);
    video_compose_set_remote_flags(c, remote_flags);
    if (hint_bits & 8)
        video_compose_display_size_hint(c, 640, 360, 0, 0, 0, 0);
    for (int i = 0; i < panes; i++) {
        compose_allocate_pane(c, i);
        // Panes fill a 2 by 2 grid at column i % 2 and row i / 2, e.g. pane 3 lands at (1, 1).
        compose_set_pane_position(c, i, 2, 2, int16_t(i % 2), int16_t(i / 2), 1, 1);
        // Bit i of layout gives pane i a pad factor of 100, and bits 4..7 below choose the second
        // significance flag.
        compose_set_pane_pad_factor(c, i, (layout >> i) & 1 ? 100 : 0);
        // With bit 0x20 set, pane 0 takes its uid from the record's client_info[12], so the uid
        // can equal a value carried in the back-channel record.
        compose_set_pane_uid(c, i, true, i == 0 && (hint_bits & 0x20) ? consumer.record.client_info[12] : uint32_t(i + 1));
        compose_set_pane_set_significance(c, i, i == 0, (layout >> (4 + i)) & 1);
        video_compose_set_pane_border(c, i, true);
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64 + 32 * i, 48, 0);
        s->metadata.timestamp = 1000;
        s->metadata.ssrc = uint32_t(i + 1);
        s->metadata.par = {1, 1};
        video_input_t* in = video_compose_get_input(c, i);
        in->add_surface(in->context, s);
        // The local reference is released as soon as the surface has been handed to the input.
        videosurface_destroy(s);
    }
    uint64_t t = 100000;
    // Each of the three passes runs 3000 ticks after the last, and the shared clock moves on by
    // 33333 between passes.
    for (int pass = 0; pass < 3; pass++) {
        video_compose_run(c, 0, true, nullptr, t);
        t += 3000;
        media_clock_asynchronous_mode_advance(env.clock, 33333);
    }
    // The output is disconnected from the local consumer before the compositor is destroyed,
    // because the consumer goes out of scope when the function returns.
    video_disconnect(video_compose_get_output(c, 0));
    video_compose_destroy(c);
    return 0;
}
