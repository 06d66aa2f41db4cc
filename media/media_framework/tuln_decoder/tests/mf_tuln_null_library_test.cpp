// Both resilience objects over the null library, through the driver: RTP
// from ffmpeg posted to each of them is taken and nothing is dispatched;
// the decoder reports "TulnDecoderReport\n" every fifth second and the
// encoder "TulnEncoderReport\nReportPeriod n\n" every second one; after
// "json_report_enable" their JSON pairs go out instead; a connect between
// them finds neither an RTP output nor an RTP input.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>

#include "media/media_framework/audio_file/tests/mf_audio_file_fixture.h"
#include "media/media_framework/tuln_decoder/mf_tuln_decoder.h"
#include "media/media_framework/tuln_encoder/mf_tuln_encoder.h"

extern char** environ;

namespace mf_audio_file_test {
namespace {

constexpr mf_object_handle_t kDecoder = 0x7A01;
constexpr mf_object_handle_t kEncoder = 0x7A02;

// ffmpeg sending a μ-law tone as RTP to a loopback port, in real time.
pid_t start_rtp(uint16_t port)
{
    const std::string url = "rtp://127.0.0.1:" + std::to_string(port);
    const char* argv[] = {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=30", "-c:a", "pcm_mulaw", "-ar", "8000", "-f", "rtp",
                          url.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

std::vector<std::string> json_of(mf_object_handle_t object, const std::string& event)
{
    std::vector<std::string> out;
    for (const std::string& t : texts(object, MF_STATUS_JSON_REPORT))
        if (t.find("{\"event\":\"" + event + "\"") == 0)
            out.push_back(t);
    return out;
}

TEST(TulnNullLibrary, PacketsAreTakenAndOnlyTheReportsGoUp)
{
    ASSERT_TRUE(driver()->create(kDecoder, "tuln_decoder"));
    ASSERT_TRUE(driver()->create(kEncoder, "tuln_encoder"));
    const pid_t to_decoder = start_rtp(driver()->listen(kDecoder));
    const pid_t to_encoder = start_rtp(driver()->listen(kEncoder));
    ASSERT_GT(to_decoder, 0);
    ASSERT_GT(to_encoder, 0);

    // Text reports: the decoder's on its fifth periodic call, the encoder's on every second.
    ASSERT_TRUE(wait_until([] { return reports(kEncoder, "TulnEncoderReport").size() >= 3; }, 30000));
    ASSERT_TRUE(wait_until([] { return !reports(kDecoder, "TulnDecoderReport").empty(); }, 30000));
    // Two ffmpeg senders starting on a loaded machine may take seconds to send.
    EXPECT_TRUE(wait_until([] { return driver()->datagrams_in() > 100u; }, 30000)) << driver()->datagrams_in();
    for (const std::string& r : reports(kDecoder, "TulnDecoderReport"))
        EXPECT_EQ(r, "TulnDecoderReport\n");
    const std::vector<std::string> encoder_reports = reports(kEncoder, "TulnEncoderReport");
    const std::regex shape("TulnEncoderReport\nReportPeriod ([0-9]+)\n");
    // The engine keeps the tasks on a nominal one-second grid and may run one
    // late, which lengthens one period and shortens the next: each period is
    // about 2000 give or take a second, and their mean close to 2000.
    int sum = 0;
    for (size_t i = 0; i < encoder_reports.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(encoder_reports[i], m, shape)) << encoder_reports[i];
        if (i > 0) {  // the first covers the time since create
            EXPECT_GE(std::stoi(m[1]), 900);
            EXPECT_LE(std::stoi(m[1]), 3100);
            sum += std::stoi(m[1]);
        }
    }
    EXPECT_NEAR(double(sum) / double(encoder_reports.size() - 1), 2000.0, 550.0);
    EXPECT_TRUE(texts(kDecoder, MF_STATUS_JSON_REPORT).empty());

    // JSON reports instead of the texts.
    send(kDecoder, "json_report_enable", "tuln_decoder");
    send(kEncoder, "json_report_enable", "tuln_encoder");
    const size_t decoder_texts = reports(kDecoder, "TulnDecoderReport").size();
    const size_t encoder_texts = reports(kEncoder, "TulnEncoderReport").size();
    ASSERT_TRUE(wait_until([] { return !json_of(kDecoder, "SessionIngressReport").empty(); }, 30000));
    ASSERT_TRUE(wait_until([] { return !json_of(kEncoder, "SessionEgressReport").empty(); }, 30000));
    for (const std::string& j : json_of(kDecoder, "AudioStreamIngressReport"))
        EXPECT_EQ(j, "{\"event\":\"AudioStreamIngressReport\",\"report\":null}");
    for (const std::string& j : json_of(kDecoder, "SessionIngressReport"))
        EXPECT_EQ(j, "{\"event\":\"SessionIngressReport\",\"report\":null}");
    // Every call sends the stream report, every fifth the session report.
    EXPECT_GE(json_of(kDecoder, "AudioStreamIngressReport").size(),
              4 * json_of(kDecoder, "SessionIngressReport").size());
    for (const std::string& j : json_of(kEncoder, "AudioStreamEgressReport"))
        EXPECT_EQ(j, "{\"event\":\"AudioStreamEgressReport\",\"report\":null}");
    const std::regex session("\\{\"event\":\"SessionEgressReport\",\"report\":\\{\"reportPeriod\":([0-9]+)\\}\\}");
    std::smatch m;
    const std::string first = json_of(kEncoder, "SessionEgressReport")[0];
    ASSERT_TRUE(std::regex_match(first, m, session)) << first;
    EXPECT_GE(std::stoi(m[1]), 900);
    EXPECT_LE(std::stoi(m[1]), 3100);
    EXPECT_EQ(reports(kDecoder, "TulnDecoderReport").size(), decoder_texts);
    EXPECT_EQ(reports(kEncoder, "TulnEncoderReport").size(), encoder_texts);

    stop(to_decoder);
    stop(to_encoder);
    // Nothing was ever dispatched: no data, no RTP.
    for (const mf_testing::data_entry& d : driver()->data())
        EXPECT_TRUE(d.object != kDecoder && d.object != kEncoder) << d.tag;

    // No RTP output on the decoder, no RTP input on the encoder.
    driver()->connect(kDecoder, kEncoder);
    auto has = [](const std::string& text) {
        for (const mf_testing::status_entry& s : driver()->statuses())
            if (s.type == MF_STATUS_ERROR && s.text == text)
                return true;
        return false;
    };
    EXPECT_TRUE(wait_until([&] { return has("No rtp output.") && has("No rtp input."); }));
    for (mf_object_handle_t h : {kDecoder, kEncoder}) {
        std::vector<std::string> e;
        for (const std::string& t : texts(h, MF_STATUS_ERROR))
            // The driver turns ffmpeg's RTCP sender reports into the recorder's
            // "rtcp_lipsync" texts, which these types do not take.
            if (t.find("zz_applied_") == std::string::npos && t.find("Unrecognised tuln") != 0 &&
                t.find("No rtp") != 0 && t.find("rtcp_lipsync") == std::string::npos)
                e.push_back(t);
        EXPECT_TRUE(e.empty()) << e[0];
    }
    driver()->destroy(kDecoder);
    driver()->destroy(kEncoder);
}

} // namespace
} // namespace mf_audio_file_test
