/*
 * Test doubles for the session wrapper tests. TestAllocator counts and names live allocations and
 * can start refusing after a set number. Log collects formatted lines under a mutex until take
 * hands them over, and the session and object owners turn every callback into such a line, while
 * WrapperOwner only counts wakeups. Transmitter copies each sent message under its own lock, and
 * feedback and senderReport build RTCP packets byte by byte. Tests call initialiseRuntime first
 * and then compare Log::take output with expected lines, so the order of callbacks matters.
 */
#pragma once
// Test fixtures of the session wrapper: an allocator that can refuse, owners
// that log every callback as a line, a transmitter that keeps messages.

#include "common/rtcp_session_wrapper/rtcp_session_wrapper_impl.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/rtcp/rtcp_bytes.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace wrapper_test
{

using Bytes = std::vector<uint8_t>;

// Appends b to a (resize and copy: GCC 12 misreads vector::insert of a
// possibly empty range at -O3 as out of bounds).
inline void appendBytes(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Resizing first keeps a's bytes and zero-fills the new tail, which memcpy then overwrites;
    // the empty check keeps b.data() of an empty vector out of memcpy.
    const size_t at = a.size();
    a.resize(at + b.size());
    if (!b.empty())
        std::memcpy(a.data() + at, b.data(), b.size());
}

inline void initialiseRuntime()
{
    // The multithreading set-up runs only while no global allocator exists, so calling this in
    // every test initialises it once; mutex debugging is enabled on every call.
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
    zq_environment_initialise_mutex_debug(true, false);
}

// Allocations succeed until refuseAfter reaches 0. With refuseAfter 2, two allocations succeed,
// and the third and every later one return nullptr until a test sets the field again.
struct TestAllocator : MemoryAllocator
{
    std::atomic<int> live{0};
    std::atomic<int> refuseAfter{-1};  // allocations left before refusing; -1 = never
    std::vector<std::string> names;
    std::mutex namesMutex;

    void* allocateDynamic(uint32_t size, const char* name) override
    {
        if (refuseAfter.load() == 0)
            return nullptr;
        if (refuseAfter.load() > 0)
            refuseAfter--;
        {
            // Only successful allocations are named and counted, so names lists them in request
            // order.
            std::lock_guard<std::mutex> hold(namesMutex);
            names.emplace_back(name);
        }
        live++;
        // aligned_alloc needs a size that is a multiple of the alignment, so a 20-byte request
        // becomes (20 + 15) & ~15 = 32.
        return std::aligned_alloc(16, (size + 15) & ~15u);
    }
    void releaseDynamic(void* block) override
    {
        // live drops on each release, so a count of 0 after teardown means every successful
        // allocation was returned.
        live--;
        std::free(block);
    }
    // No static memory is offered; every static request gets nullptr.
    void* allocateStatic(uint32_t, const char*) override { return nullptr; }
    uint32_t getAlignment() override { return 16; }
};

struct Log
{
    std::mutex mutex;
    std::vector<std::string> lines;
    // vsnprintf truncates messages longer than 255 characters.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        std::lock_guard<std::mutex> hold(mutex);
        lines.emplace_back(line);
    }
    // Swapping hands over every line logged since the previous take and leaves the log empty.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

struct WrapperOwner : RtcpSessionWrapperInterfaceOwner
{
    std::atomic<int> wakeups{0};
    // Counts how often the wrapper has announced pending changes.
    void rtcpSessionWrapperChangesPending() override { wakeups++; }
};

struct SessionOwner : RtcpSessionWrappedInterfaceOwner, RtcpSessionWrappedSessionApplicationOwner
{
    Log* log;
    const char* name;
    // This value is returned from the extended-PLI callback; a test sets it to true to see what a
    // true answer changes.
    bool xPliAnswer = false;
    RtcpSessionWrapperLyncExtensionData lastLync;
    SessionOwner(Log* l, const char* n) : log(l), name(n) {}
    void rtcpSessionWrapped_lyncDataReceived(const RtcpSessionWrapperLyncExtensionData* data) override
    {
        lastLync = *data;
        log->add("%s lync", name);
    }
    bool rtcpSessionWrapped_xPliReceived(const Rtcp::LyncPliFci* fci, uint32_t ssrc) override
    {
        log->add("%s xpli %u %x", name, fci->requestId, ssrc);
        return xPliAnswer;
    }
    void rtcpSessionWrapped_unmatchedFirReceived() override { log->add("%s unmatched-fir", name); }
    void rtcpSessionWrapped_unmatchedPliReceived() override { log->add("%s unmatched-pli", name); }
    void rtcpSessionWrapped_unmatchedRtpFeedbackReceived() override { log->add("%s unmatched-rtpfb", name); }
    void rtcpSessionWrapped_unmatchedPsFeedbackReceived() override { log->add("%s unmatched-psfb", name); }
    void rtcpSessionWrapped_unmatchedAppFeedbackReceived(const uint8_t* data, uint32_t length) override
    {
        // The first four FCI bytes are printed as characters, which shows the identifier of the
        // unmatched application feedback.
        log->add("%s unmatched-afb %.4s %u", name, reinterpret_cast<const char*>(data), length);
    }
    void rtcpSessionApplicationPacketReceived(uint32_t ssrc, uint32_t packetName, uint8_t subtype,
                                              const uint8_t* data, size_t length) override
    {
        (void)data;
        // packetName is printed as eight hex digits; only the length of the data is logged, not
        // its contents.
        log->add("%s app %x %08x %u %zu", name, ssrc, packetName, subtype, length);
    }
};

struct ObjectOwner : RtcpSessionWrappedObjectOwner
{
    Log* log;
    const char* name;
    Rtcp::SenderReport lastSr;
    Rtcp::ReceiverReport lastRr;
    ObjectOwner(Log* l, const char* n) : log(l), name(n) {}
    void rtcpObjectFirRequested() override { log->add("%s fir", name); }
    void rtcpObjectPliRequested() override { log->add("%s pli", name); }
    void rtcpObjectSliRequested(const Rtcp::SliData*) override { log->add("%s sli", name); }
    void rtcpObjectTmmbrRequested(const Rtcp::FciData* e) override { log->add("%s tmmbr %u", name, e->mantissa); }
    void rtcpObjectGenericNackReceived(const uint8_t*, uint32_t count) override { log->add("%s nack %u", name, count); }
    void rtcpObjectSenderReportReceived(const Rtcp::SenderReport* sr) override
    {
        lastSr = *sr;
        log->add("%s sr %u", name, sr->packetCount);
    }
    void rtcpObjectReceiverReportReceived(const Rtcp::ReceiverReport* rr) override
    {
        lastRr = *rr;
        log->add("%s rr %x", name, rr->ssrc);
    }
    void rtcpObjectAppFeedbackReceived(const uint8_t*, uint32_t length) override { log->add("%s afb %u", name, length); }
    void rtcpObjectLyncVsrReceived(const Rtcp::LyncVsrData* v) override { log->add("%s vsr %u", name, v->numEntries); }
    void rtcpObjectLyncDshReceived(const Rtcp::LyncDshData* d) override { log->add("%s dsh %u", name, d->count); }
    void rtcpObjectBandwidthEstimation(uint32_t bps) override { log->add("%s remb %u", name, bps); }
    void rtcpObjectNewRxBandwidthEstimate(uint64_t interval, uint64_t bytes) override
    {
        log->add("%s estimate %llu %llu", name, (unsigned long long)interval, (unsigned long long)bytes);
    }
    void rtcpObjectUnknownRtpFeedback(uint8_t fmt, const uint8_t*, size_t length) override
    {
        log->add("%s rtpfb %u %zu", name, fmt, length);
    }
};

struct Transmitter
{
    std::mutex mutex;
    std::vector<Bytes> messages;
    // Matches the transmitter callback: user is the Transmitter given to setTransmitter, tag is
    // ignored, and the bytes are copied so tests can inspect them after the call returns.
    static void send(void* user, uint32_t tag, const uint8_t* data, uint32_t length)
    {
        Transmitter* self = static_cast<Transmitter*>(user);
        (void)tag;
        std::lock_guard<std::mutex> hold(self->mutex);
        self->messages.emplace_back(data, data + length);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return messages.size();
    }
};

// Feedback packets as a far end sends them.
inline Bytes feedback(uint8_t type, uint8_t fmt, uint32_t mediaSsrc, const Bytes& fci)
{
    Bytes b(12, 0);
    // The first byte is version 2 with fmt in the low five bits. The length field counts 32-bit
    // words minus one, so a PLI with no FCI gives (12 + 0) / 4 - 1 = 2, and an 8-byte FCI gives 4.
    b[0] = uint8_t(0x80 | fmt);
    b[1] = type;
    Rtcp::put16(&b[2], uint32_t((12 + fci.size()) / 4 - 1));
    // Every feedback packet built here carries this same fixed sender SSRC.
    Rtcp::put32(&b[4], 0x99999999);
    Rtcp::put32(&b[8], mediaSsrc);
    appendBytes(b, fci);
    return b;
}

inline Bytes senderReport(uint32_t ssrc, uint32_t packets, const Bytes& extension = {})
{
    // A 28-byte sender report with no report blocks; the octet count is packets × 100, so 10
    // packets give 1000.
    Bytes b(28, 0);
    b[0] = 0x80;
    b[1] = 200;
    Rtcp::put32(&b[4], ssrc);
    Rtcp::put32(&b[8], 3900000000u);
    Rtcp::put32(&b[20], packets);
    Rtcp::put32(&b[24], packets * 100);
    appendBytes(b, extension);
    // The length is written after the extension is appended, so it covers both parts: a 32-byte
    // extension makes 60 bytes and a length of 14.
    Rtcp::put16(&b[2], uint32_t(b.size() / 4 - 1));
    return b;
}

}  // namespace wrapper_test
