/*
 * Decides, packet by packet, whether an RFC 2833 event starts a new key press by comparing its
 * code, timestamp and duration with the previous packet. While the sender mode is unknown, a
 * repeated timestamp, or a timestamp step matching the scaled duration step, fixes the mode for
 * later packets. A null or invalid event clears the previous packet, so the next valid one counts
 * as new.
 */
#include "media/media_common/misc/dtmf_validation.h"

#include <cstring>
#include <new>

DtmfValidation::DtmfValidation() : m_previous(), m_mode(0)
{
}

void DtmfValidation::reset()
{
    memset(&m_previous, 0, sizeof(m_previous));
}

bool DtmfValidation::passDtmfEvent(const rfc2833_event_t* event, uint32_t a, uint32_t b)
{
    if (event == nullptr || !event->valid) {
        reset();
        return false;
    }
    bool result = true;
    if (m_previous.valid) {
        const int64_t dT = int64_t(event->timestamp) - int64_t(m_previous.timestamp);
        const int64_t dD = int64_t(event->duration) - int64_t(m_previous.duration);
        const bool same_code = event->event == m_previous.event;
        // Mode 0 with a = b = 1: a timestamp step of 160 with a duration growth of 160 is an
        // update, while a step of 100 with a growth of 160 counts as new.
        switch (m_mode) {
        case 0:
            if (!same_code) {
                result = true;
            } else if (dT == 0) {
                m_mode = 1;
                result = false;
            } else if (dD > 0) {
                if (dT == dD) {
                    result = false;
                } else if (a != 0 && b != 0 && int64_t(a) * dD / int64_t(b) == dT) {
                    m_mode = 2;
                    result = false;
                } else {
                    result = dT < dD;
                }
            } else {
                result = dD < 0 || int64_t(event->duration) < dT;
            }
            break;
        case 1:
            // Same code and timestamp is a repeat unless more than 4500 ticks (50 ms at 90 kHz)
            // have passed and the duration fell.
            result = !same_code || event->timestamp != m_previous.timestamp ||
                     (int64_t(event->arrival - m_previous.arrival) > 4500 && event->duration < m_previous.duration);
            break;
        default:
            if (!same_code)
                result = true;
            else if (a == 0 || b == 0)
                result = false;
            else
                result = dT >= int64_t(event->duration) * int64_t(a) / int64_t(b);
            break;
        }
    }
    m_previous = *event;
    // Codes above 16 are stored as the previous event but never reported as new.
    if (event->event > 16)
        result = false;
    return result;
}

DtmfValidation* dtmf_validation_create()
{
    return new (std::nothrow) DtmfValidation();
}

void dtmf_validation_destroy(DtmfValidation* validation)
{
    delete validation;
}
