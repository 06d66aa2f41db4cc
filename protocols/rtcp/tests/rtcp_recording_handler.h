/*
 * Overrides the session's event callbacks so that each call appends one short text line to events,
 * starting with a fixed tag such as "sr" or "pli", with ids printed in decimal and SSRCs in hex.
 * The receiver and sender report callbacks also keep a copy of each report. The VSR and DSH
 * callbacks overwrite a single last copy. The callbacks that return a bool answer with a field the
 * test sets beforehand. Tests pass a message to the session and then read the lines and copies.
 */
#pragma once
// An event handler that writes every event as one line of text, so tests
// compare what a message caused with a list.

#include "protocols/rtcp/rtcp_types.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace rtcp_test
{

struct RecordingHandler : Rtcp::EventHandler
{
    // One entry per callback, in call order; tests compare the whole vector, so an extra or
    // missing call shows up as a mismatch.
    std::vector<std::string> events;
    std::vector<Rtcp::ReceiverReport> receiverReports;
    std::vector<Rtcp::SenderReport> senderReports;
    // Only the most recent VSR and DSH are kept; each new one overwrites the previous copy.
    Rtcp::LyncVsrData lastVsr;
    Rtcp::LyncDshData lastDsh;
    // Returned by xPliRequested; false unless a test sets it.
    bool xPliAnswer = false;
    // One shared answer for both unknown-encoder callbacks.
    bool unknownAnswer = false;

    // Formats like printf into a 256-byte buffer; vsnprintf truncates longer text, so a line holds
    // at most 255 characters. The attribute counts the implicit this as argument 1, so the
    // compiler checks the arguments against the format.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        events.emplace_back(line);
    }

    // Ids are cast to unsigned long long so that %llu matches whatever type uint64_t is on the
    // platform.
    void firRequested(uint64_t id) override { add("fir %llu", (unsigned long long)id); }
    void pliRequested(uint64_t id) override { add("pli %llu", (unsigned long long)id); }
    void msyncRequested(uint64_t id, uint32_t value, bool flag) override
    {
        add("msync %llu %u %d", (unsigned long long)id, value, flag);
    }
    bool xPliRequested(uint64_t id, const Rtcp::LyncPliFci* fci, uint32_t mediaSsrc) override
    {
        // Dereferences fci, so the session must pass a non-null pointer; only the request id of
        // the FCI is recorded.
        add("xpli %llu %u %x", (unsigned long long)id, fci->requestId, mediaSsrc);
        return xPliAnswer;
    }
    void sliRequested(uint64_t id, const Rtcp::SliData*) override { add("sli %llu", (unsigned long long)id); }
    void genericNack(uint64_t id, const uint8_t*, uint32_t count) override
    {
        add("nack %llu %u", (unsigned long long)id, count);
    }
    void tmmbrReceived(uint64_t id, const Rtcp::FciData* e, uint32_t count) override
    {
        // Only the first entry is printed; count tells how many entries the message had.
        add("tmmbr %llu %u %x %u %u %u", (unsigned long long)id, count, e->ssrc, e->exponent, e->mantissa,
            e->overhead);
    }
    void appFeedbackReceived(uint64_t id, const uint8_t*, size_t length) override
    {
        add("afb %llu %zu", (unsigned long long)id, length);
    }
    void receiverReportReceived(uint64_t id, const Rtcp::ReceiverReport* r) override
    {
        receiverReports.push_back(*r);
        add("rr %llu %x", (unsigned long long)id, r->ssrc);
    }
    void bandwidthEstimation(uint64_t id, uint32_t bps) override
    {
        add("remb %llu %u", (unsigned long long)id, bps);
    }
    void unknownRtpFeedback(uint64_t id, uint8_t fmt, const uint8_t*, size_t length) override
    {
        add("rtpfb %llu %u %zu", (unsigned long long)id, fmt, length);
    }
    bool rtpFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc) override
    {
        add("unknown-rtpfb %u %x", fmt, ssrc);
        return unknownAnswer;
    }
    bool psFeedbackForUnknownEncoder(uint8_t fmt, uint32_t ssrc) override
    {
        add("unknown-psfb %u %x", fmt, ssrc);
        return unknownAnswer;
    }
    void senderReportReceived(uint64_t id, const Rtcp::SenderReport* sr) override
    {
        senderReports.push_back(*sr);
        add("sr %llu %x", (unsigned long long)id, sr->ssrc);
    }
    void applicationDefinedReceived(uint32_t ssrc, uint32_t name, uint8_t subtype, const uint8_t*,
                                    size_t length) override
    {
        // The name is printed as eight zero-padded hex digits.
        add("app %x %08x %u %zu", ssrc, name, subtype, length);
    }
    void senderReportProfileSpecificExtension(uint32_t ssrc, const uint8_t*, size_t length) override
    {
        add("sr-ext %x %zu", ssrc, length);
    }
    void receiverReportProfileSpecificExtension(uint32_t ssrc, const uint8_t*, size_t length) override
    {
        add("rr-ext %x %zu", ssrc, length);
    }
    void lyncVsrReceived(uint64_t id, const Rtcp::LyncVsrData* vsr) override
    {
        lastVsr = *vsr;
        add("vsr %llu %u", (unsigned long long)id, vsr->numEntries);
    }
    void lyncDshReceived(uint64_t id, const Rtcp::LyncDshData* dsh) override
    {
        lastDsh = *dsh;
        add("dsh %llu %u", (unsigned long long)id, dsh->count);
    }
    void newBandwidthEstimate(uint64_t id, uint64_t interval, uint64_t bytes) override
    {
        add("estimate %llu %llu %llu", (unsigned long long)id, (unsigned long long)interval,
            (unsigned long long)bytes);
    }
};

}  // namespace rtcp_test
