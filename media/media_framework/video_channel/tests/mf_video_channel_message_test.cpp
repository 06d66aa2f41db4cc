// The video channel's two messages as the grammar reads them: defaults, the
// state word's own numbering, the CSI list, and the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/media_framework/fixtures/mf_grammar_fixture.h"
#include "media/media_framework/video_channel/mf_video_channel_message.h"

namespace {

using M = mf_video_channel_message_t;

using parsed = mf_fixture::parsed_text<M>;

// Runs the text through the shared grammar fixture with the channel's vocabulary. The result
// carries the message number, the filled message and each error text in the order the grammar
// reported them.
parsed parse(const std::string& text)
{
    return mf_fixture::parse_text<M>(mf_video_channel_vocabulary, text);
}

// One expected outcome per text: the index and state word the message ends with, and the exact
// error texts in order.
struct input_row
{
    const char* text;
    uint16_t index;
    uint32_t state;
    std::vector<std::string> errors;
};

TEST(VideoChannelMessages, InputConfiguration)
{
    // As the rows show, active reads as 0, pending as 1 and standby as 2. A missing or bare
    // initial_state leaves 1, and a word after active is ignored without an error. A bad index
    // such as x1 or 65536 (one past 16 bits) is reported and leaves 0, but the other keys still
    // apply. Unknown keys such as colour or dst_vid are reported without stopping the rest.
    const input_row rows[] = {
        {"input_configuration", 0, 1, {}},
        {"input_configuration\nindex 2\ninitial_state active", 2, 0, {}},
        {"input_configuration\ninitial_state pending\nindex 1", 1, 1, {}},
        {"input_configuration\ninitial_state standby", 0, 2, {}},
        {"input_configuration\ninitial_state", 0, 1, {}},
        {"input_configuration\ninitial_state active now", 0, 0, {}},
        {"input_configuration\nindex 3", 3, 1, {}},
        {"input_configuration\nindex x1\ninitial_state active",
         0,
         0,
         {"Unable to parse x1 for parameter input_configuration.index"}},
        {"input_configuration\nindex 65536", 0, 1, {"Unable to parse 65536 for parameter input_configuration.index"}},
        {"input_configuration\ncolour red\nindex 1",
         1,
         1,
         {"Unrecognised parameter colour in input_configuration to video_channel."}},
        {"input_configuration\ndst_vid 3", 0, 1, {"Unrecognised parameter dst_vid in input_configuration to video_channel."}},
    };
    // SCOPED_TRACE tags any failure with the row's text, since every row checks the same fields.
    for (const input_row& r : rows) {
        SCOPED_TRACE(r.text);
        const parsed p = parse(r.text);
        EXPECT_EQ(p.number, uint32_t(MF_VIDEO_CHANNEL_INPUT_CONFIGURATION));
        EXPECT_EQ(p.m.input_configuration.index, r.index);
        EXPECT_EQ(p.m.input_configuration.initial_state, r.state);
        EXPECT_EQ(p.errors, r.errors);
    }
}

TEST(VideoChannelMessages, OutputConfiguration)
{
    using O = decltype(M::output_configuration);
    // Each case pairs a text with checks on the parsed output section. The loop below also
    // requires every text to parse without errors.
    const std::vector<std::pair<const char*, std::function<void(const O&)>>> cases = {
        {"output_configuration",
         [](const O& o) {
             // With only the message name, everything is zero except the state, which defaults to
             // pending (1). initial_state_present stays false.
             EXPECT_EQ(o.index, 0);
             EXPECT_EQ(o.dst_object_id, 0u);
             EXPECT_EQ(o.dst_vid, 0);
             EXPECT_EQ(o.initial_state, 1u);
             EXPECT_FALSE(o.initial_state_present);
             EXPECT_EQ(o.num_csi, 0u);
             EXPECT_EQ(o.csi[0], 0u);
         }},
        {"output_configuration\nindex 4999\ndst_object_id 4294967301\ndst_vid 7\ninitial_state active\ncsi 7 0 9",
         [](const O& o) {
             // 4294967301 is 2^32 + 5, so dst_object_id must hold more than 32 bits to pass.
             EXPECT_EQ(o.index, 4999);
             EXPECT_EQ(o.dst_object_id, 4294967301ull);
             EXPECT_EQ(o.dst_vid, 7);
             EXPECT_EQ(o.initial_state, 0u);
             EXPECT_TRUE(o.initial_state_present);
             ASSERT_EQ(o.num_csi, 3u);
             EXPECT_EQ(o.csi[0], 7u);
             EXPECT_EQ(o.csi[1], 0u);
             EXPECT_EQ(o.csi[2], 9u);
         }},
        // The key alone: present, but the state stays pending.
        {"output_configuration\ninitial_state",
         [](const O& o) {
             EXPECT_TRUE(o.initial_state_present);
             EXPECT_EQ(o.initial_state, 1u);
         }},
        {"output_configuration\ninitial_state on",
         [](const O& o) {
             // For this message, on reads as 2 and gives no error.
             EXPECT_TRUE(o.initial_state_present);
             EXPECT_EQ(o.initial_state, 2u);
         }},
        {"output_configuration\ncsi 1 2 3 4 5",
         [](const O& o) {
             // Five words give only four entries: the list keeps at most four, and the fifth is
             // dropped without an error.
             ASSERT_EQ(o.num_csi, 4u);
             EXPECT_EQ(o.csi[3], 4u);
         }},
        {"output_configuration\ncsi", [](const O& o) { EXPECT_EQ(o.num_csi, 0u); }},
        {"output_configuration\ncsi 4294967295", [](const O& o) {
             // The largest 32-bit value is kept whole.
             ASSERT_EQ(o.num_csi, 1u);
             EXPECT_EQ(o.csi[0], 4294967295u);
         }},
    };
    for (const auto& [text, check] : cases) {
        SCOPED_TRACE(text);
        const parsed p = parse(text);
        EXPECT_EQ(p.number, uint32_t(MF_VIDEO_CHANNEL_OUTPUT_CONFIGURATION));
        EXPECT_TRUE(p.errors.empty());
        check(p.m.output_configuration);
    }
}

TEST(VideoChannelMessages, OutputConfigurationErrors)
{
    // A bad CSI word is reported, kept at 0 and still counted.
    parsed p = parse("output_configuration\ncsi 5 x 6");
    EXPECT_EQ(p.errors, std::vector<std::string>{"Unable to parse x for parameter output_configuration.csi"});
    ASSERT_EQ(p.m.output_configuration.num_csi, 3u);
    EXPECT_EQ(p.m.output_configuration.csi[0], 5u);
    EXPECT_EQ(p.m.output_configuration.csi[1], 0u);
    EXPECT_EQ(p.m.output_configuration.csi[2], 6u);

    // 64-bit: the digits before the bad character stay; 8-bit: the default.
    p = parse("output_configuration\ndst_object_id 12a4\ndst_vid 256\nindex 9");
    EXPECT_EQ(p.errors, (std::vector<std::string>{"Unable to parse 12a4 for parameter output_configuration.dst_object_id",
                                                  "Unable to parse 256 for parameter output_configuration.dst_vid"}));
    // 12a4 stops at the a and keeps 12, while 256 does not fit 8 bits and leaves dst_vid at 0. The
    // index after both errors is still read.
    EXPECT_EQ(p.m.output_configuration.dst_object_id, 12u);
    EXPECT_EQ(p.m.output_configuration.dst_vid, 0);
    EXPECT_EQ(p.m.output_configuration.index, 9);

    // The index is unsigned, so -1 is refused. The unknown key weight gives the second error.
    p = parse("output_configuration\nindex -1\nweight 3");
    EXPECT_EQ(p.errors, (std::vector<std::string>{"Unable to parse -1 for parameter output_configuration.index",
                                                  "Unrecognised parameter weight in output_configuration to video_channel."}));
}

TEST(VideoChannelMessages, UnknownMessages)
{
    // Each text should give message number 0 and one error naming its first line. Matching is
    // exact and case-sensitive, so Input_configuration and input_configuration2 fail too.
    for (const char* text : {"switch_now\nindex 1", "", "Input_configuration", "input_configuration2"}) {
        SCOPED_TRACE(text);
        const parsed p = parse(text);
        EXPECT_EQ(p.number, 0u);
        ASSERT_EQ(p.errors.size(), 1u);
        // With no newline, find returns npos and substr takes the whole text, so the empty text
        // names an empty message.
        const std::string name = std::string(text).substr(0, std::string(text).find('\n'));
        EXPECT_EQ(p.errors[0], "Unrecognised message " + name + " to video_channel.");
    }
}

} // namespace
