// The entry's tables: command-line options and exit codes, the help text, the
// address preference, syslog lines and priorities, and the configuration values.
#include "apps/quenda/build/quenda_entry.h"
#include "apps/quenda/build/quenda_options.h"
#include "common/network_interface/network_interface.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

namespace {

using namespace Quenda::Entry;

// The outcome of one parseCommandLine call: whether to go on, the options it filled in, and the
// error, exit status and output text it wrote.
struct Parsed
{
    bool go;
    Options options;
    std::string error;
    // Starts at -1 so that a test can tell whether the parser set a status; the refusal and
    // help-only tests expect 1 and 0.
    int status = -1;
    std::string out;
};

// Takes the arguments by value and puts "quenda" in front as argv[0], so callers list only the
// options. The mode is preset before parsing, so a test can see whether an option replaced it or
// left it alone.
Parsed parse(std::vector<const char*> arguments, int32_t presetMode = 0)
{
    arguments.insert(arguments.begin(), "quenda");
    Parsed p;
    p.options.parameters.mode = presetMode;
    p.go = parseCommandLine(int(arguments.size()), arguments.data(), &p.options, &p.error, &p.status, &p.out);
    return p;
}

// With no options, every field keeps its default. The output stays empty because only a max-calls
// override or help writes to it.
TEST(EntryOptions, DefaultsWithoutOptions)
{
    const Parsed p = parse({});
    ASSERT_TRUE(p.go);
    const Quenda::Cmgr::Parameters& r = p.options.parameters;
    EXPECT_EQ(r.resolution, Quenda::Cmgr::RESOLUTION_720P);
    EXPECT_EQ(r.mode, Quenda::Cmgr::MODE_RECORDER);
    EXPECT_EQ(r.sipPort, 5060);
    EXPECT_EQ(r.sipsPort, 5061);
    EXPECT_EQ(r.maxCalls, -1);
    EXPECT_EQ(r.callBandwidth, 0u);
    EXPECT_TRUE(r.acceptIncomingCalls);
    EXPECT_TRUE(p.out.empty());
}

TEST(EntryOptions, EachOptionSetsItsField)
{
    // Option names ignore case and take any number of leading dashes, even none, as "--SIP-port"
    // and "sips-port" show. "-local-address" may be repeated, and it keeps every value, in order,
    // IPv4 and IPv6 alike.
    const Parsed p = parse({"--SIP-port", "7000", "sips-port", "70001", "-recording-dir", "/rec/x", "-OVERWRITE",
                            "-allow-default-recording-path", "-resolution", "AUDIO", "-call-trace", "-media-trace",
                            "-sip-trace", "-async-trace", "-max-calls", "500", "-call-bandwidth", "1500",
                            "-local-address", "127.0.0.2", "-local-address", "::1", "-local-address", "127.0.0.3",
                            "-streamer"});
    ASSERT_TRUE(p.go) << p.error;
    const Quenda::Cmgr::Parameters& r = p.options.parameters;
    EXPECT_EQ(r.sipPort, 7000);
    // The port keeps only its low 16 bits: 70001 - 65536 = 4465.
    EXPECT_EQ(r.sipsPort, uint16_t(70001)) << "low 16 bits";
    EXPECT_EQ(r.recordingDirectory, "/rec/x");
    EXPECT_TRUE(r.overwrite);
    EXPECT_TRUE(r.allowDefaultRecordingPath);
    EXPECT_EQ(r.resolution, Quenda::Cmgr::RESOLUTION_AUDIO_ONLY);
    EXPECT_TRUE(r.callTrace);
    EXPECT_TRUE(r.mediaTrace);
    EXPECT_TRUE(p.options.sipTrace);
    EXPECT_TRUE(p.options.asyncTrace);
    EXPECT_EQ(r.maxCalls, 500);
    // The option is in Kbps and the field is in bits per second: 1500 × 1000 = 1500000.
    EXPECT_EQ(r.callBandwidth, 1500000u);
    EXPECT_EQ(r.mode, Quenda::Cmgr::MODE_STREAMER);
    ASSERT_EQ(p.options.localAddressOverrides.size(), 3u);
    EXPECT_EQ(ipAddressToStdString(&p.options.localAddressOverrides[0]), "127.0.0.2");
    // Only the max-calls override is echoed to the output.
    EXPECT_EQ(p.out, "got max calls override = 500\n");
}

// Each case starts from mode 2 and shows one rule. The last mode option wins. A negative max-calls
// leaves -1. "3x" keeps its leading digits, 3. A non-numeric port becomes 0. A repeated port keeps
// the last value. A value option with no value after it changes nothing.
TEST(EntryOptions, ValuesAndOrder)
{
    struct Case
    {
        std::vector<const char*> arguments;
        int32_t mode;
        int32_t maxCalls;
        uint16_t sipPort;
    };
    // Mode 2 is preset, as the test program does.
    const std::vector<Case> cases = {
        {{"-streamer", "-recorder"}, 0, -1, 5060},
        {{"-max-calls", "-1"}, 2, -1, 5060},
        {{"-max-calls", "-7"}, 2, -1, 5060},
        {{"-max-calls", "0"}, 2, 0, 5060},
        {{"-max-calls", "3x"}, 2, 3, 5060},
        {{"-sip-port", "abc"}, 2, -1, 0},
        {{"-sip-port", "5062", "-sip-port", "5063"}, 2, -1, 5063},
        {{"-sip-port"}, 2, -1, 5060},  // a value option standing last is ignored
        {{"recorder"}, 0, -1, 5060},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.arguments, 2);
        ASSERT_TRUE(p.go) << p.error;
        // Only the first argument is printed, to say which case failed.
        EXPECT_EQ(p.options.parameters.mode, c.mode) << c.arguments[0];
        EXPECT_EQ(p.options.parameters.maxCalls, c.maxCalls) << c.arguments[0];
        EXPECT_EQ(p.options.parameters.sipPort, c.sipPort) << c.arguments[0];
    }
}

TEST(EntryOptions, RefusalsAndExitStatus)
{
    struct Case
    {
        std::vector<const char*> arguments;
        std::string error;
    };
    // Each refusal stops the run with status 1 and a one-line message quoting the bad argument.
    // 501 is refused because max-calls allows at most 500.
    const std::vector<Case> cases = {
        {{"-frobnicate"}, "unrecognised option \"-frobnicate\"\n"},
        {{"-sip-port", "1", "---x"}, "unrecognised option \"---x\"\n"},
        {{"-local-address", "300.1.1.1"}, "invalid local IP address override \"300.1.1.1\"\n"},
        {{"-resolution", "4k"}, "invalid resolution \"4k\"\n"},
        {{"-max-calls", "501"}, "invalid max calls \"501\": at most 500 calls are supported\n"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.arguments);
        EXPECT_FALSE(p.go) << c.error;
        EXPECT_EQ(p.status, 1) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(EntryOptions, HelpAloneExitsZeroAndHelpWithOthersGoesOn)
{
    // Help alone, in any case and with or without dashes, prints the help text and stops with
    // status 0.
    for (const char* spelling : {"-help", "help", "--HELP"}) {
        const Parsed p = parse({spelling});
        EXPECT_FALSE(p.go) << spelling;
        EXPECT_EQ(p.status, 0) << spelling;
        EXPECT_EQ(p.out, helpText()) << spelling;
    }
    // Help with other options still prints the text, but parsing goes on and the other options
    // take effect.
    const Parsed p = parse({"-help", "-streamer"});
    EXPECT_TRUE(p.go);
    EXPECT_EQ(p.out, helpText());
    EXPECT_EQ(p.options.parameters.mode, Quenda::Cmgr::MODE_STREAMER);

    const std::string text = helpText();
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // the options heading.
    EXPECT_EQ(text.rfind("options:\n -help: show this help\n", 0), 0u);
    EXPECT_NE(text.find(" -max-calls: override the maximum number of calls supported (0-500, ignored if config "
                        "exists)\n"),
              std::string::npos);
    EXPECT_NE(text.find(" -call-bandwidth: the max bandwidth each call gets in Kbps\n"), std::string::npos);
}

TEST(EntryOptions, QuendaMainHelpOnlyReturnsZeroAndBadOptionOne)
{
    // Writable char arrays, because quendaMain takes char* arguments; each argv ends with a null
    // entry.
    char name[] = "quenda";
    char help[] = "-help";
    char* helpArgv[] = {name, help, nullptr};
    testing::internal::CaptureStdout();
    // Help alone goes to standard output and the call returns 0. A bad option goes to standard
    // error and the call returns 1.
    EXPECT_EQ(quendaMain(2, helpArgv, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), helpText());

    char bad[] = "-nope";
    char* badArgv[] = {name, bad, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(quendaMain(2, badArgv, 2), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognised option \"-nope\"\n");
}

// Builds an interface entry for the address. By default it is wired, not wireless, not
// point-to-point and not preferred, so each case changes only the attribute it tests.
InterfaceStatus status(const char* address, bool preferred = false, bool wired = true, bool wireless = false,
                       bool pointToPoint = false)
{
    InterfaceStatus s;
    ipAddressFromString(&s.address, std::string(address));
    s.preferred = preferred;
    s.wired = wired;
    s.wireless = wireless;
    s.point_to_point = pointToPoint;
    return s;
}

// Each case changes one attribute between the candidate and the current choice. Being preferred,
// wired, not wireless and not point-to-point each make a candidate better. So does an address
// family that matches wantIpv6, and so does being outside 192.168/16 or 169.254/16. When nothing
// differs, the current choice stays.
TEST(EntryAddresses, IpAddressBetter)
{
    struct Case
    {
        const char* name;
        InterfaceStatus candidate;
        InterfaceStatus current;
        bool wantIpv6;
        bool better;
    };
    const Case cases[] = {
        {"preferred wins", status("192.168.1.1", true), status("10.0.0.1"), false, true},
        {"preferred kept", status("10.0.0.1"), status("192.168.1.1", true), false, false},
        {"wired wins", status("192.168.1.1"), status("10.0.0.1", false, false), false, true},
        {"not wireless wins", status("192.168.1.1"), status("10.0.0.1", false, true, true), false, true},
        {"not point-to-point wins", status("192.168.1.1"), status("10.0.0.1", false, true, false, true), false, true},
        {"IPv6 wanted", status("2001:db8::1"), status("10.0.0.1"), true, true},
        {"IPv6 not wanted", status("2001:db8::1"), status("10.0.0.1"), false, false},
        {"IPv4 wanted over IPv6", status("10.0.0.1"), status("2001:db8::1"), false, true},
        {"both IPv6: current stays", status("2001:db8::2"), status("2001:db8::1"), true, false},
        {"outside 192.168/16 wins", status("10.0.0.1"), status("192.168.0.9"), false, true},
        {"inside 192.168/16 loses", status("192.168.0.9"), status("10.0.0.1"), false, false},
        {"outside 169.254/16 wins", status("10.0.0.1"), status("169.254.3.3"), false, true},
        {"equal: current stays", status("10.0.0.2"), status("10.0.0.1"), false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ipAddressBetter(&c.candidate, &c.current, c.wantIpv6), c.better) << c.name;
    const InterfaceStatus any = status("10.0.0.1");
    // With no current choice, any candidate is better.
    EXPECT_TRUE(ipAddressBetter(&any, nullptr, false));
}

// The line is the level name, " : ", then the text with each $...$ pair removed, dollars included.
// An unmatched '$' drops the rest of the text, so "t$unmatched" gives "t". TRACE and PLAIN have an
// empty name. The priority is the syslog severity, and audit adds LOG_LOCAL0 (128): INFO 6 gives
// 134, and PLAIN maps to 7 like TRACE.
TEST(EntrySyslog, LinesAndPriorities)
{
    struct Case
    {
        LOG_LEVEL level;
        bool audit;
        const char* text;
        const char* line;
        int priority;
    };
    const Case cases[] = {
        {LOG_LEVEL_ERROR, false, "disk full", "ERROR : disk full", 3},
        {LOG_LEVEL_WARNING, false, "a$secret$b", "WARNING : ab", 4},
        {LOG_LEVEL_INFO, true, "login $x$by$y$ admin", "INFO : login by admin", 134},
        {LOG_LEVEL_ERROR, true, "e", "ERROR : e", 131},
        {LOG_LEVEL_WARNING, true, "w", "WARNING : w", 132},
        {LOG_LEVEL_TRACE, false, "t$unmatched", " : t", 7},
        {LOG_LEVEL_PLAIN, true, "p", " : p", 135},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(syslogLine(c.level, c.text), c.line) << c.text;
        EXPECT_EQ(syslogPriority(c.level, c.audit), c.priority) << c.text;
    }
}

TEST(EntryConfiguration, LimitAndTraceValues)
{
    // parseLimit allows leading spaces, a '+' sign and trailing text. It accepts only 0 to 500,
    // and it rejects values too large to convert.
    EXPECT_EQ(parseLimit("3"), 3);
    EXPECT_EQ(parseLimit("  +12abc"), 12);
    EXPECT_EQ(parseLimit("0"), 0);
    EXPECT_EQ(parseLimit("500"), 500);
    EXPECT_EQ(parseLimit("501"), std::nullopt);
    EXPECT_EQ(parseLimit("-1"), std::nullopt);
    EXPECT_EQ(parseLimit("x"), std::nullopt);
    EXPECT_EQ(parseLimit(""), std::nullopt);
    EXPECT_EQ(parseLimit("99999999999"), std::nullopt);

    // parseHeldMediaMb is strict. It accepts digits only, with no sign, spaces or suffix, and only
    // from 1 to 1048576.
    EXPECT_EQ(parseHeldMediaMb("2048"), 2048u);
    EXPECT_EQ(parseHeldMediaMb("1"), 1u);
    EXPECT_EQ(parseHeldMediaMb("1048576"), 1048576u);
    for (const char* bad : {"0", "1048577", "-5", "+5", " 5", "5 MB", "", "x", "99999999999999999999999"})
        EXPECT_EQ(parseHeldMediaMb(bad), std::nullopt) << bad;

    // traceWanted compares the time text with now (1000 here). "0" means tracing with no deadline.
    // A later time means tracing until then, with the deadline flag set. A time at or before now
    // means no tracing, and trailing text after the digits is ignored. Text that is empty,
    // negative or non-numeric gives no answer.
    bool deadline = true;
    EXPECT_EQ(traceWanted("0", 1000, &deadline), true);
    EXPECT_FALSE(deadline);
    EXPECT_EQ(traceWanted("2000", 1000, &deadline), true);
    EXPECT_TRUE(deadline);
    EXPECT_EQ(traceWanted("1000", 1000, &deadline), false) << "the deadline itself is past";
    EXPECT_EQ(traceWanted("999x", 1000, &deadline), false);
    EXPECT_EQ(traceWanted("soon", 1000, &deadline), std::nullopt);
    EXPECT_EQ(traceWanted("-5", 1000, &deadline), std::nullopt);
    EXPECT_EQ(traceWanted("", 1000, &deadline), std::nullopt);
}

}  // namespace
