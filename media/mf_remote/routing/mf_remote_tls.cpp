// TLS contexts of secure channels.
#include "media/mf_remote/routing/mf_remote_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "media/media_common/zq_media_util/zq_packed_parameters.h"

namespace {

constexpr int kMaxPath = 1024;

// An empty value counts as missing, so each option must name a file.
bool read_path(const char* options, const char* name, std::string* out)
{
    char buffer[kMaxPath];
    if (!parse_packed_parameter_string_string(options, name, buffer, sizeof(buffer)) || buffer[0] == '\0')
        return false;
    *out = buffer;
    return true;
}

// ERR_get_error takes the oldest queued error, and the rest of the queue is cleared so it cannot
// show up in a later report; code 0 means nothing was queued.
std::string openssl_reason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

} // namespace

bool mf_remote_tls_settings_from_options(const char* options, mf_remote_tls_settings_t* out)
{
    if (options == nullptr)
        return false;
    // The reads short-circuit: the first missing option stops the rest, and any fields read before
    // it stay set in *out.
    return read_path(options, "remote_tls_certificate", &out->certificate) &&
           read_path(options, "remote_tls_key", &out->key) && read_path(options, "remote_tls_ca", &out->ca);
}

SSL_CTX* mf_remote_tls_context_create(const mf_remote_tls_settings_t& settings, std::string* error)
{
    // Errors left by earlier OpenSSL calls are cleared first, so openssl_reason reports this
    // setup's failure.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        *error = "no TLS context: " + openssl_reason();
        return nullptr;
    }
    // The steps run in order and the first one that fails names itself in *error; the key check
    // needs both the chain and the key loaded, and the authority comes from the CA file alone.
    const char* step = nullptr;
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        step = "TLS 1.2 minimum";
    else if (SSL_CTX_use_certificate_chain_file(context, settings.certificate.c_str()) != 1)
        step = "certificate";
    else if (SSL_CTX_use_PrivateKey_file(context, settings.key.c_str(), SSL_FILETYPE_PEM) != 1)
        step = "key";
    else if (SSL_CTX_check_private_key(context) != 1)
        step = "key does not match the certificate";
    else if (SSL_CTX_load_verify_locations(context, settings.ca.c_str(), nullptr) != 1)
        step = "certificate authority";
    if (step != nullptr) {
        *error = std::string(step) + ": " + openssl_reason();
        SSL_CTX_free(context);
        return nullptr;
    }
    // Renegotiation is turned off for every connection made from this context.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    // Both ends are checked: a peer without a certificate of this authority
    // never gets past the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The caller owns the context and frees it with SSL_CTX_free.
    return context;
}
