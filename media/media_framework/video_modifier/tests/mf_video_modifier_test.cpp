// The "video_modifier" object through the driver: its "transform" applier
// on the engine's slots, its refusals, and pictures through it byte-equal
// to ffmpeg's vflip, negval and grey filters.
#include "media/media_framework/video_modifier/mf_video_modifier.h"

#include "media/media_framework/video_modifier/tests/mf_video_picture_fixture.h"

namespace mf_video_picture_test {
namespace {

// Owns one object for a test's scope: it creates the object under the handle and destroys it on
// exit, so every case starts from fresh slots.
struct ModifierObject
{
    mf_object_handle_t handle;
    explicit ModifierObject(mf_object_handle_t h) : handle(h) { EXPECT_TRUE(driver()->create(h, "video_modifier")); }
    ~ModifierObject() { driver()->destroy(handle); }
    // The object's state is an mf_video_modifier_context_t, and its engine is reached through it
    // so tests can read the transform slots directly.
    video_modifier_t* engine() { return static_cast<mf_video_modifier_context_t*>(object_of(handle)->state)->modifier; }
    void send(const std::string& text) { mf_video_picture_test::send(handle, text, "video_modifier"); }
};

TEST(VideoModifierObject, TransformCreateConfigureDestroyDriveTheSlots)
{
    ModifierObject o(0xD010);
    o.send("transform create\nindex 0\ntype invert");
    EXPECT_EQ(o.engine()->transforms[0].type, VIDEO_MODIFIER_TYPE_INVERT);
    // A second create on occupied slot 0 is refused and leaves invert there; this refusal is the
    // single error expected at the end.
    o.send("transform create\nindex 0\ntype mono");
    EXPECT_EQ(o.engine()->transforms[0].type, VIDEO_MODIFIER_TYPE_INVERT);
    // Configure changes a slot that already exists; "yes" parses to word 0 yet shows in the engine
    // as force_software 1.
    o.send("transform configure\nindex 0\ntype negative\nforce_software yes");
    EXPECT_EQ(o.engine()->transforms[0].type, VIDEO_MODIFIER_TYPE_NEGATIVE);
    EXPECT_EQ(o.engine()->transforms[0].force_software, 1);
    o.send("transform create\nindex 2\ntype edge");
    EXPECT_EQ(o.engine()->transforms[2].type, VIDEO_MODIFIER_TYPE_EDGE);
    // Destroy returns slot 0 to VIDEO_MODIFIER_TYPE_NULL; slot 2 is untouched.
    o.send("transform destroy\nindex 0");
    EXPECT_EQ(o.engine()->transforms[0].type, VIDEO_MODIFIER_TYPE_NULL);
    EXPECT_EQ(errors(o.handle), (std::vector<std::string>{"video modifier transform create failed"}));
}

TEST(VideoModifierObject, RefusalsLeaveTheSlotsAsTheyWere)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // Each case meets slot 1 holding invert without force_software. Case by case: "object" is a
    // listed word that create still refuses; a missing type (0) is refused; index 4 and -1 fail
    // create and destroy; configure on index 4 reports "on modify".
    const Case cases[] = {
        {"transform create\nindex 1\ntype object", "Unrecognised video modifier transform type on create"},
        {"transform create\nindex 1", "Unrecognised video modifier transform type on create"},
        {"transform configure\nindex 1\ntype sepia", "Unrecognised video modifier transform type on configure"},
        {"transform create\nindex 1\ntype mono\nforce_software maybe",
         "Unrecognised video modifier transform force_software on create"},
        {"transform configure\nindex 1\ntype mono\nforce_software maybe",
         "Unrecognised video modifier transform force_software on configure"},
        {"transform create\nindex 4\ntype mono", "video modifier transform create failed"},
        {"transform create\nindex -1\ntype mono", "video modifier transform create failed"},
        {"transform configure\nindex 4\ntype mono", "Unrecognised video modifier transform type on modify"},
        {"transform destroy\nindex 4", "video modifier transform destroy failed"},
        {"transform", "Unrecognised video modifier transform message."},
        {"transform rotate\nindex 1", "Unrecognised video modifier transform message."},
        {"rotate", "Unrecognised video modifier message."},
    };
    // Each case gets its own handle so one object's status history never mixes with another's
    // errors.
    uint16_t serial = 0;
    for (const Case& c : cases) {
        ModifierObject o(mf_object_handle_t(0xD100 + serial++));
        o.send("transform create\nindex 1\ntype invert");
        // Refusals are checked after this line; slot 1 still holds what this line created.
        o.send(c.text);
        const std::vector<std::string> e = errors(o.handle);
        ASSERT_FALSE(e.empty()) << c.text;
        // Only the last error is compared, since the parser may report before the applier adds its
        // own.
        EXPECT_EQ(e.back(), c.error) << c.text;
        EXPECT_EQ(o.engine()->transforms[1].type, VIDEO_MODIFIER_TYPE_INVERT) << c.text;
        EXPECT_EQ(o.engine()->transforms[1].force_software, 0) << c.text;
    }
}

TEST(VideoModifierObject, ParserErrorsNameTheMessageAndKey)
{
    ModifierObject o(0xD020);
    // "one" is not a number and "colour" is not a key; each gets its own parser error naming
    // message and key, while the type still applies.
    o.send("transform create\nindex one\ntype mono\ncolour red");
    const std::vector<std::string> e = errors(o.handle);
    EXPECT_NE(std::find(e.begin(), e.end(), "Unable to parse one for parameter transform.index"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "Unrecognised parameter colour in transform to video_modifier."), e.end());
    // The rest of the message still applies, at index 0.
    EXPECT_EQ(o.engine()->transforms[0].type, VIDEO_MODIFIER_TYPE_MONO);
}

// A picture through the object's input comes out of output 0 as ffmpeg's filter makes it.
TEST(VideoModifierObject, PicturesMatchFfmpegFilters)
{
    const int w = 320, h = 240;
    const std::string in = scratch() + "/mod_in.yuv";
    // One 320x240 test-pattern frame as raw planar 4:2:0 bytes, the layout fill() reads.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -pix_fmt yuv420p -f rawvideo " + in));
    const Bytes raw = read_bytes(in);
    struct Filter
    {
        const char* type;
        const char* vf;
        const char* pix_fmt;  // full range: negval is 255 - v, as ours
    };
    // Each type against its reference: invert against a vertical flip, negative against 255 minus
    // each value in full range, and mono against chroma planes set to 128.
    for (const Filter& f : {Filter{"invert", "vflip", "yuv420p"}, Filter{"negative", "lutyuv=y=negval", "yuvj420p"},
                            Filter{"mono", "lutyuv=u=128:v=128", "yuv420p"}}) {
        const std::string ref_path = scratch() + "/mod_ref.yuv";
        ASSERT_TRUE(ffmpeg(std::string("-f rawvideo -pix_fmt ") + f.pix_fmt + " -s 320x240 -i " + in + " -vf " + f.vf +
                           " -pix_fmt " + f.pix_fmt + " -f rawvideo " + ref_path));
        const Bytes ref = read_bytes(ref_path);
        ModifierObject o(0xD030);
        o.send(std::string("transform create\nindex 0\ntype ") + f.type);
        mf_object_t* object = object_of(o.handle);
        Sink sink;
        // The sink is connected straight to output 0, so its add() runs on the object's worker.
        video_connect(mf_video_modifier_get_output(nullptr, object, 0), &sink.input);
        // Input index 7 is passed and the picture still comes out of output 0. feed() copies the
        // bytes into a surface, hands it over, drops its own surface and schedules a run.
        feed(object, mf_video_modifier_get_input(nullptr, object, 7), raw, w, h);
        ASSERT_TRUE(wait_until([&] { return sink.count() >= 1; })) << f.type;
        {
            // The lock is held while reading because the worker appends under the same mutex.
            std::lock_guard<std::mutex> g(sink.lock);
            EXPECT_TRUE(sink.got[0] == ref) << f.type;
        }
        // A whole pass through the filter must add no errors for the object.
        EXPECT_TRUE(errors(o.handle).empty());
    }
}

} // namespace
} // namespace mf_video_picture_test
