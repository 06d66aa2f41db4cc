// DTLS-SRTP endpoint without sockets: the owner feeds it the DTLS datagrams
// of a media port, sends what it hands out, and after the handshake reads
// the negotiated SRTP protection profile with the master keys and salts.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

class LoggingInterface;
class MemoryAllocator;

namespace Ssl
{
// Protection-profile bits given to createDtlsSrtp: bit n is profile number n.
constexpr int DTLS_SRTP_AES128_CM_SHA1_80 = 0x2;
constexpr int DTLS_SRTP_AES128_CM_SHA1_32 = 0x4;
constexpr int DTLS_SRTP_AEAD_AES_128_GCM = 0x80;
constexpr int DTLS_SRTP_AEAD_AES_256_GCM = 0x100;

class DtlsSrtpEventHandler
{
public:
    virtual ~DtlsSrtpEventHandler();
    // A datagram is waiting: fetch it with getPacketToSend. Runs with the
    // endpoints' lock held; only getPacketToSend may be called from here
    // (a reset asked for then waits for the next call made outside).
    virtual void packetAvailable() = 0;
    // A fatal alert arrived: call reset (not from inside this call).
    virtual void resetNeeded() = 0;
    // The handshake finished: the profile and keys can be read.
    virtual void handshakeComplete() = 0;
};

class DtlsSrtpInterface
{
protected:
    // Only Destroy ends an endpoint. Declared first: the destructors lead the slots.
    virtual ~DtlsSrtpInterface();

public:
    enum FINGERPRINT_HASH : int
    {
        FINGERPRINT_HASH_SHA1 = 1,
        FINGERPRINT_HASH_SHA256 = 2,
        FINGERPRINT_HASH_MD5 = 3,
    };
    static constexpr size_t MAX_FINGERPRINT_LENGTH = 32;

    // Null when the retransmit thread cannot be started or the connection
    // cannot be made. Pairs with Destroy.
    static DtlsSrtpInterface* Create(MemoryAllocator* allocator, DtlsSrtpEventHandler* handler, int profile_bits,
                                     LoggingInterface* logger);
    // Leaves the retransmit set and frees the endpoint; null is ignored.
    static void Destroy(DtlsSrtpInterface* endpoint);

    // The next outgoing datagram (at most size bytes); 0 when none waits.
    virtual size_t getPacketToSend(uint8_t* buffer, size_t size) = 0;
    virtual void packetReceived(const uint8_t* data, size_t length) = 0;
    // Only after resetNeeded: a fresh session in the same role.
    virtual void reset() = 0;
    virtual void initiateConnection() = 0; // as DTLS client
    virtual void awaitConnection() = 0;    // as DTLS server
    // The selected profile number; this side's key then salt into the first
    // buffer, the peer's into the second (either may be null).
    virtual int getDtlsSrtpProfileAndKey(uint8_t* local_key_salt, uint8_t* remote_key_salt) = 0;
    virtual int getApplicationData(uint8_t* buffer, size_t size) = 0;
    virtual bool sendApplicationData(const uint8_t* data, size_t length) = 0;
    // Digest length written; 0 without a peer certificate or for an unknown
    // hash; -1 when the buffer is shorter than the digest.
    virtual int getPeerCertificateFingerprint(uint8_t* buffer, size_t size, FINGERPRINT_HASH hash) = 0;

    // The peer's certificate must have this digest (as signalled in SDP);
    // a certificate that differs ends the handshake. False for an unknown
    // hash or a length that does not fit it.
    virtual bool setExpectedPeerFingerprint(const uint8_t* digest, size_t length, FINGERPRINT_HASH hash) = 0;
    // Without an expected fingerprint, the owner compared the peer's
    // fingerprint itself and found it right: keys may now be released.
    virtual void confirmPeerFingerprint() = 0;

    // Digest of the local DTLS certificate; 0 without one, -1 when the
    // buffer is shorter than the digest.
    static int getLocalCertificateFingerprint(uint8_t* buffer, size_t size, FINGERPRINT_HASH hash);
    // 20, 32, 16 or 0.
    static size_t getHashLength(FINGERPRINT_HASH hash);
};

// Create with the process's allocator; pairs with DtlsSrtpInterface::Destroy.
DtlsSrtpInterface* createDtlsSrtp(DtlsSrtpEventHandler* handler, int profile_bits, LoggingInterface* logger);

// The profile list offered for the bits ("SRTP_AEAD_AES_128_GCM:...").
void dtlsSrtpProfileList(char* buffer, uint32_t size, int profile_bits);
} // namespace Ssl
