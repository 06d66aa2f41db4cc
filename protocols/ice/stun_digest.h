#pragma once
// HMAC-SHA1 (RFC 2104) and CRC-32 for MESSAGE-INTEGRITY and FINGERPRINT.

#include <cstdint>

namespace Stun {

// HMAC-SHA1 of head, then body, then zero_bytes zero bytes, under key (a key over
// 64 bytes is hashed first). Nothing is allocated.
void hmacSha1(const uint8_t* key, uint32_t key_length, const uint8_t* head, uint32_t head_length,
              const uint8_t* body, uint32_t body_length, uint32_t zero_bytes, uint8_t digest[20]);

// Constant-time comparison of two digests.
bool digestsEqual(const uint8_t* a, const uint8_t* b, uint32_t length);

// CRC-32 (ISO HDLC: reflected 0xEDB88320, initial 0xFFFFFFFF, final complement).
uint32_t crc32(const uint8_t* data, uint32_t length);
// Continues a CRC: start with crc32Update(0xFFFFFFFF, ...) and complement the result.
uint32_t crc32Update(uint32_t state, const uint8_t* data, uint32_t length);

} // namespace Stun
