// Control-message misuse: arbitrary sequences of pane and global setters
// with arbitrary values, each followed by composition passes. Every call
// must be stored or refused; none may stop the process.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/video_compose/video_compose.h"

namespace {

// Reads fields of up to four bytes from the input. When fewer remain, the missing high bytes of v
// stay zero, and at the end of the data it returns 0 without moving.
struct Reader
{
    const uint8_t* p;
    size_t n;
    // memcpy keeps the host byte order, e.g. the two remaining bytes 01 02 read as 0x0201 on a
    // little-endian host.
    uint32_t u32()
    {
        uint32_t v = 0;
        const size_t k = n < 4 ? n : 4;
        memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    // A u8 still uses up to four input bytes and keeps only the lowest, so every field moves the
    // reader by the same amount.
    uint8_t u8() { return uint8_t(u32()); }
};

void add(void*, videosurface_t*) {}

// Handles that are multiples of 3 yield no surface. The others give an even width of 2 to 128,
// e.g. handle 5 gives a 12x16 surface.
videosurface_t* blob(void*, uint64_t handle)
{
    if (handle % 3 == 0)
        return nullptr;
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2 + int(handle % 64) * 2, 16, 0);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static media_environment env = [] {
        media_environment e = *zq_media_get_default_media_environment();
        e.clock = media_clock_create(e.block_allocator, 0, -1);
        media_clock_asynchronous_mode_advance(e.clock, 10000000);
        work_queue_init(zq_media_get_default_media_environment());
        return e;
    }();
    Reader r{data, size};
    video_input_t consumer;
    video_input_init(&consumer, nullptr, add, nullptr, nullptr);
    video_compose_t* c = video_compose_create(&env, 2, "fuzz");
    video_connect(video_compose_get_output(c, 0), &consumer);
    compose_set_get_blob_videosurface_function(c, nullptr, blob);
    uint64_t t = 100000;
    uint64_t st = 1000;
    int ops = 0;
    // Stops at the end of the input or after 64 operations. The post-increment lets exactly 64
    // through.
    while (r.n > 0 && ops++ < 64) {
        const uint8_t op = r.u8();
        // index lies in -1..6, e.g. a byte of 0 gives -1.
        const int index = int(r.u8() % 8) - 1;   // -1 and 7 name missing panes mostly
        const uint32_t a = r.u32(), b = r.u32();
        // op % 24 selects cases 0 to 22 by name, and 23 falls to the default.
        switch (op % 24) {
        case 0: compose_allocate_pane(c, index); break;
        case 1: compose_destroy_pane(c, index); break;
        case 2:
            // The pane arguments are the 16-bit halves of a and b plus slices that overlap them,
            // so nearby arguments share bits.
            compose_set_pane_position(c, index, int16_t(a), int16_t(a >> 16), int16_t(b), int16_t(b >> 16),
                                      int16_t(a >> 8), int16_t(b >> 8));
            break;
        case 3: compose_set_pane_pad_factor(c, index, int32_t(a)); break;
        case 4: compose_set_pane_set_significance(c, index, a & 1, a & 2); break;
        case 5: compose_set_pane_transparent(c, index, a & 1); break;
        case 6: compose_set_spacing_crop_x(c, index, a); compose_set_spacing_crop_y(c, index, b); break;
        case 7: compose_set_layer(c, index, int16_t(a)); break;
        case 8: video_compose_set_pane_border(c, index, a & 1); video_compose_set_pane_highlight_border(c, index, a & 2); break;
        case 9: {
            const uint8_t mask = uint8_t(a);
            video_compose_set_pane_border_exclude(c, index, mask);
            break;
        }
        case 10: video_compose_set_border_style(c, int32_t(a)); break;
        case 11: video_compose_set_border_thickness(c, uint8_t(a)); video_compose_set_highlight_border_style(c, b, uint16_t(a >> 8)); break;
        case 12: video_compose_set_dock(c, true, a & 1, true, b, true, a >> 8); break;
        case 13: video_compose_set_max_fps(c, int32_t(a)); break;
        case 14:
            compose_set_overlay_blob(c, index, a % 4, int16_t(b), int16_t(b >> 16), int(a >> 8) % 3,
                                     int16_t(a >> 16), int16_t(b >> 8), a, b % 3000);
            break;
        case 15:
            compose_set_pane_input_overlay_blob(c, index, a % 4, int16_t(b), int16_t(b >> 16), int(a >> 8) % 3,
                                                int16_t(a >> 16), int16_t(b >> 8), a, b % 3000);
            break;
        case 16: {
            animation::description_t d = {};
            // Key point k gets position a * (k + 1) and a duration of b % 5000. Its last field
            // cycles 0, 1, 2.
            d.num_key_points = int32_t(b % 8);
            for (int k = 0; k < 6; k++)
                d.key_points[k] = {int32_t(a * (k + 1)), b % 5000, 0, 0, int32_t(k % 3)};
            d.end_behaviour = int32_t(a % 4);
            compose_set_overlay_blob_animation(c, index, b % 4, int(a % 6), a & 0x100, d);
            break;
        }
        case 17: compose_remove_overlay_blob(c, index, a % 4); break;
        case 18: video_compose_display_size_hint(c, int(a % 5000), int(b % 5000), int16_t(a >> 16), int16_t(b >> 16), int(a % 3000), int(b % 3000)); break;
        case 19: {
            video_compose_usage_hint hint = {};
            // The first eight bytes of the hint are overwritten with the raw bytes of a and b,
            // then switch_up_delay is set from a again.
            memcpy(&hint, &a, 4);
            memcpy(reinterpret_cast<uint8_t*>(&hint) + 4, &b, 4);
            hint.switch_up_delay = a;
            video_compose_set_usage_hint(c, hint);
            break;
        }
        case 20: {
            video_resolution_choice_t ch = {};
            ch.width = uint16_t(a % 5000);
            ch.height = uint16_t(b % 5000);
            ch.mpi = uint8_t(a >> 24);
            ch.frame_period = b >> 16;
            ch.max_fs = a >> 20;
            ch.max_mbps = b;
            ch.match_source = a & 1;
            ch.match_display = b & 1;
            video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(c), &ch);
            break;
        }
        case 21: {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16 + 2 * int(a % 200),
                                                    16 + 2 * int(b % 200), 0);
            // st rises by 3000 for each added surface, so sample times keep going forward.
            s->metadata.timestamp = st;
            s->metadata.ssrc = a % 3;
            s->metadata.par = {a % 5, b % 5};
            st += 3000;
            // A missing pane index can give a null input, and then the surface is only released.
            video_input_t* in = video_compose_get_input(c, index);
            if (in != nullptr)
                in->add_surface(in->context, s);
            videosurface_destroy(s);
            break;
        }
        case 22: compose_set_suspended(c, a & 1); break;
        default: {
            // This is the default case, reached only when op % 24 is 23. The pane id ranges over
            // 0..299 and the length argument over -1..4.
            const uint8_t bytes[4] = {uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8)};
            video_compose_set_pane_data(c, a % 300, b % 4, bytes, int32_t(b % 6) - 1);
            break;
        }
        }
        // A composition pass follows every operation, using a % 8 as its second argument. Output
        // time moves on by 3000 and the clock by 33333.
        video_compose_run(c, a % 8, true, nullptr, t);
        t += 3000;
        media_clock_asynchronous_mode_advance(env.clock, 33333);
    }
    video_disconnect(video_compose_get_output(c, 0));
    // After the disconnect, every index from -1 to 6 is queried once more and the result is
    // dropped.
    for (int i = -1; i < 7; i++) {
        video_input_t* in = video_compose_get_input(c, i);
        (void)in;
    }
    video_compose_destroy(c);
    return 0;
}
