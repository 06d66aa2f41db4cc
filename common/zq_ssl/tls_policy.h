// TLS policy of one use of TLS ("sip", "rtmps", ...) read from the process
// configuration. Reads only; every call asks the configuration again.
#pragma once

#include <string>

namespace crypto::tls
{
// Verify flag bits (Ssl::VERIFY_FLAG_*). An absent key means enforce: only an
// explicit setting may turn verification off.
int get_tls_flags(const char* name);
// "/certs/<trusted>" when verification is on and the key is set, else empty.
std::string get_trusted_certs(const char* name);
// The configured list with the always-excluded suites appended, or empty
// for the built-in list.
std::string get_cipher_string(const char* name);
// The configured text, "1.2" when absent.
std::string get_tls_min_version(const char* name);
std::string get_dtls_min_version();
} // namespace crypto::tls
