#pragma once
// Multi-stream groups: outputs that want separate speaker streams instead of
// a mix (the outputs of a multi-stream participant, cascade outputs towards
// another bridge). Once per tick the controller picks which input each of a
// group's outputs carries by setting its forward_source; an output keeps its
// input for as long as that input is still chosen.

#include <cstdint>
#include <map>

#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

#define MULTISTREAM_MAX_OUTPUTS 4

template <typename entry_type>
struct multistream_group
{
    int count = 0;
    entry_type* outputs[MULTISTREAM_MAX_OUTPUTS] = {};
    entry_type* share_output = nullptr;
};

template <typename entry_type>
class MultistreamGroupController
{
public:
    std::map<uint32_t, multistream_group<entry_type>> m_groups;

    multistream_group<entry_type>* find(uint32_t group)
    {
        auto it = m_groups.find(group);
        return it == m_groups.end() ? nullptr : &it->second;
    }

    // candidates: the tick's candidate list, loudest first.
    void process_multistream_group_outputs(entry_type** candidates, int count, uint32_t group,
                                           bool ensure_share_over_main)
    {
        multistream_group<entry_type>* multistream = find(group);
        zq_media_assertf(multistream != nullptr, "multistream != nullptr");
        const int f = multistream->count;
        entry_type* share_output = multistream->share_output;
        const bool e_flag = ensure_share_over_main;
        const int n = f < count ? f : count;

        entry_type* chosen[MULTISTREAM_MAX_OUTPUTS] = {};
        int i = 0;
        entry_type* share_input = nullptr;
        for (int c = 0; c < count; c++) {
            entry_type* in = candidates[c];
            if (in == nullptr)
                continue;
            // A group never receives its own inputs; the cascade group (no index) takes ungrouped ones.
            if (group != uint32_t(-1) && in->multistream_group_index == group)
                continue;
            if (in->multistream_group_index == uint32_t(-1) && in->input_is_cascade)
                continue;
            if ((share_output != nullptr || e_flag) && in->input_subchannel == AUDIO_SUBCHANNEL_AUX) {
                if (share_input == nullptr)
                    share_input = in;
            } else if (i < n && in->last_csrc != 0) {
                bool duplicate = false;
                for (int k = 0; k < i; k++)
                    duplicate = duplicate || chosen[k]->last_csrc == in->last_csrc;
                if (!duplicate)
                    chosen[i++] = in;
            }
            if (i >= n && (share_output == nullptr && !e_flag ? true : share_input != nullptr))
                break;
        }

        if (share_output != nullptr)
            share_output->forward_source = share_input;
        else if (e_flag && share_input != nullptr) {
            if (i < f)
                chosen[i++] = share_input;
            else if (f > 1)
                chosen[f - 1] = share_input;
        }

        // Slots f-i .. f-1 carry the chosen inputs; a slot keeps its input when still chosen.
        bool given[MULTISTREAM_MAX_OUTPUTS] = {};
        bool kept[MULTISTREAM_MAX_OUTPUTS] = {};
        for (int s = f - 1; s >= f - i; s--) {
            entry_type* current = multistream->outputs[s]->forward_source;
            for (int k = 0; k < i; k++)
                if (!given[k] && chosen[k] == current && current != nullptr) {
                    given[k] = true;
                    kept[s] = true;
                    break;
                }
        }
        int next = 0;
        for (int s = f - 1; s >= f - i; s--) {
            if (kept[s])
                continue;
            while (next < i && given[next])
                next++;
            if (next < i) {
                multistream->outputs[s]->forward_source = chosen[next];
                given[next] = true;
            } else {
                multistream->outputs[s]->forward_source = nullptr;
            }
        }
        for (int s = 0; s < f - i; s++)
            multistream->outputs[s]->forward_source = nullptr;
    }
};
