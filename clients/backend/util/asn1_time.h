#pragma once

#include <optional>

#include <openssl/asn1.h>

namespace Client::Backend::Util {

// True when the time lies at or before now, false when it lies ahead, empty
// when the time cannot be read.
std::optional<bool> is_ASN1_TIME_beforeCurrentTime(const ASN1_TIME* time);

} // namespace Client::Backend::Util
