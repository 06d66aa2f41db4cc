// RTP capture files (writer, reader, length and random access) and the pcap
// output, read back by capinfos and tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cmake/zq_test_file.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"

namespace {

// Fixture that gives each test a fresh directory under /tmp and makes it the media debug file
// path. Writers given bare names such as capture.rtp, and the pcap output, therefore land inside
// it, and TearDown deletes the whole directory afterwards.
class CaptureDir : public ::testing::Test
{
protected:
    // mkdtemp fills in the XXXXXX suffix in place and creates the directory, returning null on
    // failure, which the ASSERT turns into a failed test. The debug path is passed with a trailing
    // slash, and the tests then find the writer's files as dir plus the bare name.
    void SetUp() override
    {
        char templ[] = "/tmp/rtp_file_testXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        media_set_debug_file_path((dir + "/").c_str());
    }
    // The directory name is single-quoted for the shell, and the mkdtemp template contains no
    // quote character.
    void TearDown() override { run_command("rm -rf '" + dir + "'"); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Returns the full paths of the entries whose names end in suffix and are strictly longer than
    // it, so an entry named exactly ".pcap" is not counted. The order is whatever readdir yields.
    std::vector<std::string> files(const std::string& suffix) const
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
        return out;
    }

    std::string dir;
};

std::vector<uint8_t> read_all(const std::string& p)
{
    return zq_test_read_file(p);
}

// Reads n bytes as a little-endian integer, folding from the last byte down. For example, {0x0F,
// 0, 0, 0} with n = 4 gives 15.
uint64_t le(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Appends one record in the layout the reader parses: an 8-byte little-endian time, a 4-byte
// little-endian length, then the packet bytes. The sentinel 0xFFFFFFFF means "use bytes.size()".
// Any other stated_length is written as given, so a test can declare 20000 bytes with none
// following.
void append_record(std::vector<uint8_t>& file, uint64_t time, const std::vector<uint8_t>& bytes,
                   uint32_t stated_length = 0xFFFFFFFF)
{
    for (int i = 0; i < 8; ++i)
        file.push_back(uint8_t(time >> (8 * i)));
    const uint32_t n = stated_length != 0xFFFFFFFF ? stated_length : uint32_t(bytes.size());
    for (int i = 0; i < 4; ++i)
        file.push_back(uint8_t(n >> (8 * i)));
    file.insert(file.end(), bytes.begin(), bytes.end());
}

// Binary write that replaces any existing file at p.
void write_file(const std::string& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Collects what the reader's callbacks report, with the Playback itself passed as the user
// pointer. The SSRC is assembled big-endian from bytes 8 to 11 of the RTP header. x_timestamp is
// the reader's running timeline, not the raw header value.
struct Playback
{
    std::vector<uint16_t> sequences;
    std::vector<uint32_t> ssrcs;
    std::vector<uint64_t> timestamps;
    int ends = 0;
    static void on_packet(void* user, rtp_packet_t* p)
    {
        Playback* pb = static_cast<Playback*>(user);
        pb->sequences.push_back(p->sequence_number);
        pb->ssrcs.push_back(uint32_t(p->data[8] << 24 | p->data[9] << 16 | p->data[10] << 8 | p->data[11]));
        pb->timestamps.push_back(p->x_timestamp);
    }
    static void on_end(void* user) { static_cast<Playback*>(user)->ends++; }
};

} // namespace

// The writer's third argument set to true stores record times derived from RTP timestamps,
// relative to the first packet. The steps 1000→1900→3700 are 900 and 2700 ticks. The expectations
// show these as 10000 and 30000, so the times are in microseconds at 90 kHz.
TEST_F(CaptureDir, WriterInRtpTimeMode)
{
    rtp_file_writer_t* wr = rtp_file_writer_create(nullptr, "capture.rtp", true);
    for (uint32_t ts : {1000u, 1900u, 3700u}) {
        const std::vector<uint8_t> b = rtp_bytes(96, 1, ts, 5, {1, 2, 3});
        rtp_packet_t* p = rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "t", false);
        rtp_file_writer_write(wr, p);
        rtp_packet_destroy(p);
    }
    EXPECT_EQ(wr->count, 3u);
    rtp_file_writer_destroy(wr);
    const std::vector<uint8_t> f = read_all(path("capture.rtp"));
    // Each record is a 12-byte record header plus the 15-byte packet (12-byte RTP header and 3
    // payload bytes), so the records start at offsets 0, 27 and 54.
    ASSERT_EQ(f.size(), 3u * (12 + 15));
    EXPECT_EQ(le(&f[0], 8), 0u);
    EXPECT_EQ(le(&f[27], 8), 10000u);
    EXPECT_EQ(le(&f[54], 8), 30000u);
    EXPECT_EQ(le(&f[8], 4), 15u);
    // 0x80 is the first header byte of the stored packet: RTP version 2, with no padding,
    // extension or CSRCs.
    EXPECT_EQ(f[12], 0x80);
    struct stat st;
    ASSERT_EQ(stat(path("capture.rtp").c_str(), &st), 0);
    // The writer creates its file readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The last record's time, 30000 µs, reports as 30 ms.
    EXPECT_EQ(rtp_file_length_milliseconds(path("capture.rtp").c_str()), 30u);
}

// Every name is refused: one leaving the directory, one in a subdirectory, an existing file, a
// symlink and an empty name. The writer is still returned and accepts both kinds of write, but its
// count stays 0 and nothing is created or changed.
TEST_F(CaptureDir, WriterWithoutFileRecordsNothing)
{
    write_file(path("exists.rtp"), {1, 2, 3});
    // The link points at a file that does not exist yet. If the writer followed the link, target
    // would appear, and the check below would catch it.
    ASSERT_EQ(symlink(path("target").c_str(), path("link.rtp").c_str()), 0);
    for (const char* name : {"../escape.rtp", "sub/x.rtp", "exists.rtp", "link.rtp", ""}) {
        rtp_file_writer_t* wr = rtp_file_writer_create(nullptr, name, false);
        const std::vector<uint8_t> b = rtp_bytes(96, 1, 1, 1, {});
        // Only the 12 header bytes are passed: the payload is empty.
        rtp_packet_t* p = rtp_packet_create_copy(nullptr, b.data(), 12, "t", false);
        rtp_file_writer_write(wr, p);
        rtp_file_writer_write_with_playout_time(wr, p, 5);
        EXPECT_EQ(wr->count, 0u) << name;
        rtp_packet_destroy(p);
        rtp_file_writer_destroy(wr);
    }
    EXPECT_EQ(read_all(path("exists.rtp")).size(), 3u);
    EXPECT_NE(access(path("target").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/../escape.rtp").c_str(), F_OK), 0);
}

// The six records contain a jump in sequence numbers from 11 to 111, a repeated 112 and a
// timestamp that goes backwards from 300 to 250.
TEST_F(CaptureDir, ReaderPlaysInBatchesAndRewrites)
{
    std::vector<uint8_t> file;
    const uint16_t seqs[] = {10, 11, 111, 112, 112, 113};
    const uint32_t stamps[] = {100, 200, 300, 250, 400, 500};
    for (int i = 0; i < 6; ++i)
        append_record(file, 1000 + i, rtp_bytes(96, seqs[i], stamps[i], 0x55, std::vector<uint8_t>(8, 1)));
    write_file(path("play.rtp"), file);

    Playback plain;
    rtp_file_reader_t* rd = rtp_file_reader_create(nullptr, path("play.rtp").c_str(), &plain, Playback::on_packet,
                                                   Playback::on_end, false, false, false);
    rtp_file_reader_run(rd);
    // Without rewriting, sequence numbers pass through untouched, including the gap and the
    // repeat.
    EXPECT_EQ(plain.sequences, (std::vector<uint16_t>{10, 11, 111, 112, 112, 113}));
    EXPECT_EQ(plain.ssrcs[0], 0x55u);
    // A backwards timestamp advances the timeline by 3000.
    EXPECT_EQ(plain.timestamps, (std::vector<uint64_t>{100, 200, 300, 3300, 3450, 3550}));
    // After the jump, the timeline follows raw differences from the backward value: 400 − 250 =
    // 150 gives 3450, and 500 − 400 = 100 gives 3550. The end callback fires exactly once.
    EXPECT_EQ(plain.ends, 1);
    rtp_file_reader_destroy(rd);

    Playback rewritten;
    // With the last flag true, the sequences are renumbered from 0. The gap collapses to
    // consecutive numbers, while the repeat keeps an equal number (112, 112 become 3, 3). Every
    // packet also carries the reader's own SSRC.
    rd = rtp_file_reader_create(nullptr, path("play.rtp").c_str(), &rewritten, Playback::on_packet, Playback::on_end,
                                false, false, true);
    rtp_file_reader_run(rd);
    EXPECT_EQ(rewritten.sequences, (std::vector<uint16_t>{0, 1, 2, 3, 3, 4}));
    EXPECT_EQ(rewritten.ssrcs[0], rd->ssrc);
    EXPECT_EQ(rewritten.ssrcs[5], rd->ssrc);
    rtp_file_reader_destroy(rd);
}

// One run delivers at most ten records. The next run delivers the remaining two and signals the
// end. A further run starts again at the first record, which is why sequence number 0 reappears at
// position 12.
TEST_F(CaptureDir, ReaderStopsAfterTenRecordsAndRestartsAfterTheEnd)
{
    std::vector<uint8_t> file;
    for (int i = 0; i < 12; ++i)
        append_record(file, uint64_t(i) * 1000, rtp_bytes(96, uint16_t(i), uint32_t(i) * 90, 1, {}));
    write_file(path("twelve.rtp"), file);
    // The file is loaded into memory here. Unlinking it afterwards shows that the reader plays
    // from the cached copy rather than from disk.
    rtp_file_reader_cache_file(path("twelve.rtp").c_str());
    unlink(path("twelve.rtp").c_str());  // the cached copy plays on
    Playback pb;
    rtp_file_reader_t* rd = rtp_file_reader_create(nullptr, path("twelve.rtp").c_str(), &pb, Playback::on_packet,
                                                   Playback::on_end, false, false, false);
    EXPECT_TRUE(rd->cached);
    rtp_file_reader_run(rd);
    EXPECT_EQ(pb.sequences.size(), 10u);
    EXPECT_EQ(pb.ends, 0);
    rtp_file_reader_run(rd);
    EXPECT_EQ(pb.sequences.size(), 12u);
    EXPECT_EQ(pb.ends, 1);
    rtp_file_reader_run(rd);
    EXPECT_EQ(pb.sequences.size(), 22u);
    EXPECT_EQ(pb.sequences[12], 0);
    rtp_file_reader_destroy(rd);
}

// A record that declares more bytes than the reader accepts stops playback after the good record
// before it, with a message on stdout and one end callback. A missing file produces the end
// callback and no packets.
TEST_F(CaptureDir, ReaderEndsOnBadRecordsAndMissingFiles)
{
    std::vector<uint8_t> file;
    append_record(file, 0, rtp_bytes(96, 1, 1, 1, {}));
    append_record(file, 5, {}, 20000);
    write_file(path("long.rtp"), file);
    Playback pb;
    rtp_file_reader_t* rd = rtp_file_reader_create(nullptr, path("long.rtp").c_str(), &pb, Playback::on_packet,
                                                   Playback::on_end, false, false, false);
    testing::internal::CaptureStdout();
    rtp_file_reader_run(rd);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RTP packet length too large - length: 20000"), std::string::npos) << out;
    EXPECT_EQ(pb.sequences.size(), 1u);
    EXPECT_EQ(pb.ends, 1);
    rtp_file_reader_destroy(rd);

    Playback missing;
    rd = rtp_file_reader_create(nullptr, path("none.rtp").c_str(), &missing, Playback::on_packet, Playback::on_end,
                                false, false, false);
    rtp_file_reader_run(rd);
    EXPECT_EQ(missing.ends, 1);
    EXPECT_TRUE(missing.sequences.empty());
    rtp_file_reader_destroy(rd);

    // Random access: the over-long record gives null with offset and time 0.
    uint32_t offset = 0;
    // The value 9 is only a marker, so the test can show that the call overwrites time.
    uint64_t time = 9;
    // Offset 0 reads the first record. The offset then moves past it, 12 record-header bytes plus
    // the 12-byte packet giving 24, and time takes that record's stored 0.
    rtp_packet_t* p = rtp_file_get_packet(path("long.rtp").c_str(), &offset, &time);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(offset, 24u);
    EXPECT_EQ(time, 0u);
    rtp_packet_destroy(p);
    // The marker is reset so the failing call below is seen to clear time as well.
    time = 9;
    EXPECT_EQ(rtp_file_get_packet(path("long.rtp").c_str(), &offset, &time), nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(time, 0u);
    // A file containing a bad record, and a missing file, both report a length of 0 ms.
    EXPECT_EQ(rtp_file_length_milliseconds(path("long.rtp").c_str()), 0u);
    EXPECT_EQ(rtp_file_length_milliseconds(path("none.rtp").c_str()), 0u);
    EXPECT_EQ(rtp_file_get_packet(path("none.rtp").c_str(), &offset, &time), nullptr);
}

// Records 20 ms apart are played in real time from another thread, so the counters are atomic. The
// test polls up to 2000 × 5 ms for the end. The checks are lower bounds because more callbacks may
// arrive before the reader is destroyed.
TEST_F(CaptureDir, ReaderInRealTimeOnThePollThread)
{
    std::vector<uint8_t> file;
    for (int i = 0; i < 3; ++i)
        append_record(file, uint64_t(i) * 20000, rtp_bytes(96, uint16_t(i), 0, 1, {}));
    write_file(path("rt.rtp"), file);
    struct Shared
    {
        std::atomic<int> packets{0};
        std::atomic<int> ends{0};
    } shared;
    rtp_file_reader_t* rd = rtp_file_reader_create(
        nullptr, path("rt.rtp").c_str(), &shared,
        [](void* u, rtp_packet_t*) { static_cast<Shared*>(u)->packets++; },
        [](void* u) { static_cast<Shared*>(u)->ends++; }, true, true, false);
    for (int i = 0; i < 2000 && shared.ends.load() == 0; ++i)
        usleep(5000);
    EXPECT_GE(shared.packets.load(), 3);
    EXPECT_GE(shared.ends.load(), 1);
    rtp_file_reader_destroy(rd);
    usleep(20000);  // a deregistered entry may run once more
}

// Pcap output opens only on the first video packet. Audio written earlier is dropped, and audio
// written afterwards is kept. The later file name, "capture", is the one used, inside the debug
// directory.
TEST_F(CaptureDir, PcapOpensOnVideoAndAnalysersDecodeIt)
{
    rtp_to_pcap_set_filename("../outside");
    rtp_to_pcap_set_filename("capture");
    rtp_to_pcap_write_enable(true);
    std::vector<uint8_t> payload(88, 0x65);
    payload[0] = 0x65;  // H.264 IDR slice NAL header
    // Twenty payload bytes are used for the audio packet, 76 for the video packet.
    rtp_packet_t* audio = rtp_packet_create(nullptr, 111, 0, 1, 960, 0xA0, payload.data(), 20, nullptr, 0);
    audio->flags |= RTP_PACKET_IS_AUDIO;
    rtp_to_pcap_write_rtp_packet(audio);
    EXPECT_TRUE(files(".pcap").empty());

    rtp_packet_t* video = rtp_packet_create(nullptr, 100, 1, 7, 9000, 0xB0, payload.data(), 76, nullptr, 0);
    video->flags |= RTP_PACKET_IS_VIDEO;
    const uint8_t id = 0x20;
    // Appending may move the packet, so the returned pointer replaces the old one, and null means
    // the append failed.
    video = rtp_packet_append_rfc5285(video, 3, &id, 1);
    ASSERT_NE(video, nullptr);
    const uint8_t mid[] = {'v', '1'};
    video = rtp_packet_append_rfc5285(video, 5, mid, 2);
    ASSERT_NE(video, nullptr);
    // 100 = 12 header + 76 payload + 12 extension bytes: the 4-byte extension header plus the
    // elements (1+1) and (1+2) padded from 5 to 8.
    ASSERT_EQ(video->length, 100);
    rtp_to_pcap_write_rtp_packet(video);
    rtp_to_pcap_write_rtp_packet(audio);
    // Closing the capture and then disabling writing leaves later tests with the pcap output off.
    rtp_to_pcap_finish();
    rtp_to_pcap_write_enable(false);
    rtp_packet_destroy(audio);
    rtp_packet_destroy(video);

    const std::vector<std::string> pcaps = files(".pcap");
    ASSERT_EQ(pcaps.size(), 1u);
    EXPECT_EQ(pcaps[0].find(dir + "/capture_"), 0u) << pcaps[0];
    const std::vector<uint8_t> f = read_all(pcaps[0]);
    // The file must hold at least the 24-byte global header, one 16-byte record header and 42
    // bytes of Ethernet, IP and UDP headers.
    ASSERT_GT(f.size(), 24u + 16 + 42);
    EXPECT_EQ(le(&f[0], 4), 0xA1B2C3D4u);
    // 0xA1B2C3D4 is the pcap magic number. The first record is the SIP/SDP packet, so its captured
    // length (at offset 8 of its record header) is skipped to reach the video record.
    const size_t opening = 24 + 16 + le(&f[24 + 8], 4);
    // 42 = 14 Ethernet + 20 IP + 8 UDP bytes ahead of the 100-byte RTP packet.
    EXPECT_EQ(le(&f[opening + 8], 4), 100u + 42);  // captured length
    // Offset 16 skips the record header; the IP total length sits 2 bytes into the IP header,
    // after the 14 Ethernet bytes.
    EXPECT_EQ(f[opening + 16 + 16] << 8 | f[opening + 16 + 17], 100 + 28);  // IP total length
    EXPECT_EQ(f[opening + 16 + 38] << 8 | f[opening + 16 + 39], 100 + 8);   // UDP length
    EXPECT_EQ(f[opening + 16 + 42 + 1], 0x80 | 96);  // marker kept, payload type rewritten

    int status = -1;
    // capinfos -c prints the packet count. The three packets are the SIP/SDP packet, the video
    // packet and the later audio packet.
    const std::string info = run_command("capinfos -c '" + pcaps[0] + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("Number of packets:   3"), std::string::npos) << info;

    // Port 800 is decoded as SIP so the SDP can be read, and the SDP announces video on port 1000
    // with payload type 96.
    const std::string sip = run_command("tshark -r '" + pcaps[0] +
                                        "' -d udp.port==800,sip -T fields -e frame.protocols -e sdp.media 2>&1");
    EXPECT_NE(sip.find("sip:sdp"), std::string::npos) << sip;
    EXPECT_NE(sip.find("video 1000 RTP/AVP 96"), std::string::npos) << sip;
    const std::string rtp = run_command("tshark -r '" + pcaps[0] +
                                        "' -d udp.port==800,sip -Y udp.port==1000 -T fields -e frame.protocols "
                                        "-e rtp.p_type -e rtp.ext.rfc5285.id 2>&1");
    EXPECT_NE(rtp.find("rtp:h264"), std::string::npos) << rtp;
    // In the tab-separated fields, the payload type is 96 and the extension IDs are 3 and 5, in
    // that order.
    EXPECT_NE(rtp.find("\t96\t3,5"), std::string::npos) << rtp;
    const std::string audio_line = run_command("tshark -r '" + pcaps[0] +
                                               "' -d udp.port==800,sip -Y udp.port==1002 -T fields -e rtp.p_type 2>/dev/null");
    // Audio on port 1002 has its payload type 111 rewritten to 98.
    EXPECT_EQ(audio_line, "98\n");
}
