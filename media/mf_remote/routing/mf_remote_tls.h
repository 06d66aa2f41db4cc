#pragma once
// TLS of secure channels: TLS 1.2 or later, and each side must show a
// certificate issued by the configured authority (no system trust store).
// The files come from the remote options text:
//   remote_tls_certificate=<chain PEM>;remote_tls_key=<key PEM>;remote_tls_ca=<authority PEM>

#include <string>

#include <openssl/types.h>

struct mf_remote_tls_settings_t
{
    std::string certificate;
    std::string key;
    std::string ca;
};

// False unless all three files are named.
bool mf_remote_tls_settings_from_options(const char* options, mf_remote_tls_settings_t* out);
// A context for both ends of a connection, or null with the reason in *error.
SSL_CTX* mf_remote_tls_context_create(const mf_remote_tls_settings_t& settings, std::string* error);
