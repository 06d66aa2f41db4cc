#pragma once
// The outside registrar the stack hands REGISTER requests to, the records
// that pass between them, and the responder through which the registrar
// answers later (on any thread).

#include <cstdint>

#include "protocols/sip/sip_message/sip_message_data.h"

namespace Sip
{

class SipStack;
class Transaction;

// One REGISTER offered to the registrar; the registrar keeps it when it
// accepts, the stack frees it when it refuses.
struct RegistrationRequest
{
    char requestUri[512];
    char toUri[512];
    AuthorizationLine authorization;
    ContactLine contacts[4];
    uint16_t contactCount;
    char callId[128];
    uint32_t cseq;
    bool expiresPresent;
    uint32_t expires;
    Transaction* transaction;
};

class RegistrationResponseOwner;

// The registrar's answer; handed back to its owner once the stack used it.
struct RegistrationResponse
{
    uint32_t statusCode;
    Transaction* transaction;
    RegistrationResponseOwner* owner;
    ContactLine registeredContact;
    uint32_t expires;
    uint32_t minExpires;
};

class RegistrationResponseOwner
{
public:
    virtual void unused() {}
    virtual void responseUsed(RegistrationResponse* response) = 0;

protected:
    ~RegistrationResponseOwner() = default;
};

// What a 401 challenge carries.
struct RegistrarChallenge
{
    char realm[128];
    char nonce[64];
    char opaque[64];
};

class RegistrarProvider
{
public:
    typedef void (*AuthenticationDone)(SipStack* stack, uint64_t handle, bool result);

    virtual bool passRegistration(RegistrationRequest* request) = 0;
    virtual void unused() {}
    virtual bool authenticateDevice(const char* fromUri, const AuthorizationLine* authorization,
                                    AuthenticationDone done, uint64_t handle) = 0;
    virtual bool lookUpDevice(const char* fromUri, AuthenticationDone done, uint64_t handle) = 0;
    virtual bool coversRequest(const MessageData* message) = 0;
    virtual void setResponder(SipStack* stack) = 0;
    // Whether a registrar stands behind this provider, and the challenge of a 401.
    virtual bool registrarPresent() { return true; }
    virtual bool getChallenge(RegistrarChallenge* challenge) = 0;

protected:
    ~RegistrarProvider() = default;
};

} // namespace Sip
