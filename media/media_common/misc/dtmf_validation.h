#pragma once
// RFC 2833 telephone events arrive as several packets per key press (updates
// with growing duration, repeated end packets). The validator decides packet
// by packet whether a decoded event starts a new press. Senders either keep
// the event's start timestamp for all its packets (mode 1) or advance it
// with the duration (mode 2); the first packets tell which.

#include <cstdint>

struct rfc2833_event_t
{
    uint8_t valid;
    uint8_t end;
    uint8_t event;
    uint8_t volume;
    uint16_t duration;
    uint32_t timestamp;
    uint64_t arrival;   // 90 kHz ticks of the RTP receive clock
};

class DtmfValidation
{
public:
    DtmfValidation();
    // Forgets the previous event; the learned sender mode stays.
    void reset();
    // True when the event starts a new press. a x duration / b converts a
    // duration into timestamp units.
    bool passDtmfEvent(const rfc2833_event_t* event, uint32_t a, uint32_t b);
    int32_t mode() const { return m_mode; }

private:
    rfc2833_event_t m_previous;
    int32_t m_mode;   // 0 unknown, 1 fixed timestamp, 2 advancing timestamp
};

DtmfValidation* dtmf_validation_create();
void dtmf_validation_destroy(DtmfValidation* validation);
