#include "apps/quenda/protocols/rtmp/streamer_hold.h"

#include <algorithm>
#include <utility>

#include "media/media_common/held_media_budget/held_media_budget.h"

namespace Quenda::Cmgr {

namespace {

// FLV video tag body: frame type in the high nibble of byte 0 (1 key, 2
// inter), AVC packet type in byte 1 (0 sequence header, 1 picture).
bool picture(const QuendaByteBuffer& body, uint32_t length, uint8_t frame_type)
{
    return length >= 2 && body.capacity() >= 2 && (body.data()[0] >> 4) == frame_type && body.data()[1] == 1;
}

}  // namespace

StreamerHold::~StreamerHold()
{
    held_media_budget_give(m_bytes);
}

bool StreamerHold::interPicture(const QuendaByteBuffer& body, uint32_t length)
{
    return picture(body, length, 2);
}

bool StreamerHold::videoUsable(const QuendaByteBuffer& body, uint32_t length)
{
    if (m_video_awaits_key && picture(body, length, 1))
        m_video_awaits_key = false;
    return !(m_video_awaits_key && interPicture(body, length));
}

uint64_t StreamerHold::spanMs() const
{
    uint64_t last = m_first_time;
    for (const RtmpClient::RtmpBuff& b : m_bodies)
        last = std::max(last, b.absolute_time);
    return m_bodies.empty() ? 0 : last - m_first_time;
}

StreamerHold::Result StreamerHold::take(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms, bool video)
{
    if (video && !videoUsable(*body, length))
        return Result_Dropped;
    const uint64_t size = body->capacity();
    const bool room = m_bodies.empty() || (time_ms <= m_first_time + kMaxSpanMs && m_bytes + size <= kMaxBytes);
    // Within its own bound, a body still needs room under the process-wide one.
    const bool taken = room && held_media_budget_take(size);
    if (!taken) {
        m_overflowed = true;
        m_over_budget = m_over_budget || room;
        if (video)
            m_video_awaits_key = true;
        return Result_Dropped;
    }
    if (m_bodies.empty())
        m_first_time = time_ms;
    RtmpClient::RtmpBuff entry;
    entry.buffer.swap(*body);
    // The caller gets a fresh block of the same size for its next body.
    body->allocate(length);
    entry.absolute_time = time_ms;
    entry.length = length;
    entry.video = video;
    m_bytes += size;
    m_bodies.push_back(std::move(entry));
    return Result_Held;
}

std::deque<RtmpClient::RtmpBuff> StreamerHold::release()
{
    std::deque<RtmpClient::RtmpBuff> out;
    out.swap(m_bodies);
    held_media_budget_give(m_bytes);
    m_bytes = 0;
    return out;
}

}  // namespace Quenda::Cmgr
