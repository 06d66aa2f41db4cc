/*
 * Fills a server's SSL context from the process-wide TLS settings: certificate, private key and CA
 * bundle paths, with a null path stored as an empty string. It also turns empty fragments off and
 * picks one of two fixed cipher lists, depending on whether FIPS mode is on.
 */
#include "common/async_comm/server.h"

#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_compat.h"

namespace async_comm {

void populateSSLContextFromZqSsl(async_network::SSLContext& context)
{
    const char* certificate = Ssl::crt_path();
    const char* key = Ssl::key_path();
    const char* bundle = Ssl::ca_bundle_path();
    context.certificate_file = certificate != nullptr ? certificate : "";
    context.private_key_file = key != nullptr ? key : "";
    context.chain_file = bundle != nullptr ? bundle : "";
    context.insert_empty_fragments = false;
    // FIPS mode is read at each call, so a context filled later follows a mode changed in between.
    context.cipher_list = Ssl::compat::fipsModeOn()
                              ? "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL:!3DES:!DSS:!aDH:!aECDH"
                              : "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:"
                                "ECDH+CHACHA20:!AESCCM:!AES256+SHA1:!aNULL:!MD5:!DSS:!3DES:!aDH:!aECDH";
}

} // namespace async_comm
