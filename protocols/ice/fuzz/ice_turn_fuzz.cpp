// TURN answers and peer traffic as an allocation receives them from its server: Allocate,
// Refresh and ChannelBind responses in every allocation state, Data and ConnectionAttempt
// indications, and ChannelData for a bound channel.
#include "protocols/ice/fuzz/ice_fuzz_support.h"

#include <cstring>

namespace {

using namespace ice_fuzz;

struct Setup
{
    AgentOwner owner;
    ComponentOwner component_owner;
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component = nullptr;
    Ice::Allocation* allocation = nullptr;
    IpAddress lo{};
    IpAddress server{};

    Setup()
    {
        initialise_runtime();
        ipAddressFromString(&lo, "127.0.0.1", 9);
        ipAddressFromString(&server, "127.0.0.9", 9);
        agent = make_agent(&owner);
        Ice::ComponentConfiguration cc = one_host(lo);
        cc.hosts[0].turn_address = server;
        cc.hosts[0].turn_port = 3478;
        memcpy(cc.hosts[0].turn_username, "u", 1);
        cc.hosts[0].turn_username_length = 1;
        memcpy(cc.hosts[0].turn_password, "p", 1);
        cc.hosts[0].turn_password_length = 1;
        component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner));
        agent->activate();
        allocation = component->m_allocations.getStart();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup s;
    if (size < 2 || size > 65535)
        return 0;
    const uint8_t mode = data[0];
    data++;
    size--;
    Ice::Allocation* a = s.allocation;
    s.agent->lock(__FILE__, __LINE__);
    // A known start for every input: state, credentials, one channel to a peer.
    a->m_state = static_cast<Ice::TurnAllocationState>(mode % 9);
    a->m_stale_nonce_retry = 0;
    a->m_lifetime_known = (mode & 0x10) != 0;
    a->m_lifetime = 600;
    memcpy(a->m_realm, "zq", 3);
    a->m_realm_length = 2;
    memcpy(a->m_nonce, "n", 2);
    a->m_nonce_length = 1;
    a->destroyChannels();
    Ice::Channel* channel = a->createChannel(&s.lo, 40001);
    Stun::Message message;
    Ice::Transaction* probe = s.component->createTransaction();
    if (probe != nullptr && message.parse(data, static_cast<uint32_t>(size))) {
        // A request of the answer's id, as the handlers would have sent it.
        uint8_t id[16];
        message.getId(&id);
        probe->m_message.initialise(Stun::ClassRequest, message.getMethod(), id, 0);
        probe->m_release = (mode & 0x20) != 0;
        if (channel != nullptr)
            channel->setTransaction(probe);
        switch ((mode >> 6) & 3) {
        case 0:
            a->handleCreateResponse(&message, probe);
            break;
        case 1:
            a->handleRefreshResponse(&message, probe);
            break;
        case 2:
            a->handleChannelBindResponse(&message, probe);
            break;
        default:
            a->handleConnectionAttemptIndication(&message, &s.server, 3478);
            break;
        }
    }
    // Whatever the handlers sent is dropped, and the probe with it.
    for (Ice::Transaction* t = s.component->m_transactions.getStart(); t != nullptr;) {
        Ice::Transaction* next = t->m_link.getNext() != nullptr ? t->m_link.getNext()->getOwner() : nullptr;
        t->destroy();
        t = next;
    }
    a->destroyTcpStates();
    s.agent->unlock(__FILE__, __LINE__);
    // Through the public entry points, from the server.
    s.component->dataReceived(data, static_cast<uint32_t>(size), &s.lo, 40000, &s.server, 3478);
    s.component->channelDataReceived(data, static_cast<uint32_t>(size), &s.lo, 40000, &s.server, 3478, 0x4000);
    s.agent->lock(__FILE__, __LINE__);
    for (Ice::Transaction* t = s.component->m_transactions.getStart(); t != nullptr;) {
        Ice::Transaction* next = t->m_link.getNext() != nullptr ? t->m_link.getNext()->getOwner() : nullptr;
        t->destroy();
        t = next;
    }
    while (Ice::CandidatePair* pair = s.component->m_all_pairs.getStart())
        pair->destroy();
    s.agent->unlock(__FILE__, __LINE__);
    return 0;
}
