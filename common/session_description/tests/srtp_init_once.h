#pragma once

// libsrtp2 refuses a second srtp_init in one process.
#include <srtp2/srtp.h>

inline bool srtpInitOnce()
{
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    return initialised;
}
