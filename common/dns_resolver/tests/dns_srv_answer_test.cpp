// How an SRV lookup folds address answers into its targets, with answers made
// up here (a real server does not repeat an address within one answer).

#include <gtest/gtest.h>

#include <unbound.h>

#include <array>
#include <cstring>
#include <memory>

#include "common/dns_resolver/dns_lookup.h"
#include "common/dns_resolver/tests/dns_test_support.h"

namespace {

// An A answer holding the given IPv4 addresses.
struct FakeAnswer
{
    explicit FakeAnswer(const std::vector<std::array<uint8_t, 4>>& addresses) : records(addresses)
    {
        memset(&result, 0, sizeof(result));
        for (auto& record : records) {
            data.push_back(reinterpret_cast<char*>(record.data()));
            lengths.push_back(4);
        }
        data.push_back(nullptr);
        lengths.push_back(0);
        result.qtype = 1;
        result.data = data.data();
        result.len = lengths.data();
        result.havedata = 1;
    }
    std::vector<std::array<uint8_t, 4>> records;
    std::vector<char*> data;
    std::vector<int> lengths;
    ub_result result;
};

TEST(DnsSrvAnswer, TargetKeepsFourDistinctAddresses)
{
    dnsTestEnvironment();
    SwallowSocket deaf;
    ResolverPtr resolver = makeResolver(deaf.forwarder());
    ASSERT_NE(resolver, nullptr);
    RecordingClient client;
    Dns::SrvLookup lookup(resolver.get(), &client, 0, Dns::RESULT_IPV4);
    // One target whose A query is outstanding.
    lookup.m_filled = 1;
    lookup.m_pending = 1;
    Dns::SrvLookup::PartialSrvResult& entry = lookup.m_entries[0];
    strcpy(entry.target, "t.example");
    entry.aQuery = -1;
    entry.aaaaQuery = -1;
    entry.aaaaDone = true;
    entry.result.port = 5060;

    FakeAnswer answer({{10, 0, 0, 1}, {10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}, {10, 0, 0, 5}});
    lookup.unboundCallback(0, &answer.result, Dns::QUERY_A, 0);
    ASSERT_EQ(client.srvs.size(), 1u);
    const Dns::SrvResult& r = client.srvs[0];
    ASSERT_EQ(r.count, 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(ipAddressToStdString(&r.addresses[i]), "10.0.0." + std::to_string(i + 1));
    EXPECT_TRUE(lookup.complete());
    EXPECT_EQ(client.completions, 1);

    // A late answer for an entry that does not exist changes nothing.
    lookup.unboundCallback(0, &answer.result, Dns::QUERY_A, 7);
    EXPECT_EQ(client.srvs.size(), 1u);
}

}  // namespace
