/*
 * Picks the compositor's output size, pixel aspect ratio and frame period from a list of allowed
 * resolutions. Choices passed to add are kept in one list. On the first choose after that list
 * changes, each choice is expanded into a candidate list. The same rebuild happens when the
 * throttle level changes, but only on a call whose count is a multiple of 32. A limit-only choice
 * fans out into the standard-size table plus entries whose size is filled in from the source or
 * the display at choose time. choose scores every candidate with tiered base costs and additive
 * penalties and keeps the cheapest. It then caches that result until a changed input key, a hint
 * setter or a periodic refresh marks it dirty. Both lists come from the chooser's block allocator
 * and are freed by reset and destroy.
 */
#include "media/video/video_compose/video_compose_resolution_chooser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/misc/media_decisions.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/include/video_connection.h"

namespace {

// Every format string starts with %s, which consumes the chooser's name passed ahead of the
// caller's arguments. Nothing is formatted when no trace callback is set.
#define CHOOSER_TRACE(c, fmt, ...)                                                                      \
    do {                                                                                                \
        if ((c)->trace != nullptr && (c)->trace->fn != nullptr)                                         \
            (c)->trace->fn((c)->trace->context1, (c)->trace->context2, fmt, (c)->name, ##__VA_ARGS__); \
    } while (0)

// Standard frame periods in ticks of a 90000-per-second clock, as period_from_rate's 90000 shows;
// for example 3000 ticks is 1/30 s. They are ascending, so on equal distance round_period keeps
// the shorter one.
const uint32_t kPeriods[] = {1500, 1800, 3000, 3003, 3600, 6000, 6006, 12000, 12012, 18000, 30000};
// Longest period any rounding returns. Used whenever no rate, an overflowing period or no usable
// table entry is found.
constexpr uint32_t kLastResort = 45000;

// One row of the fallback size table that expand offers for limit-only choices.
struct standard_size
{
    // Coded size and the pixel aspect ratio to pair with it.
    uint16_t w, h, par_num, par_den;
    // standard lets a row pass choose's filter unconditionally; match_1x1 lets it pass only on a
    // single pane when it equals the target size exactly.
    bool standard, match_1x1;
};

// Rows are tried in this order. Because choose keeps the first of equally scored candidates, the
// order breaks ties.
const standard_size kSizes[] = {
    {176, 144, 12, 11, true, false},   {256, 144, 1, 1, true, false},    {320, 240, 1, 1, true, false},
    {416, 240, 1, 1, true, false},     {432, 240, 1, 1, true, false},    {352, 288, 12, 11, true, false},
    {512, 288, 1, 1, true, false},     {576, 448, 1, 1, true, false},    {640, 360, 1, 1, true, false},
    {640, 480, 1, 1, true, false},     {704, 576, 12, 11, true, false},  {768, 448, 28, 27, true, false},
    {768, 448, 1, 1, true, false},     {848, 480, 213, 212, true, false}, {852, 480, 1, 1, true, false},
    {864, 480, 212, 216, true, false}, {1024, 576, 1, 1, true, false},   {1024, 768, 1, 1, true, false},
    {1280, 720, 1, 1, true, false},    {1440, 900, 1, 1, false, true},   {1680, 1050, 1, 1, false, true},
    {1920, 1080, 1, 1, true, false},   {1600, 1200, 1, 1, false, true},  {1920, 1200, 1, 1, false, true},
    {2560, 1440, 1, 1, true, false},   {3840, 2160, 1, 1, true, false},  {144, 176, 11, 12, false, false},
    {144, 256, 1, 1, false, false},    {240, 320, 1, 1, false, false},   {240, 416, 1, 1, false, false},
    {288, 352, 11, 12, false, false},  {288, 512, 1, 1, false, false},   {360, 640, 1, 1, false, false},
    {448, 576, 11, 12, false, false},  {448, 768, 1, 1, false, false},   {480, 640, 1, 1, false, false},
    {480, 848, 1, 1, false, false},    {576, 704, 11, 12, false, false}, {720, 1280, 1, 1, false, false},
    {768, 1024, 1, 1, false, false},   {1080, 1920, 1, 1, false, false}, {1024, 192, 1, 1, false, false},
    {320, 960, 1, 1, false, false},
};

uint32_t macroblocks(uint32_t w, uint32_t h)
{
    // Rounds up to whole 256-pixel macroblocks: 352x288 gives 101376 pixels, exactly 396; 1280x720
    // gives 3600.
    return (w * h + 255) >> 8;
}

// Maps a period to a kPeriods entry by smallest absolute distance. With not_faster set, entries
// more than 5 ticks shorter than f are skipped. Example: f=3100 gives 3003 (distance 97) when
// nearest, but 3600 with not_faster, since 3000 and 3003 are too short.
uint32_t round_period(int64_t f, bool not_faster)
{
    // Anything longer than the largest useful period collapses to it at once.
    if (f > int64_t(kLastResort))
        return kLastResort;
    int64_t best_distance = 900000;
    uint32_t best = 0;
    for (uint32_t p : kPeriods) {
        if (not_faster && int64_t(p) + 5 < f)
            continue;
        // The distance is capped so it stays comparable with the initial best_distance.
        const int64_t distance = std::min<int64_t>(std::llabs(int64_t(p) - f), 900000);
        // best == 0 accepts the first unskipped entry; strict < keeps the earlier, shorter period
        // on a tie.
        if (best == 0 || distance < best_distance) {
            best_distance = distance;
            best = p;
        }
    }
    // Also falls back when even the longest table entry was skipped, or when kLastResort itself
    // lies closer to f than the best entry.
    if (best == 0 || int64_t(kLastResort) - f < best_distance)
        return kLastResort;
    return best;
}

// Frame period that a macroblock rate allows for mbs macroblocks.
uint32_t period_from_rate(uint32_t mbs, uint32_t max_mbps, uint32_t max_static_mbps)
{
    // The larger of the two rate limits decides.
    const uint32_t r = std::max(max_mbps, max_static_mbps);
    // No rate or no macroblocks gives the longest period rather than a division by zero.
    if (r == 0 || mbs == 0)
        return kLastResort;
    // Frames per second is r/mbs, so the period in 90 kHz ticks is 90000 divided by it. Example:
    // 396 macroblocks at 11880 per second gives 30 fps, f=3000, rounded to 3000.
    const double f = 90000.0 / (double(r) / double(mbs));
    // The negated test also catches NaN, not only periods above the limit.
    if (!(f <= double(kLastResort)))
        return kLastResort;
    // Rounds never to a shorter period, so the rate limit is not exceeded.
    return round_period(int64_t(f), true);
}

// Computes the size the picture occupies after its PAR: the dimension on the larger side of the
// ratio is stretched, the other kept.
void display_size(choice_entry_t* e)
{
    const video_resolution_choice_t& c = e->choice;
    e->display_width = c.width;
    e->display_height = c.height;
    // Square pixels, or a PAR with a zero term, leave the coded size.
    if (c.par_num == c.par_den || c.par_num == 0 || c.par_den == 0)
        return;
    // Rounded to nearest. Example: 352x288 at 12:11 gives width (4224+5)/11 = 384; 288x352 at
    // 11:12 gives height 384.
    if (c.par_num > c.par_den)
        e->display_width = (c.par_num * c.width + c.par_den / 2) / c.par_den;
    else
        e->display_height = (c.par_den * c.height + c.par_num / 2) / c.par_num;
}

// Copies choice into a new zeroed node, fills its display size and links it at the tail. Insertion
// order is kept, which choose relies on for ties.
void append(video_compose_resolution_chooser_t* c, choice_entry_t** list, const video_resolution_choice_t& choice)
{
    // Allocation failure is treated as fatal through the assert.
    auto* e = static_cast<choice_entry_t*>(media_block_alloc(c->allocator, sizeof(choice_entry_t), nullptr));
    zq_media_assertf(e != nullptr, "ce!=0");
    memset(static_cast<void*>(e), 0, sizeof(*e));
    e->choice = choice;
    display_size(e);
    // Walks to the null next pointer, so each append costs the list length.
    choice_entry_t** tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = e;
}

// Unlinks before freeing, so the head stays valid at each step and ends null.
void free_list(video_compose_resolution_chooser_t* c, choice_entry_t** list)
{
    while (*list != nullptr) {
        choice_entry_t* e = *list;
        *list = e->next;
        media_block_free(c->allocator, e);
    }
}

// Turns one added choice into candidates. Sized choices go straight in; limit-only ones recurse
// once for each entry they derive, and each derived entry has a size, so the recursion stops at
// one level.
void expand(video_compose_resolution_chooser_t* c, const video_resolution_choice_t& choice)
{
    // Any rebuild invalidates the cached result.
    c->dirty = true;
    // The throttle-level cap applies only to the rates of the entries derived below; a concrete
    // choice is appended as given.
    uint32_t mbps = choice.max_mbps, static_mbps = choice.max_static_mbps;
    const int limit = media_decisions_max_macroblocks_per_second_by_throttle_level(c->throttle_level);
    if (limit != 0) {
        mbps = std::min(mbps, uint32_t(limit));
        static_mbps = std::min(static_mbps, uint32_t(limit));
    }
    // Width and height both nonzero marks a concrete size.
    if (choice.width != 0 && choice.height != 0) {
        append(c, &c->candidates, choice);
        return;
    }
    // Template for derived entries: 352x288, square PAR, single picture interval, the capped rates
    // and the parent's frame-size and bit-rate limits.
    video_resolution_choice_t d = {};
    d.max_mbps = mbps;
    d.max_static_mbps = static_mbps;
    d.max_fs = choice.max_fs;
    d.max_br = choice.max_br;
    d.mpi = 1;
    d.par_num = d.par_den = 1;
    d.width = 352;
    d.height = 288;
    d.standard = 1;
    // 352x288 is 396 macroblocks, so a max_fs below that gives the 0 period that marks the size as
    // not allowed.
    d.frame_period = choice.max_fs < 396 ? 0 : period_from_rate(396, mbps, static_mbps);
    // The placeholder size is replaced in choose by the source size. The override is read only
    // here, so it takes effect at the next rebuild.
    if (choice.match_source || c->match_source_override) {
        video_resolution_choice_t s = d;
        s.match_source = 1;
        expand(c, s);
    }
    // Five display-derived entries: full, two thirds, half and one third of the display target,
    // plus one reduced by the bit-rate hint (the 0:0 fraction).
    if (choice.match_display) {
        const uint8_t magic[5][2] = {{1, 1}, {2, 3}, {1, 2}, {1, 3}, {0, 0}};
        for (const auto& m : magic) {
            video_resolution_choice_t s = d;
            s.match_display = 1;
            s.magic_num = m[0];
            s.magic_den = m[1];
            expand(c, s);
        }
    }
    // Each table row that fits max_fs becomes a concrete candidate with its own PAR, flags and a
    // period derived from its macroblock count.
    for (const standard_size& row : kSizes) {
        const uint32_t mbs = macroblocks(row.w, row.h);
        if (mbs > choice.max_fs)
            continue;
        video_resolution_choice_t s = d;
        s.width = row.w;
        s.height = row.h;
        s.par_num = row.par_num;
        s.par_den = row.par_den;
        s.standard = row.standard;
        s.match_1x1 = row.match_1x1;
        s.frame_period = period_from_rate(mbs, mbps, static_mbps);
        expand(c, s);
    }
}

// The limit box is the smaller-area of the display hint and the back-channel maximum; on equal
// area the back-channel size is used.
void recompute_limit(video_compose_resolution_chooser_t* c)
{
    int32_t w, h;
    if (int64_t(c->display_hint_width) * c->display_hint_height <
        int64_t(c->backchannel_width) * c->backchannel_height) {
        w = c->display_hint_width;
        h = c->display_hint_height;
    } else {
        w = c->backchannel_width;
        h = c->backchannel_height;
    }
    // Only a real change invalidates the cached choice.
    if (w != c->limit_width || h != c->limit_height)
        c->dirty = true;
    c->limit_width = w;
    c->limit_height = h;
    // Both sources at their 4096x4096 default means no display limit, and match_display entries
    // are then skipped.
    c->display_limit_active = !(w == 4096 && h == 4096);
}

// Clears bit 0 before clamping, so 1281 becomes 1280; with even bounds the result stays even.
int clamp_even_down(int v, int lo, int hi)
{
    v &= ~1;
    return std::clamp(v, lo, hi);
}

// Display aspect ratio width*par_num / (height*par_den). Example: 352x288 at 12:11 gives 4224/3168
// = 1.333. A zero denominator counts as square.
double ratio_of(uint32_t w, uint32_t h, uint32_t pn, uint32_t pd)
{
    const double den = double(h) * pd;
    return den == 0 ? 1.0 : double(w) * pn / den;
}

// Ratio of two aspect ratios, always at least 1. A non-positive input gives 1e9, which exceeds
// every threshold it is compared with.
double larger_over_smaller(double a, double b)
{
    if (a <= 0 || b <= 0)
        return 1e9;
    return a > b ? a / b : b / a;
}

} // namespace

// Public wrapper for the nearest rounding.
uint32_t video_compose_round_period_nearest(int64_t f)
{
    return round_period(f, false);
}

// Public wrapper for the rounding that never picks a noticeably shorter period.
uint32_t video_compose_round_period_not_faster(int64_t f)
{
    return round_period(f, true);
}

// Returns null if the allocator has no room. The lists start empty and dirty is set, so the first
// choose computes.
video_compose_resolution_chooser_t* video_compose_resolution_chooser_create(media_block_allocator* allocator,
                                                                            const char* name)
{
    zq_media_assertf(allocator != nullptr, "block_allocator!=0");
    auto* c = static_cast<video_compose_resolution_chooser_t*>(
        media_block_alloc(allocator, sizeof(video_compose_resolution_chooser_t), nullptr));
    if (c == nullptr)
        return nullptr;
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->allocator = allocator;
    c->dirty = true;
    // 4096 in both hints means no limit. Limit fields stay zero and display_limit_active false
    // until a hint setter calls recompute_limit.
    c->display_hint_width = c->display_hint_height = 4096;
    c->backchannel_width = c->backchannel_height = 4096;
    // Default bit-rate hint used by the bit-rate penalties and the bit-rate-reduced display entry.
    c->bit_rate_hint = 4000000;
    // The memset leaves the last byte zero, so a long name is cut to 31 characters and stays
    // terminated.
    strncpy(c->name, name != nullptr ? name : "unnamed", sizeof(c->name) - 1);
    return c;
}

// Frees both lists through reset before the chooser itself, all to the same allocator.
void video_compose_resolution_chooser_destroy(video_compose_resolution_chooser_t* c)
{
    video_compose_resolution_chooser_reset(c);
    media_block_free(c->allocator, c);
}

// Leaves no choices; the next choose rebuilds an empty candidate list and returns the 352x288
// fallback.
void video_compose_resolution_chooser_reset(video_compose_resolution_chooser_t* c)
{
    CHOOSER_TRACE(c, "%s res chooser reset");
    free_list(c, &c->choices);
    free_list(c, &c->candidates);
    // Forces the rebuild on the next choose.
    c->choices_changed = true;
}

// Copies the choice, so the caller's struct need not outlive the call.
void video_compose_resolution_chooser_add(video_compose_resolution_chooser_t* c,
                                          const video_resolution_choice_t* choice)
{
    const video_resolution_choice_t& h = *choice;
    CHOOSER_TRACE(c,
                  "%s res chooser add choice w=%d h=%d mpi=%d standard %d match 1x1/source/display %d/%d/%d magic "
                  "match %d:%d par %d:%d fp %d maxfs %d maxmbps/static %d/%d maxbr %d",
                  h.width, h.height, h.mpi, h.standard, h.match_1x1, h.match_source, h.match_display, h.magic_num,
                  h.magic_den, h.par_num, h.par_den, int(h.frame_period), int(h.max_fs), int(h.max_mbps),
                  int(h.max_static_mbps), int(h.max_br));
    // Appending keeps add order, which is also candidate order and the tie-break order.
    append(c, &c->choices, h);
    c->choices_changed = true;
}

// Returns a pointer to the chooser's cached result, valid until the next choose or destroy.
// Parameters a and b are the size that needs no downscaling, d the throttle level, and h the main
// pane's PAR.
const resolution_choice_result_t* video_compose_resolution_chooser_choose(
    video_compose_resolution_chooser_t* c, int a, int b, int min_frame_period, int d, bool single_pane,
    bool client_encoder, bool contains_content, aspect_ratio_t h, bool fixed_frame_rate)
{
    // Written in place, so the previous choice is still readable below for comparison and
    // stickiness.
    resolution_choice_result_t& r = c->current_best_result;
    // A new throttle level is adopted only on a call whose count is a multiple of 32, so changes
    // take up to 32 calls to apply; changed choices rebuild at once.
    if ((d != c->throttle_level && c->call_count % 32 == 0) || c->choices_changed) {
        if (d != c->throttle_level && c->call_count % 32 == 0)
            c->throttle_level = d;
        free_list(c, &c->candidates);
        for (choice_entry_t* e = c->choices; e != nullptr; e = e->next)
            expand(c, e->choice);
        c->choices_changed = false;
    }
    // The requested minimum period is snapped to a standard one before entering the key and the
    // scoring.
    const int m = int(video_compose_round_period_nearest(min_frame_period));
    // Content flag, throttle, single-pane flag, requested size and rounded minimum period are
    // XORed into one key. Other arguments do not by themselves force a new choice while the result
    // is cached.
    const uint64_t key = (uint64_t(contains_content) << 30) ^ (uint64_t(int64_t(d)) << 3) ^
                         (uint64_t(single_pane) << 31) ^ ((uint64_t(int64_t(a)) << 16) + uint64_t(int64_t(b))) ^
                         (uint64_t(m) << 11);
    const bool key_changed = key != c->input_key;
    if (key_changed)
        CHOOSER_TRACE(c,
                      "%s res chooser input changed no downscale %dx%d min fp %d (unclassified %d) throttle %d single "
                      "pane %d contains content %d main pane par %d:%d fixed fr %d",
                      a, b, m, min_frame_period, d, int(single_pane), int(contains_content), h.num, h.den,
                      int(fixed_frame_rate));
    r.status = 0;
    c->input_key = key;
    // The pre-increment count decides the periodic refresh: calls 0, 256, 512 and so on recompute
    // even with nothing changed.
    const uint32_t old_count = c->call_count++;
    if (r.width == 0 || r.height == 0 || (old_count & 0xff) == 0 || key_changed)
        c->dirty = true;
    if (!c->dirty)
        return &r;

    // With no candidates the result is the fixed 352x288 12:11 size, with a period of at least
    // 3003 and a rate of 12000.
    if (c->candidates == nullptr) {
        r.width = 352;
        r.height = 288;
        r.par_num = 12;
        r.par_den = 11;
        r.frame_period = uint32_t(std::max(m, 3003));
        r.max_mbps = 12000;
        r.max_static_mbps = 0;
        c->dirty = false;
        return &r;
    }

    // t and u are the target size the scoring aims for: the requested size, fitted into the limit
    // box when one is active.
    int t = a, u = b;
    const bool box = c->display_limit_active;
    if (box) {
        // A single pane is scaled down keeping its shape. Example: 1920x1080 into 1280x720 gives
        // height 1080*1280/1920 = 720 and width 1280. Several panes instead take the whole box
        // when its area is smaller than the request.
        if (single_pane) {
            int w = a, hh = b;
            if (w > c->limit_width && w > 0) {
                hh = int(int64_t(hh) * c->limit_width / w);
                w = c->limit_width;
            }
            if (hh > c->limit_height && hh > 0) {
                w = int(int64_t(w) * c->limit_height / hh);
                hh = c->limit_height;
            }
            t = w;
            u = hh;
        } else if (int64_t(c->limit_width) * c->limit_height < int64_t(a) * b) {
            t = c->limit_width;
            u = c->limit_height;
        }
        // Rounded up to even, so even candidate sizes can match exactly.
        t = (t + 1) & ~1;
        u = (u + 1) & ~1;
    }
    // Display aspect of the source from the requested size and the main pane's PAR; a zero
    // denominator counts as square.
    const int64_t vden = int64_t(b) * h.den;
    const float v = vden == 0 ? 1.0f : float(int64_t(a) * h.num) / float(vden);

    // Pairs a list entry with the copy whose derived size, PAR and period were filled in for this
    // call.
    struct scored
    {
        const choice_entry_t* e;
        choice_entry_t concrete;
    };
    double best_score = 1e30;
    // Starts from the first candidate, so a result is produced even when every candidate is
    // skipped; that candidate is then taken unfilled.
    scored best = {c->candidates, *c->candidates};
    for (const choice_entry_t* e = c->candidates; e != nullptr; e = e->next) {
        // Derived sizes are filled into a copy, so list entries keep their placeholders for later
        // calls.
        choice_entry_t k = *e;
        video_resolution_choice_t& ch = k.choice;
        const bool derived = ch.match_source || ch.match_display;
        if (ch.match_source) {
            int w = a & ~1, hh = b & ~1;
            // Content from a client encoder on a single pane is scaled by the square root of the
            // area ratio to fit max_fs. Example: max_fs 3600 and 2560x1440 give s =
            // sqrt(921600/3686400) = 0.5, so 1280x720.
            if (single_pane && client_encoder && contains_content && a > 0 && b > 0 &&
                int64_t(a) * b > int64_t(ch.max_fs) * 256) {
                const double s = std::sqrt(double(ch.max_fs) * 256.0 / (double(a) * b));
                w = int(a * s) & ~1;
                hh = int(b * s) & ~1;
            }
            // Kept within 128..4096 wide and 64..4096 high.
            ch.width = uint16_t(std::clamp(w, 128, 4096));
            ch.height = uint16_t(std::clamp(hh, 64, 4096));
            // The source's PAR goes through with each term truncated to 16 bits.
            ch.par_num = uint16_t(h.num & 0xffff);
            ch.par_den = uint16_t(h.den & 0xffff);
            display_size(&k);
            const uint32_t mbs = macroblocks(ch.width, ch.height);
            // A size over the frame-size limit gets the 0 period marking it not allowed; otherwise
            // the period comes from the rates.
            ch.frame_period = mbs > ch.max_fs ? 0 : period_from_rate(mbs, ch.max_mbps, ch.max_static_mbps);
        } else if (ch.match_display) {
            if (!box || c->limit_width == 0 || c->limit_height == 0)
                continue;
            int w, hh;
            // Fraction of the target. Example: 1:3 of 1280x720 gives 426x240.
            if (ch.magic_den != 0) {
                w = t * ch.magic_num / ch.magic_den;
                hh = u * ch.magic_num / ch.magic_den;
            } else {
                w = t;
                hh = u;
                media_decisions_reduce_resolution_by_bitrate(&w, &hh, int(c->bit_rate_hint));
            }
            // Evened down and clamped to the same bounds as source entries; display entries always
            // use square pixels.
            ch.width = uint16_t(clamp_even_down(w, 128, 4096));
            ch.height = uint16_t(clamp_even_down(hh, 64, 4096));
            ch.par_num = ch.par_den = 1;
            display_size(&k);
            const uint32_t mbs = macroblocks(ch.width, ch.height);
            ch.frame_period = mbs > ch.max_fs ? 0 : period_from_rate(mbs, ch.max_mbps, ch.max_static_mbps);
        }
        // Exact means the candidate's coded size equals the target.
        const bool exact = ch.width == t && ch.height == u;
        // Candidates pass the filter if they are standard (all derived entries are), if a limit
        // box is active, or if they are a match_1x1 row that exactly fits a single pane.
        if (!(ch.standard || box || (single_pane && ch.match_1x1 && exact)))
            continue;
        // Base tiers: derived entries are cheapest, limit-box entries dearest. s1 applies on a
        // match; s2 applies when a client encoder gets a non-exact size; s3 and s4 replace them
        // outside the preferred aspect band.
        double s1, s2, s3, s4;
        if (derived) {
            s1 = 0; s2 = 5e7; s3 = 1.2e8; s4 = 1.7e8;
        } else if (box) {
            s1 = 1e8; s2 = 1.5e8; s3 = 2.2e8; s4 = 2.7e8;
        } else {
            s1 = 2e6; s2 = 5.2e7; s3 = 1.22e8; s4 = 1.72e8;
        }
        const double q = ratio_of(ch.width, ch.height, ch.par_num, ch.par_den);
        // The bands are 1.65..1.9 around 16/9 (1.778) and 1.2..1.45 around 4/3 (1.333).
        if (c->dar_preference) {
            const bool inside = c->dar_prefer_16_9 ? (q >= 1.65 && q <= 1.9) : (q >= 1.2 && q <= 1.45);
            if (!inside) {
                s1 = s3;
                s2 = s4;
            }
        }
        // A candidate over its frame-size limit is never chosen.
        if (ch.max_fs != 0 && uint64_t(ch.width) * ch.height > uint64_t(ch.max_fs) * 256)
            continue;
        double score = s1;
        if (client_encoder && !exact)
            score = s2;
        // Pruned before the bit-rate lookup when the base alone already loses.
        if (score > best_score)
            continue;
        const int min_br = media_decisions_get_min_bit_rate(ch.width, ch.height);
        const int64_t interval = int64_t(ch.mpi) * ch.frame_period;
        // Quality mode penalises only a hint below an eighth of the size's minimum bit rate, or an
        // interval over eight times the minimum period. Otherwise the penalties fire on any
        // shortfall.
        if (c->quality) {
            if ((min_br >> 3) > int64_t(c->bit_rate_hint))
                score += 3e7;
            if (interval > 8 * int64_t(m))
                score += 2e7;
        } else {
            if (int64_t(min_br) > int64_t(c->bit_rate_hint))
                score += 3e7;
            if (interval > int64_t(m))
                score += 2e7;
        }
        // Area after PAR drives the size preference.
        const double area = double(k.display_width) * k.display_height;
        // Below the target by more than a pixel, 1.5e7 minus area makes larger sizes cheaper among
        // those too small. Sizes covering the target pay their area, so the smallest cover wins,
        // except the current result or any size under a limit box.
        if (t > k.display_width + 1 || u > k.display_height + 1)
            score += 1.5e7 - area;
        else if (!((ch.width == r.width && ch.height == r.height && ch.par_num == r.par_num &&
                    ch.par_den == r.par_den) ||
                   box))
            score += area;
        if (score > best_score)
            continue;
        // The display aspect hint applies only when it is above 0.05. Beyond 1.2 and 1.5 times off
        // it costs 5e6 each, and with the usage hint even 1.05 off costs 1e7.
        if (c->dar_hint_den != 0 && double(c->dar_hint_num) / c->dar_hint_den > 0.05) {
            const double ratio = larger_over_smaller(double(c->dar_hint_num) / c->dar_hint_den, q);
            if (ratio > 1.2)
                score += 5e6;
            if (ratio > 1.5)
                score += 5e6;
            if (c->usage_hint && ratio > 1.05)
                score += 1e7;
        }
        // On a single pane the source aspect is compared with the candidate's. Aspects near 4:3 or
        // 16:9 are snapped to exact values for the graded penalties; the usage-hint penalty uses
        // the unsnapped one.
        if (single_pane) {
            const double ao = larger_over_smaller(v, q);
            double qq = q;
            if (q >= 1.28 && q <= 1.34)
                qq = 4.0 / 3.0;
            else if (q >= 1.7 && q <= 1.805)
                qq = 16.0 / 9.0;
            const double ratio = larger_over_smaller(v, qq);
            if (ratio > 1.15)
                score += 5e6;
            if (ratio > 1.35)
                score += 5e6;
            if (c->usage_hint && ao > 1.05)
                score += 1e7;
        } else if (ch.match_source && score <= best_score) {
            score += 1e7;
        }
        // Strict less-than keeps the earliest of equal scores, so list order decides ties.
        if (score < best_score) {
            best_score = score;
            best = {e, k};
        }
    }

    // Copied out of the winning filled-in entry.
    const video_resolution_choice_t& bc = best.concrete.choice;
    const resolution_choice_result_t old = r;
    r.width = bc.width;
    r.height = bc.height;
    r.par_num = bc.par_num;
    r.par_den = bc.par_den;
    r.max_mbps = bc.max_mbps;
    r.max_static_mbps = bc.max_static_mbps;
    r.max_fs = bc.max_fs;
    // With a rate limit, the period is just held at or above the minimum and every picture is
    // used.
    if (bc.max_mbps != 0) {
        r.frame_period = std::max<uint32_t>(bc.frame_period, uint32_t(m));
        r.picture_interval = 1;
    } else {
        r.frame_period = bc.frame_period;
        int k = std::max<int>(bc.mpi, 1);
        // At a fixed rate the entry's mpi is used unchanged.
        if (!fixed_frame_rate)
            while (k < 8 && int64_t(k) * r.frame_period < int64_t(m))
                k++;
        r.picture_interval = uint8_t(fixed_frame_rate ? bc.mpi : k);
    }
    // A change is traced with old and new values; an unchanged result is traced only when the
    // input key moved.
    if (r.width != old.width || r.height != old.height || r.frame_period != old.frame_period ||
        r.picture_interval != old.picture_interval || r.par_num != old.par_num || r.par_den != old.par_den)
        CHOOSER_TRACE(c, "%s res chooser new res %dx%d:%d:%d PAR %d:%d (was %dx%d:%d:%d PAR %d:%d)", int(r.width),
                      int(r.height), int(r.frame_period), int(r.picture_interval), r.par_num, r.par_den,
                      int(old.width), int(old.height), int(old.frame_period), int(old.picture_interval),
                      old.par_num, old.par_den);
    else if (key_changed)
        CHOOSER_TRACE(c, "%s res chooser res unchanged %dx%d:%d:%d PAR %d:%d", int(r.width), int(r.height),
                      int(r.frame_period), int(r.picture_interval), r.par_num, r.par_den);
    // Cleared only after a full scoring, so an early return above leaves later calls recomputing.
    c->dirty = false;
    r.status = 0;
    zq_media_assertf(r.width != 0 && r.height != 0, "res chooser result without a size");
    return &r;
}

// Takes effect at the next choose through dirty.
void video_compose_resolution_chooser_set_quality(video_compose_resolution_chooser_t* c, bool quality)
{
    c->quality = quality;
    c->dirty = true;
}

// Sets neither dirty nor choices_changed; expand reads it at the next rebuild.
void video_compose_resolution_chooser_match_source_size_override(video_compose_resolution_chooser_t* c, bool on)
{
    c->match_source_override = on;
}

// A zero dimension resets the hint to 4096x4096, which is no limit.
void video_compose_resolution_chooser_display_size_hint(video_compose_resolution_chooser_t* c, int width, int height)
{
    // Both are reset together, even when only one was zero.
    if (width == 0 || height == 0)
        width = height = 4096;
    c->display_hint_width = width;
    c->display_hint_height = height;
    recompute_limit(c);
}

void video_compose_resolution_chooser_display_aspect_ratio_hint(video_compose_resolution_chooser_t* c, int num,
                                                                int den)
{
    c->dar_hint_num = num;
    c->dar_hint_den = den;
    c->dirty = true;
}

// Traced only on change, but dirty is set on every call.
void video_compose_resolution_chooser_bit_rate_hint(video_compose_resolution_chooser_t* c, uint32_t bit_rate)
{
    if (bit_rate != c->bit_rate_hint)
        CHOOSER_TRACE(c, "%s res chooser bitrate hint %d was %d", int(bit_rate), int(c->bit_rate_hint));
    c->bit_rate_hint = bit_rate;
    c->dirty = true;
}

void video_compose_resolution_chooser_usage_hint(video_compose_resolution_chooser_t* c, bool client_encoder)
{
    c->usage_hint = client_encoder;
    c->dirty = true;
}

// Sets no dirty flag, so it is used at the next recompute for another reason.
void video_compose_resolution_chooser_dar_preference(video_compose_resolution_chooser_t* c, bool prefer,
                                                     bool prefer_16_9)
{
    c->dar_preference = prefer;
    c->dar_prefer_16_9 = prefer_16_9;
}

// Null arguments are ignored.
void video_compose_resolution_chooser_set_backchannel_data(video_compose_resolution_chooser_t* c,
                                                           const video_backchannel_data_t* data)
{
    if (c == nullptr || data == nullptr)
        return;
    // Without a maximum size the back-channel side reverts to 4096x4096, no limit.
    if (data->max_size_present) {
        c->backchannel_width = data->max_width;
        c->backchannel_height = data->max_height;
    } else {
        c->backchannel_width = c->backchannel_height = 4096;
    }
    recompute_limit(c);
}

void video_compose_resolution_chooser_set_trace(video_compose_resolution_chooser_t* c, zq_trace_stuff* trace)
{
    if (c != nullptr)
        c->trace = trace;
}
