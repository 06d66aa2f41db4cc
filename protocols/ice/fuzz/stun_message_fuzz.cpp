// Arbitrary bytes as a STUN datagram, a TCP stream, a TURN Data indication, and
// through every reader and both checks of whatever parses.
#include "protocols/ice/stun_message_helper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Every value a reader hands back must lie inside the input.
void checkInside(const uint8_t* value, uint32_t length, const uint8_t* data, size_t size)
{
    // Pointers are compared against the input's bounds, so a value that starts before the input or
    // ends past its last byte stops the run.
    if (value < data || value + length > data + size)
        abort();
}

// Calls every attribute reader on each listed type, then the error, percentage, Microsoft TURN,
// integrity and fingerprint checks; only the raw attribute lookup is range checked, the rest need
// only not crash.
void readEverything(const Stun::Message& message, const uint8_t* data, size_t size)
{
    static const Stun::Attribute kTypes[] = {
        Stun::MappedAddress, Stun::Username,       Stun::ErrorCode,    Stun::Lifetime,      Stun::Data,
        Stun::Realm,         Stun::Nonce,          Stun::XorPeerAddress, Stun::XorRelayedAddress,
        Stun::XorMappedAddress, Stun::Priority,    Stun::IceControlled, Stun::MagicCookie,  Stun::ChannelNumber,
        Stun::OrvelPercentage, Stun::Fingerprint, Stun::MessageIntegrity,
    };
    for (Stun::Attribute type : kTypes) {
        const uint8_t* value = nullptr;
        uint16_t length = 0;
        if (message.findAttribute(type, &value, &length))
            checkInside(value, length, data, size);
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        message.findAttributeU8(type, &u8);
        message.findAttributeU16(type, &u16);
        message.findAttributeU32(type, &u32);
        message.findAttributeU64(type, &u64);
        // The 16-byte text buffer and the 8-byte reason buffer force long values to be cut short.
        char text[16];
        message.findAttributeString(type, text, sizeof(text));
        IpAddress address;
        uint16_t port;
        sockaddr_storage storage;
        message.findAttributeAddress(type, &address, &port);
        message.findAttributeAddress(type, &storage);
    }
    // There is room for two transports, so a count above two means the reader claims more than it
    // could have stored.
    Stun::Message::XorTransport transports[2];
    uint32_t count = 0;
    for (Stun::Attribute type : {Stun::XorPeerAddress, Stun::XorRelayedAddress, Stun::XorMappedAddress}) {
        if (message.findAllXorAddresses(type, transports, 2, &count) > 2)
            abort();
    }
    uint16_t code;
    char reason[8];
    message.findAttributeError(&code, reason, sizeof(reason));
    uint32_t percentage;
    message.findAttributePercentage("cpu", &percentage);
    message.isMsTurnResponse();
    static const uint8_t kKey[] = {'k', 'e', 'y'};
    // Integrity is checked with a fixed three-byte key, once with each value of the flag.
    message.checkMessageIntegrity(kKey, sizeof(kKey), false);
    message.checkMessageIntegrity(kKey, sizeof(kKey), true);
    message.checkFingerprint();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t length = static_cast<uint32_t>(size);
    Stun::Message message;
    if (message.parse(data, length))
        readEverything(message, data, size);

    // The same bytes again, parsed with padding checks turned off.
    Stun::Message unpadded;
    unpadded.disablePaddingChecks();
    if (unpadded.parse(data, length))
        readEverything(unpadded, data, size);

    // A stream: split messages off until the bytes run out or stop making sense.
    uint32_t offset = 0;
    // Each valid raw or framed message is read and its length skipped; any other outcome ends the
    // walk. A consumed count beyond the remaining bytes stops the run.
    while (offset < length) {
        Stun::Message piece;
        uint32_t consumed = 0;
        const Stun::ParseOutcome outcome = piece.parseStreamData(data + offset, length - offset, &consumed);
        if (consumed > length - offset)
            abort();
        if (outcome == Stun::ValidRawStun || outcome == Stun::ValidFramedStun)
            readEverything(piece, data, size);
        if (outcome != Stun::ValidRawStun && outcome != Stun::ValidFramedStun)
            break;
        offset += consumed;
    }

    uint32_t payload_offset = 0, payload = 0;
    // Offset and length are added in 64 bits, so a large pair cannot wrap around and appear to fit
    // inside the input.
    if (Stun::isDataIndicationWithNonStunPayload(&payload_offset, &payload, data, length) &&
        static_cast<uint64_t>(payload_offset) + payload > size)
        abort();
    return 0;
}
