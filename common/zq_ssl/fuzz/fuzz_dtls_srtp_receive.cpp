// Datagrams from the network into a DTLS-SRTP endpoint, as server and client.
#include "common/zq_environment/zq_environment.h"
#include "common/zq_ssl/zq_dtls_srtp.h"
#include "common/zq_ssl/zq_ssl.h"

#include <cstddef>
#include <cstdint>

namespace
{
// Ignores every callback, so only the endpoint's handling of the input is exercised.
class Drain : public Ssl::DtlsSrtpEventHandler
{
public:
    void packetAvailable() override {}
    void resetNeeded() override {}
    void handshakeComplete() override {}
};

bool setUp()
{
    zq_native_environment_initialise();
    zq_environment_initialise_multithreading(nullptr, true);
    Ssl::initialise(false, nullptr, false);
    Ssl::generateCertificate("fuzz.invalid");
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static runs the set-up only once, on the first input.
    static const bool ready = setUp();
    (void)ready;
    Drain handler;
    Ssl::DtlsSrtpInterface* endpoint = Ssl::createDtlsSrtp(&handler, 0x186, nullptr);
    if (endpoint == nullptr)
        return 0;
    // The low bit of the first byte chooses the initiating side; an empty input takes the awaiting
    // side.
    if (size > 0 && (data[0] & 1) != 0)
        endpoint->initiateConnection();
    else
        endpoint->awaitConnection();
    endpoint->packetReceived(data, size);
    uint8_t buffer[2048];
    // Takes queued outgoing datagrams until getPacketToSend returns 0.
    while (endpoint->getPacketToSend(buffer, sizeof(buffer)) != 0)
    {
    }
    uint8_t keys[44];
    endpoint->getDtlsSrtpProfileAndKey(keys, keys);
    Ssl::DtlsSrtpInterface::Destroy(endpoint);
    return 0;
}
