/*
 * Checks how the multistream group controller assigns the loudest candidate entries to a group's
 * forward outputs and its share output. Each scenario builds one entry per candidate and installs
 * the slots, and optionally a share output, in group kGroup of a fresh controller. It then presets
 * slot sources, runs one processing pass and compares each output's forward source by candidate
 * name.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/mixer/mixer.h"
#include "media/audio/mixer/multistream_group_processing.h"

namespace {

constexpr uint32_t kGroup = 7;
// All bits set: marks an entry that belongs to no group, the default for Input::group.
constexpr uint32_t kNone = uint32_t(-1);

struct Input
{
    const char* name;
    // Copied into last_csrc. Scenarios use 0 to show such entries are never forwarded, and equal
    // values to show only the first, louder one is.
    uint32_t csrc;
    uint32_t group = kNone;
    // A cascade input counts only when it carries a group other than kGroup; ungrouped cascades
    // are skipped.
    bool cascade = false;
    // Maps to AUDIO_SUBCHANNEL_AUX, the subchannel that both the share output and the
    // share-over-main rule pick from.
    bool aux = false;
};

struct Scenario
{
    const char* what;
    int outputs;
    bool share_output;
    bool ensure_share_over_main;
    std::vector<Input> candidates;            // loudest first
    std::vector<std::string> slots;           // what each slot carries ("" = none)
    std::string share;                        // what the share output carries
    std::vector<std::string> initial = {};    // sources before the tick
};

class Groups : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(Groups, Assignment)
{
    const Scenario& s = GetParam();
    std::vector<std::unique_ptr<mixer_entry_t>> inputs;
    std::vector<mixer_entry_t*> list;
    for (const Input& in : s.candidates) {
        inputs.push_back(std::make_unique<mixer_entry_t>());
        mixer_entry_t* e = inputs.back().get();
        e->last_csrc = in.csrc;
        e->multistream_group_index = in.group;
        e->input_is_cascade = in.cascade;
        e->input_subchannel = in.aux ? AUDIO_SUBCHANNEL_AUX : AUDIO_SUBCHANNEL_NORMAL;
        list.push_back(e);
    }
    auto name_of = [&](mixer_entry_t* e) -> std::string {
        for (size_t i = 0; i < inputs.size(); i++)
            if (inputs[i].get() == e)
                return s.candidates[i].name;
        // An empty slot yields "" so it matches "" in the expectations; any other unknown pointer
        // yields "?", which matches no expectation.
        return e == nullptr ? "" : "?";
    };
    auto find = [&](const std::string& n) -> mixer_entry_t* {
        for (size_t i = 0; i < inputs.size(); i++)
            if (n == s.candidates[i].name)
                return inputs[i].get();
        return nullptr;
    };
    MultistreamGroupController<mixer_entry_t> controller;
    // One entry past the slots serves as the share output, so outputs.back() is never a slot.
    std::vector<mixer_entry_t> outputs(size_t(s.outputs) + 1);
    auto& g = controller.m_groups[kGroup];
    for (int i = 0; i < s.outputs; i++) {
        g.outputs[g.count++] = &outputs[size_t(i)];
        // Names in initial that are not candidates give nullptr, so in "stable assignment" only
        // slot 1 starts with B while slots 0 and 2 start empty.
        if (i < int(s.initial.size()))
            outputs[size_t(i)].forward_source = find(s.initial[size_t(i)]);
    }
    if (s.share_output)
        g.share_output = &outputs.back();
    controller.process_multistream_group_outputs(list.data(), int(list.size()), kGroup, s.ensure_share_over_main);
    for (int i = 0; i < s.outputs; i++)
        EXPECT_EQ(name_of(outputs[size_t(i)].forward_source), s.slots[size_t(i)]) << s.what << " slot " << i;
    if (s.share_output) {
        EXPECT_EQ(name_of(outputs.back().forward_source), s.share) << s.what;
    }
}

// Tests are named case0 to case9 by index; case0, for example, expects the loudest candidate A in
// the last of three slots and D left out.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Groups,
    ::testing::Values(
        Scenario{"loudest in the last slot", 3, false, false, {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}, {"C", "B", "A"}, ""},
        Scenario{"stable assignment", 3, false, false, {{"B", 2}, {"D", 4}}, {"", "B", "D"}, "", {"C", "B", "A"}},
        Scenario{"equal CSRCs: the louder only", 2, false, false, {{"A", 5}, {"B", 5}, {"C", 7}}, {"C", "A"}, ""},
        Scenario{"CSRC 0 never forwarded", 2, false, false, {{"A", 0}, {"B", 3}}, {"", "B"}, ""},
        Scenario{"own group and ungrouped cascades skipped", 2, false, false,
                 {{"A", 1, kGroup}, {"B", 2, kNone, true}, {"C", 3, 4, true}, {"D", 4}}, {"D", "C"}, ""},
        Scenario{"share output takes the aux input only", 2, true, false,
                 {{"A", 1}, {"X", 9, kNone, false, true}, {"B", 2}}, {"B", "A"}, "X"},
        Scenario{"share output without aux input", 1, true, false, {{"A", 1}, {"B", 2}}, {"A"}, ""},
        Scenario{"share over main replaces the quietest", 2, false, true,
                 {{"A", 1}, {"B", 2}, {"C", 3}, {"X", 9, kNone, false, true}}, {"X", "A"}, ""},
        Scenario{"share over main fills a free slot", 3, false, true,
                 {{"A", 1}, {"X", 9, kNone, false, true}}, {"", "X", "A"}, ""},
        Scenario{"share over main with one slot keeps the main", 1, false, true,
                 {{"X", 9, kNone, false, true}, {"A", 1}}, {"A"}, ""}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return "case" + std::to_string(info.index); });

} // namespace
