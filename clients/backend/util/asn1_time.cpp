/*
 * Tells whether an OpenSSL ASN1_TIME lies at or before now, or gives no answer when the time
 * cannot be compared.
 */
#include "clients/backend/util/asn1_time.h"

namespace Client::Backend::Util {

std::optional<bool> is_ASN1_TIME_beforeCurrentTime(const ASN1_TIME* time)
{
    int days = 0;
    int seconds = 0;
    // With a null start, ASN1_TIME_diff measures from the current time to time and returns 1 on
    // success; days and seconds share one sign.
    if (time == nullptr || ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1)
        return std::nullopt;
    // Both must be non-positive: days 0 and seconds -5 give true, days 0 and seconds 0 give true,
    // and days 0 and seconds 1 give false.
    return days <= 0 && seconds <= 0;
}

} // namespace Client::Backend::Util
