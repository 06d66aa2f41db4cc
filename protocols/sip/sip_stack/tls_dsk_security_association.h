#pragma once
// Sip::TlsDskSecurityAssociation: one in-memory TLS client handshake whose
// records travel base64-encoded in the gssapi-data of SIP challenges and
// answers, and the HMAC signing of INVITE requests with the key derived from
// it. The handshake is capped at TLS 1.2: the three legs and the exported
// key's label assume it.

#include <cstdint>

#include "common/text_utils/zq_guid.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
template <typename CharType>
class TextBuffer;

namespace Sip
{

class CallData;
class SipStack;

struct AuthenticationInformation
{
    char realm[128];
    char targetName[256];
    bool gssapiDataPresent;
    char gssapiData[4096]; // base64
    uint64_t gssapiDataLength;
};

// The values one signature covers.
struct TlsDskMessageData
{
    uint32_t responseCode; // 0 for requests
    uint32_t cseq;
    char fromUrl[512];
    char fromTag[256];
    char toUrl[512];
    char toTag[256];
};

struct TlsDskSignData
{
    uint8_t signature[64];
    uint32_t signatureLength;
    char clientRandom[9]; // "crand": 8 lower-case hexadecimal characters
    uint32_t clientNumber; // "cnum"
};

class TlsDskSecurityAssociation
{
public:
    enum State : uint32_t
    {
        STATE_CLIENT_HELLO_PENDING = 0,
        STATE_CLIENT_HELLO_SENT = 1,
        STATE_CLIENT_REQUEST_SENT = 2,
        STATE_KEYED = 3,
    };

    // Null when out of memory or when TLS cannot start.
    static TlsDskSecurityAssociation* Create(SipStack* stack, CallData* call);
    void destroy();

    // One handshake step: on success the structure carries the next
    // gssapi-data to send (none once keyed). The state is kept on failure.
    bool processAuthenticationInformation(AuthenticationInformation* information);
    bool signMessage(TlsDskSignData* out, const TlsDskMessageData* message);
    void writeDebug(TextBuffer<char>* out) const;

    uint32_t getState() const { return m_state; }
    uint32_t getSequenceNumber() const { return m_sequenceNumber; }
    const ZqGuid& getGuid() const { return m_guid; }
    // Test support: the TLS object, to compare exported keys with the peer.
    SSL* ssl() const { return m_ssl; }

private:
    TlsDskSecurityAssociation(SipStack* stack, CallData* call);
    ~TlsDskSecurityAssociation() = default;
    bool start();
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    bool readHandshakeOut(AuthenticationInformation* information, const char* errorFormat);

    CallData* m_call;
    SipStack* m_stack;
    SSL* m_ssl = nullptr;
    BIO* m_readBio = nullptr;
    BIO* m_writeBio = nullptr;
    uint32_t m_state = STATE_CLIENT_HELLO_PENDING;
    uint32_t m_sequenceNumber = 1;
    uint8_t m_signingKey[32] = {};
    ZqGuid m_guid{};
    char m_realm[128] = {};
    char m_targetName[256] = {};
};

} // namespace Sip
