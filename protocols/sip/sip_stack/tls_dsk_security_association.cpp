/*
 * Runs the client side of a TLS handshake over in-memory BIOs and turns it into a signing key for
 * SIP messages. Handshake bytes travel base64-encoded in an AuthenticationInformation's
 * gssapiData, one leg per call to processAuthenticationInformation. The state moves from
 * CLIENT_HELLO_PENDING to CLIENT_HELLO_SENT to CLIENT_REQUEST_SENT to KEYED, and the last leg
 * exports keying material and keeps a slice of it as the HMAC key. After that, signMessage builds
 * a fixed-format text from the call's and the message's fields and signs it. A CallData creates
 * its association lazily, and Transaction::signWithTlsDsk copies a signature into the call's
 * authentication state.
 */
#include "protocols/sip/sip_stack/tls_dsk_security_association.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdio>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_ssl/zq_dtls_srtp_shims.h"
#include "common/zq_ssl/zq_ssl.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// One BIO_read drains at most this many bytes of a handshake flight, and the server hello is
// decoded into a buffer of this size.
constexpr int kHandshakeBufferSize = 4096;
// The decode buffer for the server's final leg.
constexpr size_t kServerResponseBufferSize = 1024;
// RFC 5216's label: the key is bytes 64 to 95 of the exported material.
const char kExportLabel[] = "client EAP encryption";
constexpr size_t kExportLength = 128;
constexpr size_t kKeyOffset = 64;
// The signed text without its elements, and the longest Call-ID a call holds.
constexpr size_t kSignedTextFrameSize = sizeof("<TLS-DSK><><><><><><><INVITE><><><><><><><>");
constexpr size_t kCallIdRoom = 128;
} // namespace

// Memory comes from the stack's allocator and the object is built with placement new, so it must
// be released with destroy, never delete. It returns null when allocation fails or when start
// fails, and in that case destroy has already freed the memory.
TlsDskSecurityAssociation* TlsDskSecurityAssociation::Create(SipStack* stack, CallData* call)
{
    void* memory = stack->getAllocator()->allocateDynamic(sizeof(TlsDskSecurityAssociation),
                                                          "Sip::TlsDskSecurityAssociation");
    if (memory == nullptr)
        return nullptr;
    TlsDskSecurityAssociation* association = new (memory) TlsDskSecurityAssociation(stack, call);
    if (!association->start()) {
        association->destroy();
        return nullptr;
    }
    return association;
}

TlsDskSecurityAssociation::TlsDskSecurityAssociation(SipStack* stack, CallData* call) : m_call(call), m_stack(stack)
{
    // Each association gets its own GUID when it is built.
    zq_guid_generate(&m_guid);
}

bool TlsDskSecurityAssociation::start()
{
    m_ssl = Ssl::createSsl(nullptr);
    if (m_ssl == nullptr) {
        error("unable to create TLS object for TLS-DSK");
        return false;
    }
    // The three legs and the exported key's label are those of TLS 1.2.
    SSL_set_max_proto_version(m_ssl, TLS1_2_VERSION);
    m_readBio = BIO_new(BIO_s_mem());
    m_writeBio = BIO_new(BIO_s_mem());
    // The BIOs are not yet attached, so both are freed here (BIO_free accepts null). The fields
    // are cleared so that no later code sees freed pointers.
    if (m_readBio == nullptr || m_writeBio == nullptr) {
        BIO_free(m_readBio);
        BIO_free(m_writeBio);
        m_readBio = m_writeBio = nullptr;
        error("unable to create memory BIOs for TLS-DSK");
        return false;
    }
    // From here on, the SSL object owns both BIOs, and destroy frees them through SSL_free.
    SSL_set_bio(m_ssl, m_readBio, m_writeBio);
    // Leaves the ClientHello in the write BIO.
    SSL_connect(m_ssl);
    return true;
}

void TlsDskSecurityAssociation::destroy()
{
    if (m_ssl != nullptr) {
        // The TLS object owns the BIOs once attached.
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    // The allocator is fetched before the destructor runs, because m_stack is a member and is not
    // read after destruction.
    MemoryAllocator* allocator = m_stack->getAllocator();
    this->~TlsDskSecurityAssociation();
    allocator->releaseDynamic(this);
}

// Messages are dropped when the stack has no logging interface.
void TlsDskSecurityAssociation::error(const char* format, ...) const
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    if (logger == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    logger->vMessageLog(LOG_LEVEL_ERROR, format, arguments);
    va_end(arguments);
}

// Drains the pending TLS output from the write BIO, base64-encodes it into gssapiData and marks it
// present. n <= 0 means TLS produced nothing. The error format takes two integers: the read result
// and SSL_get_error's code. The NUL is written only when the encoded text leaves room for it.
bool TlsDskSecurityAssociation::readHandshakeOut(AuthenticationInformation* information, const char* errorFormat)
{
    uint8_t buffer[kHandshakeBufferSize];
    int n = BIO_read(m_writeBio, buffer, sizeof(buffer));
    if (n <= 0) {
        error(errorFormat, n, SSL_get_error(m_ssl, n));
        return false;
    }
    information->gssapiDataPresent = true;
    information->gssapiDataLength =
        writeBase64ByteArray(information->gssapiData, sizeof(information->gssapiData), buffer, size_t(n), false);
    if (information->gssapiDataLength < sizeof(information->gssapiData))
        information->gssapiData[information->gssapiDataLength] = '\0';
    return true;
}

bool TlsDskSecurityAssociation::processAuthenticationInformation(AuthenticationInformation* information)
{
    switch (m_state) {
    case STATE_CLIENT_HELLO_PENDING:
        // Realm and target name are taken from the first leg and used later in every signed text.
        zq_string_copy(m_realm, sizeof(m_realm), information->realm);
        zq_string_copy(m_targetName, sizeof(m_targetName), information->targetName);
        if (!readHandshakeOut(information, "unable to read client hello from wbio (%d) error %d\n"))
            return false;
        m_state = STATE_CLIENT_HELLO_SENT;
        return true;
    case STATE_CLIENT_HELLO_SENT: {
        uint8_t bytes[kHandshakeBufferSize];
        size_t count = 0;
        if (!parseBase64ByteArray(bytes, sizeof(bytes), &count, information->gssapiData,
                                  size_t(information->gssapiDataLength), false)) {
            error("failure to parse base 64 encoded gssapi data (server hello)");
            return false;
        }
        int written = BIO_write(m_readBio, bytes, int(count));
        if (written <= 0) {
            error("unable to write server hello to rbio (%d) error %d\n", written, SSL_get_error(m_ssl, written));
            return false;
        }
        // The return value is not checked. Whether the handshake moved on is judged by
        // readHandshakeOut finding output to send.
        SSL_do_handshake(m_ssl);
        if (!readHandshakeOut(information, "unable to read client request from wbio (%d) error %d\n"))
            return false;
        m_state = STATE_CLIENT_REQUEST_SENT;
        return true;
    }
    case STATE_CLIENT_REQUEST_SENT: {
        uint8_t bytes[kServerResponseBufferSize];
        size_t count = 0;
        if (!parseBase64ByteArray(bytes, sizeof(bytes), &count, information->gssapiData,
                                  size_t(information->gssapiDataLength), false)) {
            error("failure to parse base 64 encoded gssapi data (tls response)");
            return false;
        }
        int written = BIO_write(m_readBio, bytes, int(count));
        if (written <= 0) {
            error("unable to write tls response to rbio (%d) error %d\n", written, SSL_get_error(m_ssl, written));
            return false;
        }
        // The server's last records finish the handshake here.
        SSL_do_handshake(m_ssl);
        // The final leg sends no handshake data back.
        information->gssapiDataPresent = false;
        uint8_t material[kExportLength];
        // The client knows the master secret since its own leg: without the
        // server's verified Finished the key would come from an unproven peer.
        if (SSL_is_init_finished(m_ssl) != 1 ||
            SSL_export_keying_material(m_ssl, material, sizeof(material), kExportLabel, sizeof(kExportLabel) - 1,
                                       nullptr, 0, 0) != 1) {
            error("unable to export keyring material");
            return false;
        }
        // The key is sizeof(m_signingKey) bytes starting at offset 64 of the 128 exported bytes.
        memcpy(m_signingKey, material + kKeyOffset, sizeof(m_signingKey));
        m_state = STATE_KEYED;
        return true;
    }
    // A keyed association accepts further legs without doing anything.
    case STATE_KEYED: return true;
    default: return false;
    }
}

bool TlsDskSecurityAssociation::signMessage(TlsDskSignData* out, const TlsDskMessageData* message)
{
    // The states are ordered, so any value below KEYED means the handshake has not produced a key.
    if (m_state < STATE_KEYED) {
        error("trying to sign message before client authentication key known");
        return false;
    }
    // An HMAC keyed with the signing key over the session's handshake digest.
    const EVP_MD* digest = getHandshakeDigest(m_ssl);
    // Each step runs only if the previous one succeeded, so any failure leaves context null and
    // falls into the error branch below.
    EVP_MAC* mac = digest != nullptr ? EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr) : nullptr;
    EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac); // the context keeps its own reference
    OSSL_PARAM parameters[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(digest != nullptr ? EVP_MD_get0_name(digest) : ""), 0),
        OSSL_PARAM_construct_end()};
    if (context == nullptr || EVP_MAC_init(context, m_signingKey, sizeof(m_signingKey), parameters) != 1) {
        error("unable to initialise hmac");
        EVP_MAC_CTX_free(context);
        return false;
    }
    // clientRandom is 8 hex digits of a fresh random 32-bit value.
    snprintf(out->clientRandom, sizeof(out->clientRandom), "%08x", ZqRandom::generateU32());
    // The sequence number advances on every attempt that gets this far, even if a later step
    // fails.
    out->clientNumber = m_sequenceNumber++;
    // The response code element appears only when it is nonzero: 401 becomes "<401>", and 0 leaves
    // it empty.
    char code[16] = "";
    if (message->responseCode != 0)
        snprintf(code, sizeof(code), "<%u>", message->responseCode);
    // Room for every element at its longest, so that no URI or tag can cut the
    // text short: the signature must cover all of it.
    char text[kSignedTextFrameSize + sizeof(out->clientRandom) + 10 + sizeof(m_realm) + sizeof(m_targetName) +
              kCallIdRoom + 10 + sizeof(message->fromUrl) + 256 + sizeof(message->toUrl) + sizeof(message->toTag) +
              sizeof(code)];
    const int length =
        snprintf(text, sizeof(text), "<TLS-DSK><%s><%u><%s><%s><%s><%u><INVITE><%s><%.256s><%s><%s><><><>%s",
                 out->clientRandom, out->clientNumber, m_realm, m_targetName, m_call->getCallId(), message->cseq,
                 message->fromUrl, message->fromTag, message->toUrl, message->toTag, code);
    if (length < 0 || size_t(length) >= sizeof(text)) {
        // Only an element longer than its field allows: sign nothing rather than part.
        error("unable to update hmac");
        EVP_MAC_CTX_free(context);
        return false;
    }
    printf("%s\n", text);
    if (EVP_MAC_update(context, reinterpret_cast<const uint8_t*>(text), size_t(length)) != 1) {
        error("unable to update hmac");
        EVP_MAC_CTX_free(context);
        return false;
    }
    size_t signatureLength = 0;
    // EVP_MAC_final writes the HMAC, whose length follows from the session's handshake digest, and
    // reports its size in signatureLength.
    if (EVP_MAC_final(context, out->signature, &signatureLength, sizeof(out->signature)) != 1) {
        error("unable to finalise hmac");
        EVP_MAC_CTX_free(context);
        return false;
    }
    out->signatureLength = uint32_t(signatureLength);
    EVP_MAC_CTX_free(context);
    return true;
}

void TlsDskSecurityAssociation::writeDebug(TextBuffer<char>* out) const
{
    out->printf("\t\tTLS-DSK\n");
    out->printf("\t\t\tState: %u", m_state);
    // Realm and target name are shown only after the first leg, because that is where they are
    // copied in.
    if (m_state > STATE_CLIENT_HELLO_PENDING) {
        out->printf("\t\t\tRealm:      %s", m_realm);
        out->printf("\t\t\tTargetname: %s", m_targetName);
    }
}

} // namespace Sip

namespace Sip
{

// The usage's side: its association and the signature of its INVITEs.

TlsDskSecurityAssociation* CallData::createTlsDskSecurityAssociation()
{
    // Created on first use. If Create fails, this returns null and the next call tries again.
    if (m_tlsDsk == nullptr)
        m_tlsDsk = TlsDskSecurityAssociation::Create(m_stack, this);
    return m_tlsDsk;
}

void CallData::destroyTlsDskSecurityAssociation()
{
    if (m_tlsDsk != nullptr) {
        m_tlsDsk->destroy();
        m_tlsDsk = nullptr;
    }
}

void Transaction::signWithTlsDsk()
{
    TlsDskSecurityAssociation* association = m_call->tlsDskSecurityAssociation();
    // Without a keyed association, this returns early and leaves the call's authentication state
    // untouched.
    if (association == nullptr || association->getState() != TlsDskSecurityAssociation::STATE_KEYED)
        return;
    // Zero-initialised, so toTag stays empty and responseCode stays 0, and the signed text has no
    // response code element.
    TlsDskMessageData message{};
    message.cseq = m_cseq;
    zq_string_copy(message.fromUrl, sizeof(message.fromUrl), m_call->m_localUriLine,
                   uint32_t(m_call->m_localUriLineLength));
    zq_string_copy(message.fromTag, sizeof(message.fromTag), m_call->m_localTag);
    // The To text without its angle brackets.
    if (m_toLength >= 2)
        zq_string_copy(message.toUrl, sizeof(message.toUrl), m_to + 1, uint32_t(m_toLength - 2));
    AuthenticationState& auth = m_call->m_authentication;
    TlsDskSignData signature{};
    if (!association->signMessage(&signature, &message)) {
        // Logged by the association; the INVITE goes out without a response.
        auth.responseLength = 0;
        auth.response[0] = '\0';
        return;
    }
    zq_string_copy(auth.clientRandom, sizeof(auth.clientRandom), signature.clientRandom);
    snprintf(auth.clientNumber, sizeof(auth.clientNumber), "%u", signature.clientNumber);
    // Hex takes two characters per signature byte. Passing one byte less than the buffer leaves
    // room for the NUL written next.
    auth.responseLength = uint32_t(writeHexByteArray(auth.response, sizeof(auth.response) - 1, signature.signature,
                                                     signature.signatureLength));
    auth.response[auth.responseLength] = '\0';
}

} // namespace Sip
