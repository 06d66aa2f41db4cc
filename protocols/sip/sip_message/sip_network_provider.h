#pragma once
// The transport kinds a SIP network provider carries; the Via helpers check a
// received Via against the provider the message came on, and the stack
// notes whether a message came over TLS.

#include <cstdint>

namespace Sip
{

class NetworkProvider
{
public:
    enum NETWORK_PROVIDER_TYPE : uint32_t
    {
        NETWORK_PROVIDER_TYPE_UDP = 0,
        NETWORK_PROVIDER_TYPE_TCP = 1,
        NETWORK_PROVIDER_TYPE_TLS = 2,
    };

    virtual ~NetworkProvider() = default;
    virtual NETWORK_PROVIDER_TYPE getType() const = 0;
};

class NetworkConnection;

} // namespace Sip
