#pragma once
// Motion search of one 16x16 macroblock against one reference picture at a
// time: the cost rule, the store of every evaluated position with its
// quadrant SADs, four full-sample positions per kernel call, the cross
// steps with a set of tested positions, the candidate list's rounding and
// deduplication, and the previous and current pictures' vector planes.

#include <cstdint>

struct h264_encoder;
struct h264_encoder_luma_plane;

// Every position the search evaluates, with its quadrant SADs (raster
// order), so that the partitions choose their vectors without further pixel
// work. A ring: only the last 128 positions of a macroblock are kept.
struct h264_encoder_candidate_store
{
    struct entry
    {
        uint32_t sad[4];
        int16_t x, y;
        int ref;
    };
    entry entries[128];
    int count = 0; // positions written since the macroblock started

    void add(int ref, int x, int y, const uint32_t sad[4]);
    int size() const { return count < 128 ? count : 128; }
};

// A 64-bit set of positions hashed to one bit each.
struct h264_encoder_position_set
{
    uint64_t bits = 0;
    // True when the position's bit was clear (and sets it).
    bool insert(int x, int y);
};

// The search of one macroblock: the reference being searched, the clamp
// ranges, the cost tables and the best position so far. Vectors are in
// quarter samples.
struct h264_encoder_search
{
    // Reference context.
    const uint8_t* ref;   // luma of the reference at the macroblock's position
    int stride;
    int ref_idx;
    int pred_x, pred_y;   // vector predictor of this reference
    const h264_encoder_luma_plane* plane; // the whole reference, for the exact interpolation
    int mb_x, mb_y;       // the macroblock's position in samples

    const uint8_t* source; // the macroblock in the SAD kernels' row order (0, 8, 1, 9, ...)
    const int16_t* mv_cost;      // 256 entries
    const int16_t* ref_idx_cost; // 4 entries
    int pic_min_x, pic_min_y, pic_max_x, pic_max_y; // vectors keeping the block in the picture
    int win_min_x, win_min_y, win_max_x, win_max_y; // the slice's vector range
    bool accurate; // sub-sample positions scored from the exact interpolation
    h264_encoder_candidate_store* store;

    // Best so far.
    int32_t best_cost;
    uint32_t best_max_sad;
    uint32_t best_sad[4]; // raster order
    int best_x, best_y, best_ref;
    int best_index; // store entry of the best, -1 none

    int sad_calls; // kernel calls made, for the callers' accounting
};

// Resets the best so far to vector 0, reference 0, the given cost and
// maximum quadrant SAD, and no store entry.
void h264_encoder_search_reset_best(h264_encoder_search* s, int32_t cost, uint32_t max_sad);

// The position's cost rule: submits an evaluated position; true when it
// became the best.
bool h264_encoder_search_submit(h264_encoder_search* s, int x, int y, const uint32_t sad[4]);

// Evaluates one position clamped into the picture range (first into the
// search window when window is set): SADs into sad (raster order), stored,
// submitted. True when it became the best.
bool h264_encoder_search_evaluate(h264_encoder_search* s, int x, int y, bool window, uint32_t sad[4]);

// Four full-sample positions, each clamped into the search window and the
// picture range, scored with one kernel call: the index of the last that
// became the best, or -1.
int h264_encoder_try_four_positions(h264_encoder_search* s, const int pos[4][2]);

// The cross of four offsets around the best, minus the positions already
// in tested (which it adds): true when any became the best.
bool h264_encoder_try_cross(h264_encoder_search* s, const int offsets[4][2], h264_encoder_position_set* tested);

// Directional cross search from level 2, 3 or 4 (one, two or four samples);
// the number of moves made.
int h264_encoder_cross_search(h264_encoder_search* s, int level);

// Sub-sample refinement around the best, starting at offset row 2 * scale
// (0 a quarter-sample cross only, 1 half then quarter, 2 from a full sample).
void h264_encoder_sub_sample_refine(h264_encoder_search* s, int scale);

// Coarse-to-fine grid search around the predictor rounded to full samples:
// 3 levels, or 5 when full is 2 or more. Positions the picture range would
// move are skipped; the cheapest 16 of all levels go to the store (their
// SADs from the phase kernels, never the exact interpolation), and the
// cheapest is returned in x, y (vector 0 when none was valid). The best so
// far is left alone.
void h264_encoder_full_search(h264_encoder_search* s, int full, int* x, int* y);

// The offset table: row 2k the cross of 2^k quarter samples left, right, up,
// down; row 2k+1 of 2^(k+1) right, left, down, up.
extern const int8_t h264_encoder_search_offsets[10][4][2];

// A vector component rounded to the nearest full sample, halves away from zero.
inline int h264_encoder_round_full(int c) { return c >= 0 ? (c + 2) & ~3 : (c + 1) & ~3; }

// The unique candidates of a list: rounded to full samples and hashed to
// one bit each of a set that starts with the skip vector's bit when that is
// full-sample; at most six, each kept rounded and as given.
struct h264_encoder_candidates
{
    int count;
    int given[6][2];
    int rounded[6][2];
};
void h264_encoder_unique_candidates(const int (*list)[2], int n, int skip_x, int skip_y,
                                    h264_encoder_candidates* out);

// What the candidate lists of a macroblock are made from. Vectors in
// quarter samples.
struct h264_encoder_mb_motion;
struct h264_encoder_hint_vec;
struct h264_encoder_candidate_context
{
    const h264_encoder_mb_motion* motion; // the picture's coded macroblocks
    int mb_width;
    int column, row;
    const h264_encoder_hint_vec* hints; // null: zero vectors
    int hint_x, hint_y;                 // the macroblock's motion-hint vector (0 without hints)
    bool camera;                        // the frame carries camera motion
    int camera_x, camera_y;
    int skip_x, skip_y;
    int pred_x, pred_y;   // predictor of the reference searched
    bool full;            // the grid search's result (full_x, full_y) follows the neighbours
    int full_x, full_y;
    int adjacent_thr;     // previous vectors around count when pointing here beyond it
    bool extended;        // also the macroblocks two columns away
    // Temporal scale (8.8) of the reference searched: the previous
    // picture's vectors are stretched by it unless it is 256.
    int temporal_scale = 256;
    // Distances in time of the reference pictures by index (null: all
    // equal): a further reference's candidates are stretched by its
    // distance against that of the reference they point to.
    const uint32_t* distances = nullptr;
};

// A vector component times an 8.8 scale, rounded, saturated to 16 bits.
int h264_encoder_scale_component(int c, int scale);

// Candidates of the newest reference, in order: the motion-hint vector (0
// without hints),
// the camera's motion, the skip vector, the predictor, the left, above,
// above-right and above-left neighbours, the grid search's result, the
// previous picture's vector here
// and those around pointing this way, the extended ones. Returns the count
// (at most 17).
int h264_encoder_candidate_list(const h264_encoder_candidate_context* c, int list[20][2]);

// Candidates of further reference ref (c's predictor and temporal scale
// are its own): vector 0, the best so far (of reference best_ref), the
// reference's predictor, the left, above, above-right and above-left
// neighbours (their blocks next to this macroblock's top-left corner), the
// previous picture's vector here, each stretched to ref's distance.
// Returns the count (at most 8).
int h264_encoder_reference_candidates(const h264_encoder_candidate_context* c, int ref, int best_ref, int best_x,
                                      int best_y, int list[8][2]);

// One vector per macroblock of the current and the previous picture, with a
// border of one macroblock of zero vectors.
struct h264_encoder_hint_vec
{
    int width, height; // in macroblocks
    int current;       // plane written by this picture
    int16_t* planes[2]; // (width + 2) * (height + 2) pairs each
};

// Starts a picture: the current plane becomes the previous one and the new
// current plane starts at zero vectors. Allocates on first use or a size
// change (then both planes are zero). False without memory.
bool h264_encoder_hint_vec_next_picture(h264_encoder* enc, int mb_width, int mb_height);
void h264_encoder_hint_vec_free(h264_encoder_hint_vec* h);
// Vector of macroblock (column, row), -1 to width/height inclusive, of the
// previous picture; zero without planes.
void h264_encoder_hint_vec_previous(const h264_encoder_hint_vec* h, int column, int row, int* x, int* y);
void h264_encoder_hint_vec_record(h264_encoder_hint_vec* h, int column, int row, int x, int y);
