/*
 * Rebuilds RTMP message bodies from the RTP payloads of one call. Video packets are unpacked from
 * FU-A fragments and STAP-A aggregates into single NAL units. processVideoNal keeps SPS and PPS
 * aside and appends every other unit, with a 4-byte length, to an access unit whose first five
 * bytes are reserved for a head. When the marker closes the unit, attachVideoHandlerAndSend sends
 * the frame, preceded on a key frame by a pending sequence header built from the stored SPS and
 * PPS. Audio packets carry an optional mux configuration and bit-shifted sub-frames. A refused
 * send leaves the pending flags set for a later attempt.
 */
#include "apps/quenda/protocols/rtmp/stream_reassembly.h"

#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_string_utils.h"

namespace Quenda::Cmgr {

namespace {

// NAL unit types, as read from the low five bits of a NAL unit's first byte.
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;
// A sequence header larger than this is logged as misformed and not sent.
constexpr uint32_t kMaxSequenceHeader = 65535;

}  // namespace

// A null name is stored as an empty string; the name starts every log line.
StreamReassembly::StreamReassembly(StreamReassemblyOwner* owner, LoggingInterface* logger, const char* name)
    : m_owner(owner), m_logger(logger)
{
    zq_string_copy(m_name, sizeof(m_name), name ? name : "");
}

// Lets a repeated, identical parameter set pass without marking the configuration pending again.
bool StreamReassembly::sameBytes(const std::vector<uint8_t>& stored, const uint8_t* data, uint32_t length)
{
    return stored.size() == length && memcmp(stored.data(), data, length) == 0;
}

void StreamReassembly::resetFragment()
{
    // Only the write position is cleared; the buffer keeps its memory.
    m_fragment_position = 0;
}

void StreamReassembly::applyReconnection()
{
    // exchange consumes the flag, so each connected() call is acted on once, by the next packet of
    // either kind. Only what is known is marked: audio once a configuration was seen, video only
    // when both SPS and PPS are held.
    if (!m_reconnected.exchange(false))
        return;
    if (m_audio_configuration)
        m_audio_configuration_pending = true;
    if (!m_sps.empty() && !m_pps.empty())
        m_video_configuration_pending = true;
}

void StreamReassembly::dropOversized(const char* what)
{
    // Clears both the open fragment and the access unit, then asks the owner for a key frame to
    // resume from.
    m_logger->messageWarning("%s Discarding %s over %u bytes", m_name, what, STREAM_MAX_UNIT_SIZE);
    resetFragment();
    resetAccessUnit();
    m_owner->reassembly_requestKeyframe();
}

void StreamReassembly::processVideoPacket(const StreamPayload& payload)
{
    applyReconnection();
    // An error record discards partial video so that lost packets never end up inside a sent
    // frame; SPS, PPS and the key-frame flag are kept.
    if (payload.error) {
        m_logger->messageInfo("%s Clearing video buffer due to drop packets", m_name);
        resetFragment();
        resetAccessUnit();
        return;
    }
    const uint8_t* p = payload.data;
    const uint32_t length = payload.length;
    // Two bytes is the least any accepted form needs: FU-A reads an indicator and a header.
    if (length < 2) {
        m_logger->messageWarning("%s Discarding incomplete video frame(1)", m_name);
        return;
    }
    const uint8_t type = p[0] & 0x1F;
    // For FU-A, p[0] is the indicator and p[1] the header, with the start bit 0x80, the end bit
    // 0x40 and the original type in its low five bits.
    if (type == kNalFuA) {
        const uint8_t h = p[1];
        const bool start = (h & 0x80) != 0;
        // A start bit must arrive exactly when no fragment is open, and a continuation only while
        // one is; either mismatch drops the open fragment together with this packet.
        if (start != (m_fragment_position == 0)) {
            m_logger->messageWarning("%s Got incomplete FU-A NAL(3)", m_name);
            resetFragment();
            return;
        }
        if (start) {
            if (!m_fragment.grow(1, false)) {
                dropOversized("fragmented NAL unit");
                return;
            }
            // The rebuilt NAL header joins the top three bits of the indicator with the type from
            // the FU header: indicator 0x7C with header 0x85 gives 0x65, type 5.
            m_fragment.data()[0] = uint8_t((p[0] & 0xE0) | (h & 0x1F));
            m_fragment_position = 1;
        }
        const uint32_t part = length - 2;
        // The 64-bit sum keeps the size check from wrapping; the payload after the two header
        // bytes is then appended.
        if (uint64_t(m_fragment_position) + part > STREAM_MAX_UNIT_SIZE ||
            !m_fragment.grow(m_fragment_position + part, true)) {
            dropOversized("fragmented NAL unit");
            return;
        }
        memcpy(m_fragment.data() + m_fragment_position, p + 2, part);
        m_fragment_position += part;
        // The position is reset before the hand-over, so the next fragment starts at 0 while
        // processVideoNal reads the finished unit.
        if (h & 0x40) {
            uint32_t nal_length = m_fragment_position;
            m_fragment_position = 0;
            processVideoNal(m_fragment.data(), nal_length, payload.rtp_time_stamp, payload.marker);
        }
        return;
    }
    // Any packet other than FU-A arriving while a fragment is open means the fragment's end was
    // lost.
    if (m_fragment_position != 0) {
        m_logger->messageWarning("%s Got incomplete FU-A NAL(1)", m_name);
        resetFragment();
    }
    if (type == kNalStapA) {
        if (length == 2)
            return;
        // Entries follow the one-byte STAP-A header, each a 2-byte big-endian size followed by the
        // NAL unit. In a 10-byte packet with sizes 3 and 2, the units take bytes 3 to 5 and 8 to
        // 9, and the second one is last.
        uint32_t position = 1;
        while (position + 1 < length) {
            const uint32_t size = uint32_t(p[position]) << 8 | p[position + 1];
            // When an entry's first NAL byte has the FU-A type, the rest of the packet from that
            // byte on is handled as one FU-A packet, and the loop stops there.
            if (position + 2 < length && (p[position + 2] & 0x1F) == kNalFuA) {
                StreamPayload rest = payload;
                rest.data = p + position + 2;
                rest.length = length - position - 2;
                processVideoPacket(rest);
                return;
            }
            position += 2;
            if (uint64_t(position) + size > length) {
                m_logger->messageWarning("%s Discarding incomplete video frame(2)", m_name);
                return;
            }
            const uint8_t* nal = p + position;
            position += size;
            if (size <= 1)
                continue;
            // The marker ends the access unit after the packet's last NAL unit, not
            // after each: the slices of one picture often travel in one aggregate.
            const bool last = position + 1 >= length;
            processVideoNal(nal, size, payload.rtp_time_stamp, payload.marker && last);
        }
        return;
    }
    // Types 25 to 31, other than FU-A, are not unpacked; types 0 to 23 go through as single NAL
    // units.
    if (type > kNalStapA) {
        m_logger->messageWarning("%s Streamer received unknown video packet(1)", m_name);
        return;
    }
    processVideoNal(p, length, payload.rtp_time_stamp, payload.marker);
}

void StreamReassembly::processVideoNal(const uint8_t* nal, uint32_t length, uint32_t rtp_time_stamp, bool marker)
{
    if (length == 0) {
        m_logger->messageWarning("%s Discarding incomplete video frame(3)", m_name);
        return;
    }
    const uint8_t type = nal[0] & 0x1F;
    if (type == kNalSps) {
        // At least four bytes, because the sequence header later reads bytes 1 to 3 of the SPS.
        if (length < 4) {
            m_logger->messageWarning("%s Received incomplete SPS of length %u", m_name, length);
            return;
        }
        if (sameBytes(m_sps, nal, length))
            return;
        m_sps.assign(nal, nal + length);
        // A changed SPS or PPS marks the configuration pending only once its partner is known, so
        // a header is never built from one of them alone.
        if (!m_pps.empty())
            m_video_configuration_pending = true;
        return;
    }
    if (type == kNalPps) {
        if (sameBytes(m_pps, nal, length))
            return;
        m_pps.assign(nal, nal + length);
        if (!m_sps.empty())
            m_video_configuration_pending = true;
        return;
    }
    // The 64-bit need includes the 4-byte length field. After resetAccessUnit the position starts
    // at 5, leaving room for the head; a 100-byte NAL unit in an empty unit moves it from 5 to
    // 109.
    const uint64_t need = uint64_t(m_access_unit_position) + 4 + length;
    if (need > STREAM_MAX_UNIT_SIZE || !m_access_unit.grow(uint32_t(need), true)) {
        dropOversized("access unit");
        return;
    }
    uint8_t* out = m_access_unit.data() + m_access_unit_position;
    out[0] = uint8_t(length >> 24);
    out[1] = uint8_t(length >> 16);
    out[2] = uint8_t(length >> 8);
    out[3] = uint8_t(length);
    memcpy(out + 4, nal, length);
    m_access_unit_position += 4 + length;
    m_last_nal_type = type;
    // Only the type of the unit's last NAL unit decides the kind of frame, and an unknown type
    // discards the whole unit.
    if (!marker)
        return;
    if (m_last_nal_type == kNalIdr) {
        attachVideoHandlerAndSend(true, rtp_time_stamp);
    } else if (m_last_nal_type == kNalSlice) {
        attachVideoHandlerAndSend(false, rtp_time_stamp);
    } else {
        m_logger->messageWarning("%s Discarding unknown video frame(2)", m_name);
    }
    resetAccessUnit();
}

void StreamReassembly::attachVideoHandlerAndSend(bool key_frame, uint32_t rtp_time_stamp)
{
    // One time value, computed once here, is shared by the sequence header and the frame.
    const uint64_t time = m_owner->reassembly_videoTime(rtp_time_stamp);
    if (key_frame && m_video_configuration_pending) {
        // The 16 bytes are the 13-byte prefix plus the PPS count and the 2-byte PPS length; a
        // 20-byte SPS and a 4-byte PPS give 40.
        const uint64_t total = uint64_t(m_sps.size()) + m_pps.size() + 16;
        if (total > kMaxSequenceHeader || m_sps.size() > 0xFFFF || m_pps.size() > 0xFFFF) {
            m_logger->messageWarning("%s We've seen misformed video packets", m_name);
        } else {
            QuendaByteBuffer header{uint32_t(total)};
            // A failed allocation leaves the configuration pending for the next key frame.
            if (header.capacity() >= total) {
                uint8_t* h = header.data();
                const uint8_t level = m_sps[3];
                // Levels x.0 and x.1 are announced as x.2.
                const uint8_t adjusted = (level % 10 == 0 || level % 10 == 1) ? uint8_t(level - level % 10 + 2) : level;
                const uint8_t prefix[] = {0x17, 0, 0, 0, 0, 1, m_sps[1], m_sps[2], adjusted, 0xFF, 0xE1,
                                          uint8_t(m_sps.size() >> 8), uint8_t(m_sps.size())};
                memcpy(h, prefix, sizeof(prefix));
                uint32_t at = sizeof(prefix);
                memcpy(h + at, m_sps.data(), m_sps.size());
                // Byte 3 of the copied SPS receives the same adjusted level as the prefix: 40 and
                // 41 both become 42, while 43 stays 43.
                h[at + 3] = adjusted;
                at += uint32_t(m_sps.size());
                h[at++] = 1;
                h[at++] = uint8_t(m_pps.size() >> 8);
                h[at++] = uint8_t(m_pps.size());
                memcpy(h + at, m_pps.data(), m_pps.size());
                // The flag clears only when the owner takes the header; otherwise the header is
                // tried again with the next key frame.
                if (m_owner->reassembly_sendVideo(&header, uint32_t(total), time))
                    m_video_configuration_pending = false;
            }
        }
    }
    // Delta frames are dropped, together with any open fragment, until a key frame has been
    // accepted.
    if (!key_frame && !m_key_frame_sent) {
        resetAccessUnit();
        resetFragment();
        return;
    }
    // The head fills the five reserved bytes, and its first byte distinguishes a key frame from a
    // delta frame.
    const uint8_t head[5] = {uint8_t(key_frame ? 0x17 : 0x27), 0x01, 0, 0, 0};
    memcpy(m_access_unit.data(), head, sizeof(head));
    // A refused key frame leaves m_key_frame_sent unchanged, so delta frames stay dropped until a
    // key frame is accepted.
    if (m_owner->reassembly_sendVideo(&m_access_unit, m_access_unit_position, time) && key_frame)
        m_key_frame_sent = true;
    resetAccessUnit();
    resetFragment();
}

// Requires m_audio_configuration to hold a value. Returns false only when the 4-byte buffer cannot
// be had; a refused send still returns true and leaves the configuration pending.
bool StreamReassembly::sendAudioConfiguration(uint32_t rtp_time_stamp)
{
    QuendaByteBuffer header(4);
    if (header.capacity() < 4)
        return false;
    const uint32_t value = *m_audio_configuration;
    header.data()[0] = uint8_t(value >> 24);
    header.data()[1] = uint8_t(value >> 16);
    header.data()[2] = uint8_t(value >> 8);
    header.data()[3] = uint8_t(value);
    if (m_owner->reassembly_sendAudio(&header, 4, m_owner->reassembly_audioTime(rtp_time_stamp)))
        m_audio_configuration_pending = false;
    return true;
}

void StreamReassembly::processAudioPacket(const StreamPayload& payload)
{
    applyReconnection();
    // Unlike video, an error record changes no audio state.
    if (payload.error)
        return;
    const uint8_t* p = payload.data;
    const uint32_t length = payload.length;
    if (length == 0) {
        m_logger->messageWarning("%s Discarding incomplete audio frame", m_name);
        return;
    }
    uint32_t byte;
    uint32_t shift;
    // With the top bit set, the packet reuses the last configuration and sub-frame count; if none
    // has been seen yet, the packet is dropped.
    if (p[0] & 0x80) {
        // useSameStreamMux: the configuration of an earlier packet holds.
        if (m_audio_configuration_pending && m_audio_configuration)
            sendAudioConfiguration(payload.rtp_time_stamp);
        if (!m_sub_frames)
            return;
        byte = 0;
        shift = 1;
    } else {
        if (length < 6) {
            m_logger->messageWarning("%s Discarding incomplete audio frame", m_name);
            return;
        }
        // The sub-frame count is the six bits made of p[0]'s low five and p[1]'s top bit, plus
        // one, so 0 gives 1 sub-frame.
        m_sub_frames = uint8_t((((p[0] & 0x1F) << 1) | (p[1] >> 7)) + 1);
        if (((p[0] >> 6) & 1) != 0 || ((p[0] >> 5) & 1) != 1 || (p[1] & 0x7F) != 0) {
            m_logger->messageWarning("%s audio stream not supported (1)", m_name);
            return;
        }
        const uint32_t object_type = p[2] >> 3;
        const uint32_t frequency_index = ((p[2] & 7) << 1) | (p[3] >> 7);
        const uint32_t channels = (p[3] >> 3) & 0xF;
        if (object_type != 2 || frequency_index == 15 || channels == 0 || (p[3] & 3) != 0) {
            m_logger->messageWarning("%s audio stream not supported (2)", m_name);
            return;
        }
        if ((p[4] >> 5) != 0 || (p[5] & 0x18) != 0) {
            m_logger->messageWarning("%s audio stream not supported (3)", m_name);
            return;
        }
        // The configuration word is a fixed top byte with p[2] and p[3] below it; the first word,
        // or a changed one, is marked pending.
        const uint32_t value = 0xAF000000u | uint32_t(p[2]) << 8 | p[3];
        if (!m_audio_configuration || *m_audio_configuration != value) {
            m_audio_configuration = value;
            m_audio_configuration_pending = true;
        }
        if (m_audio_configuration_pending)
            sendAudioConfiguration(payload.rtp_time_stamp);
        // Here frame data starts 5 bits into p[5]; with a reused configuration it starts 1 bit
        // into p[0].
        byte = 5;
        shift = 5;
    }
    const uint64_t time = m_owner->reassembly_audioTime(payload.rtp_time_stamp);
    // aligned(at) reads the byte starting shift bits into p[at], so it also needs p[at + 1]. With
    // shift 5 it takes the low 3 bits of p[at] and the top 5 bits of p[at + 1].
    auto aligned = [&](uint32_t at) { return uint8_t((p[at] << shift) | (p[at + 1] >> (8 - shift))); };
    for (uint32_t i = 0; i < *m_sub_frames; ++i) {
        uint32_t frame_length = 0;
        // The frame length is a run of bytes summed until one is not 255, so 255 followed by 10
        // gives 265.
        while (true) {
            if (byte + 1 >= length) {
                m_logger->messageWarning("%s Discarding incomplete audio frame", m_name);
                return;
            }
            const uint8_t value = aligned(byte++);
            frame_length += value;
            if (value != 255)
                break;
        }
        // The frame's last byte and the byte after it must be inside.
        if (uint64_t(byte) + frame_length >= length) {
            m_logger->messageWarning("%s Discarding incomplete audio frame", m_name);
            return;
        }
        // Each sub-frame goes out with a two-byte head before its data.
        if (!m_audio_frame.grow(frame_length + 2, false)) {
            m_logger->messageWarning("%s Discarding audio frame of %u bytes: no memory", m_name, frame_length);
            return;
        }
        uint8_t* out = m_audio_frame.data();
        out[0] = 0xAF;
        out[1] = 0x01;
        for (uint32_t k = 0; k < frame_length; ++k)
            out[2 + k] = aligned(byte + k);
        byte += frame_length;
        // Sub-frames of one packet get the packet's time plus their index, 1 ms apart; a refused
        // frame is not retried.
        m_owner->reassembly_sendAudio(&m_audio_frame, frame_length + 2, time + i);
    }
}

}  // namespace Quenda::Cmgr
