#pragma once
// The transport kinds a SIP network provider carries; the Via helpers check a
// received Via against the provider the message came on.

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
};

class NetworkConnection;

} // namespace Sip
