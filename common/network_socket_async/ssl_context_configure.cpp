/*
 * Applies a user's TLS settings to a Boost.Asio SSL context through the OpenSSL API, creates fresh
 * TLS contexts, and installs per-stream verification hooks. configure_ssl_context works in a fixed
 * order: verify mode, trust and identity files, chain, verification parameters, protocol options,
 * key exchange, ciphers. Most failures return an error code at once, with details in the system
 * log. VerifyHook lets a socket's state judge each certificate without the stream keeping that
 * state alive.
 */
#include "common/network_socket_async/ssl_context_configure.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <syslog.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/weak_ptr.hpp>

#include "common/network_socket_async/async_syslog.h"
#include "common/zq_ssl/zq_ssl_compat.h"
#include "common/zq_ssl/zq_ssl_dh.h"

// Ignores the connection and export flag and picks Diffie-Hellman parameters by the requested key
// length.
DH* tmp_dh_callback(SSL*, int, int key_length)
{
    return dh_params_for_key_length(key_length);
}

namespace async_network {

namespace {

const char kCipherList[] = "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:"
                           "ECDH+CHACHA20:!AESCCM:!AES256+SHA1:!aNULL:!MD5:!DSS:!3DES:!aDH:!aECDH";
const char kFipsCipherList[] = "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL:!3DES:!DSS:!aDH:!aECDH";

boost::system::error_code invalid_argument()
{
    return boost::system::error_code(EINVAL, boost::system::system_category());
}

// The first queued TLS error, or success when the library queued none.
boost::system::error_code queued_error()
{
    // ERR_get_error pops the oldest queued error; callers clear the queue first so it belongs to
    // their own call.
    unsigned long e = ERR_get_error();
    if (e == 0)
        return boost::system::error_code();
    return boost::system::error_code(int(e), boost::asio::error::get_ssl_category());
}

// Reads every certificate in the PEM file into a new list, makes it the context's extra chain,
// then rebuilds the chain without the root, requiring it to verify. A file with no certificate
// fails; every failure is logged and returns EINVAL.
boost::system::error_code load_chain_file(SSL_CTX* ctx, const std::string& file)
{
    BIO* bio = BIO_new_file(file.c_str(), "r");
    STACK_OF(X509_INFO)* infos = nullptr;
    STACK_OF(X509)* chain = nullptr;
    bool ok = false;
    if (bio == nullptr) {
        async_syslog(LOG_ERR, "Failed to open file: %s. Chain file not loaded.", file.c_str());
    } else if ((infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) == nullptr) {
        async_syslog(LOG_ERR, "Failed to read file: %s with PEM_X509_INFO_read_bio.", file.c_str());
    } else if ((chain = sk_X509_new_null()) == nullptr) {
        async_syslog(LOG_ERR, "Failed to allocate new stack of X509 certs while reading file: %s.", file.c_str());
    } else {
        int pushed = 0;
        bool failed = false;
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            // Entries holding only a key or CRL have no certificate and are skipped.
            if (info->x509 == nullptr)
                continue;
            if (sk_X509_push(chain, info->x509) == 0) {
                failed = true;
                break;
            }
            info->x509 = nullptr; // moved into the list
            ++pushed;
        }
        if (failed || pushed == 0)
            async_syslog(LOG_ERR, "Failed to push enough certificates to chain while reading file: %s.",
                         file.c_str());
        else
            ok = true;
    }
    // Freeing the info list now also frees any certificate not moved into the chain.
    if (infos != nullptr)
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (bio != nullptr)
        BIO_free(bio);
    if (!ok) {
        if (chain != nullptr)
            sk_X509_pop_free(chain, X509_free);
        async_syslog(LOG_ERR, "Failed to load certificates from chain file: %s", file.c_str());
        return invalid_argument();
    }
    // set0: the context owns the list from here on success.
    if (SSL_CTX_set0_chain(ctx, chain) != 1) {
        // On failure the list still belongs to this function, so it is freed here.
        sk_X509_pop_free(chain, X509_free);
        async_syslog(LOG_ERR, "Failed to set chain into SSL context while loading certificates from chain file: %s",
                     file.c_str());
        return invalid_argument();
    }
    // A chain that fails this check stays set in the context, but the error is returned.
    if (SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_CHECK) != 1) {
        async_syslog(LOG_ERR, "Failed to build certificate chain while loading certificates from chain file: %s",
                     file.c_str());
        return invalid_argument();
    }
    return boost::system::error_code();
}

} // namespace

boost::optional<int> convert_mode(SSLVerifyMode mode)
{
    switch (mode) {
    case SSL_VERIFY_MODE_NONE:
        return SSL_VERIFY_NONE;
    case SSL_VERIFY_MODE_PEER:
        return SSL_VERIFY_PEER;
    case SSL_VERIFY_MODE_PEER_REQUIRE_CERT:
        return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    case SSL_VERIFY_MODE_PEER_CLIENT_ONCE:
        return SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    }
    return boost::none;
}

boost::system::error_code configure_ssl_context(boost::asio::ssl::context& context, const SSLContext& settings)
{
    SSL_CTX* ctx = context.native_handle();
    boost::optional<int> mode = convert_mode(settings.verify_mode);
    if (!mode)
        return invalid_argument();
    // Passing the current callback back keeps any verify callback already set; only the mode
    // changes.
    SSL_CTX_set_verify(ctx, *mode, SSL_CTX_get_verify_callback(ctx));

    if (!settings.ca_file.empty()) {
        // Cleared so queued_error sees only this load's error; a failed load that queued none is
        // passed over and configuration goes on. The certificate and key steps work the same way.
        ERR_clear_error();
        if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1) {
            boost::system::error_code ec = queued_error();
            if (ec)
                return ec;
        }
    }
    if (!settings.certificate_file.empty()) {
        ERR_clear_error();
        if (SSL_CTX_use_certificate_file(ctx, settings.certificate_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            boost::system::error_code ec = queued_error();
            if (ec)
                return ec;
        }
    }
    if (!settings.full_chain_file.empty()) {
        // This loader's failure is logged and turned into EINVAL instead of the queued error.
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.full_chain_file.c_str()) != 1) {
            async_syslog(LOG_ERR,
                         "Failed called to SSL_CTX_use_cerficiate_chain_file while loading certificates from "
                         "fullchain file: %s",
                         settings.full_chain_file.c_str());
            return invalid_argument();
        }
    }
    // Loaded after the certificates, so OpenSSL can check the key against the certificate already
    // set.
    if (!settings.private_key_file.empty()) {
        ERR_clear_error();
        if (SSL_CTX_use_PrivateKey_file(ctx, settings.private_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            boost::system::error_code ec = queued_error();
            if (ec)
                return ec;
        }
    }
    if (!settings.chain_file.empty()) {
        // The chain is built for the context's current certificate and key, so both files are
        // required.
        if (settings.certificate_file.empty() || settings.private_key_file.empty()) {
            async_syslog(LOG_ERR, "In order to specify a certificate chain file you need to specify too a "
                                  "certificate file and a private key");
            return invalid_argument();
        }
        boost::system::error_code ec = load_chain_file(ctx, settings.chain_file);
        if (ec)
            return ec;
    }
    // Verification parameters are fetched only when a host, an IP or a purpose is set.
    if (!settings.verify_host.empty() || ipAddressIsValid(&settings.verify_ip) || settings.verify_purpose != 0) {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        if (param == nullptr) {
            async_syslog(LOG_ERR, "Failed to get verification parameters");
            return invalid_argument();
        }
        if (!settings.verify_host.empty() &&
            X509_VERIFY_PARAM_set1_host(param, settings.verify_host.c_str(), settings.verify_host.size()) != 1) {
            async_syslog(LOG_ERR, "Failed to set verification hostname: %s", settings.verify_host.c_str());
            return invalid_argument();
        }
        if (ipAddressIsValid(&settings.verify_ip)) {
            // OpenSSL takes the raw address bytes, 4 for IPv4 and 16 otherwise.
            size_t length = settings.verify_ip.type == IpAddress::IP_ADDRESS_V4 ? 4 : 16;
            if (X509_VERIFY_PARAM_set1_ip(param, settings.verify_ip.address, length) != 1) {
                std::string text = ipAddressToStdString(settings.verify_ip);
                async_syslog(LOG_ERR, "Failed to set verification IP address: %s", text.c_str());
                return invalid_argument();
            }
        }
        if (settings.verify_purpose != 0) {
            // 1 maps to the TLS client purpose and 2 to the server purpose; any other value gives
            // -1 and fails with EINVAL.
            int purpose = settings.verify_purpose == 1   ? X509_PURPOSE_SSL_CLIENT
                          : settings.verify_purpose == 2 ? X509_PURPOSE_SSL_SERVER
                                                         : -1;
            if (purpose < 0 || X509_VERIFY_PARAM_set_purpose(param, purpose) != 1) {
                async_syslog(LOG_ERR, "Failed to set verification purpose: %d", int(settings.verify_purpose));
                return invalid_argument();
            }
        }
    }

    // TLS 1.3 and SSLv3 are always off. Example: min_tls_version 2 adds no-TLSv1 and no-TLSv1.1,
    // leaving TLS 1.2 only.
    uint64_t options = SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3;
    if (settings.min_tls_version == 1)
        options |= SSL_OP_NO_TLSv1;
    else if (settings.min_tls_version == 2)
        options |= SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    SSL_CTX_set_options(ctx, options);
    // SSL_CTX_set_options adds bits, so this second call keeps those set above.
    if (!settings.insert_empty_fragments)
        SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);

    Ssl::compat::setTmpDhCallback(ctx, tmp_dh_callback);

    // The single key-exchange curve: P-256.
    int groups[] = {NID_X9_62_prime256v1};
    // Failure returns code -1 in the system category, unlike the EINVAL used elsewhere.
    if (SSL_CTX_set1_groups(ctx, groups, 1) != 1)
        return boost::system::error_code(-1, boost::system::system_category());

    const char* ciphers = !settings.cipher_list.empty() ? settings.cipher_list.c_str()
                          : Ssl::compat::fipsModeOn()    ? kFipsCipherList
                                                         : kCipherList;
    ERR_clear_error();
    // A rejected cipher list is only logged: the context keeps its earlier list and the function
    // still succeeds.
    if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
        async_syslog(LOG_ERR, "Failed to load ciphers \"%s\": %s", ciphers, reason);
    }
    if (settings.partial_chain == 1)
        X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    return boost::system::error_code();
}

boost::shared_ptr<boost::asio::ssl::context> make_tls_context()
{
    // With nothrow, an allocation failure returns an empty pointer, which callers must check.
    boost::shared_ptr<boost::asio::ssl::context> context(new (std::nothrow)
                                                             boost::asio::ssl::context(boost::asio::ssl::context::tls));
    // Compression is disabled on every context this makes.
    if (context)
        context->set_options(boost::asio::ssl::context::no_compression);
    return context;
}

namespace {

struct VerifyHook
{
    // Weak so the stream's stored callback does not keep the state alive.
    boost::weak_ptr<AsyncSocketState> state;

    bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const
    {
        boost::shared_ptr<AsyncSocketState> s = state.lock();
        // Once the state is gone every certificate is rejected, which fails the handshake.
        if (!s)
            return false;
        return s->verify_cb(preverified, context);
    }
};

} // namespace

bool install_verify_hook(TlsStream& stream, const boost::shared_ptr<AsyncSocketState>& state)
{
    boost::system::error_code ec;
    // The hook is copied into the stream; a failure is logged and reported as false.
    stream.set_verify_callback(VerifyHook{state}, ec);
    if (ec) {
        async_syslog(LOG_ERR, "set_verify_callback: %s", ec.message().c_str());
        return false;
    }
    return true;
}

} // namespace async_network
