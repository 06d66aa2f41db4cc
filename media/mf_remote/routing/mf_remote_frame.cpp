// Frame reader and header writer of the remote transport.
#include "media/mf_remote/routing/mf_remote_frame.h"

#include <cerrno>

#include "media/mf_remote/routing/mf_remote.h"

namespace {
// Builds the value from four bytes in little-endian order, whatever the host's byte order.
uint32_t read_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void write_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
} // namespace

size_t mf_remote_parse_frames(uint8_t* data, size_t count, uint8_t* peer_host, mf_remote_frame_handler_t* handler,
                              int* error)
{
    *error = 0;
    size_t at = 0;
    // A header takes 9 bytes, so parsing stops for this call when fewer than 9 bytes are left.
    while (count - at > 8) {
        const uint8_t* header = data + at;
        const uint32_t magic = read_u32(header);
        // Bit 31 is masked off, so a magic that differs from MF_REMOTE_FRAME_MAGIC only in that
        // bit is still accepted.
        if ((magic & 0x7FFFFFFFu) != MF_REMOTE_FRAME_MAGIC) {
            mf_remote_log("mf_remote_ip: bad magic %x/%x from host %d\n", magic, MF_REMOTE_FRAME_MAGIC, *peer_host);
            *error = EPROTO;
            break;
        }
        // The length counts the sender byte, so a whole frame takes 8 + length bytes: length 5
        // means 4 payload bytes and 13 bytes in all.
        const uint32_t length = read_u32(header + 4);
        // Length 0 wraps to a huge payload and is refused by the same test.
        if (uint32_t(length - 1) > MF_REMOTE_FRAME_MAX_PAYLOAD) {
            mf_remote_log("mf_remote_ip: message too long (%d) from host %d\n", int(length), *peer_host);
            *error = EPROTO;
            break;
        }
        // An incomplete frame ends the loop with no error; its bytes stay out of the return value,
        // so the caller keeps them for the next call.
        if (count - at < size_t(8) + length)
            break;
        const uint8_t sender = header[8];
        if (sender != *peer_host) {
            // A new sender is taken only if the handler agrees, and this check also runs for a
            // sender-only frame of length 1.
            if (!handler->frame_sender_changed(sender)) {
                *error = EPROTO;
                break;
            }
            *peer_host = sender;
        }
        if (length > 1)
            handler->frame_payload(sender, data + at + MF_REMOTE_FRAME_HEADER_SIZE, length - 1);
        at += size_t(8) + length;
    }
    // After an error the return value still counts the frames handled before the bad one.
    return at;
}

void mf_remote_frame_header(uint8_t* header, uint8_t sender, uint32_t payload_length)
{
    write_u32(header, MF_REMOTE_FRAME_MAGIC);
    // The length field includes the sender byte, which matches the reader's frame size of 8 +
    // length.
    write_u32(header + 4, payload_length + 1);
    header[8] = sender;
}
