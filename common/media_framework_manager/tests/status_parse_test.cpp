// Framework status texts into an entity's records: the values each key
// stores, what is rejected, what carries across lines, and the lines written
// on standard error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/media_framework_manager/media_framework_manager_entity.h"

namespace {

// Holds the entity, the result of the last text only, and everything written to standard error
// while parsing.
struct parsed
{
    MediaFrameworkManagerEntity entity;
    MediaFrameworkStatusParseResult result;
    std::string errors;
};

// Parses texts in turn into one fresh entity.
void parse_into(parsed& p, std::initializer_list<const char*> texts)
{
    // Capture spans every text, so a multi-text call collects the errors of all of them.
    testing::internal::CaptureStderr();
    for (const char* t : texts)
        p.result = media_framework_manager_parse_status(&p.entity, t);
    p.errors = testing::internal::GetCapturedStderr();
}

struct fresh : parsed
{
    // Resetting gives every field its starting value; channel host ids, for example, read
    // 0xFFFFFFFF afterwards.
    fresh() { entity.reset(); }
};

TEST(StatusParse, RegisterFillsTheCharacteristics)
{
    fresh p;
    // The lower-case key still matches, and the runs of spaces in the decoder list are kept as
    // single spaces.
    parse_into(p, {"Register\nNumberOfThreads 8\nmaxobjects 8192\nMaxBlobs 100\nUseIPP No\nUseGPU Yes\n"
                   "VideoDecoders h264 h264hp   vp8\nPipeType shared_mem\nCpu Intel Stepping 1 Model 167\n"
                   "CpuFeatures MMX SSE\nCpuProcessors 8\nCpuThreads 16\nCpuRating -5\nCpuVirtualized Yes\n"
                   "VMVendor KVMKVMKVM\nRDPSupported No\n"});
    const MediaFrameworkManagerEntityCharacteristics& c = p.entity.m_characteristics;
    EXPECT_EQ(p.errors, "");
    EXPECT_TRUE(p.result.updated);
    EXPECT_EQ(c.number_of_threads, 8);
    EXPECT_EQ(c.max_objects, 8192);
    EXPECT_EQ(c.max_blobs, 100);
    EXPECT_FALSE(c.use_ipp);
    EXPECT_TRUE(c.use_gpu);
    EXPECT_STREQ(c.video_decoders, "h264 h264hp vp8");
    EXPECT_STREQ(c.pipe_type, "shared_mem");
    EXPECT_EQ(c.cpu_processors, 8u);
    EXPECT_EQ(c.cpu_threads, 16u);
    EXPECT_EQ(c.cpu_rating, -5);
    EXPECT_TRUE(c.cpu_virtualized);
    EXPECT_STREQ(c.vm_vendor, "KVMKVMKVM");
}

TEST(StatusParse, RejectedValuesKeepTheFieldAndSayWhy)
{
    struct row
    {
        const char* text;
        const char* error;
    };
    // Each text has its own message, naming either the key or a parser state number.
    const row rows[] = {
        {"Register\nMaxObjects -3", "invalid RegisterMaxObjects value -3\n"},
        {"Register\nMaxStatusLength x1", "unable to parse TextState_RegisterMaxStatusLength \"x1\"\n"},
        {"Register\nUseIPP maybe", "invalid Yes / No value maybe in state 5\n"},
        {"Register\nCpuThreads many", "unable to parse CpuThreads \"many\"\n"},
        // An unknown key's value is tried as a key too.
        {"Register\nMaxObject 3",
         "unhandled TextState_RegisterInitial word \"MaxObject\"\nunhandled TextState_RegisterInitial word \"3\"\n"},
        {"Hello", "warning: unhandled status initial \"Hello\"\n"},
        {"Report\nBogusKey", "warning: unhandled status report initial \"BogusKey\"\n"},
        {"Report\nBlobsInUse -1", "invalid parse_entity_status_word value -1 in state 2\n"},
        {"Report\nNumObjects -1/7", "invalid parse_entity_status_num_objects state 0 value -1\n"},
        {"Report\nBufferStatsChannelType Other", "unable to parse StatsChannelType \"Other\" in state 2\n"},
        {"PingResponse\nSequenceNumber x", "unable to parse ping response sequence \"x\" in state 9\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        fresh p;
        // Non-zero presets show that a rejected value leaves the field as it was.
        p.entity.m_characteristics.max_objects = 10;
        p.entity.m_characteristics.max_status_length = 11;
        p.entity.m_characteristics.cpu_threads = 12;
        parse_into(p, {r.text});
        EXPECT_EQ(p.errors, r.error);
        EXPECT_EQ(p.entity.m_characteristics.max_objects, 10);
        EXPECT_EQ(p.entity.m_characteristics.max_status_length, 11);
        EXPECT_EQ(p.entity.m_characteristics.cpu_threads, 12u);
    }
    // A rejected numeric register value still counts as a registration value.
    fresh p;
    parse_into(p, {"Register\nMaxObjects -3"});
    // The registration still counts as updated although its value was refused.
    EXPECT_TRUE(p.result.updated);
    EXPECT_EQ(p.entity.m_status.num_objects[1], 0u);
    fresh q;
    // The two halves of NumObjects are taken one at a time: -1 is refused but 7 is still stored.
    parse_into(q, {"Report\nNumObjects -1/7"});
    EXPECT_EQ(q.entity.m_status.num_objects[1], 7u);
}

TEST(StatusParse, ReportValuesTotalsAndListsAcrossLines)
{
    fresh p;
    // Two reports go into one entity, showing which keys add up and which overwrite.
    parse_into(p, {"Report\nNumObjects 3/7\nLowPrioObjectAddFailures 2\nMfObjectSchedulings 1 2 3 4 5 6 7\n"
                   "ThrottleLevel 4\nVideoSurfaceMemoryInUse 123456789012\nReportPeriod 5000\n",
                   "Report\nLowPrioObjectAddFailures 2\nMfObjectSchedulings 9\nProcessCPU 1.5\nGPUCaps \"cuda nvenc\"\n"});
    const MediaFrameworkManagerEntityStatus& s = p.entity.m_status;
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(s.num_objects[0], 3u);
    EXPECT_EQ(s.num_objects[1], 7u);
    // The failure counts add up: 2 + 2 = 4.
    EXPECT_EQ(s.low_prio_object_add_failures, 4);
    // The second list stored its one value; the next line's key ended it.
    EXPECT_EQ(s.mf_object_schedulings[0], 9u);
    EXPECT_EQ(s.mf_object_schedulings[1], 2u);
    EXPECT_EQ(s.mf_object_schedulings[4], 5u);
    // ProcessCPU is stored scaled by 1000: 1.5 becomes 1500.
    EXPECT_EQ(s.process_cpu, 1500u);
    EXPECT_EQ(s.throttle_level, 4u);
    // The value exceeds 32 bits, so the field must hold 64.
    EXPECT_EQ(s.video_surface_memory_in_use, 123456789012ull);
    // The quotes are removed and the inner space kept.
    EXPECT_STREQ(p.entity.m_characteristics.gpu_caps, "cuda nvenc");
    EXPECT_TRUE(p.result.updated);
}

TEST(StatusParse, BufferStatisticsChannels)
{
    fresh multi;
    // Multi selects channel 0, so channel 1 keeps its reset value.
    parse_into(multi, {"Report\nBufferStatsChannelType Multi\nHostId 3\nTxDataPackets 10\nTxBufBusyMax 7"});
    EXPECT_TRUE(multi.result.buffer_stats);
    EXPECT_EQ(multi.entity.m_buffer_stats.channel[0].host_id, 3u);
    EXPECT_EQ(multi.entity.m_buffer_stats.channel[0].tx_data_packets, 10u);
    EXPECT_EQ(multi.entity.m_buffer_stats.channel[0].tx_buf_busy_max, 7u);
    EXPECT_EQ(multi.entity.m_buffer_stats.channel[1].host_id, 0xFFFFFFFFu);

    fresh both;
    // Ctrl selects channel 0 and Data channel 1; each following key fills the channel most
    // recently selected.
    parse_into(both, {"Report\nBufferStatsChannelType Ctrl\nHostId 1\nRxPackets 5\nBufferStatsChannelType Data\n"
                      "HostId 2\nRxPackets 6"});
    EXPECT_EQ(both.entity.m_buffer_stats.channel[0].rx_packets, 5u);
    EXPECT_EQ(both.entity.m_buffer_stats.channel[1].host_id, 2u);
    EXPECT_EQ(both.entity.m_buffer_stats.channel[1].rx_packets, 6u);

    // Channel keys without a selected channel are ignored.
    fresh none;
    parse_into(none, {"Report\nHostId 4"});
    // Without a selected channel, nothing marks buffer statistics as updated.
    EXPECT_FALSE(none.result.buffer_stats);
    EXPECT_EQ(none.entity.m_buffer_stats.channel[0].host_id, 0xFFFFFFFFu);
}

TEST(StatusParse, CodecListsAreCutAtTheirSizeWithOneLine)
{
    std::string text = "Register\nVideoEncoders";
    // The names come to 7 * 10 + 8 * 30 = 310 characters, well past the field.
    for (int i = 0; i < 40; i++)
        text += " codec" + std::to_string(i);
    text += "\nMaxBlobs 5";
    fresh p;
    parse_into(p, {text.c_str()});
    // The field holds 128 bytes with its terminator, so 127 characters are kept.
    EXPECT_EQ(strlen(p.entity.m_characteristics.video_encoders), 127u);
    EXPECT_EQ(p.errors.rfind("unable to handle media framework codecs list; ", 0), 0u) << p.errors;
    EXPECT_NE(p.errors.find(">= 128\n"), std::string::npos);
    // The list ended with its line.
    EXPECT_EQ(p.entity.m_characteristics.max_blobs, 5);
}

TEST(StatusParse, PingResponsesAndKeepAlive)
{
    fresh p;
    parse_into(p, {"PingResponse\nSequenceNumber 7\nTimestampLast 100\nTimestampNow 200\n"});
    EXPECT_TRUE(p.result.ping_response);
    EXPECT_EQ(p.entity.m_ping_data.sequence_number, 7u);
    EXPECT_EQ(p.entity.m_ping_data.timestamp_last, 100u);
    EXPECT_EQ(p.entity.m_ping_data.timestamp_now, 200u);

    fresh bare;
    parse_into(bare, {"PingResponse\n"});
    // A bare header with no fields does not count as a ping response.
    EXPECT_FALSE(bare.result.ping_response);

    fresh keep;
    keep.entity.m_characteristics.max_objects = 3;
    // KeepAlive changes nothing and writes nothing.
    parse_into(keep, {"KeepAlive\n"});
    EXPECT_FALSE(keep.result.updated);
    EXPECT_EQ(keep.errors, "");
    EXPECT_EQ(keep.entity.m_characteristics.max_objects, 3);
}

} // namespace
