#pragma once

// Decoding of the record data that libunbound hands over: SRV and TXT. The
// bytes come from the network, so every length is checked.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Dns {

constexpr size_t kDnsNameSize = 256;

// SRV record data: priority, weight and port (big-endian), then the target in
// uncompressed wire form. The target is written as labels joined by '.',
// without a trailing dot (empty for the root), terminated. False for data that
// is short, runs past its end, uses compression, holds a label with a '.', a
// backslash or a NUL, or whose name does not fit kDnsNameSize.
bool parseSrvRecord(const uint8_t* data, size_t length, uint16_t* priority, uint16_t* weight, uint16_t* port,
                    char* target);

// TXT record data of the form key=value: the record's character-strings are
// joined, and when the text starts with key (ignoring case) followed by '=',
// value receives the rest. False when the record is malformed or holds
// another key.
bool txtRecordValue(const uint8_t* data, size_t length, const char* key, std::string* value);

}  // namespace Dns
