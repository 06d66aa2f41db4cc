#pragma once
// The mode trial of one Intra4x4 or Intra8x8 block, shared by both sizes:
// the cost of each mode, and an early end once a mode predicts the block
// well enough.

#include <cstdint>

// Neighbours a 4x4 or 8x8 intra mode needs: 1 left, 2 above-left, 4 above,
// 8 above-right (vertical, horizontal, DC, diagonal down-left, diagonal
// down-right, vertical-right, horizontal-down, vertical-left, horizontal-up).
inline constexpr uint8_t h264_intra_mode_needs[9] = {4, 1, 0, 12, 7, 7, 7, 12, 1};

struct h264_intra_block_trial
{
    int mode = 2;
    uint32_t cost = UINT32_MAX; // SAD plus the mode code's cost
    uint32_t sad = UINT32_MAX;
};

// Tries a short list of the block's modes, each at most once and only when
// the neighbours in have allow it: DC, the left and upper blocks' modes (ml,
// mu; DC when negative, i.e. unavailable), vertical, horizontal, diagonal
// down-left. A new best vertical adds vertical-right and vertical-left, a new
// best horizontal horizontal-up and horizontal-down, a new best
// vertical-right or horizontal-down diagonal down-right: the modes leaning
// the same way are tried only where the plain direction already fits.
// A mode costs its SAD plus (lambda * k + 128) >> 8, k 3 for the most
// probable mode and 6 otherwise; a strictly lower cost wins. A mode of SAD
// below escape ends the trial. predict(m) writes mode m's prediction and
// returns its SAD against the source.
template <typename Predict>
h264_intra_block_trial h264_intra_try_modes(int have, int most_probable, int ml, int mu, int32_t lambda,
                                            uint32_t escape, Predict&& predict)
{
    const int64_t l = lambda < 0 ? 0 : lambda;
    const uint32_t cost_predicted = uint32_t((l * 3 + 128) >> 8), cost_other = uint32_t((l * 6 + 128) >> 8);
    auto known = [](int m) { return m >= 0 && m < 9 ? m : 2; };
    // Six starting modes; each of the four modes that append can become the
    // best once, adding at most six more.
    int list[16] = {2, known(ml), known(mu), 0, 1, 3};
    int count = 6;
    unsigned seen = 0;
    h264_intra_block_trial best;
    auto append = [&](int m) {
        if (count < 16)
            list[count++] = m;
    };
    for (int i = 0; i < count; i++) {
        const int m = list[i];
        if ((seen & (1u << m)) != 0)
            continue;
        seen |= 1u << m;
        if ((h264_intra_mode_needs[m] & have) != h264_intra_mode_needs[m])
            continue;
        const uint32_t sad = predict(m);
        const uint32_t cost = sad + (m == most_probable ? cost_predicted : cost_other);
        if (cost < best.cost) {
            best.cost = cost;
            best.mode = m;
            best.sad = sad;
            if (m == 0) {
                append(5);
                append(7);
            } else if (m == 1) {
                append(8);
                append(6);
            } else if (m == 5 || m == 6) {
                append(4);
            }
        }
        if (sad < escape)
            break;
    }
    return best;
}

// Whether a trial gives up: its running cost, scaled by the escape curve
// entry of the block (256 = 1.0), reaches the cost to beat.
inline bool h264_intra_trial_gives_up(int16_t curve, int64_t running, uint32_t to_beat)
{
    return ((int64_t(curve) * running) >> 8) >= int64_t(to_beat);
}
