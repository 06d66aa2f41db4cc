// The sync pipe's control texts: fields, presence, tri-states and the
// error statuses of every kind of problem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_framework/sync_pipe/tests/sync_pipe_fixture.h"

using namespace sync_pipe_test;

namespace {

// The result of one parse: the returned kind, the filled message and the error texts recorded for
// its handle.
struct parsed
{
    int kind;
    mf_sync_pipe_message_t message;
    std::vector<std::string> errors;
};

// A length of ~0u stands for the whole string; any other value is passed on as is to bound the
// text.
parsed parse(const std::string& text, uint32_t length = ~0u)
{
    static mf_object_handle_t next = 0x5000;
    // Each parse gets a fresh handle, so the errors gathered belong to this parse only.
    const mf_object_handle_t handle = ++next;
    parsed p{};
    // The parser reads this copy; copy.size() counts any embedded NUL, so the NUL stays inside the
    // length.
    std::string copy = text;
    p.kind = mf_process_sync_pipe_message(framework(), handle, &p.message, copy.data(),
                                          length == ~0u ? uint32_t(copy.size()) : length);
    p.errors = errors_for(handle);
    return p;
}

TEST(SyncPipeMessage, PipeFdFields)
{
    const parsed p = parse("pipe_fd\naudio 7\nvideo -3\ntake_ownership yes");
    EXPECT_EQ(p.kind, MF_SYNC_PIPE_MESSAGE_PIPE_FD);
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(p.message.pipe_fd.audio, 7);
    EXPECT_TRUE(p.message.pipe_fd.audio_present);
    // "video -3" shows that descriptors are parsed as signed numbers.
    EXPECT_EQ(p.message.pipe_fd.video, -3);
    EXPECT_TRUE(p.message.pipe_fd.video_present);
    EXPECT_EQ(p.message.pipe_fd.take_ownership, 1);
    EXPECT_TRUE(p.message.pipe_fd.take_ownership_present);
}

TEST(SyncPipeMessage, ControlFieldsAndTriStates)
{
    struct row
    {
        std::string text;
        int32_t enabled;
        uint8_t enabled_present;
        uint32_t width;
        uint32_t height;
        uint32_t frame_period;
        int32_t audio_only;
    };
    // In the second row "enabled maybe" gives 3, and "width 20 junk" is overwritten by "width 30".
    // The last row's 24-byte string keeps its NUL, so the parse ends before "height 9".
    const row rows[] = {
        {"control\nenabled yes\nwidth 1280\nheight 720\naudio_only no", 1, 1, 1280, 720, 0, 2},
        // Name ends at its first space; keys in any order; repeats overwrite; trailing words ignored.
        {"control extra words\nheight 10\nwidth 20 junk\nwidth 30\nframe_period 3000\nenabled maybe", 3, 1, 30, 10,
         3000, 0},
        // A key without a value keeps the tri-state at 0 but is present; empty lines are skipped.
        {"control\n\nenabled\n\n", 0, 1, 0, 0, 0, 0},
        // A NUL ends the text early.
        {std::string("control\nwidth 5\0\nheight 9", 24), 0, 0, 5, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const parsed p = parse(r.text);
        EXPECT_EQ(p.kind, MF_SYNC_PIPE_MESSAGE_CONTROL);
        // None of these texts give an error: extra words, unknown tri-state words and empty values
        // are all accepted.
        EXPECT_TRUE(p.errors.empty());
        const mf_sync_pipe_control_t& c = p.message.control;
        EXPECT_EQ(c.enabled, r.enabled);
        EXPECT_EQ(c.enabled_present, r.enabled_present);
        EXPECT_EQ(c.width, r.width);
        EXPECT_EQ(c.height, r.height);
        EXPECT_EQ(c.frame_period, r.frame_period);
        EXPECT_EQ(c.audio_only, r.audio_only);
    }
}

TEST(SyncPipeMessage, ProblemsBecomeErrorStatusesAndTheParseGoesOn)
{
    struct row
    {
        std::string text;
        int kind;
        std::vector<std::string> errors;
    };
    // The errors are compared as whole lists, in line order. "12x", "-1" and the out-of-range
    // 99999999999 are refused for unsigned fields, and "three" and "2.5" for signed ones. The
    // empty text gives an empty name, hence the two spaces in its message.
    const row rows[] = {
        {"control\nwidth 12x\nheight 20", MF_SYNC_PIPE_MESSAGE_CONTROL,
         {"Unable to parse 12x for parameter control.width"}},
        {"control\nheight 99999999999", MF_SYNC_PIPE_MESSAGE_CONTROL,
         {"Unable to parse 99999999999 for parameter control.height"}},
        {"control\nframe_period -1", MF_SYNC_PIPE_MESSAGE_CONTROL,
         {"Unable to parse -1 for parameter control.frame_period"}},
        {"control\nWidth 3", MF_SYNC_PIPE_MESSAGE_CONTROL, {"Unrecognised parameter Width in control to sync_pipe."}},
        {"pipe_fd\nbogus 1\naudio 4", MF_SYNC_PIPE_MESSAGE_PIPE_FD,
         {"Unrecognised parameter bogus in pipe_fd to sync_pipe."}},
        {"pipe_fd\naudio three\nvideo 2.5", MF_SYNC_PIPE_MESSAGE_PIPE_FD,
         {"Unable to parse three for parameter pipe_fd.audio", "Unable to parse 2.5 for parameter pipe_fd.video"}},
        {"Control\nwidth 1", MF_SYNC_PIPE_MESSAGE_UNKNOWN, {"Unrecognised message Control to sync_pipe."}},
        {"", MF_SYNC_PIPE_MESSAGE_UNKNOWN, {"Unrecognised message  to sync_pipe."}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const parsed p = parse(r.text);
        EXPECT_EQ(p.kind, r.kind);
        EXPECT_EQ(p.errors, r.errors);
    }
    // The line after a bad one is still read.
    EXPECT_EQ(parse("control\nwidth 12x\nheight 20").message.control.height, 20u);
    // A refused unsigned value still leaves 0 in the field.
    EXPECT_EQ(parse("control\nwidth 12x\nheight 20").message.control.width, 0u);
    EXPECT_EQ(parse("pipe_fd\nbogus 1\naudio 4").message.pipe_fd.audio, 4);
    // A descriptor that does not parse is not taken as 0.
    EXPECT_FALSE(parse("pipe_fd\naudio three").message.pipe_fd.audio_present);
}

TEST(SyncPipeMessage, LengthBoundsTheText)
{
    // 17 bytes end right after "control\nwidth 640", so width is read and height is never seen.
    const parsed p = parse("control\nwidth 640\nheight 480", 17);
    EXPECT_EQ(p.message.control.width, 640u);
    EXPECT_FALSE(p.message.control.height_present);
}

} // namespace
