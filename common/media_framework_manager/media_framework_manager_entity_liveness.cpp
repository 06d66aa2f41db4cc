// Liveness of a framework: pings, the answer check, treated as down after
// five silent minutes, and the logging of its buffer statistics.
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_timer/zq_timer.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/mf_remote/routing/mf_remote_transport.h"

namespace {

// Ping times are rounded up to multiples of this before the per-host offset is added.
constexpr uint64_t kPingGridMs = 15000;
// The comparison is >, so 300000 ms or more since the last ping response counts as lost.
constexpr uint64_t kLostAfterMs = 299999;
constexpr uint32_t kMaxHostId = 254;

// Starts at 1 and is taken with fetch_add, which returns the old value, so the first ping carries
// 1 and no two pings share a number.
uint32_t g_ping_sequence = 1;  // atomic, shared by all entities

// A counter grew markedly when it rose and either nothing had been logged, it reached factor times
// the logged value, or it rose by more than 1000000. With factor 5 and 100 logged, 500 is true and
// 499 is false; a fall or no change is always false.
bool grew_markedly(uint64_t logged, uint64_t now, double factor)
{
    if (now <= logged)
        return false;
    return logged == 0 || double(now) >= factor * double(logged) || now - logged > 1000000;
}

// A channel is worth logging again on a new host, any new drop, a fivefold rise in a packet
// counter or a doubling of the busy-buffer peak.
bool channel_changed(const MediaFrameworkManagerReportBufferChannel& now,
                     const MediaFrameworkManagerReportBufferChannel& logged)
{
    return now.host_id != logged.host_id || now.tx_data_drops > logged.tx_data_drops ||
           now.tx_ctrl_drops > logged.tx_ctrl_drops || grew_markedly(logged.rx_packets, now.rx_packets, 5.0) ||
           grew_markedly(logged.tx_data_packets, now.tx_data_packets, 5.0) ||
           grew_markedly(logged.tx_ctrl_packets, now.tx_ctrl_packets, 5.0) ||
           grew_markedly(logged.tx_buf_busy_max, now.tx_buf_busy_max, 2.0);
}

// After logging, the current stats become the baseline for channel_changed. Bits 8 to 15 of the
// handle select the transport's debug string, which is logged only when it is not empty.
void log_buffer_stats(MediaFrameworkManagerEntity* e)
{
    LoggingInterface* log = media_framework_manager_logger();
    char line[250];
    e->m_buffer_stats.writeInfo(line, sizeof(line));
    if (log != nullptr)
        log->messageInfo("mf %08X: mf buffer stats %s", uint32_t(e->m_framework_handle), line);
    e->m_buffer_stats_logged = e->m_buffer_stats;
    const std::string app = mf_remote_ip_get_debug_string(uint8_t(e->m_framework_handle >> 8));
    if (!app.empty() && log != nullptr)
        log->messageInfo("mf %08X: app buffer stats %s", uint32_t(e->m_framework_handle), app.c_str());
}

} // namespace

// Labels the channels "Ctrl" and "Data" when both are present, or "Multi" for a lone channel 0,
// and ends each with a space, e.g. "Multi rx 10 tx 5/3 buffer 0/2 ". Drops appear only when
// nonzero and dst only for a nonzero host. put stops once only the terminator fits and advances at
// by no more than the room left, so at stays below size and is the returned length.
uint32_t MediaFrameworkManagerReportBufferStats::writeInfo(char* buffer, uint32_t size) const
{
    if (size == 0)
        return 0;
    buffer[0] = '\0';
    uint32_t at = 0;
    auto put = [&](const char* format, auto... values) {
        if (at + 1 >= size)
            return;
        const uint32_t n = zq_sprintf(buffer + at, size - at, format, values...);
        at += n < size - at ? n : size - at - 1;
    };
    const bool second = channel[1].host_id <= kMaxHostId;
    for (int i = 0; i < 2; ++i) {
        const MediaFrameworkManagerReportBufferChannel& c = channel[i];
        if (c.host_id > kMaxHostId)
            continue;
        put("%s", i == 1 ? "Data" : (second ? "Ctrl" : "Multi"));
        put(" rx %L64u tx %L64u/%L64u", c.rx_packets, c.tx_data_packets, c.tx_ctrl_packets);
        if (c.tx_data_drops != 0 || c.tx_ctrl_drops != 0)
            put(" drops %L64u/%L64u", c.tx_data_drops, c.tx_ctrl_drops);
        put(" buffer %u/%u", c.tx_buf_busy, c.tx_buf_busy_max);
        if (c.host_id != 0)
            put(" dst %u", c.host_id);
        put("%s", " ");
    }
    return at;
}

void MediaFrameworkManagerEntity::checkPing(uint64_t now)
{
    // A ping is due when none has been scheduled or the scheduled time has been reached. The next
    // time is then now rounded up to the 15-second grid, plus one second per step of bits 8 to 11
    // of the handle: now 20000 with those bits 3 gives 30000 + 3000 = 33000.
    const bool due = m_next_ping_time == 0 || now >= m_next_ping_time;
    if (!due) {
        // Between pings, a marked change on any present channel logs the stats; the break keeps it
        // to one log even when both channels changed.
        for (int i = 0; i < 2; ++i) {
            const MediaFrameworkManagerReportBufferChannel& c = m_buffer_stats.channel[i];
            if (c.host_id <= kMaxHostId && channel_changed(c, m_buffer_stats_logged.channel[i])) {
                log_buffer_stats(this);
                break;
            }
        }
        return;
    }
    // Hosts are spread over the grid by the low four bits of their id.
    m_next_ping_time = (now + kPingGridMs - 1) / kPingGridMs * kPingGridMs + 1000 * ((m_framework_handle >> 8) & 0xF);

    // Judged only once some response has arrived: the response time must have moved since the last
    // send, and the echoed sequence must be the one sent.
    bool unanswered = false;
    if (m_last_ping_response_time != 0) {
        const bool answered = m_last_ping_response_time != m_ping_response_time_at_send &&
                              m_ping_sequence_sent == m_ping_data.sequence_number;
        if (!answered) {
            unanswered = true;
            LoggingInterface* log = media_framework_manager_logger();
            if (log != nullptr)
                log->messageWarning("mf %08X presumed lost: no response to ping %u (-%ums) only %u (-%ums)",
                                    uint32_t(m_framework_handle), m_ping_sequence_sent,
                                    uint32_t(now - m_ping_send_time), m_ping_data.sequence_number,
                                    uint32_t(now - m_last_ping_response_time));
            const bool lost = now - m_last_ping_response_time > kLostAfterMs;
            // simulate_change runs only when the verdict differs from m_treated_as_down, so
            // repeated unanswered pings do not repeat it. An unanswered ping still under the limit
            // after the framework was treated as down reports it up again.
            if (lost != m_treated_as_down) {
                media_framework_manager_simulate_change(m_framework_handle, lost);
                m_treated_as_down = lost;
            }
        }
    }

    m_ping_sequence_sent = __atomic_fetch_add(&g_ping_sequence, 1u, __ATOMIC_RELAXED);
    // The response time at the moment of sending is kept so that the next check can tell whether a
    // newer response has come in.
    m_ping_response_time_at_send = m_last_ping_response_time;
    m_ping_send_time = now;
    char text[200];
    uint32_t length = zq_sprintf(text, sizeof(text), "ping\nsequence_number %u\ntimestamp_last %L64u\ntimestamp_now %L64u",
                                 m_ping_sequence_sent, m_ping_response_time_at_send, m_ping_send_time);
    // Cut to 199, so the length passed never exceeds the buffer.
    if (length >= sizeof(text))
        length = sizeof(text) - 1;
    mf_remote_control(m_framework_handle, 0, text, length);

    // An unanswered ping also logs the buffer stats, after the new ping has been sent.
    if (unanswered)
        log_buffer_stats(this);
}

uint64_t MediaFrameworkManagerEntity::getPingResponseInterval(MediaFrameworkManagerEntityPingData* data)
{
    // The ping data is copied under the manager mutex; the elapsed time is computed after the
    // mutex is released and is 0 when no response has arrived.
    MFM_LOCK(media_framework_manager_mutex);
    const uint64_t last = m_last_ping_response_time;
    if (last != 0 && data != nullptr)
        *data = m_ping_data;
    MFM_UNLOCK(media_framework_manager_mutex);
    return last == 0 ? 0 : zq_timer_now() - last;
}
