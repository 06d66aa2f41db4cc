// A TURN server given by name: dnsmasq answers for it, the process resolver forwards to
// dnsmasq; a known name gets a relayed candidate from coturn, an unknown one fails with
// the DNS reason and leaves host candidates only.
#include "common/dns_resolver/tests/dns_test_support.h"
#include "protocols/ice/tests/ice_turn_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace turn_test;

class TurnByName : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/usr/bin/turnserver", X_OK) != 0 || access("/usr/sbin/dnsmasq", X_OK) != 0)
            GTEST_SKIP() << "coturn or dnsmasq is not installed";
        ASSERT_TRUE(m_dns.start({"--host-record=turn.zq.example,127.0.0.1", "--local=/zq.example/"}));
        iceForTests();
        ASSERT_TRUE(Dns::startResolver(nullptr, m_dns.forwarder().c_str()));
        ASSERT_TRUE(m_server.start()) << m_server.log();
    }
    void TearDown() override { Dns::stopResolver(); }
    DnsmasqServer m_dns;
    TurnServer m_server;
};

TEST_F(TurnByName, KnownNameResolvesAndUnknownNameIsADnsFailure)
{
    // The resolver itself sees the record (names under .test never leave it).
    IpAddress direct[4];
    ASSERT_EQ(1, Dns::resolveDns(direct, 4, "turn.zq.example", Dns::RESULT_IPV4, 5000));
    TurnAgent known;
    known.create(agentConfiguration(true), 1, m_server.port, "u", "p", "127.0.0.1", "127.0.0.1", "turn.zq.example");
    TurnAgent unknown;
    unknown.create(agentConfiguration(true), 1, m_server.port, "u", "p", "127.0.0.1", "127.0.0.1", "nowhere.zq.example");
    known.agent->activate();
    unknown.agent->activate();
    ASSERT_TRUE(run({&known, &unknown},
                    [&] {
                        Ice::Allocation* a = known.allocation(0);
                        return a != nullptr && a->m_relayed_valid && !unknown.owner.failures.empty() &&
                               unknown.allocation(0) != nullptr;
                    }))
        << m_server.log();
    IpAddress resolved;
    ASSERT_TRUE(known.component[0]->getResolvedTurnserverAddress(&resolved));
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&resolved));
    EXPECT_EQ(2u, known.candidates(0).size());
    EXPECT_EQ(Ice::FAILURE_REASON_DNS_FAILURE, unknown.owner.failures[0]);
    EXPECT_FALSE(unknown.component[0]->getResolvedTurnserverAddress(&resolved));
    const std::vector<IceCandidate> host_only = unknown.candidates(0);
    ASSERT_EQ(1u, host_only.size());
    EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_HOST, host_only[0].type);
    EXPECT_EQ(Ice::Destroyed, unknown.allocation(0)->m_state);
}

} // namespace
