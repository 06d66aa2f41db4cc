#pragma once

// What a streamed call sends before its stream is published: from the answer
// the media flows, while the stream address may still be awaited and the RTMP
// server still shakes hands. The bodies are held here, in the order they
// came, up to a bound in time and in memory, and published first once the
// stream is up, so that the stream begins with the call's first second.
// Past the bound the newest are dropped, as the recorder does with what it
// holds; video then resumes at the next key frame. The held bytes also count
// against the process-wide held-media budget: a body the budget refuses is
// dropped the same way. Used by one thread.

#include <cstdint>
#include <deque>

#include "apps/quenda/protocols/rtmp/rtmp_client.h"

namespace Quenda::Cmgr {

class StreamerHold
{
public:
    // As long as the recorder holds media before its path is known.
    static constexpr uint64_t kMaxSpanMs = 10000;
    // Compressed bodies: 10 s of a 12 Mbit/s call.
    static constexpr uint64_t kMaxBytes = 16u * 1024 * 1024;

    StreamerHold() = default;
    // What is still held goes back to the process-wide budget.
    ~StreamerHold();
    // The bytes taken from the budget are given back once, by this hold.
    StreamerHold(const StreamerHold&) = delete;
    StreamerHold& operator=(const StreamerHold&) = delete;

    enum Result
    {
        Result_Held,     // the body was taken; the caller's buffer holds a fresh block of its size
        Result_Dropped,  // past a bound, or an inter picture after a dropped picture: the caller keeps it
    };

    Result take(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms, bool video);
    // Everything held, in arrival order, leaving the hold empty; its bytes go
    // back to the process-wide budget.
    std::deque<RtmpClient::RtmpBuff> release();

    bool empty() const { return m_bodies.empty(); }
    size_t count() const { return m_bodies.size(); }
    uint64_t bytes() const { return m_bytes; }
    uint64_t spanMs() const;
    // True from the first body dropped on.
    bool overflowed() const { return m_overflowed; }
    // True once the process-wide budget refused a body.
    bool overBudget() const { return m_over_budget; }
    // After a picture was dropped, the pictures that follow it cannot be
    // decoded until the next key frame: false for such a body (held or live).
    bool videoUsable(const QuendaByteBuffer& body, uint32_t length);

    // Whether an FLV video body is an inter picture (needs earlier pictures).
    static bool interPicture(const QuendaByteBuffer& body, uint32_t length);

private:
    std::deque<RtmpClient::RtmpBuff> m_bodies;
    uint64_t m_bytes = 0;
    uint64_t m_first_time = 0;
    bool m_overflowed = false;
    bool m_over_budget = false;
    bool m_video_awaits_key = false;
};

}  // namespace Quenda::Cmgr
