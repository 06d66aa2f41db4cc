// DTLS-SRTP endpoint over a chunk BIO pair, with the process-wide
// retransmit thread that resends handshake flights.
#include "common/zq_ssl/zq_dtls_srtp.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/media_description.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_ssl/zq_chunk_bio.h"
#include "common/zq_ssl/zq_dtls_srtp_rate_limiter.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_compat.h"
#include "common/zq_timer/zq_timer.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

namespace Ssl
{
class DtlsSrtp;

// The endpoint whose datagram is being processed; valid only while
// packetReceived holds retransmitSetMutex.
DtlsSrtp* currentDtlsSrtp = nullptr;
// Resends due handshake flights of the endpoints in the retransmit set.
void dtlsSrtpRetransmitThreadFn(void*);

namespace
{
// The exporter label from RFC 5764 for deriving SRTP keying material.
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";
// Capacity of m_keyingMaterial; packetReceived refuses any export that needs more.
constexpr size_t kKeyingMaterialSize = 88;
// Passed to DTLS_set_link_mtu; SSL_OP_NO_QUERY_MTU stops the library from asking the BIO instead.
constexpr long kLinkMtu = 1000;
// The pause between passes of the retransmit thread, so a due flight may go out up to this long
// after its timer runs out.
constexpr uint32_t kRetransmitSleepMs = 500;
// DTLS record header: type, version, epoch, sequence number, then a two-byte big-endian length at
// bytes 11 and 12.
constexpr size_t kRecordHeaderLength = 13;

// Made once by startRetransmitThread and kept while the thread runs. Besides the set, it guards
// every endpoint's connection and flags.
ZqMutex* retransmitSetMutex = nullptr;
std::set<DtlsSrtp*>* retransmitSet = nullptr;
// 0 not started, 1 being started, 2 running.
std::atomic<int> retransmitState{0};
// Counts Create calls that passed the argument checks; it is taken back when the thread cannot
// start.
std::atomic<uint32_t> createCount{0};

ZqRateLimiterCounted warningLimiter(1000, 20);
// The endpoint and alert code last logged, so the same alert repeated by the same endpoint is
// logged only once; both are updated under the set mutex.
const DtlsSrtp* previous = nullptr;
int previous_alert_code = -1;

// Whether this thread holds retransmitSetMutex: the handler's callbacks run
// under it and may take the waiting datagram without locking again.
thread_local bool holdsSetLock = false;

// The flag is set after taking the lock and cleared before releasing it, so it reads true only on
// the thread that holds the mutex.
void lockSet()
{
    zq_mutex_lock(retransmitSetMutex, __FILE__, __LINE__);
    holdsSetLock = true;
}

void unlockSet()
{
    holdsSetLock = false;
    zq_mutex_unlock(retransmitSetMutex, __FILE__, __LINE__);
}

// Any other hash value gives null, which certificateDigest turns into 0.
const EVP_MD* digestFor(DtlsSrtpInterface::FINGERPRINT_HASH hash)
{
    switch (hash)
    {
    case DtlsSrtpInterface::FINGERPRINT_HASH_SHA1:
        return EVP_sha1();
    case DtlsSrtpInterface::FINGERPRINT_HASH_SHA256:
        return EVP_sha256();
    case DtlsSrtpInterface::FINGERPRINT_HASH_MD5:
        return EVP_md5();
    }
    return nullptr;
}

// Digest of a certificate into buffer: its length, 0 without a certificate
// or digest, -1 when the buffer is too short (nothing written then).
int certificateDigest(X509* certificate, uint8_t* buffer, size_t size, DtlsSrtpInterface::FINGERPRINT_HASH hash)
{
    const EVP_MD* md = digestFor(hash);
    const size_t length = DtlsSrtpInterface::getHashLength(hash);
    if (md == nullptr || length == 0)
        return 0;
    // The buffer is checked against the hash's full length before the certificate is looked at.
    // Example: SHA-256 needs 32 bytes, so a 20-byte buffer gives -1 even with no certificate.
    if (buffer == nullptr || size < length)
        return -1;
    if (certificate == nullptr)
        return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int written = 0;
    if (X509_digest(certificate, md, digest, &written) != 1 || written != length)
        return 0;
    memcpy(buffer, digest, length);
    return static_cast<int>(length);
}

bool startRetransmitThread()
{
    // Exactly one caller moves the state from 0 to 1 and starts the thread. The others sleep 1 ms
    // at a time until they see 2, and return true, or see 0 after a failed start and try to start
    // it themselves.
    for (;;)
    {
        int expected = 0;
        if (retransmitState.compare_exchange_strong(expected, 1))
            break;
        if (expected == 2)
            return true;
        // Another caller is starting it.
        zq_sleep(1);
    }
    retransmitSetMutex = zq_mutex_create("retransmitSetMutex", __FILE__, __LINE__);
    if (retransmitSetMutex == nullptr)
    {
        retransmitState.store(0);
        return false;
    }
    // The set survives a failed start, and a later attempt reuses it.
    if (retransmitSet == nullptr)
        retransmitSet = new std::set<DtlsSrtp*>();
    if (!zq_thread_start_impl(dtlsSrtpRetransmitThreadFn, nullptr, nullptr, __FILE__, __LINE__, __func__))
    {
        zq_mutex_destroy(retransmitSetMutex, __FILE__, __LINE__);
        retransmitSetMutex = nullptr;
        retransmitState.store(0);
        return false;
    }
    // The barrier comes before 2 is published, so a caller that sees 2 also sees the mutex and the
    // set.
    zq_barrier();
    retransmitState.store(2);
    return true;
}

// Whether a datagram is a whole number of DTLS records.
bool wholeRecords(const uint8_t* data, size_t length)
{
    size_t offset = 0;
    // Walks record by record. Example: in a 50-byte datagram, a record whose length field says 37
    // ends exactly at 13 + 37 = 50, giving true; a field of 40 gives false. An empty datagram
    // counts as whole.
    while (offset < length)
    {
        if (length - offset < kRecordHeaderLength)
            return false;
        const size_t body = (static_cast<size_t>(data[offset + 11]) << 8) | data[offset + 12];
        if (body > length - offset - kRecordHeaderLength)
            return false;
        offset += kRecordHeaderLength + body;
    }
    return true;
}
} // namespace

DtlsSrtpEventHandler::~DtlsSrtpEventHandler() = default;
DtlsSrtpInterface::~DtlsSrtpInterface() = default;

class DtlsSrtp : public DtlsSrtpInterface
{
public:
    DtlsSrtp(MemoryAllocator* allocator, DtlsSrtpEventHandler* handler, int profile_bits, LoggingInterface* logger)
        : m_allocator(allocator), m_handler(handler), m_logger(logger), m_profileBits(profile_bits)
    {
    }
    ~DtlsSrtp() override;

    bool makeConnection();
    MemoryAllocator* allocator() const { return m_allocator; }

    size_t getPacketToSend(uint8_t* buffer, size_t size) override;
    void packetReceived(const uint8_t* data, size_t length) override;
    void reset() override;
    void initiateConnection() override;
    void awaitConnection() override;
    int getDtlsSrtpProfileAndKey(uint8_t* local_key_salt, uint8_t* remote_key_salt) override;
    int getApplicationData(uint8_t* buffer, size_t size) override;
    bool sendApplicationData(const uint8_t* data, size_t length) override;
    int getPeerCertificateFingerprint(uint8_t* buffer, size_t size, FINGERPRINT_HASH hash) override;
    bool setExpectedPeerFingerprint(const uint8_t* digest, size_t length, FINGERPRINT_HASH hash) override;
    void confirmPeerFingerprint() override;

    static void sslInfoCallback(const SSL* connection, int where, int ret);
    static int verifyCallback(int preverified, X509_STORE_CTX* store_context);
    static long bioCallback(BIO* bio, int operation, const char* argp, size_t length, int argi, long argl, int ret,
                            size_t* processed);
    static int exDataIndex();

    // Called with retransmitSetMutex held.
    void retransmitIfDue(uint64_t now);

private:
    void startHandshake(bool client);
    void setNextRetransmission();
    void freeConnection();
    void performReset();
    void onAlert(int ret);
    bool expectedFingerprintMatches(X509* certificate) const;
    bool keysReleasable();

    MemoryAllocator* m_allocator;
    DtlsSrtpEventHandler* m_handler;
    LoggingInterface* m_logger;
    int m_profileBits;
    // Set on the first successful handshake of a session, so handshakeComplete fires once;
    // performReset clears it.
    bool m_handshakeComplete = false;
    // resetNeeded is sent at most once per session, and reset() may only be called after it.
    bool m_signalledResetNeeded = false;
    // Set by reset() and carried out by getPacketToSend, on a call made from outside the handler
    // once no datagram is waiting.
    bool m_resetRequested = false;
    bool m_client = false;
    SSL* m_ssl = nullptr;
    BIO* m_networkBio = nullptr;
    BIO* m_connectionBio = nullptr;
    // A zq_timer_now time in milliseconds; retransmitIfDue acts once now has passed it.
    uint64_t m_nextRetransmission = 0;
    // The selected SRTP profile id; 0 means no profile was negotiated or the key export failed.
    int m_profile = 0;
    uint8_t m_keyingMaterial[kKeyingMaterialSize] = {};

    // The peer's certificate must match what the owner learnt from SDP.
    FINGERPRINT_HASH m_expectedHash = FINGERPRINT_HASH_SHA256;
    uint8_t m_expectedFingerprint[MAX_FINGERPRINT_LENGTH] = {};
    // 0 means no fingerprint was given; keys then wait on confirmPeerFingerprint instead of on
    // verification.
    size_t m_expectedLength = 0;
    bool m_peerConfirmed = false;
    bool m_peerVerified = false;
};

int DtlsSrtp::exDataIndex()
{
    // One index for the process, allocated on first use; makeConnection stores the endpoint under
    // it, and verifyCallback reads it back.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void dtlsSrtpProfileList(char* buffer, uint32_t size, int profile_bits)
{
    struct Name
    {
        int bit;
        const char* name;
    };
    // The table's order sets the order of the offered list. Example: bits for both GCM profiles
    // give "SRTP_AEAD_AES_128_GCM:SRTP_AEAD_AES_256_GCM".
    static const Name kNames[] = {
        {DTLS_SRTP_AEAD_AES_128_GCM, "SRTP_AEAD_AES_128_GCM"},
        {DTLS_SRTP_AEAD_AES_256_GCM, "SRTP_AEAD_AES_256_GCM"},
        {DTLS_SRTP_AES128_CM_SHA1_80, "SRTP_AES128_CM_SHA1_80"},
        {DTLS_SRTP_AES128_CM_SHA1_32, "SRTP_AES128_CM_SHA1_32"},
    };
    TextBuffer<char> cipher_helper(buffer, size);
    bool first = true;
    for (const Name& name : kNames)
    {
        if ((profile_bits & name.bit) == 0)
            continue;
        if (!first)
            cipher_helper.stringCopyTerminated(":");
        cipher_helper.stringCopyTerminated(name.name);
        first = false;
    }
    // A truncated list would offer only part of the profiles, so it is fatal; makeConnection
    // passes a 256-byte buffer.
    ZQ_FATAL_ASSERT(!cipher_helper.truncated());
}

bool DtlsSrtp::makeConnection()
{
    m_ssl = createDtls();
    if (m_ssl == nullptr)
        return false;
    // Lets verifyCallback find this endpoint from the bare SSL it is given.
    SSL_set_ex_data(m_ssl, exDataIndex(), this);

    char profiles[256];
    dtlsSrtpProfileList(profiles, sizeof(profiles), m_profileBits);
    // An empty list offers no SRTP; the handshake then ends without a profile.
    if (profiles[0] != '\0' && SSL_set_tlsext_use_srtp(m_ssl, profiles) != 0)
    {
        if (m_logger != nullptr)
            m_logger->messageError("DTLS SRTP profiles \"%s\" refused", profiles);
        ERR_clear_error();
    }

    if (!createChunkBioPair(&m_networkBio, &m_connectionBio))
    {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return false;
    }
    // The connection owns its BIO from here on.
    SSL_set_bio(m_ssl, m_connectionBio, m_connectionBio);

    SSL_set_options(m_ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(m_ssl, kLinkMtu);

    SSL_set_info_callback(m_ssl, sslInfoCallback);
    SSL_set_verify(m_ssl, SSL_VERIFY_PEER, verifyCallback);
    // With the callback argument set to this endpoint, bioCallback calls packetAvailable after
    // each successful write by the connection.
    BIO_set_callback_ex(m_connectionBio, bioCallback);
    BIO_set_callback_arg(m_connectionBio, reinterpret_cast<char*>(this));
    return true;
}

DtlsSrtp::~DtlsSrtp()
{
    OPENSSL_cleanse(m_keyingMaterial, sizeof(m_keyingMaterial));
    // Erased under the lock, so the retransmit thread cannot reach an endpoint that is being torn
    // down.
    lockSet();
    retransmitSet->erase(this);
    freeConnection();
    unlockSet();
}

void DtlsSrtp::freeConnection()
{
    if (m_ssl != nullptr)
        SSL_free(m_ssl); // frees the connection-side BIO
    m_ssl = nullptr;
    m_connectionBio = nullptr;
    if (m_networkBio != nullptr)
        BIO_free(m_networkBio);
    m_networkBio = nullptr;
}

void DtlsSrtp::setNextRetransmission()
{
    timeval remaining = {0, 0};
    uint64_t delay = 0;
    // DTLSv1_get_timeout answers 1 while a timer runs; otherwise the delay stays 0. Example: 1 s
    // and 250000 us give 1250 ms.
    if (m_ssl != nullptr && DTLSv1_get_timeout(m_ssl, &remaining) == 1)
        delay = static_cast<uint64_t>(remaining.tv_sec) * 1000 + static_cast<uint64_t>(remaining.tv_usec) / 1000;
    m_nextRetransmission = zq_timer_now() + delay;
}

void DtlsSrtp::startHandshake(bool client)
{
    m_client = client;
    if (m_ssl == nullptr)
        return;
    if (client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
    // Errors such as wanting more input are expected here; they are cleared so they are not left
    // on this thread's error queue for the next call.
    SSL_do_handshake(m_ssl);
    ERR_clear_error();
    setNextRetransmission();
    // The endpoint stays in the set until its handshake completes, it is reset, or it is
    // destroyed.
    retransmitSet->insert(this);
}

void DtlsSrtp::initiateConnection()
{
    lockSet();
    startHandshake(true);
    unlockSet();
}

void DtlsSrtp::awaitConnection()
{
    lockSet();
    startHandshake(false);
    unlockSet();
}

void DtlsSrtp::packetReceived(const uint8_t* data, size_t length)
{
    // The bound exists because BIO_write takes an int length.
    if ((length != 0 && data == nullptr) || length > 0x7fffffff)
        return;
    // A datagram with a partial or trailing record is dropped whole, before the lock is taken.
    if (!wholeRecords(data, length))
        return;

    lockSet();
    if (m_ssl == nullptr)
    {
        unlockSet();
        return;
    }
    // Lets sslInfoCallback find this endpoint for any alert read during these calls.
    currentDtlsSrtp = this;
    SSL_do_handshake(m_ssl);
    if (length != 0)
        BIO_write(m_networkBio, data, static_cast<int>(length));
    // 1 means the handshake is done; it stays 1 on later datagrams, and first_completion guards
    // the one-time work.
    const int result = SSL_do_handshake(m_ssl);
    ERR_clear_error();
    setNextRetransmission();

    bool first_completion = false;
    if (result == 1)
    {
        retransmitSet->erase(this);
        if (!m_handshakeComplete)
        {
            first_completion = true;
            m_handshakeComplete = true;
            const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(m_ssl);
            m_profile = selected != nullptr ? static_cast<int>(selected->id) : 0;
            if (m_profile != 0)
            {
                // Only numbers inside libsrtp2's enumeration may be cast to it.
                const uint32_t key_salt =
                    m_profile <= srtp_profile_aead_aes_256_gcm
                        ? MediaDescription::getKeySaltLength(static_cast<srtp_profile_t>(m_profile))
                        : 0;
                // One key and one salt for each direction, hence twice key_salt.
                const size_t export_length = 2 * static_cast<size_t>(key_salt);
                if (export_length == 0 || export_length > sizeof(m_keyingMaterial) ||
                    SSL_export_keying_material(m_ssl, m_keyingMaterial, export_length, kExporterLabel,
                                               strlen(kExporterLabel), nullptr, 0, 0) != 1)
                {
                    if (m_logger != nullptr)
                        m_logger->messageError("DTLS SRTP key export failed for profile %d", m_profile);
                    m_profile = 0;
                    ERR_clear_error();
                }
            }
            X509* peer = compat::getPeerCertificate(m_ssl);
            // Verified only when an expected fingerprint was given and the peer's certificate
            // digest matches it.
            m_peerVerified = m_expectedLength != 0 && expectedFingerprintMatches(peer);
            X509_free(peer);
        }
    }
    currentDtlsSrtp = nullptr;
    unlockSet();
    // The handler is called after the lock is released, so it may call back into this endpoint's
    // locking methods.
    if (first_completion)
        m_handler->handshakeComplete();
}

void DtlsSrtp::reset()
{
    lockSet();
    ZQ_FATAL_ASSERT(m_signalledResetNeeded);
    // The reset is only recorded here; performReset runs from getPacketToSend.
    m_resetRequested = true;
    unlockSet();
}

void DtlsSrtp::performReset()
{
    m_signalledResetNeeded = false;
    m_resetRequested = false;
    // A fresh session negotiates fresh keys, and they must be reported.
    m_handshakeComplete = false;
    m_profile = 0;
    OPENSSL_cleanse(m_keyingMaterial, sizeof(m_keyingMaterial));
    m_peerConfirmed = false;
    m_peerVerified = false;
    retransmitSet->erase(this);
    freeConnection();
    // After a failed rebuild m_ssl stays null, and every later call finds it null and returns
    // early.
    if (!makeConnection())
    {
        if (m_logger != nullptr)
            m_logger->messageError("DTLS connection could not be rebuilt");
        return;
    }
    // The rebuilt session takes the same client or server role as before.
    startHandshake(m_client);
}

size_t DtlsSrtp::getPacketToSend(uint8_t* buffer, size_t size)
{
    // Called from packetAvailable the lock is already ours; a reset would
    // then free the connection that is calling out, so it waits for a call
    // made from outside.
    const bool nested = holdsSetLock;
    if (!nested)
        lockSet();
    size_t taken = 0;
    if (buffer != nullptr && size != 0 && m_networkBio != nullptr)
    {
        const int read = BIO_read(m_networkBio, buffer, size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size));
        if (read > 0)
            taken = static_cast<size_t>(read);
    }
    // A reset happens only when nothing was read, so datagrams already queued are sent out before
    // the connection is torn down.
    if (taken == 0 && !nested && m_resetRequested)
        performReset();
    if (!nested)
        unlockSet();
    return taken;
}

bool DtlsSrtp::expectedFingerprintMatches(X509* certificate) const
{
    uint8_t digest[MAX_FINGERPRINT_LENGTH];
    const int length = certificateDigest(certificate, digest, sizeof(digest), m_expectedHash);
    // CRYPTO_memcmp takes the same time whatever the bytes; the length must equal the stored one
    // before the bytes are compared.
    return length > 0 && static_cast<size_t>(length) == m_expectedLength &&
           CRYPTO_memcmp(digest, m_expectedFingerprint, m_expectedLength) == 0;
}

bool DtlsSrtp::keysReleasable()
{
    // An expected fingerprint, when given, decides alone; otherwise only the owner's
    // confirmPeerFingerprint releases the keys.
    return m_expectedLength != 0 ? m_peerVerified : m_peerConfirmed;
}

int DtlsSrtp::getDtlsSrtpProfileAndKey(uint8_t* local_key_salt, uint8_t* remote_key_salt)
{
    lockSet();
    if (!m_handshakeComplete && m_logger != nullptr)
        m_logger->messageError("Attempting to get DTLS SRTP profile and key before DTLS completes");
    const int profile = m_profile;
    // Profile 0 skips the check and simply returns 0.
    if (profile != 0 && !keysReleasable())
    {
        if (m_logger != nullptr)
            m_logger->messageError("DTLS SRTP keys withheld: the peer's certificate fingerprint is not confirmed");
        unlockSet();
        return 0;
    }
    // Keys are copied only for these profile numbers; any other nonzero profile returns its number
    // with both buffers untouched.
    if (profile == 1 || profile == 2 || profile == 7 || profile == 8)
    {
        const srtp_profile_t srtp_profile = static_cast<srtp_profile_t>(profile);
        const size_t key = srtp_profile_get_master_key_length(srtp_profile);
        const size_t salt = srtp_profile_get_master_salt_length(srtp_profile);
        // RFC 5764 order: client key, server key, client salt, server salt.
        const uint8_t* client_key = m_keyingMaterial;
        const uint8_t* server_key = m_keyingMaterial + key;
        const uint8_t* client_salt = m_keyingMaterial + 2 * key;
        const uint8_t* server_salt = m_keyingMaterial + 2 * key + salt;
        const uint8_t* local_key = m_client ? client_key : server_key;
        const uint8_t* local_salt = m_client ? client_salt : server_salt;
        const uint8_t* remote_key = m_client ? server_key : client_key;
        const uint8_t* remote_salt = m_client ? server_salt : client_salt;
        if (local_key_salt != nullptr)
        {
            memcpy(local_key_salt, local_key, key);
            memcpy(local_key_salt + key, local_salt, salt);
        }
        if (remote_key_salt != nullptr)
        {
            memcpy(remote_key_salt, remote_key, key);
            memcpy(remote_key_salt + key, remote_salt, salt);
        }
    }
    unlockSet();
    return profile;
}

int DtlsSrtp::getApplicationData(uint8_t* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    lockSet();
    // After the handshake the peer's alerts arrive here: they must reach
    // resetNeeded like those read during the handshake.
    currentDtlsSrtp = this;
    // Returns SSL_read's result, or -1 when the connection could not be rebuilt.
    const int result =
        m_ssl != nullptr ? SSL_read(m_ssl, buffer, size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size)) : -1;
    ERR_clear_error();
    currentDtlsSrtp = nullptr;
    unlockSet();
    return result;
}

bool DtlsSrtp::sendApplicationData(const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0 || length > 0x7fffffff)
        return false;
    lockSet();
    const bool accepted = m_ssl != nullptr && SSL_write(m_ssl, data, static_cast<int>(length)) > 0;
    ERR_clear_error();
    unlockSet();
    return accepted;
}

int DtlsSrtp::getPeerCertificateFingerprint(uint8_t* buffer, size_t size, FINGERPRINT_HASH hash)
{
    lockSet();
    X509* peer = m_ssl != nullptr ? compat::getPeerCertificate(m_ssl) : nullptr;
    const int result = certificateDigest(peer, buffer, size, hash);
    X509_free(peer);
    unlockSet();
    return result;
}

bool DtlsSrtp::setExpectedPeerFingerprint(const uint8_t* digest, size_t length, FINGERPRINT_HASH hash)
{
    // The length must equal the hash's digest size, for example 32 for SHA-256.
    if (digest == nullptr || length == 0 || length != getHashLength(hash))
        return false;
    lockSet();
    m_expectedHash = hash;
    memcpy(m_expectedFingerprint, digest, length);
    m_expectedLength = length;
    unlockSet();
    return true;
}

void DtlsSrtp::confirmPeerFingerprint()
{
    lockSet();
    m_peerConfirmed = true;
    unlockSet();
}

void DtlsSrtp::retransmitIfDue(uint64_t now)
{
    // Returns while the deadline has not yet passed; at an equal time it waits for the next pass.
    if (m_ssl == nullptr || m_nextRetransmission >= now)
        return;
    // The library resends its last flight when its timer has run out.
    SSL_do_handshake(m_ssl);
    ERR_clear_error();
    setNextRetransmission();
}

void DtlsSrtp::onAlert(int ret)
{
    // Warns only when the endpoint or the code changes, and warningLimiter may still drop the
    // message.
    if (m_logger != nullptr && (previous != this || previous_alert_code != ret))
    {
        const uint32_t drops_before = warningLimiter.drops();
        if (warningLimiter.withinLimit(zq_timer_now(), 1))
            m_logger->messageWarning("%s type alert received with code %x: %s (after %u drops)\n",
                                     SSL_alert_type_string(ret), static_cast<unsigned>(ret),
                                     SSL_alert_desc_string_long(ret), drops_before);
        previous = this;
        previous_alert_code = ret;
    }
    // SSL_alert_type_string gives "F" for a fatal alert; resetNeeded is sent once, until
    // performReset clears the flag.
    if (strcmp(SSL_alert_type_string(ret), "F") == 0 && !m_signalledResetNeeded)
    {
        m_signalledResetNeeded = true;
        m_handler->resetNeeded();
    }
}

void DtlsSrtp::sslInfoCallback(const SSL*, int where, int ret)
{
    // Only alerts read from the peer count, and only while packetReceived or getApplicationData
    // has set currentDtlsSrtp.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || currentDtlsSrtp == nullptr)
        return;
    currentDtlsSrtp->onAlert(ret);
}

int DtlsSrtp::verifyCallback(int, X509_STORE_CTX* store_context)
{
    // The chain itself is not judged: the peer is identified by the
    // fingerprint signalled out of band.
    if (X509_STORE_CTX_get_error_depth(store_context) != 0)
        return 1;
    SSL* connection =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    DtlsSrtp* endpoint = connection != nullptr ? static_cast<DtlsSrtp*>(SSL_get_ex_data(connection, exDataIndex()))
                                               : nullptr;
    // With no expected fingerprint the certificate is accepted, and keysReleasable then waits for
    // confirmPeerFingerprint.
    if (endpoint == nullptr || endpoint->m_expectedLength == 0)
        return 1;
    if (endpoint->expectedFingerprintMatches(X509_STORE_CTX_get_current_cert(store_context)))
        return 1;
    if (endpoint->m_logger != nullptr)
        endpoint->m_logger->messageError("DTLS peer certificate does not match the expected fingerprint");
    // Returning 0 under SSL_VERIFY_PEER makes the handshake fail.
    X509_STORE_CTX_set_error(store_context, X509_V_ERR_CERT_REJECTED);
    return 0;
}

long DtlsSrtp::bioCallback(BIO* bio, int operation, const char*, size_t, int, long, int ret, size_t*)
{
    // Fires after each successful write by the connection into its BIO, meaning a datagram is
    // ready for getPacketToSend.
    if (operation == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0)
    {
        DtlsSrtp* endpoint = reinterpret_cast<DtlsSrtp*>(BIO_get_callback_arg(bio));
        if (endpoint != nullptr)
            endpoint->m_handler->packetAvailable();
    }
    return ret;
}

void dtlsSrtpRetransmitThreadFn(void*)
{
    for (;;)
    {
        lockSet();
        const uint64_t now = zq_timer_now();
        // The whole pass runs under the set mutex, so it never interleaves with any endpoint call
        // and never sees a half-removed endpoint.
        for (DtlsSrtp* endpoint : *retransmitSet)
            endpoint->retransmitIfDue(now);
        unlockSet();
        zq_sleep(kRetransmitSleepMs);
    }
}

DtlsSrtpInterface* DtlsSrtpInterface::Create(MemoryAllocator* allocator, DtlsSrtpEventHandler* handler,
                                             int profile_bits, LoggingInterface* logger)
{
    if (allocator == nullptr || handler == nullptr)
        return nullptr;
    createCount.fetch_add(1);
    // Every endpoint needs the shared mutex and set that this call creates.
    if (!startRetransmitThread())
    {
        createCount.fetch_sub(1);
        return nullptr;
    }
    void* memory = allocator->allocateDynamic(sizeof(DtlsSrtp), "DtlsSrtp");
    if (memory == nullptr)
        return nullptr;
    DtlsSrtp* endpoint = new (memory) DtlsSrtp(allocator, handler, profile_bits, logger);
    // The connection is built under the set lock, like every other change to an endpoint's
    // connection.
    lockSet();
    const bool made = endpoint->makeConnection();
    unlockSet();
    if (!made)
    {
        // Destroy also erases the endpoint from the set, where it was never inserted, and releases
        // its memory.
        Destroy(endpoint);
        return nullptr;
    }
    return endpoint;
}

void DtlsSrtpInterface::Destroy(DtlsSrtpInterface* endpoint)
{
    if (endpoint == nullptr)
        return;
    DtlsSrtp* impl = static_cast<DtlsSrtp*>(endpoint);
    MemoryAllocator* allocator = impl->allocator();
    // The destructor runs first, and the block then goes back to the allocator that Create took it
    // from.
    impl->~DtlsSrtp();
    allocator->releaseDynamic(impl);
}

DtlsSrtpInterface* createDtlsSrtp(DtlsSrtpEventHandler* handler, int profile_bits, LoggingInterface* logger)
{
    return DtlsSrtpInterface::Create(zq_environment_memory_allocator, handler, profile_bits, logger);
}

int DtlsSrtpInterface::getLocalCertificateFingerprint(uint8_t* buffer, size_t size, FINGERPRINT_HASH hash)
{
    // The certificate is freed below once it has been digested.
    X509* local = getDtlsCertificate();
    if (local == nullptr)
    {
        printf("Load localCertificate fail\n");
        return 0;
    }
    printf("Load localCertificate success\n");
    const int result = certificateDigest(local, buffer, size, hash);
    X509_free(local);
    return result;
}

size_t DtlsSrtpInterface::getHashLength(FINGERPRINT_HASH hash)
{
    // Digest sizes in bytes: SHA-1 20, SHA-256 32, MD5 16; any other value gives 0, which the
    // callers treat as unusable.
    switch (hash)
    {
    case FINGERPRINT_HASH_SHA1:
        return 20;
    case FINGERPRINT_HASH_SHA256:
        return 32;
    case FINGERPRINT_HASH_MD5:
        return 16;
    }
    return 0;
}
} // namespace Ssl
