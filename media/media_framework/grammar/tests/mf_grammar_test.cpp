// The grammar's value kinds that the audio decoder's vocabulary does not use
// (signed numbers, flags, keyword arguments), the bounded report writer
// with its overflow error, and JSON reports handed over as values.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/grammar/mf_grammar.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

// The record is a union holding one struct per message; the vocabulary's record_size covers the
// whole union, which the parser zeroes before setting defaults.
struct sample_record
{
    union {
        struct
        {
            uint32_t mode;  // argument word: 0 none, 1 fast, 2 slow, 3 other
            int32_t offset;
            int64_t big;
            bool hold;
            bool hold_present;
        } tune;
    };
};

const char* const kModes[] = {"fast", "slow", nullptr};
// The offset default -7 is kept as the bit pattern of an int64_t in the uint64_t default field;
// big has no default, so it stays 0 after zeroing, and only hold carries a presence flag.
const mf_key_t kTuneKeys[] = {
    MF_KEY_D(sample_record, "offset", MF_KEY_S32, tune.offset, uint64_t(int64_t(-7))),
    MF_KEY(sample_record, "big", MF_KEY_S64, tune.big),
    {"hold", MF_KEY_FLAG, 0, int32_t(offsetof(sample_record, tune.hold)), int32_t(offsetof(sample_record, tune.hold_present)),
     nullptr, 0},
};
const mf_message_vocabulary_t kMessages[] = {
    {"tune", kTuneKeys, 3, MF_ARGUMENT_WORD, int32_t(offsetof(sample_record, tune.mode)), kModes},
};
const mf_vocabulary_t kVocabulary = {"sample", kMessages, 1, sizeof(sample_record)};

// Sink callback: user is the test's error vector, and each worded error is appended in order.
void collect(void* user, const char* text)
{
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

TEST(Grammar, SignedFlagAndWordArgument)
{
    const struct
    {
        const char* text;
        uint32_t mode;
        int32_t offset;
        int64_t big;
        bool hold;
        std::vector<std::string> errors;
    } rows[] = {
        {"tune", 0, -7, 0, false, {}},
        {"tune fast and more", 1, -7, 0, false, {}},
        {"tune slow\noffset -12\nbig -9000000000\nhold", 2, -12, -9000000000LL, true, {}},
        {"tune sideways\nhold no", 3, -7, 0, true, {}},
        {"tune fast\noffset 2147483648", 1, -7, 0, false, {"Unable to parse 2147483648 for parameter tune.offset"}},
        {"tune fast\nbig -12x4", 1, -7, -12, false, {"Unable to parse -12x4 for parameter tune.big"}},
        {"tune fast\noffset --1", 1, -7, 0, false, {"Unable to parse --1 for parameter tune.offset"}},
    };
    // Traced cases: sideways is no mode word, so mode is 3; "hold no" still sets hold, since a
    // flag is set by giving the key whatever follows; 2147483648 exceeds int32_t, so offset keeps
    // its default -7; -12x4 stores -12 and still reports the error.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        sample_record r;
        // Fills the record with 0x5A bytes so that every expected 0 and false proves the parser
        // cleared it.
        memset(&r, 0x5A, sizeof(r));
        std::vector<std::string> errors;
        const mf_grammar_sink_t sink{collect, &errors};
        ASSERT_EQ(mf_grammar_parse(&kVocabulary, &r, text.data(), uint32_t(text.size()), &sink), 1u);
        EXPECT_EQ(r.tune.mode, row.mode);
        EXPECT_EQ(r.tune.offset, row.offset);
        EXPECT_EQ(r.tune.big, row.big);
        EXPECT_EQ(r.tune.hold, row.hold);
        // hold_present matches hold in every row, because only giving the key sets either.
        EXPECT_EQ(r.tune.hold_present, row.hold);
        EXPECT_EQ(errors, row.errors);
    }
}

// Several words on the first line and several values on one key line, each
// value parsed and reported on its own.
struct multi_record
{
    uint32_t words[2];  // 0 none; list one: top 1, bottom 2, other 3; list two: left 1, other 2
    uint16_t ratio[2];
    uint32_t ratio_count;
    int32_t roi[4];
    uint32_t roi_count;
    uint32_t edges[4];
    uint32_t edge_count;
    int16_t x;
};
// Two null-terminated lists one after the other, the final null making the empty list that ends
// them: the first word matches top or bottom, the second left.
const char* const kPlaceWords[] = {"top", "bottom", nullptr, "left", nullptr, nullptr};
const char* const kEdges[] = {"left", "right", nullptr};
const mf_key_t kMultiKeys[] = {
    MF_KEY_LIST_OF(multi_record, "ratio", MF_KEY_U16_LIST, ratio, ratio_count, 2, nullptr),
    MF_KEY_LIST_OF(multi_record, "roi", MF_KEY_S32_LIST, roi, roi_count, 4, nullptr),
    MF_KEY_LIST_OF(multi_record, "edges", MF_KEY_WORD_LIST, edges, edge_count, 4, kEdges),
    MF_KEY_D(multi_record, "x", MF_KEY_S16, x, uint64_t(int64_t(-2))),
};
const mf_message_vocabulary_t kMultiMessages[] = {
    {"place", kMultiKeys, 4, MF_ARGUMENT_WORDS, int32_t(offsetof(multi_record, words)), kPlaceWords},
};
const mf_vocabulary_t kMultiVocabulary = {"sample", kMultiMessages, 1, sizeof(multi_record)};

TEST(Grammar, FirstLineWordsAndMultiValueKeys)
{
    multi_record r;
    std::vector<std::string> errors;
    const mf_grammar_sink_t sink{collect, &errors};
    // Traced: bottom is word 2 of the first list and left word 1 of the second, while extra lies
    // beyond the lists; roi's fifth value 5 is dropped without an error; right is 2 and up, no
    // edge word, is 3; -300 fits an int16_t.
    char text[] = "place bottom left extra\nratio 16 x 9\nroi -1 2 3 4 5\nedges right up\nx -300";
    ASSERT_EQ(mf_grammar_parse(&kMultiVocabulary, &r, text, uint32_t(strlen(text)), &sink), 1u);
    EXPECT_EQ(r.words[0], 2u);
    EXPECT_EQ(r.words[1], 1u);
    EXPECT_EQ(r.ratio_count, 2u);  // the bad number counts and is reported; the 9 beyond two is ignored
    EXPECT_EQ(r.ratio[0], 16);
    EXPECT_EQ(r.ratio[1], 0);
    EXPECT_EQ(r.roi_count, 4u);
    EXPECT_EQ(r.roi[0], -1);
    EXPECT_EQ(r.roi[3], 4);
    EXPECT_EQ(r.edge_count, 2u);
    EXPECT_EQ(r.edges[0], 2u);
    EXPECT_EQ(r.edges[1], 3u);
    EXPECT_EQ(r.x, -300);
    EXPECT_EQ(errors, (std::vector<std::string>{"Unable to parse x for parameter place.ratio"}));

    // Parsing again into the same record shows it is reset: both words return to 0 and x to its
    // default -2.
    char plain[] = "place\nratio 5";
    ASSERT_EQ(mf_grammar_parse(&kMultiVocabulary, &r, plain, uint32_t(strlen(plain)), &sink), 1u);
    EXPECT_EQ(r.words[0], 0u);
    EXPECT_EQ(r.words[1], 0u);
    EXPECT_EQ(r.ratio_count, 1u);
    EXPECT_EQ(r.x, -2);
    // middle is not in the first list, so it numbers 3; no second word leaves 0.
    char odd[] = "place middle";
    ASSERT_EQ(mf_grammar_parse(&kMultiVocabulary, &r, odd, uint32_t(strlen(odd)), &sink), 1u);
    EXPECT_EQ(r.words[0], 3u);
    EXPECT_EQ(r.words[1], 0u);
}

TEST(Grammar, ErrorWordsAreBoundedByTheirLength)
{
    // A word at the very end of the counted text, without a NUL after it.
    char text[] = "tune fast\noffset 9x9XXXXXXXX";
    sample_record r;
    std::vector<std::string> errors;
    const mf_grammar_sink_t sink{collect, &errors};
    // The length stops after 9x9, so the X characters that follow in the buffer never reach the
    // error text.
    mf_grammar_parse(&kVocabulary, &r, text, uint32_t(strlen("tune fast\noffset 9x9")), &sink);
    EXPECT_EQ(errors, (std::vector<std::string>{"Unable to parse 9x9 for parameter tune.offset"}));
}

// ---- reports ----

struct status_line
{
    mf_object_handle_t object;
    mf_status_t type;
    std::string text;
};
// Guards g_statuses, which on_status and take share.
std::mutex g_mutex;
std::vector<status_line>* g_statuses = new std::vector<status_line>();

// A JSON report's pointer is only valid during this call, so the value is dumped to text here;
// other statuses are copied as text.
void on_status(mf_handle_t, mf_object_handle_t object, mf_status_t type, const char* text)
{
    std::string kept;
    if (type == MF_STATUS_JSON_REPORT) {
        // The pointer is the address of the JSON value itself.
        const nlohmann::json* value = reinterpret_cast<const nlohmann::json*>(text);
        kept = value != nullptr && value->is_object() ? value->dump() : "not a JSON value";
    } else {
        kept = text;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_statuses->push_back({object, type, std::move(kept)});
}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

// Sets up the framework once for all tests through a static initialiser, in a fixed order ending
// with mf_init; the context is then looked up by the same id passed to mf_init.
mf_global_context* framework()
{
    static mf_global_context* ctx = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "grammar test", 0xBEEF0255, "set_affinity=0", nullptr);
        return mf_get_global_context(0xBEEF0255);
    }();
    return ctx;
}

// Returns only report, error and JSON report statuses, but clears every kept status, so each call
// also discards what came before.
std::vector<status_line> take()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<status_line> out;
    for (const status_line& s : *g_statuses)
        if (s.type == MF_STATUS_REPORT || s.type == MF_STATUS_ERROR || s.type == MF_STATUS_JSON_REPORT)
            out.push_back(s);
    g_statuses->clear();
    return out;
}

TEST(Report, NameLineKeysAndOverflow)
{
    mf_global_context* ctx = framework();
    // Discards statuses left from earlier work before this test's report.
    take();
    // Static keeps the report's 16384-byte buffer off the stack.
    static mf_report_t report;
    mf_report_begin(&report, "EnergyReport");
    mf_report_appendf(&report, "Energy %d\nCsrc %x\n", -20, 0xabcu);
    mf_report_send(ctx, 0x42, &report);
    std::vector<status_line> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].object, 0x42u);
    EXPECT_EQ(sent[0].text, "EnergyReport\nEnergy -20\nCsrc abc\n");

    // Exactly 16382 characters still fit without the error.
    mf_report_begin(&report, "DecoderReport");
    // 16368 x characters after the 14 characters of "DecoderReport\n" make exactly 16382, the
    // largest length sent without the error.
    mf_report_appendf(&report, "%s", std::string(16382 - 14, 'x').c_str());
    ASSERT_EQ(report.length, 16382u);
    mf_report_send(ctx, 0x42, &report);
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, MF_STATUS_REPORT);

    // One more: the overflow error first, with handle 0, then the cut report.
    mf_report_begin(&report, "DecoderReport");
    mf_report_appendf(&report, "%s", std::string(16383 - 14, 'x').c_str());
    // 16369 x characters already make 16383; "Tail 1\n" writes nothing more but adds 7 to the
    // length, giving the 16390 in the error.
    mf_report_appendf(&report, "Tail %d\n", 1);
    mf_report_send(ctx, 0x42, &report);
    sent = take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, MF_STATUS_ERROR);
    // The overflow error is raised with handle 0, not the report's handle.
    EXPECT_EQ(sent[0].object, 0u);
    EXPECT_EQ(sent[0].text, "mf report overflow DecoderReport (16390/16383)");
    EXPECT_EQ(sent[1].type, MF_STATUS_REPORT);
    // Send terminates the text at the buffer's last byte, leaving 16383 characters.
    EXPECT_EQ(sent[1].text.size(), 16383u);
}

TEST(Report, JsonReportsCarryTheAddressOfTheirValue)
{
    mf_global_context* ctx = framework();
    take();
    mf_send_json_report(ctx, 0x43, "VideoChannelReport", nlohmann::json{{"streams", 2}, {"active", "a b"}});
    std::vector<status_line> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].object, 0x43u);
    EXPECT_EQ(sent[0].type, MF_STATUS_JSON_REPORT);
    // nlohmann::json sorts object keys when dumping, so active comes before streams.
    EXPECT_EQ(sent[0].text, R"({"event":"VideoChannelReport","report":{"active":"a b","streams":2}})");
}

} // namespace
