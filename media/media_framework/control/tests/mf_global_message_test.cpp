// Global messages: the parser's fields and error texts, the control entry's
// routing and every refusal as an error status.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_framework/control/tests/mf_control_test_support.h"
#include "media/mf_remote/mf_tx_packet_pacing.h"

using namespace mf_control_test;

namespace {

// Parses a text directly instead of through the control entry and returns the message kind. The
// text is copied with a terminating NUL that the passed length leaves out. The copy is freed on
// return, so string fields of m point into freed memory and only number fields may be read
// afterwards.
int parse(const std::string& text, mf_global_message_t* m)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return mf_process_global_message(instance(), 0, m, copy.data(), uint32_t(text.size()));
}

// The texts of the error statuses recorded since the last clear, in order.
std::vector<std::string> errors()
{
    std::vector<std::string> out;
    for (const status_line& s : statuses())
        if (s.type == MF_STATUS_ERROR)
            out.push_back(s.text);
    return out;
}

class GlobalMessages : public ::testing::Test
{
protected:
    // Starts the shared instance and clears old records, so each test sees only what its own texts
    // caused.
    void SetUp() override
    {
        instance();
        clear_records();
    }
};

TEST_F(GlobalMessages, CreateFieldsAndNames)
{
    mf_global_message_t m;
    // Strings point into the parsed copy: check them before it goes.
    std::string text = "create video_decoder dec one\nhandle 26\npriority\nmax_throttle_level -2\nprofile_type content";
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    // The first word after "create" is the type, and the rest of that line is the object name,
    // inner space kept. A "priority" key without a value still counts as present, with 0. A min
    // throttle level that is never given stays absent. "content" gives profile type 1.
    ASSERT_EQ(MF_GLOBAL_CREATE, mf_process_global_message(instance(), 0, &m, copy.data(), uint32_t(text.size())));
    EXPECT_STREQ("video_decoder", m.create.type_name);
    EXPECT_STREQ("dec one", m.create.object_name);
    EXPECT_EQ(26u, m.create.handle);
    EXPECT_TRUE(m.create.priority_present);
    EXPECT_EQ(0, m.create.priority);
    EXPECT_FALSE(m.create.min_throttle_level_present);
    EXPECT_TRUE(m.create.max_throttle_level_present);
    EXPECT_EQ(-2, m.create.max_throttle_level);
    EXPECT_EQ(1, m.create.profile_type);
    EXPECT_TRUE(errors().empty());

    // "other" gives profile type 2.
    ASSERT_EQ(MF_GLOBAL_CREATE, parse("create x\nprofile_type other", &m));
    EXPECT_EQ(2, m.create.profile_type);
}

TEST_F(GlobalMessages, ParsedFieldsTable)
{
    struct row
    {
        // A text, the message kind the parser must return for it, and a check run on the parsed
        // fields.
        const char* text;
        int kind;
        std::function<void(const mf_global_message_t&)> check;
    };
    const row rows[] = {
        {"object_handle_checking\nmask fF00\nbits 0a00", MF_GLOBAL_OBJECT_HANDLE_CHECKING,
         [](const mf_global_message_t& m) {
             // mask and bits are read as hexadecimal digits in either letter case.
             EXPECT_EQ(0xff00u, m.object_handle_checking.mask);
             EXPECT_EQ(0x0a00u, m.object_handle_checking.bits);
         }},
        {"connect\nproducer_handle 5\nproducer_index 2\nconsumer_handle 6\nconsumer_index 3\nspeculative junk",
         MF_GLOBAL_CONNECT,
         [](const mf_global_message_t& m) {
             EXPECT_EQ(5u, m.connect.producer_handle);
             EXPECT_EQ(2u, m.connect.producer_index);
             EXPECT_EQ(6u, m.connect.consumer_handle);
             EXPECT_EQ(3u, m.connect.consumer_index);
             // speculative counts as set even when its value is a word rather than a number.
             EXPECT_TRUE(m.connect.speculative_present);
             EXPECT_TRUE(m.connect.speculative);
         }},
        {"destroy_font\nfont_index 2\nhandles 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", MF_GLOBAL_DESTROY_FONT,
         [](const mf_global_message_t& m) {
             EXPECT_EQ(2u, m.destroy_font.font_index);
             // Handles stop at 16: of the 17 given, only 1 to 16 are kept.
             EXPECT_EQ(16u, m.destroy_font.num_handles);
             EXPECT_EQ(16u, m.destroy_font.handles[15]);
         }},
        {"destroy_font\nhandles 9 9 9\nhandles 4  7", MF_GLOBAL_DESTROY_FONT,
         [](const mf_global_message_t& m) {
             // A repeated handles key replaces the earlier list rather than adding to it.
             ASSERT_EQ(3u, m.destroy_font.num_handles);
             EXPECT_EQ(4u, m.destroy_font.handles[0]);
             EXPECT_EQ(0u, m.destroy_font.handles[1]);  // two spaces: an empty value
             EXPECT_EQ(7u, m.destroy_font.handles[2]);
         }},
        {"blob_upload\nhandle 9\nformat audio_wav\nimage_width", MF_GLOBAL_BLOB_UPLOAD,
         [](const mf_global_message_t& m) {
             EXPECT_EQ(4, m.blob_upload.format);
             // A key given without a value is present with the value 0.
             EXPECT_TRUE(m.blob_upload.image_width_present);
             EXPECT_EQ(0u, m.blob_upload.image_width);
             EXPECT_FALSE(m.blob_upload.image_height_present);
         }},
        {"blob_upload\nformat gif", MF_GLOBAL_BLOB_UPLOAD,
         [](const mf_global_message_t& m) { EXPECT_EQ(5, m.blob_upload.format); }},
        {"set_activity\nstate idle", MF_GLOBAL_SET_ACTIVITY,
         [](const mf_global_message_t& m) { EXPECT_EQ(2, m.word.value); }},
        {"recording\nenabled maybe", MF_GLOBAL_RECORDING,
         [](const mf_global_message_t& m) { EXPECT_EQ(3, m.word.value); }},
        {"ping\nsequence_number 77 and more words\ntimestamp_now 5", MF_GLOBAL_PING,
         [](const mf_global_message_t& m) {
             // A number field reads only its first word, so "77 and more words" gives 77.
             EXPECT_EQ(77u, m.ping.sequence_number);
             EXPECT_EQ(5u, m.ping.timestamp_now);
         }},
        {"extra_debug\nsynchronize_debug", MF_GLOBAL_EXTRA_DEBUG,
         [](const mf_global_message_t& m) {
             EXPECT_TRUE(m.extra_debug.synchronize_debug_present);
             EXPECT_EQ(0, m.extra_debug.synchronize_debug);
         }},
        {"key_value_restore\nanything at all", MF_GLOBAL_KEY_VALUE_RESTORE, [](const mf_global_message_t&) {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        clear_records();
        mf_global_message_t m;
        EXPECT_EQ(r.kind, parse(r.text, &m));
        r.check(m);
        // Every row must parse without producing any error status.
        EXPECT_TRUE(errors().empty()) << (errors().empty() ? "" : errors()[0]);
    }
}

TEST_F(GlobalMessages, MalformedTextsGiveErrorsAndNeverStop)
{
    struct row
    {
        std::string text;
        std::vector<std::string> expected_errors;
    };
    // A 1 MiB text: a single unknown message name with no newline.
    const std::string big(1u << 20, 'x');
    // Each expected error must be a prefix of the actual text, and the number of errors must match
    // exactly. Names are matched case-sensitively, so "Ping" is unknown. sequence_number takes
    // only decimal values within 32 bits, so 4294967296, -1 and 0x10 fail. mask takes hex digits
    // but not "g".
    const std::vector<row> rows = {
        {"frobnicate now", {"Unrecognised message frobnicate to global.", "Unknown global message."}},
        {"", {"Unrecognised message  to global.", "Unknown global message."}},
        {"Ping", {"Unrecognised message Ping to global.", "Unknown global message."}},
        {"ping\ncolour red", {"Unrecognised parameter colour in ping to global."}},
        {"ping\nsequence_number 4294967296", {"Unable to parse 4294967296 for parameter ping.sequence_number"}},
        {"ping\nsequence_number -1", {"Unable to parse -1 for parameter ping.sequence_number"}},
        {"ping\nsequence_number 0x10", {"Unable to parse 0x10 for parameter ping.sequence_number"}},
        {"destroy_font\nhandles 1 x 3", {"Unable to parse x for parameter destroy_font.handles"}},
        {"object_handle_checking\nmask 12g", {"Unable to parse 12g for parameter object_handle_checking.mask"}},
        {"create\nhandle 99", {"mf create without a type refused"}},
        {"set_activity", {"mf set_activity refused: state sleep, idle or running is needed"}},
        {"set_activity\nstate dozing", {"mf set_activity refused: state sleep, idle or running is needed"}},
        {"destroy\nhandle 123456", {"mf destroy null object 123456"}},
        {"load_font", {"mf load_font refused: a font path of 1 to 255 characters is needed"}},
        {"load_font " + std::string(256, 'f'), {"mf load_font refused: a font path of 1 to 255 characters is needed"}},
        {"recording_filename ../../etc/passwd", {"mf recording_filename refused: a base name is needed"}},
        {"blob_upload\nhandle 5", {"Mf blob upload with no data"}},
        {big, {"Unrecognised message " + big.substr(0, 200), "Unknown global message."}},
        {"connect\nproducer_handle 1\nconsumer_handle 1", {"mf connect unsupported producer==consumer"}},
        {"disconnect\nproducer_handle 77\nconsumer_handle 78", {"mf disconnect unknown producer 77"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text.substr(0, 60));
        clear_records();
        // Each text goes through the full control entry, so refusals by the parser and by the
        // message handlers are both seen.
        send(0, r.text);
        const std::vector<std::string> got = errors();
        ASSERT_EQ(r.expected_errors.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(0u, got[i].rfind(r.expected_errors[i], 0)) << got[i];
    }
}

TEST_F(GlobalMessages, NulAndLengthEndTheText)
{
    // A NUL before the length ends the text: the second line is never read.
    const char text[] = "ping\nsequence_number 5\0\ncolour red";
    // sizeof(text) - 1 also counts the characters after the embedded NUL, so the length alone
    // would reach the unknown colour key. The lack of an error shows that the NUL ended the text.
    mf_control_internal(kFramework, 0, text, sizeof(text) - 1, nullptr, 0);
    EXPECT_TRUE(errors().empty());
    // The length stops in the middle of a line: the rest is the last line.
    const std::string cut = "ping\nsequence_number 12345";
    // Three characters are cut off, so the text read is "ping\nsequence_number 12", answered with
    // sequence number 12.
    mf_control_internal(kFramework, 0, cut.data(), uint32_t(cut.size() - 3), nullptr, 0);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(has_status_prefix(MF_STATUS_INFO, "PingResponse\nSequenceNumber 12\n"));
}

TEST_F(GlobalMessages, UnknownFrameworkChangesNothingAndSaysNothing)
{
    // 0xBEEF00FF is not kFramework. None of these texts gets an answer: not the known ping, not
    // the unknown name, not the text for object 5.
    mf_control_internal(0xBEEF00FF, 0, "ping", 4, nullptr, 0);
    mf_control_internal(0xBEEF00FF, 0, "no_such_message", 15, nullptr, 0);
    mf_control_internal(0xBEEF00FF, 5, "anything", 8, nullptr, 0);
    // Gives any late answer time to arrive before the records are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The running instance's own reports may arrive meanwhile; nothing answers these texts.
    for (const status_line& s : statuses()) {
        EXPECT_NE(MF_STATUS_ERROR, s.type) << s.text;
        EXPECT_EQ(std::string::npos, s.text.find("PingResponse"));
    }
}

TEST_F(GlobalMessages, PingAnswersWithThePreviousClockReading)
{
    // Two pings in a row. Each answer's TimestampLast must be the TimestampNow of the answer
    // before it, and the clock must not go backwards.
    send(0, "ping\nsequence_number 1");
    send(0, "ping\nsequence_number 2");
    std::vector<std::string> answers;
    for (const status_line& s : statuses())
        if (s.type == MF_STATUS_INFO && s.text.rfind("PingResponse", 0) == 0)
            answers.push_back(s.text);
    ASSERT_EQ(2u, answers.size());
    // Reads the decimal number that follows key in an answer text.
    auto field = [](const std::string& t, const char* key) {
        const size_t at = t.find(key);
        return std::stoull(t.substr(at + strlen(key)));
    };
    EXPECT_EQ(1u, field(answers[0], "SequenceNumber "));
    EXPECT_EQ(2u, field(answers[1], "SequenceNumber "));
    EXPECT_EQ(field(answers[0], "TimestampNow "), field(answers[1], "TimestampLast "));
    EXPECT_GE(field(answers[1], "TimestampNow "), field(answers[0], "TimestampNow "));
}

TEST_F(GlobalMessages, ObjectMessagesAreQueuedWithTheirPayload)
{
    create(101, "test_consumer");
    test_object* t = object_state(101);
    send(101, "hello\nkey value");
    send_with_payload(101, "with payload", {1, 2, 3, 4});
    // A payload pointer with length 0 counts as no payload, so the object records the text alone,
    // unlike the four-byte payload above, recorded with "+4". The length 13 is exactly "empty
    // payload".
    mf_control(kFramework, 101, "empty payload", 13, reinterpret_cast<const uint8_t*>("x"), 0, nullptr);
    // Waits until the object's worker has handled all three texts before reading its message list
    // under its lock.
    ASSERT_TRUE(drained(101));
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        ASSERT_EQ(3u, t->messages.size());
        EXPECT_EQ("hello\nkey value", t->messages[0]);
        EXPECT_EQ("with payload+4", t->messages[1]);
        EXPECT_EQ("empty payload", t->messages[2]);
    }
    destroy(101);
}

TEST_F(GlobalMessages, UnknownObjectErrorCarriesOnlyTheFirstLine)
{
    // The error quotes only the first line of the text sent, so the key line that follows is not
    // repeated in the status.
    send(424242, "set_srtp\nkey c2VjcmV0LWtleS1tYXRlcmlhbA==");
    const std::vector<std::string> got = errors();
    ASSERT_EQ(1u, got.size());
    // The handle is printed in hexadecimal without a prefix: 424242 is 0x67932.
    EXPECT_EQ("Unknown Object handle 67932 was sent a control message:\nset_srtp\n", got[0]);
    EXPECT_EQ(std::string::npos, got[0].find("c2Vj"));
}

TEST_F(GlobalMessages, ObjectHandleCheckRefusesWithoutDelivering)
{
    create(0x1234, "test_consumer");
    // mask and bits are hexadecimal, 0xff000000 and 0x05000000. Handle 0x1234 masked gives 0,
    // which differs from the bits, so every handle used below fails the check.
    send(0, "object_handle_checking\nmask ff000000\nbits 5000000");
    clear_records();
    send(0x1234, "not for you");
    send(0, "create test_consumer\nhandle 77");
    send(0, "destroy\nhandle 4660");
    const std::vector<std::string> got = errors();
    ASSERT_EQ(3u, got.size());
    // Failures quote the handle, mask and bits in decimal: 4660 is 0x1234, 4278190080 is
    // 0xff000000 and 83886080 is 0x05000000.
    EXPECT_EQ("mf control handle check failed 4660 4278190080 83886080", got[0]);
    EXPECT_EQ(0u, got[1].rfind("mf create handle check failed 77 ", 0));
    EXPECT_EQ(0u, got[2].rfind("mf destroy handle check failed 4660 ", 0));
    // The refused create made no object.
    EXPECT_EQ(nullptr, mf_find_object(instance(), 77));
    send(0, "object_handle_checking");  // no keys: the check is off
    // After the check is off, draining the object shows that the refused text was never queued for
    // it.
    ASSERT_TRUE(drained(0x1234));
    {
        std::lock_guard<std::mutex> lock(object_state(0x1234)->mutex);
        EXPECT_TRUE(object_state(0x1234)->messages.empty());
    }
    destroy(0x1234);
}

TEST_F(GlobalMessages, CreateNamesAndRefusesALiveHandle)
{
    create(26, "test_consumer");
    // Without an object name, the tag is the type name followed by the handle in hexadecimal: 26
    // is 0x1a.
    EXPECT_STREQ("test_consumer_1a", mf_find_object(instance(), 26)->tag);
    // A second create for a live handle is refused and leaves the existing object, tag included,
    // unchanged.
    send(0, "create test_consumer\nhandle 26");
    EXPECT_TRUE(has_status(MF_STATUS_ERROR, "mf create of live handle 26 refused"));
    EXPECT_STREQ("test_consumer_1a", mf_find_object(instance(), 26)->tag);
    destroy(26);

    // With a name given, the tag is that name. Priority 2 and min throttle level 1 are taken as
    // given, and the max throttle level, not given, comes out as 6.
    send(0, "create test_consumer dec one\nhandle 27\npriority 2\nmin_throttle_level 1");
    ASSERT_TRUE(wait_until([] { return mf_find_object(instance(), 27) != nullptr; }));
    mf_object_t* o = mf_find_object(instance(), 27);
    EXPECT_STREQ("dec one", o->tag);
    EXPECT_EQ(2, o->throttle_priority);
    EXPECT_EQ(1, o->min_throttle_level);
    EXPECT_EQ(6, o->max_throttle_level);
    ASSERT_TRUE(drained(27));
    destroy(27);
}

TEST_F(GlobalMessages, SwitchesSetByMessages)
{
    // Starts from false so that the first "yes" has something to change.
    debug_new_rtp_write_pcap = false;
    send(0, "recording\nenabled yes");
    EXPECT_TRUE(debug_new_rtp_write_pcap);
    // Values are compared case-sensitively: "YES" is not "yes", so it turns the switch off.
    send(0, "recording\nenabled YES");
    EXPECT_FALSE(debug_new_rtp_write_pcap);

    mf_global_context* ctx = instance();
    send(0, "rtp_video_packet_pacing\nenabled yes");
    // Enabling clears both bypass bits in 0x40100, and the message without its key sets them
    // again.
    EXPECT_EQ(0u, mf_tx_packet_pacing_get_bypass_flags(&ctx->tx_pacing) & 0x40100u);
    send(0, "rtp_video_packet_pacing");
    EXPECT_EQ(0x40100u, mf_tx_packet_pacing_get_bypass_flags(&ctx->tx_pacing) & 0x40100u);

    send(0, "extra_debug\nsynchronize_debug on");
    EXPECT_TRUE(ctx->extra_debug);
    send(0, "extra_debug");
    EXPECT_TRUE(ctx->extra_debug);  // without the key nothing changes
    send(0, "extra_debug\nsynchronize_debug off");
    EXPECT_FALSE(ctx->extra_debug);

    // The target time only moves forward: the later, smaller target leaves the larger one in
    // place.
    const uint64_t before = ctx->async_run_target;
    send(0, "asynchronous_run\ntarget_time " + std::to_string(before + 9));
    send(0, "asynchronous_run\ntarget_time " + std::to_string(before + 5));
    EXPECT_EQ(before + 9, ctx->async_run_target);
}

TEST_F(GlobalMessages, StatusReportOnRequest)
{
    send(0, "request_status_report");
    // The report is waited for rather than expected as soon as send returns.
    EXPECT_TRUE(wait_until([] { return has_status_prefix(MF_STATUS_INFO, "Report\nReportPeriod "); }));
}

TEST_F(GlobalMessages, SetActivityParksAndWakesTheWorkers)
{
    mf_global_context* ctx = instance();
    // True when every worker that is not high priority has a keepalive parked flag equal to want.
    // High-priority workers are not checked.
    auto parked = [ctx](bool want) {
        for (int i = 0; i < ctx->num_worker_threads; ++i)
            if (!ctx->workers[i].high_priority &&
                __atomic_load_n(&ctx->workers[i].keepalive.parked, __ATOMIC_ACQUIRE) != want)
                return false;
        return true;
    };
    // sleep, idle and running set activity states 0, 1 and 2. sleep parks the workers, and running
    // wakes them.
    send(0, "set_activity\nstate sleep");
    EXPECT_EQ(0, ctx->activity_state);
    EXPECT_TRUE(wait_until([&] { return parked(true); }));
    send(0, "set_activity\nstate idle");
    EXPECT_EQ(1, ctx->activity_state);
    send(0, "set_activity\nstate running");
    EXPECT_EQ(2, ctx->activity_state);
    EXPECT_TRUE(wait_until([&] { return parked(false); }));
    // Data sent to a new object must reach it, which shows that the woken workers run. With false
    // as the last mf_data argument, the delivery is counted as data rather than as an RTP packet.
    create(0x5151, "test_consumer");
    mf_data(kFramework, 0x5151, reinterpret_cast<const uint8_t*>("abc"), 3, false);
    EXPECT_TRUE(wait_until([] { return object_state(0x5151)->data == 1; }));
    destroy(0x5151);
}

} // namespace
