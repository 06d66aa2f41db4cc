// Record decoding and SRV ordering: no network needed.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/dns_resolver/dns_record_parser.h"
#include "common/dns_resolver/dns_resolver.h"

namespace {

// Each int is cut to its low eight bits, so character literals and byte values can be mixed in one
// list.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> v;
    for (int b : values)
        v.push_back(uint8_t(b));
    return v;
}

// SRV record data: three 16-bit fields, high byte first (1, 44 gives 1*256+44 = 300), then each
// label as a length byte followed by its text, then a zero byte; an empty label list gives only
// that zero byte, the root name.
std::vector<uint8_t> srvRecord(const std::vector<std::string>& labels)
{
    std::vector<uint8_t> v = bytes({0, 10, 1, 44, 0x13, 0xc4});  // priority 10, weight 300, port 5060
    for (const std::string& label : labels) {
        v.push_back(uint8_t(label.size()));
        v.insert(v.end(), label.begin(), label.end());
    }
    v.push_back(0);
    return v;
}

// Checks the three fields and the dotted target, that the root name decodes to an empty string,
// and the longest target that fits.
TEST(DnsRecords, SrvRecordDecodes)
{
    uint16_t priority = 0, weight = 0, port = 0;
    char target[Dns::kDnsNameSize];
    auto record = srvRecord({"sip", "example", "test"});
    ASSERT_TRUE(Dns::parseSrvRecord(record.data(), record.size(), &priority, &weight, &port, target));
    EXPECT_EQ(priority, 10);
    EXPECT_EQ(weight, 300);
    EXPECT_EQ(port, 5060);
    EXPECT_STREQ(target, "sip.example.test");

    auto root = srvRecord({});
    ASSERT_TRUE(Dns::parseSrvRecord(root.data(), root.size(), &priority, &weight, &port, target));
    EXPECT_STREQ(target, "");

    // Four labels of 63 make 255 characters with the dots: the longest name that fits.
    std::string label63(63, 'a');
    auto longest = srvRecord({label63, label63, label63, label63});
    ASSERT_TRUE(Dns::parseSrvRecord(longest.data(), longest.size(), &priority, &weight, &port, target));
    EXPECT_EQ(strlen(target), 255u);
}

// Each case must be refused: tooLong is 4*63+1 characters plus four dots, 257 in all; noEnd lacks
// the closing zero; pastEnd has a label of length 9 with three bytes left; pointer uses a label
// byte with its top two bits set, the DNS compression form; dotted, nul and backslash put a dot, a
// NUL or a backslash inside one label; shortData has the fields but no name.
TEST(DnsRecords, MalformedSrvRecordsAreRefused)
{
    std::string label63(63, 'a');
    auto tooLong = srvRecord({label63, label63, label63, label63, "b"});
    auto noEnd = srvRecord({"sip"});
    noEnd.pop_back();
    auto pastEnd = bytes({0, 1, 0, 1, 0, 1, 9, 'a', 'b', 0});
    auto pointer = bytes({0, 1, 0, 1, 0, 1, 0xc0, 12});
    auto dotted = srvRecord({"a.b"});
    auto nul = srvRecord({std::string("a\0b", 3)});
    auto backslash = srvRecord({"a\\b"});
    auto shortData = bytes({0, 1, 0, 1, 0, 1});
    const std::vector<uint8_t>* cases[] = {&tooLong, &noEnd, &pastEnd, &pointer, &dotted, &nul, &backslash, &shortData};
    for (const auto* c : cases) {
        uint16_t priority, weight, port;
        char target[Dns::kDnsNameSize];
        EXPECT_FALSE(Dns::parseSrvRecord(c->data(), c->size(), &priority, &weight, &port, target))
            << (c - cases[0]);
    }
}

// Keys compare ignoring case; an '=' with nothing after it gives an empty value; a string with no
// '=' or with a longer key does not match. The strings of a record are joined before the key is
// split off, so "ke" plus "y=" matches "key" and "a" plus "bc" gives "abc". A string whose length
// byte runs past the data, or an empty record, finds nothing; an empty key matches a bare "=".
TEST(DnsRecords, TxtValueOfKey)
{
    struct Case
    {
        std::vector<uint8_t> record;
        const char* key;
        bool found;
        std::string value;
    } cases[] = {
        {bytes({6, 'K', 'e', 'y', '=', 'v', '1'}), "key", true, "v1"},
        {bytes({4, 'k', 'e', 'y', '='}), "key", true, ""},
        {bytes({3, 'k', 'e', 'y'}), "key", false, ""},
        {bytes({5, 'k', 'e', 'y', 's', '='}), "key", false, ""},
        {bytes({5, 'o', 't', 'h', '=', 'x'}), "key", false, ""},
        {bytes({5, 'k', 'e', 'y', '=', 'a', 2, 'b', 'c'}), "key", true, "abc"},  // strings joined
        {bytes({2, 'k', 'e', 2, 'y', '='}), "key", true, ""},
        {bytes({9, 'k', 'e', 'y', '='}), "key", false, ""},  // string runs past the record
        {bytes({}), "key", false, ""},
        {bytes({1, '='}), "", true, ""},
    };
    for (const Case& c : cases) {
        std::string value = "unchanged";
        bool found = Dns::txtRecordValue(c.record.data(), c.record.size(), c.key, &value);
        EXPECT_EQ(found, c.found) << (&c - cases);
        if (c.found)
            EXPECT_EQ(value, c.value) << (&c - cases);
    }
}

// The {} value-initialises every field that is not set below, so count and addresses start at
// zero.
Dns::SrvResult srv(uint16_t priority, uint16_t weight, uint16_t port)
{
    Dns::SrvResult r{};
    r.priority = priority;
    r.weight = weight;
    r.port = port;
    return r;
}

// Priority 5 must come first and priority 20 last; the two priority-10 entries may come in either
// order but must be distinct. Twenty rounds cover the random choice within a priority. A count of
// zero sorts nothing.
TEST(DnsSrvSort, LowestPriorityFirst)
{
    Dns::SrvResult results[] = {srv(10, 1, 1), srv(20, 1, 2), srv(10, 1, 3), srv(5, 0, 4)};
    const Dns::SrvResult* order[4];
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Dns::sortSrvResults(order, results, 4), 4u);
        EXPECT_EQ(order[0]->port, 4);
        EXPECT_EQ(order[1]->priority, 10);
        EXPECT_EQ(order[2]->priority, 10);
        EXPECT_NE(order[1], order[2]);
        EXPECT_EQ(order[3]->port, 2);
    }
    EXPECT_EQ(Dns::sortSrvResults(order, results, 0), 0u);
}

// How often each port comes first over many rounds.
std::map<uint16_t, int> firstCounts(const std::vector<Dns::SrvResult>& results, int rounds)
{
    std::map<uint16_t, int> counts;
    std::vector<const Dns::SrvResult*> order(results.size());
    for (int i = 0; i < rounds; ++i) {
        // order holds pointers into results, so it is only valid while results is alive and
        // unchanged.
        Dns::sortSrvResults(order.data(), results.data(), unsigned(results.size()));
        ++counts[order[0]->port];
    }
    return counts;
}

// Over 4000 rounds an even split is 2000 each, so 1700 leaves margin; a 90/10 split is 3600 and
// 400, checked against 3400 and 250.
TEST(DnsSrvSort, WeightsDecideTheChoiceWithinAPriority)
{
    // Weights 0 and 0 count as 1 and 1: each first about half the time.
    auto even = firstCounts({srv(1, 0, 1), srv(1, 0, 2)}, 4000);
    EXPECT_GT(even[1], 1700);
    EXPECT_GT(even[2], 1700);
    // Weights 90 and 10.
    auto skewed = firstCounts({srv(1, 10, 1), srv(1, 90, 2)}, 4000);
    EXPECT_GT(skewed[2], 3400);
    EXPECT_GT(skewed[1], 250);
}

// Generic form over a linked chain of records of another type.
struct Record
{
    unsigned short priority;
    unsigned short weight;
    // The chain the generic sort walks through recordNext; sortRecords sets it before each sort.
    const Record* next;
    int id;
};

// A qsort-style comparator: each argument points to an array slot holding a Record pointer. It
// orders by priority, then by id, which makes the order of equal priorities fixed before any
// weighting.
int compareRecords(const void* a, const void* b)
{
    const Record* left = *static_cast<const Record* const*>(a);
    const Record* right = *static_cast<const Record* const*>(b);
    if (left->priority != right->priority)
        return int(left->priority) - int(right->priority);
    return left->id - right->id;  // stable for the checks below
}
// The generic sort reads records only through these accessors and the comparator; each one casts
// the untyped pointer back to Record.
unsigned short recordPriority(const void* r)
{
    return static_cast<const Record*>(r)->priority;
}
unsigned short recordWeight(const void* r)
{
    return static_cast<const Record*>(r)->weight;
}
const void* recordNext(const void* r)
{
    return static_cast<const Record*>(r)->next;
}

// Links the records in vector order, with the last next set to null, and sorts from the first
// record. count may exceed the chain length, which is why order is sized by count; the result has
// only the n ids the sort returned.
std::vector<int> sortRecords(std::vector<Record>& records, unsigned count)
{
    // The links point into the vector's storage, so they stay valid only while the vector is not
    // resized.
    for (size_t i = 0; i < records.size(); ++i)
        records[i].next = i + 1 < records.size() ? &records[i + 1] : nullptr;
    std::vector<const void*> order(count);
    unsigned n = Dns::sortSrvResults(order.data(), &records[0], count, compareRecords, recordPriority, recordWeight,
                                     recordNext);
    std::vector<int> ids;
    for (unsigned i = 0; i < n; ++i)
        ids.push_back(static_cast<const Record*>(order[i])->id);
    return ids;
}

// At one priority, weight 5 must come before weight 0 in every one of 200 rounds, so the order
// cannot be chance.
TEST(DnsSrvSort, GenericFormNeverPicksZeroWeightFirst)
{
    for (int round = 0; round < 200; ++round) {
        std::vector<Record> records = {{1, 0, nullptr, 1}, {1, 5, nullptr, 2}};
        EXPECT_EQ(sortRecords(records, 2), (std::vector<int>{2, 1}));
    }
}

// One fixed order is expected in all 50 rounds: the two weight-0 priority-1 records by id, then
// the priority-2 records by id even though their weights are non-zero.
TEST(DnsSrvSort, GenericFormStopsAtARunOfZeroWeights)
{
    for (int round = 0; round < 50; ++round) {
        std::vector<Record> records = {{2, 7, nullptr, 1}, {1, 0, nullptr, 2}, {2, 9, nullptr, 3}, {1, 0, nullptr, 4}};
        EXPECT_EQ(sortRecords(records, 4), (std::vector<int>{2, 4, 1, 3}));
    }
}

// A count of 5 over a chain of two gives two results: the walk ends at the null next, not at the
// count.
TEST(DnsSrvSort, GenericFormStopsAtTheEndOfTheChain)
{
    std::vector<Record> records = {{1, 1, nullptr, 1}, {1, 1, nullptr, 2}};
    EXPECT_EQ(sortRecords(records, 5).size(), 2u);
}

}  // namespace
