/*
 * Checks DtmfValidation::passDtmfEvent, which returns whether an RFC 2833 event counts as a new
 * key press. It is driven with hand-built sequences and with events read from capture files. Table
 * cases also check the mode() each sender pattern leaves behind; other tests cover a repeat after
 * a pause, reset, null events and invalid events. Arrival times are in 90 kHz ticks, the unit
 * read_capture produces.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/misc/dtmf_validation.h"

namespace {

rfc2833_event_t ev(uint8_t code, uint32_t ts, uint16_t duration, uint64_t arrival = 0, bool end = false)
{
    // Builds an event marked valid, with volume 10, in the aggregate order of rfc2833_event_t.
    return rfc2833_event_t{1, uint8_t(end), code, 10, duration, ts, arrival};
}

struct Step
{
    rfc2833_event_t event;
    bool reported;
};

void run(DtmfValidation& v, const std::vector<Step>& steps, uint32_t a, uint32_t b, const char* what)
{
    // One validator sees all steps in order, so each result depends on the state left by earlier
    // steps; a failure names the case and the step index.
    for (size_t i = 0; i < steps.size(); i++)
        EXPECT_EQ(v.passDtmfEvent(&steps[i].event, a, b), steps[i].reported) << what << " step " << i;
}

TEST(DtmfValidation, SenderModes)
{
    struct Case { const char* what; uint32_t a, b; std::vector<Step> steps; int mode; };
    // Each case starts a fresh validator. A fixed timestamp ends in mode 1; an advancing timestamp
    // ends in mode 2 when a differs from b and in mode 0 when they are equal.
    const Case cases[] = {
        {"fixed timestamp", 1, 1,
         {{ev(5, 1000, 0), true}, {ev(5, 1000, 160), false}, {ev(5, 1000, 320, 0, true), false},
          {ev(5, 2000, 0), true}, {ev(6, 2000, 160), true}},
         1},
        {"advancing timestamp, a differs from b", 2, 1,
         {{ev(3, 1000, 100), true}, {ev(3, 1200, 200), false}, {ev(3, 1400, 300), false},
          {ev(3, 2400, 100), true}, {ev(4, 2600, 200), true}},
         2},
        {"advancing timestamp, a equals b", 1, 1,
         {{ev(3, 1000, 100), true}, {ev(3, 1100, 200), false}, {ev(3, 1200, 300), false}},
         0},
        {"mode 0 with a shrinking duration", 1, 1, {{ev(1, 1000, 300), true}, {ev(1, 1500, 100), true}}, 0},
        {"mode 0, duration shorter than the gap", 1, 1, {{ev(1, 1000, 300), true}, {ev(1, 1500, 300), true}}, 0},
        {"mode 0, same duration within the gap", 1, 1, {{ev(1, 1000, 300), true}, {ev(1, 1100, 300), false}}, 0},
        {"mode 0, gap below growth", 1, 1, {{ev(1, 1000, 100), true}, {ev(1, 1010, 300), true}}, 0},
        {"mode 0, gap beyond growth", 1, 1, {{ev(1, 1000, 100), true}, {ev(1, 1500, 300), false}}, 0},
        {"code above 16 never reported", 1, 1, {{ev(17, 1000, 0), false}, {ev(17, 5000, 0), false}}, 0},
    };
    for (const Case& k : cases) {
        DtmfValidation v;
        run(v, k.steps, k.a, k.b, k.what);
        EXPECT_EQ(v.mode(), k.mode) << k.what;
    }
}

TEST(DtmfValidation, Mode1RepeatAfterAPause)
{
    DtmfValidation v;
    rfc2833_event_t e = ev(8, 500, 0, 1000);
    EXPECT_TRUE(v.passDtmfEvent(&e, 1, 1));
    e = ev(8, 500, 800, 1900);
    EXPECT_FALSE(v.passDtmfEvent(&e, 1, 1));
    EXPECT_EQ(v.mode(), 1);
    // Same key and timestamp, shorter duration: a new press only after 50 ms.
    e = ev(8, 500, 0, 1900 + 4500);
    EXPECT_FALSE(v.passDtmfEvent(&e, 1, 1));
    e = ev(8, 500, 0, 1900 + 4500 + 4501);
    EXPECT_FALSE(v.passDtmfEvent(&e, 1, 1));   // not shorter than the previous one
    // A long event is fed first, so the zero-duration event 4501 ticks later (just over 50 ms at
    // 90 kHz) is both shorter and past the pause, and it counts as a new press.
    e = ev(8, 500, 800, 20000);
    v.passDtmfEvent(&e, 1, 1);
    e = ev(8, 500, 0, 24501);
    EXPECT_TRUE(v.passDtmfEvent(&e, 1, 1));
}

TEST(DtmfValidation, ResetAndInvalidEvents)
{
    DtmfValidation* v = dtmf_validation_create();
    rfc2833_event_t e = ev(17, 100, 0);
    EXPECT_FALSE(v->passDtmfEvent(&e, 1, 1));   // remembered though not reported
    e = ev(17, 100, 10);
    EXPECT_FALSE(v->passDtmfEvent(&e, 1, 1));
    // The two events with the same timestamp set mode 1, although neither was reported.
    EXPECT_EQ(v->mode(), 1);
    e = ev(2, 100, 10);
    EXPECT_TRUE(v->passDtmfEvent(&e, 1, 1));
    EXPECT_FALSE(v->passDtmfEvent(&e, 1, 1));
    // After reset, the same event counts as new again, and mode() still reads 1 afterwards.
    v->reset();
    EXPECT_TRUE(v->passDtmfEvent(&e, 1, 1));
    EXPECT_EQ(v->mode(), 1);
    EXPECT_FALSE(v->passDtmfEvent(nullptr, 1, 1));
    EXPECT_TRUE(v->passDtmfEvent(&e, 1, 1));   // null forgot the previous event
    // A zero-initialised event is not valid and is not reported; like null, it makes the next
    // event count as new.
    rfc2833_event_t invalid{};
    EXPECT_FALSE(v->passDtmfEvent(&invalid, 1, 1));
    EXPECT_TRUE(v->passDtmfEvent(&e, 1, 1));
    dtmf_validation_destroy(v);
    // Destroying null is allowed.
    dtmf_validation_destroy(nullptr);
}

// RTP telephone events of a capture file (Ethernet, IPv4, UDP, RTP).
std::vector<rfc2833_event_t> read_capture(const std::string& path, uint64_t arrival_offset)
{
    // Reads a classic pcap file: it skips the 24-byte file header, and each record has a 16-byte
    // header holding little-endian seconds, microseconds and captured length. A file that cannot
    // be opened gives no events, and a record running past the end stops the scan.
    std::vector<rfc2833_event_t> events;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return events;
    std::vector<uint8_t> d;
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        d.insert(d.end(), buffer, buffer + n);
    fclose(f);
    auto le32 = [&](size_t o) { return uint32_t(d[o]) | uint32_t(d[o + 1]) << 8 | uint32_t(d[o + 2]) << 16 | uint32_t(d[o + 3]) << 24; };
    size_t o = 24;
    while (o + 16 <= d.size()) {
        const uint64_t seconds = le32(o), micros = le32(o + 4);
        const size_t length = le32(o + 8);
        const size_t p = o + 16;
        o = p + length;
        if (o > d.size())
            break;
        const size_t ip = p + 14;
        // The IPv4 header length is the low nibble counted in 32-bit words; the payload is taken
        // right after the 8-byte UDP header and the 12-byte fixed RTP header.
        const size_t udp = ip + size_t(d[ip] & 15) * 4;
        const size_t rtp = udp + 8;
        // Only payload type 101 is kept; the mask drops the marker bit.
        if ((d[rtp + 1] & 0x7F) != 101)
            continue;
        const size_t pl = rtp + 12;
        rfc2833_event_t e{};
        e.valid = 1;
        e.event = d[pl];
        // Payload byte 1 holds the end flag in its top bit and the volume in its low six bits; the
        // duration is big-endian in bytes 2 and 3.
        e.end = d[pl + 1] >> 7;
        e.volume = d[pl + 1] & 0x3F;
        e.duration = uint16_t(d[pl + 2] << 8 | d[pl + 3]);
        e.timestamp = uint32_t(d[rtp + 4]) << 24 | uint32_t(d[rtp + 5]) << 16 | uint32_t(d[rtp + 6]) << 8 | d[rtp + 7];
        // For example, 1 s and 500000 us give 90000 + 45000 = 135000 ticks, plus the offset.
        e.arrival = seconds * 90000 + micros * 90 / 1000 + arrival_offset;
        events.push_back(e);
    }
    return events;
}

const char* const kCaptures[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "pound", "star"};
// Paired with kCaptures by index; star is event 10 and pound is event 11, as RFC 2833 numbers
// them.
const uint8_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10};

std::string capture_path(const char* name)
{
    // If a file is missing, read_capture returns nothing and the size assertion fails for that
    // key.
    return std::string("/usr/share/sip-tester/dtmf_2833_") + name + ".pcap";
}

TEST(DtmfValidation, EachCaptureGivesOnePress)
{
    for (size_t i = 0; i < 12; i++) {
        const auto events = read_capture(capture_path(kCaptures[i]), 0);
        ASSERT_EQ(events.size(), 10u) << kCaptures[i];
        DtmfValidation v;
        std::vector<uint8_t> pressed;
        for (const auto& e : events) {
            if (v.passDtmfEvent(&e, 1, 1))
                pressed.push_back(e.event);
        }
        EXPECT_EQ(pressed, std::vector<uint8_t>{kCodes[i]}) << kCaptures[i];
    }
}

TEST(DtmfValidation, CapturesPlayedOneAfterAnother)
{
    // All twelve keys in a row, then the same key three times (replayed a
    // second apart with its fixed timestamps): one press per play.
    DtmfValidation v;
    std::vector<uint8_t> pressed;
    for (size_t i = 0; i < 12; i++) {
        for (const auto& e : read_capture(capture_path(kCaptures[i]), 0))
            if (v.passDtmfEvent(&e, 1, 1))
                pressed.push_back(e.event);
    }
    EXPECT_EQ(pressed, std::vector<uint8_t>(kCodes, kCodes + 12));
    pressed.clear();
    for (int play = 0; play < 3; play++) {
        // The offset is 1000 s plus 2 s per play, in 90 kHz ticks, so each play arrives later than
        // the one before while the RTP timestamps repeat.
        for (const auto& e : read_capture(capture_path("7"), uint64_t(play) * 2 * 90000 + 1000 * 90000))
            if (v.passDtmfEvent(&e, 1, 1))
                pressed.push_back(e.event);
    }
    EXPECT_EQ(pressed, (std::vector<uint8_t>{7, 7, 7}));
}

} // namespace
