// The send queue: one queue per medium, released in time order once bodies
// are due and the send window allows, and the buffer level derived from the
// queue lengths.

#include <algorithm>
#include <limits>

#include "apps/quenda/protocols/rtmp/rtmp_client.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_timer/zq_timer.h"

namespace Quenda::Cmgr {

namespace {

// Timestamps further ahead of the timer than this are replaced with the current time in sendMedia.
// For example, now 100000 and time 120000 queue the body at 100000.
constexpr uint64_t kMaxTimeAheadMs = 15000;
// A head counts as due up to this many milliseconds before its delayed time. Bodies no more than
// 25 ms behind the oldest head therefore leave in the same pass.
constexpr uint64_t kDueSlackMs = 25;
constexpr uint64_t kLevelReportIntervalMs = 2000;

// Gives how long ago a body's absolute time lies, using wrapping subtraction on the low 32 bits of
// both values. Now 1000 with absolute 400 gives 600; absolute 1200 gives -200 (not yet reached).
int32_t waitOf(uint64_t now, uint64_t absolute)
{
    return int32_t(uint32_t(now) - uint32_t(absolute));
}

}  // namespace

bool RtmpClient::sendAudio(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms)
{
    return sendMedia(body, length, false, time_ms);
}

bool RtmpClient::sendVideo(QuendaByteBuffer* body, uint32_t length, uint64_t time_ms)
{
    return sendMedia(body, length, true, time_ms);
}

bool RtmpClient::sendMedia(QuendaByteBuffer* body, uint32_t length, bool video, uint64_t time)
{
    // A result of 0 drops the body and empties this medium's queue. A result of 1 also runs a
    // sending pass. Any other nonzero value only queues the body.
    uint32_t r = checkConnection();
    uint64_t now = zq_timer_now();
    // The first body accepted sets the stream's time base, so message times count from its
    // timestamp. It also sets the time of the last level report.
    if (m_media_time_base == 0 && r != 0) {
        m_media_time_base = time;
        m_last_level_report = now;
    }
    if (time > now + kMaxTimeAheadMs) {
        m_logger->messageError("%s saw a massive timestamp difference, got %L64u changing to %L64u", m_name, time, now);
        time = now;
    }
    std::deque<RtmpBuff>& own = video ? m_video_queue : m_audio_queue;
    bool result = false;
    if (r == 0) {
        own.clear();
    } else {
        // The pass runs before this body is queued, so the new body can leave on the next call at
        // the earliest.
        if (r == 1)
            sendingPass(now, video);
        RtmpBuff entry;
        // The queue entry takes over the caller's block by swapping rather than copying the body.
        entry.buffer.swap(*body);
        // The caller gets a fresh block of the same size for its next body.
        body->allocate(length);
        entry.absolute_time = time;
        // A body older than the first one of the stream is sent at time 0.
        entry.message_time = time >= m_media_time_base ? time - m_media_time_base : 0;
        entry.length = length;
        entry.video = video;
        own.push_back(std::move(entry));
        // Audio too: a stream whose video has stopped (or that has none) must
        // still see its queue grow to the level that ends the call.
        calculateAndSendBufferLevel(now);
        result = true;
    }
    // Sampled on every call, including calls whose body was dropped.
    m_queue_stats.sample(now, m_audio_queue.size(), m_video_queue.size());
    return result;
}

// Returns the largest of three values, never below 0: the time elapsed since `since`, and the wait
// of each queue head. For example, now 5000, since 4800, audio head 4500 and video head 4900 give
// 200, 500 and 100, so the result is 500 with leading_video false.
uint64_t RtmpClient::calcDelay(uint64_t now, uint64_t since, bool* leading_video)
{
    int64_t delay = since < now ? int64_t(now - since) : 0;
    int32_t audio_wait = m_audio_queue.empty() ? 0 : waitOf(now, m_audio_queue.front().absolute_time);
    int32_t video_wait = m_video_queue.empty() ? 0 : waitOf(now, m_video_queue.front().absolute_time);
    delay = std::max<int64_t>(delay, std::max<int64_t>(0, std::max(audio_wait, video_wait)));
    if (leading_video)
        *leading_video = video_wait > 0 && video_wait > audio_wait;
    return uint64_t(delay);
}

// Video goes on chunk stream m_message_stream_id + 4 and audio on + 5, both with the body's
// stream-relative time. The bytes written feed the per-medium totals that sendBufferLevel turns
// into a rate. The caller pops the entry after its block is released here.
void RtmpClient::sendBody(RtmpBuff& body)
{
    uint32_t written;
    if (body.video) {
        written = send(body.buffer.data(), body.length, RtmpMessageType_Video, m_message_stream_id + 4,
                       m_message_stream_id, body.message_time);
        m_video_bytes_sent += written;
    } else {
        written = send(body.buffer.data(), body.length, RtmpMessageType_Audio, m_message_stream_id + 5,
                       m_message_stream_id, body.message_time);
        m_audio_bytes_sent += written;
    }
    body.buffer.release();
}

void RtmpClient::sendingPass(uint64_t now, bool own_video)
{
    int32_t audio_wait = m_audio_queue.empty() ? 0 : waitOf(now, m_audio_queue.front().absolute_time);
    int32_t video_wait = m_video_queue.empty() ? 0 : waitOf(now, m_video_queue.front().absolute_time);
    // When a head has waited, the queue holding the older head leads. Its head then always meets
    // the due test, since its time plus this delay equals now. Later bodies meet the test only
    // within kDueSlackMs of that head.
    m_current_delay = uint64_t(std::max<int64_t>(0, std::max(audio_wait, video_wait)));
    bool leading_video;
    // The lead goes to whichever head has waited longer, with audio on a positive tie. When
    // neither head has waited, the lead goes to the medium of the body just passed in.
    if (video_wait > 0 && video_wait > audio_wait)
        leading_video = true;
    else if (audio_wait > 0)
        leading_video = false;
    else
        leading_video = own_video;
    std::deque<RtmpBuff>& F = leading_video ? m_video_queue : m_audio_queue;
    std::deque<RtmpBuff>& O = leading_video ? m_audio_queue : m_video_queue;
    // H and G are the head times at the start of the pass, or the maximum for an empty queue. G
    // keeps the leading queue from passing the other queue's head. H lets the other queue send
    // only a body whose time equals the leading head's starting time.
    const uint64_t H = F.empty() ? std::numeric_limits<uint64_t>::max() : F.front().absolute_time;
    const uint64_t G = O.empty() ? std::numeric_limits<uint64_t>::max() : O.front().absolute_time;

    auto windowOpen = [&]() {
        std::lock_guard<std::mutex> guard(m_send_mutex);
        return m_window_bytes < int64_t(m_send_window);
    };
    // The leading queue keeps two bodies, unless the other queue already holds
    // three of its own: a medium that stops (video switched off) leaves its
    // last bodies behind, and both queues would otherwise wait for each other
    // for good while the other medium piles up unsent.
    while (!F.empty()) {
        RtmpBuff& head = F.front();
        // For example, take now 10000, audio heads 9000, 9020 and 9040, and video head 9500. The
        // delay is 1000 and audio leads. Bodies 9000 and 9020 are due (at most 10025) and not
        // later than 9500, so they can go if the size rule holds; 9040 is not due.
        if (head.absolute_time + m_current_delay <= now + kDueSlackMs && windowOpen() &&
            (F.size() >= 3 || O.size() >= 3) && head.absolute_time <= G) {
            sendBody(head);
            F.pop_front();
        } else {
            break;
        }
    }
    // The other queue sends at most one body per pass, counted in the statistics as an other
    // frame.
    if (!O.empty()) {
        RtmpBuff& head = O.front();
        if (head.absolute_time + m_current_delay <= now + kDueSlackMs && windowOpen() && head.absolute_time == H) {
            sendBody(head);
            O.pop_front();
            m_queue_stats.otherFrameSent();
        }
    }
}

bool RtmpClient::sendHeld(std::deque<RtmpBuff>& bodies)
{
    const uint32_t r = checkConnection();
    if (r == 0)
        return false;
    if (bodies.empty())
        return true;
    const uint64_t now = zq_timer_now();
    // The stream's time 0 is the oldest held body, so that no body lies before it.
    if (m_media_time_base == 0) {
        uint64_t first = bodies.front().absolute_time;
        for (const RtmpBuff& b : bodies)
            first = std::min(first, b.absolute_time);
        m_media_time_base = first;
        m_last_level_report = now;
    }
    const size_t held = bodies.size();
    // Ahead of whatever is queued already, each medium in its own order.
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) {
        // Walking backwards and pushing to the front keeps the held order. Held A1, V1, A2 in
        // front of a queued A3 leave audio as A1, A2, A3 and put V1 ahead of any queued video.
        it->message_time = it->absolute_time >= m_media_time_base ? it->absolute_time - m_media_time_base : 0;
        (it->video ? m_video_queue : m_audio_queue).push_front(std::move(*it));
    }
    bodies.clear();
    auto windowOpen = [&]() {
        std::lock_guard<std::mutex> guard(m_send_mutex);
        return m_window_bytes < int64_t(m_send_window);
    };
    // Long due: written now, the earlier head first (video on a tie), as clearQueue does.
    size_t sent = 0;
    // Writes no more bodies than were held and stops as soon as the send window is full. The loop
    // condition also ensures a queue is non-empty before earlierQueue is called.
    while ((!m_audio_queue.empty() || !m_video_queue.empty()) && sent < held && windowOpen()) {
        std::deque<RtmpBuff>& q = earlierQueue();
        sendBody(q.front());
        q.pop_front();
        ++sent;
    }
    m_logger->messageInfo("%s published %u bodies held from %L64u ms before (%u left queued)", m_name,
                          uint32_t(sent), now > m_media_time_base ? now - m_media_time_base : 0,
                          uint32_t(held - sent));
    m_queue_stats.sample(now, m_audio_queue.size(), m_video_queue.size());
    return true;
}

// Callers first check that at least one queue holds a body, since they use the result's front at
// once.
std::deque<RtmpClient::RtmpBuff>& RtmpClient::earlierQueue()
{
    const bool take_video = m_audio_queue.empty() ||
                            (!m_video_queue.empty() &&
                             m_video_queue.front().absolute_time <= m_audio_queue.front().absolute_time);
    return take_video ? m_video_queue : m_audio_queue;
}

// Writes every queued body in time order, ignoring due times and the send window. When
// checkConnection gives 0, the queues are left as they are and no statistics are logged.
void RtmpClient::clearQueue()
{
    if (checkConnection() == 0)
        return;
    size_t total = m_audio_queue.size() + m_video_queue.size();
    if (total)
        m_logger->messageInfo("%s clearing media buffer of %u as call has ended", m_name, uint32_t(total));
    while (!m_audio_queue.empty() || !m_video_queue.empty()) {
        std::deque<RtmpBuff>& q = earlierQueue();
        sendBody(q.front());
        q.pop_front();
    }
    m_logger->messageInfo("%s stats: %s", m_name, m_queue_stats.getCallStats());
}

void RtmpClient::calculateAndSendBufferLevel(uint64_t now)
{
    // Counts half the bodies of both queues together. For example, 40 audio and 25 video give n =
    // 32.
    const uint64_t n = (m_audio_queue.size() + m_video_queue.size()) / 2;
    const BufferLevel L = m_buffer_level;
    // Entered at 15, 30, 70 and 100; held down to 10, 20, 50 and 90.
    auto below = [n](uint64_t warning, uint64_t critical, uint64_t fire) {
        if (n >= fire)
            return BufferLevel_Fire;
        if (n >= critical)
            return BufferLevel_Critical;
        if (n >= warning)
            return BufferLevel_Warning;
        return BufferLevel_Normal;
    };
    // For example, at Warning an n of 12 stays Warning while 9 falls to Normal. At Fire an n of 55
    // stays Fire while 40 drops to Critical.
    BufferLevel D;
    switch (L) {
    case BufferLevel_Die:
        D = n >= 90 ? BufferLevel_Die : below(15, 30, 70);
        break;
    case BufferLevel_Fire:
        D = n >= 100 ? BufferLevel_Die : n >= 50 ? BufferLevel_Fire : below(15, 30, 70);
        break;
    case BufferLevel_Critical:
        D = n >= 100 ? BufferLevel_Die : below(15, 20, 70);
        break;
    case BufferLevel_Warning:
        D = n >= 100 ? BufferLevel_Die : below(10, 30, 70);
        break;
    default:
        D = n >= 100 ? BufferLevel_Die : below(15, 30, 70);
        break;
    }
    // A rise is reported at once. A fall or an unchanged level waits until more than
    // kLevelReportIntervalMs have passed since the last report.
    if (D > L || now - m_last_level_report > kLevelReportIntervalMs)
        sendBufferLevel(D, now);
}

void RtmpClient::sendBufferLevel(BufferLevel level, uint64_t now)
{
    // Runs under the client lock. The level and report time are stored even without an owner, and
    // the Die check below relies on the stored level still being the old one.
    Lock lock(m_mutex);
    if (level != m_buffer_level)
        m_logger->messageInfo("%s buffer level changed from %s to %s (%s)", m_name, bufferLevelName(m_buffer_level),
                              bufferLevelName(level), m_queue_stats.getCurrentStats());
    if (m_owner) {
        // A span of 1 avoids dividing by zero. Bytes per millisecond times 8000 gives bits per
        // second: 250000 bytes over 2000 ms give 1000000.
        uint64_t span = now > m_media_time_base ? now - m_media_time_base : 1;
        uint64_t rate = (m_audio_bytes_sent + m_video_bytes_sent) * 8000 / span;
        m_owner->rtmpClientOwner_buffer_update(level, uint32_t(std::min<uint64_t>(rate, 0xFFFFFFFFu)));
        // m_buffer_level still holds the previous level here. Teardown therefore happens only on
        // the step into Die, not on each later report while the level stays there.
        if (level == BufferLevel_Die && m_buffer_level != BufferLevel_Die) {
            m_logger->messageWarning("%s ending the call as RTMP queue as grown too large, audio %u, video %u", m_name,
                                     uint32_t(m_audio_queue.size()), uint32_t(m_video_queue.size()));
            m_owner->rtmpClientOwner_teardown();
        }
    }
    m_last_level_report = now;
    m_buffer_level = level;
}

// ---- statistics ----

void RtmpClient::RtmpQueueStats::sample(uint64_t now, uint64_t audio_length, uint64_t video_length)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_samples += 1;
    m_audio_length = audio_length;
    m_video_length = video_length;
    m_audio_peak = std::max(m_audio_peak, audio_length);
    m_video_peak = std::max(m_video_peak, video_length);
    // Running mean without keeping the samples. For example, an average of 4 after three samples
    // followed by a new value of 8 gives (4*3+8)/4 = 5.
    m_audio_average = (m_audio_average * (m_samples - 1) + double(audio_length)) / m_samples;
    m_video_average = (m_video_average * (m_samples - 1) + double(video_length)) / m_samples;
    // At most once per second, records the change in queue length per second, which is negative
    // while a queue drains. For example, audio at 30 now and 10 at the previous rate time 2000 ms
    // ago gives (30-10)*1000/2000 = 10.
    if (now >= m_last_rate_time + 1000) {
        int64_t span = int64_t(now - m_last_rate_time);
        m_audio_rate = (int64_t(audio_length) - int64_t(m_audio_at_rate)) * 1000 / span;
        m_video_rate = (int64_t(video_length) - int64_t(m_video_at_rate)) * 1000 / span;
        m_audio_peak_rate = std::max(m_audio_peak_rate, m_audio_rate);
        m_video_peak_rate = std::max(m_video_peak_rate, m_video_rate);
        m_audio_at_rate = uint32_t(audio_length);
        m_video_at_rate = uint32_t(video_length);
        m_last_rate_time = now;
    }
}

void RtmpClient::RtmpQueueStats::otherFrameSent()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_other_frames_sent;
}

// Both text methods write the same member buffer. The returned text is valid only until the next
// call of either method.
const char* RtmpClient::RtmpQueueStats::getCurrentStats()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    zq_sprintf(m_text, sizeof(m_text), "%u/%L64i/%u/%L64i/%u/%L64u", uint32_t(m_audio_length), m_audio_rate,
               uint32_t(m_video_length), m_video_rate, uint32_t((m_audio_length + m_video_length) / 2),
               m_other_frames_sent);
    return m_text;
}

const char* RtmpClient::RtmpQueueStats::getCallStats()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Averages are truncated to whole bodies. Peak deltas are the largest per-second growth seen
    // by sample.
    zq_sprintf(m_text, sizeof(m_text),
               "audio: [avg %L64u, peak %L64u, peak delta %L64i], video: [avg %L64u, peak %L64u, peak delta %L64i], "
               "other frames sent: %L64u",
               uint64_t(m_audio_average), m_audio_peak, m_audio_peak_rate, uint64_t(m_video_average), m_video_peak,
               m_video_peak_rate, m_other_frames_sent);
    return m_text;
}

}  // namespace Quenda::Cmgr
