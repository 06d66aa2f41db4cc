// Two agents talking through a test-driven wire, and single agents fed crafted messages:
// gathering, credentials, priorities, completion in the three formats, request and
// response checks, role conflicts, peer-reflexive pairs and completion across components.
#include "common/session_description/ice_candidate.h"
#include "protocols/ice/ice_types.h"
#include "protocols/ice/tests/ice_test_support.h"
#include "protocols/sdp/sdp_parser.h"

#include <algorithm>
#include <type_traits>

namespace {

using namespace ice_test;

TEST(IceGlobals, NamesOfReasonsAndStates)
{
    struct Case
    {
        uint32_t value;
        const char* reason;
        const char* state;
    } cases[] = {
        {0, "timeout", "Idle"},
        {1, "timeout", "WaitingForReservationToken"},
        {2, "unknown username", "WaitingForAlternateServer"},
        {3, "HMAC verification failed", "InitialTurnAllocationPending"},
        {4, "unauthorized - check credentials", "CredentialTurnAllocationPending"},
        {5, "dns failure", "RefreshTurnAllocationPending"},
        {6, "candidates exhausted", "DestroyAllocationPending"},
        {7, "unknown", "DestroyAllocationSent"},
        {8, "", "Destroyed"},
        {9, "", "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.reason, Ice::failureReasonToString(static_cast<Ice::FAILURE_REASON>(c.value))) << c.value;
        EXPECT_STREQ(c.state, Ice::stateToString(static_cast<Ice::TurnAllocationState>(c.value))) << c.value;
    }
}

// After create, the agent already holds fresh local credentials, but nothing is gathered until
// activate(). Once activated, the most recent gathering report is true, and each component has
// exactly one host candidate on base port plus component index.
TEST(IceAgent, CredentialsHostCandidateAndGatheredAtActivation)
{
    TestAgent a;
    // The arguments are: controlling, the bind address, the base port and two components. Per the
    // expectations below, component 1 binds 40000 and component 2 binds 40001.
    a.create(true, "127.0.0.1", 40000, 2);
    Ice::AgentAttributes attributes = a.attributes();
    // Every character of both credentials must come from this 64-character set, with no padding or
    // separators.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    EXPECT_EQ(4u, strlen(attributes.username_fragment));
    EXPECT_EQ(22u, strlen(attributes.password));
    for (const char* p : {attributes.username_fragment, attributes.password})
        for (; *p; p++)
            EXPECT_NE(std::string::npos, alphabet.find(*p));
    EXPECT_TRUE(a.owner.gathered.empty());
    a.agent->activate();
    ASSERT_FALSE(a.owner.gathered.empty());
    EXPECT_TRUE(a.owner.gathered.back());
    for (uint32_t i = 0; i < 2; i++) {
        auto candidates = a.candidates(i);
        ASSERT_EQ(1u, candidates.size());
        EXPECT_STREQ("1", candidates[0].foundation);
        EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_HOST, candidates[0].type);
        EXPECT_EQ(40000u + i, candidates[0].port);
        // Type preference 126, local preference 65535, then 256 minus the component ID. For
        // component 1: 2113929216 + 16776960 + 255 = 2130706431. Component 2 gives 2130706430.
        EXPECT_EQ((126u << 24) + (65535u << 8) + 256 - (i + 1), candidates[0].priority);
    }
    // A third component is refused and leaves the two alone.
    Ice::ComponentConfiguration third = componentConfiguration(3, "127.0.0.1", 40002);
    FakeComponentOwner owner;
    // The agent was created with two components, so registering ID 3 returns nullptr. The
    // expectation below also checks that the component list keeps its length of two.
    EXPECT_EQ(nullptr, a.agent->registerComponent(&third, &owner));
    EXPECT_EQ(2u, a.agent->m_component_list.getLength());
}

TEST(IceAgent, CreationTraceShowsUsernameFragmentButNoPassword)
{
    iceForTests();
    // The global trace flag is on only around create, so the checks below see only what creation
    // logged.
    server_ice_trace_enabled = true;
    TestAgent a;
    a.create(true, "127.0.0.1", 40010);
    server_ice_trace_enabled = false;
    Ice::AgentAttributes attributes = a.attributes();
    // logged() searches the owner's captured log text for the given substring.
    EXPECT_TRUE(a.owner.logged(std::string("ufrag:\"") + attributes.username_fragment + "\""));
    // Not even the start of the password: no 4 of its characters in a row.
    for (size_t i = 0; i + 4 <= strlen(attributes.password); i++)
        EXPECT_FALSE(a.owner.logged(std::string(attributes.password + i, 4))) << i;
    EXPECT_FALSE(a.owner.logged("pwd"));
}

// A table of priorities from the candidate type, the VPN and second-address flags, and the
// component, followed by pair priorities and their order in a real component.
TEST(IceAgent, CandidatePriorityTable)
{
    // The expected value packs type preference in the top byte, local preference in the next 16
    // bits, and 256 minus the component ID in the low byte.
    struct Case
    {
        uint32_t type;
        bool vpn;
        bool second;
        uint32_t component;
        uint32_t expected;
    } cases[] = {
        {IceCandidate::CANDIDATE_TYPE_HOST, false, false, 1, (126u << 24) + (65535u << 8) + 255},
        {IceCandidate::CANDIDATE_TYPE_HOST, true, false, 2, (0u << 24) + (10000u << 8) + 254},
        {IceCandidate::CANDIDATE_TYPE_PRFLX, false, true, 1, (110u << 24) + (20000u << 8) + 255},
        {IceCandidate::CANDIDATE_TYPE_SRFLX, false, false, 1, (100u << 24) + (65535u << 8) + 255},
        {IceCandidate::CANDIDATE_TYPE_RELAY, false, false, 2, (20u << 24) + (65535u << 8) + 254},
        {9, false, false, 1, (65535u << 8) + 255},
    };
    for (const Case& c : cases) {
        // The row's fields go into the parameters in the order type, vpn, second, component.
        Ice::CandidatePriorityParameters p = {c.type, c.vpn, c.second, c.component};
        // The rows show the pattern. A VPN host drops to type 0 with local preference 10000. A
        // second-address peer-reflexive candidate keeps type 110 but uses local 20000. An
        // unrecognised type (9) gets type preference 0 with full local preference.
        EXPECT_EQ(c.expected, Ice::calculateCandidatePriority(&p)) << c.type;
    }
    // Controlling: G local, D remote (lower): 2^32 D + 2 G + 1, plus the local foundation 1.
    EXPECT_EQ((uint64_t(1) << 32) * 7 + 2 * 9 + 1, Ice::pairPriority(9, 7));
    // With the larger value second, the final term is 0: 2^32·7 + 18.
    EXPECT_EQ((uint64_t(1) << 32) * 7 + 2 * 9, Ice::pairPriority(7, 9));
    TestAgent a;
    a.create(true, "127.0.0.1", 40020);
    a.agent->activate();
    Ice::AgentAttributes remote = a.attributes();
    // The agent's own attributes serve as the remote credentials. Remote candidates are refused
    // until some remote credentials are set.
    a.agent->setRemoteAgentAttributes(&remote);
    // Two remote candidates that differ only in port. Both have priority 1000, which is below the
    // local host priority, so 1000 is the D term.
    IceCandidate low{};
    strcpy(low.foundation, "1");
    low.priority = 1000;
    low.address = address("127.0.0.1");
    low.port = 40021;
    IceCandidate same_priority = low;
    same_priority.port = 40022;
    IceCandidate list[] = {low, same_priority};
    // The last argument is the "significant" flag; passing nullptr means no change report is
    // wanted.
    a.component[0]->configureRemoteCandidates(list, 2, nullptr);
    ASSERT_EQ(2u, a.component[0]->m_all_pairs.getLength());
    Ice::CandidatePair* first = a.component[0]->m_all_pairs.getStart();
    const uint32_t g = a.candidates(0)[0].priority;
    // With G = 2130706431: 2^32·1000 + 2·G + 1 + 1 = 4294967296000 + 4261412864 = 4299228708864.
    EXPECT_EQ((uint64_t(1) << 32) * 1000 + 2 * uint64_t(g) + 1 + 1, first->m_priority);
    // Equal priorities keep their creation order.
    EXPECT_EQ(40021, first->m_remote.port);
}

// One run of the two-agent test: a name for the instance, whether both agents use the Lync format,
// and the starting role of each side.
struct Formats
{
    const char* name;
    bool lync;
    bool a_controlling;
    bool b_controlling;
};

class IceAgentPair : public ::testing::TestWithParam<Formats>
{
};

// Two agents on loopback with two components each exchange real checks until both report
// completion. Each must then hold one host pair per component that points at the other agent's
// ports.
TEST_P(IceAgentPair, CompletesOnBothSidesWithTheSamePairs)
{
    const Formats f = GetParam();
    TestAgent a;
    TestAgent b;
    a.create(f.a_controlling, "127.0.0.1", 41000, 2, f.lync);
    b.create(f.b_controlling, "127.0.0.1", 42000, 2, f.lync);
    a.agent->activate();
    b.agent->activate();
    introduce(a, b);
    // pump moves traffic between the two agents until the predicate holds. A false result means
    // completion was never reached on one side.
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.owner.completes > 0 && b.owner.completes > 0; }));
    for (TestAgent* t : {&a, &b}) {
        // owner.last holds the most recent completion report, with one entry per component in
        // component-ID order.
        ASSERT_EQ(2, t->owner.last.count);
        const uint16_t remote_base = t == &a ? 42000 : 41000;
        for (uint32_t i = 0; i < 2; i++) {
            EXPECT_EQ(i + 1, t->owner.last.entries[i].component_id);
            EXPECT_EQ(remote_base + i, t->owner.last.entries[i].destination_port);
            EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_HOST, t->owner.last.entries[i].destination_type);
            // For these host-to-host pairs, the peer address in each entry is expected to stay
            // unset.
            EXPECT_FALSE(ipAddressIsValid(&t->owner.last.entries[i].peer_address));
        }
    }
    // Two controlling agents settle on one; two controlled ones stay as they are (a
    // controlled agent reads ICE-CONTROLLED without changing its answer).
    if (f.a_controlling || f.b_controlling) {
        EXPECT_NE(a.agent->isControlling(), b.agent->isControlling());
    } else {
        EXPECT_FALSE(a.agent->isControlling() || b.agent->isControlling());
    }
    // Keepalives go on every 5 s without a further completion report.
    const int completes = a.owner.completes;
    uint64_t expiry = 0;
    // The keepalive timer must already be armed, and it must expire no later than one keepalive
    // period from now.
    ASSERT_TRUE(a.agent->m_keepalive_timer->getExpiryTime(&expiry));
    EXPECT_LE(expiry, zq_timer_now() + Ice::KEEPALIVE_PERIOD_MS);
    EXPECT_EQ(completes, a.owner.completes);
}

// The fourth argument names each instance after Formats::name, so a failing run shows a suffix
// such as "/lync".
INSTANTIATE_TEST_SUITE_P(Formats, IceAgentPair,
                         ::testing::Values(Formats{"rfc5245", false, true, false},
                                           Formats{"rfc5245_both_controlling", false, true, true},
                                           Formats{"rfc5245_both_controlled", false, false, false},
                                           Formats{"lync", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A check the peer would send: USERNAME "ours:theirs", signed with our password.
struct RequestShape
{
    const char* name;
    // Whether a USERNAME attribute is included at all.
    bool username;
    // When false, the fragment "zzzz" stands in for ours, so the USERNAME names some other agent.
    bool right_ufrag;
    bool integrity;
    // When false, MESSAGE-INTEGRITY is computed over a key other than our password.
    bool right_key;
    // Adds IMPLEMENTATION-VERSION 2 and computes MESSAGE-INTEGRITY in the classic form.
    bool classic;
    uint16_t expected_error; // 0: success response
};

// Builds a Binding request with a fresh transaction ID. PRIORITY 1234567 becomes the
// peer-reflexive remote priority when the source is new, and the tie-breaker goes into
// ICE-CONTROLLING or ICE-CONTROLLED. Integrity is added after every other content attribute and
// FINGERPRINT comes last, because each covers the bytes before it.
std::vector<uint8_t> checkRequest(const Ice::AgentAttributes& ours, const RequestShape& s, uint64_t controlling_tb,
                                  bool controlling, bool use_candidate = false)
{
    uint8_t id[16];
    Stun::generateTransactionId(id);
    Stun::Message m;
    m.initialise(Stun::ClassRequest, Stun::MethodBinding, id, 0);
    if (use_candidate)
        m.addAttributeFlag(Stun::UseCandidate);
    m.addAttributeU32(Stun::Priority, 1234567);
    m.addAttributeU64(controlling ? Stun::IceControlling : Stun::IceControlled, controlling_tb);
    // Our fragment comes first and the sender's comes second, which is the form a receiving agent
    // checks.
    std::string username = std::string(s.right_ufrag ? ours.username_fragment : "zzzz") + ":peer";
    if (s.username)
        m.addAttributeString(Stun::Username, username.c_str());
    if (s.classic)
        m.addAttributeU32(Stun::ImplementationVersion, 2);
    if (s.integrity) {
        const char* key = s.right_key ? ours.password : "not-the-password";
        m.addAttributeMessageIntegrity(reinterpret_cast<const uint8_t*>(key), uint32_t(strlen(key)), s.classic);
    }
    m.addAttributeFingerprint();
    m.finalise();
    return bytesOf(m);
}

// Fixed remote credentials used as the far side. Answers from the peer are signed with this
// password.
Ice::AgentAttributes peerAttributes()
{
    Ice::AgentAttributes p{};
    strcpy(p.username_fragment, "peer");
    strcpy(p.password, "peer-password-0123456789");
    return p;
}

// Each request shape goes to a fresh controlled agent from an unknown source. A request missing
// USERNAME or MESSAGE-INTEGRITY gets 400, a wrong fragment or key gets 401, and a valid one gets a
// signed success plus a triggered check.
TEST(IceAgent, RequestsAreAnsweredOnlyWithOurFragmentAndPassword)
{
    const RequestShape shapes[] = {
        {"valid", true, true, true, true, false, 0},
        {"valid classic", true, true, true, true, true, 0},
        {"no username", false, true, true, true, false, 400},
        {"no integrity", true, true, false, true, false, 400},
        {"foreign fragment", true, false, true, true, false, 401},
        {"wrong password", true, true, true, false, false, 401},
        {"classic under RFC key use", true, true, true, false, true, 401},
    };
    for (const RequestShape& s : shapes) {
        SCOPED_TRACE(s.name);
        TestAgent a;
        // The agent is controlled, so the request's ICE-CONTROLLING causes no role conflict.
        a.create(false, "127.0.0.1", 43000);
        a.agent->activate();
        Ice::AgentAttributes peer = peerAttributes();
        a.agent->setRemoteAgentAttributes(&peer);
        const Ice::AgentAttributes ours = a.attributes();
        auto request = checkRequest(ours, s, 1, true);
        const IpAddress local = address("127.0.0.1");
        const IpAddress remote = address("127.0.0.1");
        // Arguments are local address and port, then source address and port. Port 43999 matches
        // no known remote candidate.
        a.component[0]->dataReceived(request.data(), uint32_t(request.size()), &local, 43000, &remote, 43999);
        // take() returns the datagrams the component sent through its owner and empties the queue,
        // so each step sees only its own output.
        auto sent = a.component_owner[0].take();
        // The answer last; before it, for a valid check from a new source, our triggered check.
        ASSERT_GE(sent.size(), 1u);
        Stun::Message answer;
        ASSERT_TRUE(answer.parse(sent.back().bytes.data(), uint32_t(sent.back().bytes.size())));
        EXPECT_EQ(43999, sent.back().to_port);
        EXPECT_TRUE(answer.checkFingerprint());
        if (s.expected_error != 0) {
            EXPECT_EQ(Stun::ClassError, answer.getClass());
            uint16_t code = 0;
            ASSERT_TRUE(answer.findAttributeError(&code, nullptr, 0));
            EXPECT_EQ(s.expected_error, code);
            const uint8_t* v;
            uint16_t l;
            // Error answers carry no MESSAGE-INTEGRITY, and they are the only datagram sent.
            EXPECT_FALSE(answer.findAttribute(Stun::MessageIntegrity, &v, &l));
            EXPECT_EQ(1u, sent.size());
            EXPECT_EQ(0u, a.component[0]->m_all_pairs.getLength()) << "nothing changes";
        } else {
            EXPECT_EQ(Stun::ClassResponse, answer.getClass());
            IpAddress mapped;
            uint16_t port = 0;
            ASSERT_TRUE(answer.findAttributeXorAddress(Stun::XorMappedAddress, &mapped, &port));
            EXPECT_EQ(43999, port);
            EXPECT_TRUE(answer.checkMessageIntegrity(reinterpret_cast<const uint8_t*>(ours.password),
                                                     uint32_t(strlen(ours.password)), s.classic));
            uint32_t version = 0;
            EXPECT_EQ(s.classic, answer.findAttributeU32(Stun::ImplementationVersion, &version));
            // The unknown source became a peer-reflexive pair, checked at once.
            ASSERT_EQ(1u, a.component[0]->m_all_pairs.getLength());
            Ice::CandidatePair* pair = a.component[0]->m_all_pairs.getStart();
            EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_PRFLX, pair->m_remote.type);
            // The new remote candidate's priority is copied from the request's PRIORITY attribute.
            EXPECT_EQ(1234567u, pair->m_remote.priority);
            EXPECT_STREQ("4", pair->m_remote.foundation);
            ASSERT_EQ(2u, sent.size());
            Stun::Message check;
            // The triggered check goes out before the response, and both go to the request's
            // source.
            ASSERT_TRUE(check.parse(sent[0].bytes.data(), uint32_t(sent[0].bytes.size())));
            EXPECT_EQ(Stun::ClassRequest, check.getClass());
            EXPECT_EQ(43999, sent[0].to_port);
        }
    }
}

// One tie-breaker comparison: our value, the peer's value, and whether a 487 answer is expected.
struct ConflictCase
{
    const char* name;
    uint64_t ours;
    uint64_t theirs;
    bool expect_487;
};

// A controlling agent receives ICE-CONTROLLING with USE-CANDIDATE. If our tie-breaker is greater
// than or equal to the peer's, it answers 487 and keeps its role. If the peer's is larger, it
// turns controlled and answers normally. The equal row shows that a tie goes to us.
TEST(IceAgent, RoleConflictOnIncomingCheck)
{
    const ConflictCase cases[] = {
        {"ours larger", 100, 50, true},
        {"equal", 77, 77, true},
        {"theirs larger", 50, 100, false},
    };
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent a;
        a.create(true, "127.0.0.1", 43100);
        a.agent->activate();
        // The tie-breaker is overwritten after activation so the comparison uses known values.
        a.agent->m_tie_breaker = c.ours;
        Ice::AgentAttributes peer = peerAttributes();
        a.agent->setRemoteAgentAttributes(&peer);
        RequestShape valid = {"", true, true, true, true, false, 0};
        auto request = checkRequest(a.attributes(), valid, c.theirs, true, true);
        const IpAddress lo = address("127.0.0.1");
        a.component[0]->dataReceived(request.data(), uint32_t(request.size()), &lo, 43100, &lo, 43199);
        auto sent = a.component_owner[0].take();
        ASSERT_GE(sent.size(), 1u);
        Stun::Message answer;
        ASSERT_TRUE(answer.parse(sent.back().bytes.data(), uint32_t(sent.back().bytes.size())));
        if (c.expect_487) {
            ASSERT_EQ(Stun::ClassError, answer.getClass());
            uint16_t code = 0;
            ASSERT_TRUE(answer.findAttributeError(&code, nullptr, 0));
            EXPECT_EQ(487, code);
            EXPECT_TRUE(a.agent->isControlling());
            // A 487 answer leaves no pair behind for the unknown source.
            EXPECT_EQ(0u, a.component[0]->m_all_pairs.getLength());
        } else {
            EXPECT_EQ(Stun::ClassResponse, answer.getClass());
            EXPECT_FALSE(a.agent->isControlling());
        }
    }
}

// Answers a check of ours as the peer would: success from where it was sent, signed
// with the peer password, or a bare error.
std::vector<uint8_t> answerCheck(const Datagram& check, uint16_t error, const char* key, const IpAddress* mapped = nullptr,
                                 uint16_t mapped_port = 0)
{
    Stun::Message request;
    EXPECT_TRUE(request.parse(check.bytes.data(), uint32_t(check.bytes.size())));
    uint8_t id[16];
    // The answer reuses the check's transaction ID; otherwise the agent could not match it to its
    // transaction.
    request.getId(&id);
    Stun::Message m;
    if (error != 0) {
        m.initialise(Stun::ClassError, Stun::MethodBinding, id, 0);
        m.addAttributeError(error);
    } else {
        m.initialise(Stun::ClassResponse, Stun::MethodBinding, id, 0);
        // Without an explicit mapped address, the answer reports the check's own source. The agent
        // then learns no new local candidate.
        m.addAttributeXorAddress(Stun::XorMappedAddress, mapped ? mapped : &check.from,
                                 mapped ? mapped_port : check.from_port);
    }
    // A null key produces an unsigned message that carries only FINGERPRINT.
    if (key != nullptr)
        m.addAttributeMessageIntegrity(reinterpret_cast<const uint8_t*>(key), uint32_t(strlen(key)), false);
    m.addAttributeFingerprint();
    m.finalise();
    return bytesOf(m);
}

// A controlling agent with one remote host candidate and its first check sent.
struct CheckingAgent
{
    TestAgent a;
    Datagram check;
    IpAddress lo = address("127.0.0.1");

    // Creates the agent on port 43200, activates it and sets the peer credentials. It then
    // configures one remote host on 43299. Exactly one datagram, the first check, must go out at
    // once; it is kept for answering.
    void start(bool controlling = true)
    {
        a.create(controlling, "127.0.0.1", 43200);
        a.agent->activate();
        Ice::AgentAttributes peer = peerAttributes();
        a.agent->setRemoteAgentAttributes(&peer);
        IceCandidate remote{};
        strcpy(remote.foundation, "1");
        remote.priority = 2113937151;
        remote.address = lo;
        remote.port = 43299;
        a.component[0]->configureRemoteCandidates(&remote, 1, nullptr);
        auto sent = a.component_owner[0].take();
        ASSERT_EQ(1u, sent.size());
        check = sent[0];
    }
    // Before any peer-reflexive pair exists, the first pair is the only one, the pair to 43299.
    Ice::CandidatePair* pair() { return a.component[0]->m_all_pairs.getStart(); }
    void deliver(const std::vector<uint8_t>& bytes, uint16_t from_port = 43299)
    {
        a.component[0]->dataReceived(bytes.data(), uint32_t(bytes.size()), &lo, 43200, &lo, from_port);
    }
};

// A success counts only when it is signed with the peer password. Unsigned or foreign-signed
// successes and a bare 500 are dropped as if never received. Bare 401 and 487 errors are acted on.
TEST(IceAgent, ResponsesCountOnlyWhenSignedWithThePeerPassword)
{
    struct Case
    {
        const char* name;
        uint16_t error;
        const char* key;
        bool counted;
    } cases[] = {
        {"signed success", 0, "peer-password-0123456789", true},
        {"unsigned success", 0, nullptr, false},
        {"success under another key", 0, "someone-else", false},
        {"bare 500", 500, nullptr, false},
        {"bare 401", 401, nullptr, true},
        {"bare 487", 487, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckingAgent ca;
        ca.start();
        ASSERT_EQ(Ice::InProgress, ca.pair()->m_state);
        // The transaction pointer is saved so that a dropped answer can be shown to leave the same
        // transaction running.
        Ice::Transaction* transaction = ca.pair()->m_transaction;
        ca.deliver(answerCheck(ca.check, c.error, c.key));
        if (!c.counted) {
            EXPECT_EQ(transaction, ca.pair()->m_transaction) << "dropped as never received";
            EXPECT_EQ(Ice::InProgress, ca.pair()->m_state);
            // -1 means no error code has been recorded on the pair.
            EXPECT_EQ(-1, ca.pair()->m_last_error_code);
        } else if (c.error == 0) {
            EXPECT_EQ(Ice::Succeeded, ca.pair()->m_state);
            // A controlling agent with a single pair nominates it. Once the answer is handled, the
            // pair is both nominated and answered, and completion is reported exactly once.
            EXPECT_TRUE(ca.pair()->m_nominated && ca.pair()->m_nomination_answered);
            EXPECT_EQ(1, ca.a.owner.completes);
        } else {
            EXPECT_EQ(c.error, ca.pair()->m_last_error_code);
        }
    }
}

// A 487 answer flips the agent to controlled and immediately sends a new check. That check carries
// ICE-CONTROLLED with the agent's unchanged tie-breaker, and the pair stays in progress.
TEST(IceAgent, A487TurnsTheAgentControlledAndRechecksAtOnce)
{
    CheckingAgent ca;
    ca.start(true);
    ca.deliver(answerCheck(ca.check, 487, nullptr));
    EXPECT_FALSE(ca.a.agent->isControlling());
    auto sent = ca.a.component_owner[0].take();
    ASSERT_EQ(1u, sent.size());
    Stun::Message again;
    ASSERT_TRUE(again.parse(sent[0].bytes.data(), uint32_t(sent[0].bytes.size())));
    uint64_t tb = 0;
    EXPECT_TRUE(again.findAttributeU64(Stun::IceControlled, &tb));
    EXPECT_EQ(ca.a.agent->m_tie_breaker, tb);
    EXPECT_EQ(Ice::InProgress, ca.pair()->m_state);
}

// A bare 401 is only recorded. The pair keeps its state and its running transaction.
TEST(IceAgent, A401DoesNotFailThePair)
{
    CheckingAgent ca;
    ca.start();
    Ice::Transaction* transaction = ca.pair()->m_transaction;
    ca.deliver(answerCheck(ca.check, 401, nullptr));
    EXPECT_EQ(Ice::InProgress, ca.pair()->m_state);
    EXPECT_EQ(transaction, ca.pair()->m_transaction);
    EXPECT_EQ(401, ca.pair()->m_last_error_code);
}

TEST(IceAgent, MappedAddressElsewhereMakesPeerReflexiveLocalWithTheCheckPriority)
{
    CheckingAgent ca;
    ca.start();
    Stun::Message sent_check;
    ASSERT_TRUE(sent_check.parse(ca.check.bytes.data(), uint32_t(ca.check.bytes.size())));
    uint32_t priority = 0;
    ASSERT_TRUE(sent_check.findAttributeU32(Stun::Priority, &priority));
    const IpAddress nat = address("127.0.0.9");
    ca.deliver(answerCheck(ca.check, 0, "peer-password-0123456789", &nat, 5555));
    Ice::CandidatePair* prflx = nullptr;
    // If several peer-reflexive pairs existed, the last one in list order would be kept.
    for (Ice::CandidatePair* p : ca.a.component[0]->m_all_pairs)
        if (p->m_local.candidate.type == IceCandidate::CANDIDATE_TYPE_PRFLX)
            prflx = p;
    ASSERT_NE(nullptr, prflx);
    EXPECT_EQ(priority, prflx->m_local.candidate.priority);
    EXPECT_EQ(5555, prflx->m_local.candidate.port);
    EXPECT_EQ(Ice::Succeeded, prflx->m_state);
    EXPECT_TRUE(prflx->onValidList());
}

TEST(IceAgent, UseCandidateAtAControllingAgentChangesNoPair)
{
    CheckingAgent ca;
    ca.start(true);
    // The largest possible tie-breaker, so this side would win any comparison.
    ca.a.agent->m_tie_breaker = ~uint64_t(0);
    RequestShape valid = {"", true, true, true, true, false, 0};
    // The request carries ICE-CONTROLLED with USE-CANDIDATE. Roles differ, so there is no
    // conflict, but a controlling agent does not act on USE-CANDIDATE.
    auto request = checkRequest(ca.a.attributes(), valid, 5, false, true);
    ca.deliver(request);
    EXPECT_EQ(Ice::InProgress, ca.pair()->m_state);
    EXPECT_FALSE(ca.pair()->m_nominated);
    // The request still counts once as a keepalive, and only the success response is sent.
    EXPECT_EQ(1, ca.a.component_owner[0].keepalives.load());
    auto sent = ca.a.component_owner[0].take();
    ASSERT_EQ(1u, sent.size());
    Stun::Message answer;
    ASSERT_TRUE(answer.parse(sent[0].bytes.data(), uint32_t(sent[0].bytes.size())));
    EXPECT_EQ(Stun::ClassResponse, answer.getClass());
}

TEST(IceAgent, BindingIndicationIsAKeepaliveAndDataIndicationWithoutTurnIsDropped)
{
    CheckingAgent ca;
    ca.start();
    uint8_t id[16];
    Stun::generateTransactionId(id);
    Stun::Message keepalive;
    keepalive.initialise(Stun::ClassIndication, Stun::MethodBinding, id, 0);
    keepalive.addAttributeFingerprint();
    keepalive.finalise();
    // No keepalive has arrived yet, so the last-received time is still 0.
    EXPECT_EQ(0u, ca.a.component[0]->getLastKeepaliveReceivedTime());
    ca.deliver(bytesOf(keepalive));
    EXPECT_EQ(1, ca.a.component_owner[0].keepalives.load());
    EXPECT_NE(0u, ca.a.component[0]->getLastKeepaliveReceivedTime());
    EXPECT_EQ(Ice::InProgress, ca.pair()->m_state);

    Stun::Message data;
    Stun::generateTransactionId(id);
    data.initialise(Stun::ClassIndication, Stun::MethodIndicationData, id, 0);
    const IpAddress peer = address("192.0.2.7");
    data.addAttributeXorAddress(Stun::XorPeerAddress, &peer, 7000);
    const uint8_t payload[] = {0x80, 0x60, 1, 2, 3};
    data.addAttributeBytes(Stun::Data, payload, sizeof(payload));
    data.finalise();
    // Peer data is taken only from the base's TURN server; this base has none.
    ca.deliver(bytesOf(data));
    EXPECT_TRUE(ca.a.component_owner[0].payloads.empty());

    // A flipped FINGERPRINT drops the message.
    auto bad = bytesOf(keepalive);
    // Flipping one bit in the final byte changes the FINGERPRINT value, which is the last
    // attribute. The keepalive count must stay at one.
    bad.back() ^= 1;
    ca.deliver(bad);
    EXPECT_EQ(1, ca.a.component_owner[0].keepalives.load());
}

// Without remote credentials, configureRemoteCandidates stores nothing. It creates no pairs and
// clears the significant flag passed in as true.
TEST(IceAgent, RemoteCandidatesBeforeCredentialsAreRefused)
{
    TestAgent a;
    a.create(true, "127.0.0.1", 43300);
    a.agent->activate();
    IceCandidate remote{};
    remote.address = address("127.0.0.1");
    remote.port = 43301;
    bool significant = true;
    a.component[0]->configureRemoteCandidates(&remote, 1, &significant);
    EXPECT_FALSE(significant);
    EXPECT_EQ(0u, a.component[0]->m_remote_count);
    EXPECT_EQ(0u, a.component[0]->m_all_pairs.getLength());
}

// Limits and change detection for remote candidates: a cap on how many are kept, a repeated list,
// confirmation of an exact list, and clearing.
TEST(IceAgent, RemoteCandidateChanges)
{
    TestAgent a;
    a.create(true, "127.0.0.1", 43400);
    a.agent->activate();
    Ice::AgentAttributes peer = peerAttributes();
    a.agent->setRemoteAgentAttributes(&peer);
    std::vector<IceCandidate> list(40);
    for (uint32_t i = 0; i < list.size(); i++) {
        list[i] = IceCandidate{};
        list[i].address = address("127.0.0.1");
        list[i].port = uint16_t(50000 + i);
        list[i].priority = 1000 + i;
    }
    bool significant = true;
    // Of 40 candidates, only the first 32 are kept and paired.
    a.component[0]->configureRemoteCandidates(list.data(), 40, &significant);
    EXPECT_FALSE(significant);
    EXPECT_EQ(32u, a.component[0]->m_remote_count);
    EXPECT_EQ(32u, a.component[0]->m_all_pairs.getLength());
    // Passing the same 32 again creates no extra pairs and is not reported as significant.
    a.component[0]->configureRemoteCandidates(list.data(), 32, &significant);
    EXPECT_FALSE(significant);
    EXPECT_EQ(32u, a.component[0]->m_all_pairs.getLength());
    // Confirmation needs the same candidates as stored. A list shifted by one fails, and the exact
    // list succeeds.
    EXPECT_FALSE(a.component[0]->confirmRemoteCandidates(list.data() + 1, 32));
    EXPECT_TRUE(a.component[0]->confirmRemoteCandidates(list.data(), 32));
    // An empty list drops every pair, and that change is reported as significant.
    a.component[0]->configureRemoteCandidates(list.data(), 0, &significant);
    EXPECT_TRUE(significant);
    EXPECT_EQ(0u, a.component[0]->m_all_pairs.getLength());
}

// The session description and the agent share one candidate record: a candidate read
// from SDP text goes into an agent and comes back field for field.
static_assert(std::is_same_v<decltype(Ice::ExtendedIceCandidate::candidate), IceCandidate>);
// These checks fail the build if either record stops being the plain IceCandidate that SDP parsing
// fills.
static_assert(std::is_same_v<decltype(Ice::NominatedCandidateEntry::local), IceCandidate>);

// Three SDP candidate lines are parsed: a host with generation, a passive TCP server-reflexive
// candidate and a relay. They go to the agent as remote candidates and must come back
// byte-identical.
TEST(IceCandidateRecord, SdpCandidateGoesThroughTheAgentUnchanged)
{
    const char* lines[] = {
        "1 1 UDP 2130706431 127.0.0.1 43501 typ host generation 3",
        "7 1 TCP 1694498815 127.0.0.2 43502 typ srflx raddr 127.0.0.1 rport 9 tcptype passive",
        "9 1 UDP 16777215 127.0.0.3 43503 typ relay raddr 127.0.0.2 rport 43502",
    };
    IceCandidate parsed[3];
    for (uint32_t i = 0; i < 3; i++) {
        // Zeroing first means the struct's padding bytes are equal too, which the memcmp below
        // depends on.
        memset(&parsed[i], 0, sizeof(parsed[i]));
        uint32_t component = 0;
        ASSERT_TRUE(SdpParser::handleCandidateLine(&parsed[i], lines[i], strlen(lines[i]), &component, nullptr))
            << lines[i];
        EXPECT_EQ(1u, component);
    }
    EXPECT_TRUE(parsed[0].hasGeneration);
    EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_SRFLX, parsed[1].type);
    EXPECT_EQ(uint32_t(IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE), parsed[1].transport);

    TestAgent a;
    a.create(true, "127.0.0.1", 43500);
    a.agent->activate();
    Ice::AgentAttributes peer = peerAttributes();
    a.agent->setRemoteAgentAttributes(&peer);
    a.component[0]->configureRemoteCandidates(parsed, 3, nullptr);
    EXPECT_TRUE(a.component[0]->confirmRemoteCandidates(parsed, 3));
    IceCandidate back[3];
    // getRemoteCandidates fills at most the given count and returns how many it wrote.
    ASSERT_EQ(3u, a.component[0]->getRemoteCandidates(back, 3));
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(0, memcmp(&parsed[i], &back[i], sizeof(IceCandidate))) << lines[i];
}

// Valid pairs placed by hand: component 1 has a better pair whose remote address has no
// partner on component 2 and a worse one that does.
TEST(IceAgent, CompletionTriesEveryOuterPairAgainstTheWholeInnerList)
{
    // Two components. By the time place() runs, the test has set remote credentials, so remote
    // candidates and pairs are accepted.
    TestAgent a;
    a.create(true, "127.0.0.1", 43500, 2);
    a.agent->activate();
    Ice::AgentAttributes peer = peerAttributes();
    a.agent->setRemoteAgentAttributes(&peer);
    // Builds a pair from the component's only local candidate to a remote on port 6000. It takes
    // the pair out of the check queues, marks it succeeded and valid, and nominates it with an
    // answer. It also records a success time and marks the remote side configured, so
    // reevaluateIceComplete sees a finished component.
    auto place = [&](uint32_t index, const char* remote_address, uint32_t priority) {
        Ice::ComponentImplementation* c = a.component[index];
        Ice::ExtendedIceCandidate locals[32];
        ASSERT_EQ(1u, c->getExtendedLocalIceCandidates(locals, 32));
        IceCandidate remote{};
        strcpy(remote.foundation, "1");
        remote.priority = priority;
        remote.address = address(remote_address);
        remote.port = 6000;
        Ice::CandidatePair* p = c->createCandidatePair(&locals[0], &remote, __FILE__, __LINE__);
        ASSERT_NE(nullptr, p);
        // Removing the pair from the queues keeps the normal check schedule from touching it.
        p->leaveCheckQueues();
        p->setStateWrapped(Ice::Succeeded, __LINE__);
        c->ensureCandidateOnValidList(p);
        p->m_nominated = p->m_nomination_answered = true;
        p->m_lastCheckSuccessResponseTimestamp = 1;
        c->m_remote_configured = true;
    };
    // Component 1 has .2 (high) and .3. Component 2 has .5 (high) and .3. Only .3 appears on both,
    // so a completion that stopped at the best outer pair would miss it.
    place(0, "127.0.0.2", 2000000000);
    place(0, "127.0.0.3", 1000);
    place(1, "127.0.0.5", 1500000000); // no partner on component 1: tried first, matches none
    place(1, "127.0.0.3", 999);
    a.agent->reevaluateIceComplete();
    ASSERT_EQ(1, a.owner.completes);
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ("127.0.0.3", ipAddressToStdString(&a.owner.last.entries[i].destination_address));
    // The same pairs again: no second report.
    a.agent->reevaluateIceComplete();
    // Evaluating an unchanged set of pairs reports nothing new.
    EXPECT_EQ(1, a.owner.completes);
}

TEST(IceAgent, EveryPairFailedReportsCandidatesExhaustedOnce)
{
    CheckingAgent ca;
    ca.start();
    // The check creation time is backdated past the in-progress limit, so the next check round
    // gives up on the pair.
    ca.pair()->m_check_creation = zq_timer_now() - Ice::CHECK_IN_PROGRESS_LIMIT_MS - 1;
    // The direct calls to performChecks are bracketed by the agent lock.
    ca.a.agent->lock(__FILE__, __LINE__);
    ca.a.component[0]->performChecks();
    EXPECT_EQ(Ice::Failed, ca.pair()->m_state);
    // A second round over the already failed pair must not report the failure again.
    ca.a.component[0]->performChecks();
    ca.a.agent->unlock(__FILE__, __LINE__);
    ASSERT_EQ(1u, ca.a.owner.failures.size());
    EXPECT_EQ(Ice::FAILURE_REASON_CANDIDATES_EXHAUSTED, ca.a.owner.failures[0]);
}

// With no TURN allocations to release, disconnect reports the release at once and reports it
// exactly once.
TEST(IceAgent, DisconnectWithoutAllocationsReportsReleasedAtOnce)
{
    TestAgent a;
    a.create(true, "127.0.0.1", 43600, 2);
    a.agent->activate();
    a.agent->disconnect();
    ASSERT_EQ(1u, a.owner.disconnects.size());
    EXPECT_EQ(Ice::DISCONNECT_REASON_ALLOCATIONS_RELEASED, a.owner.disconnects[0]);
}

} // namespace

namespace {

using namespace ice_test;

// Returns how far the timer's armed expiry lies past the given time. The expectation fails if the
// timer is not armed.
uint64_t gapToExpiry(ZqTimer* timer, uint64_t from)
{
    uint64_t expiry = 0;
    EXPECT_TRUE(timer->getExpiryTime(&expiry));
    return expiry - from;
}

// Each retransmission run by hand; the gap is read from the armed timer, never slept.
TEST(IceSchedules, RetransmissionPacingAndLimits)
{
    // Gap from a transmission to the next expiry, after transmissions 1..9.
    const uint64_t check_gaps[] = {50, 150, 350, 750, 1550, 3150, 6350, 12750, 25550};
    constexpr uint64_t kSlack = 40; // a loaded machine between reading the clock twice

    struct Row
    {
        const char* kind;
        bool keepalive;
    } rows[] = {{"check", false}, {"keepalive check", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        CheckingAgent ca;
        ca.start();
        Ice::CandidatePair* pair = ca.pair();
        // The pair is answered and succeeded first, then the nomination check is answered. A
        // keepalive timeout then starts a new transaction on the pair.
        if (row.keepalive) {
            ca.deliver(answerCheck(ca.check, 0, "peer-password-0123456789"));
            ASSERT_EQ(Ice::Succeeded, pair->m_state);
            // The completion's own check with USE-CANDIDATE, answered.
            auto nomination = ca.a.component_owner[0].take();
            for (auto& d : nomination) {
                Stun::Message m;
                if (m.parse(d.bytes.data(), uint32_t(d.bytes.size())) && m.getClass() == Stun::ClassRequest)
                    ca.deliver(answerCheck(d, 0, "peer-password-0123456789"));
            }
            // The nomination must be finished and the pair idle before the keepalive timeout can
            // give it a new transaction.
            ASSERT_EQ(nullptr, pair->m_transaction);
            ca.a.agent->lock(__FILE__, __LINE__);
            ca.a.agent->handleKeepaliveTimeout();
            ca.a.agent->unlock(__FILE__, __LINE__);
            uint64_t expiry = 0;
            ASSERT_TRUE(ca.a.agent->m_keepalive_timer->getExpiryTime(&expiry));
            // After the timeout the keepalive timer is re-armed about one keepalive period ahead,
            // with kSlack allowing for clock reads.
            EXPECT_GE(expiry - zq_timer_now() + kSlack, uint64_t(Ice::KEEPALIVE_PERIOD_MS));
        }
        Ice::Transaction* t = pair->m_transaction;
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(row.keepalive, t->m_keepalive);
        // Earlier datagrams are discarded, so only the retransmissions below are counted.
        ca.a.component_owner[0].take();
        ca.a.agent->lock(__FILE__, __LINE__);
        // Gap n equals 50·(2^n − 1) ms: n=1 gives 50, n=2 gives 150, and n=9 gives 25550. Each
        // sendData(false) forces the next transmission by hand. After the ninth, the transaction
        // is finished and the pair failed, even for a keepalive on a succeeded pair.
        for (uint32_t n = 1; n <= 9; n++) {
            SCOPED_TRACE(n);
            EXPECT_EQ(n, t->m_send_count);
            const uint64_t gap = gapToExpiry(t->m_timer, t->m_last_attempt);
            EXPECT_GE(gap, check_gaps[n - 1]);
            EXPECT_LE(gap, check_gaps[n - 1] + kSlack);
            EXPECT_EQ(n == 9, t->m_finished);
            EXPECT_EQ(n == 9 ? Ice::Failed : (row.keepalive ? Ice::Succeeded : Ice::InProgress), pair->m_state);
            if (n < 9)
                t->sendData(false);
        }
        if (row.keepalive) {
            // A keepalive failing this way marks the agent's nominated information invalid.
            EXPECT_FALSE(ca.a.agent->m_nominated_information_valid);
        }
        // Every transmission regenerated with its count in SOFTWARE.
        auto sent = ca.a.component_owner[0].take();
        // Eight hand-driven transmissions, numbers 2 to 9. The SOFTWARE value carries each
        // transmission's count, so every one is rebuilt rather than resent.
        ASSERT_EQ(8u, sent.size());
        for (uint32_t i = 0; i < sent.size(); i++) {
            Stun::Message m;
            ASSERT_TRUE(m.parse(sent[i].bytes.data(), uint32_t(sent[i].bytes.size())));
            char software[32];
            m.findAttributeString(Stun::Software, software, sizeof(software));
            EXPECT_EQ("Orvel" + std::to_string(i + 2), std::string(software));
        }
        ca.a.agent->unlock(__FILE__, __LINE__);
    }
}

// While a pair is in progress, the check timer ticks about one pacing interval ahead. A binding
// indication is sent once and destroyed by the next timeout pass, and a response creates no
// transaction at all.
TEST(IceSchedules, IndicationsResponsesAndCheckPacing)
{
    CheckingAgent ca;
    ca.start();
    ca.a.agent->lock(__FILE__, __LINE__);
    Ice::ComponentImplementation* c = ca.a.component[0];
    // Paced checks: the next tick 20 ms on while a pair is in progress.
    EXPECT_GE(gapToExpiry(c->m_check_timer, zq_timer_now()) + 5, uint64_t(Ice::CHECK_PACING_MS));
    EXPECT_LE(gapToExpiry(c->m_check_timer, zq_timer_now()), uint64_t(Ice::CHECK_PACING_MS));
    // A keepalive indication is sent once and released 50 ms later.
    Ice::Transaction* indication = c->createBindingIndicationKeepalive(&ca.lo, 43299);
    ASSERT_NE(nullptr, indication);
    indication->setLocalAddress(&ca.lo, 43200);
    // An indication expects no answer, so one send finishes its transaction at once. Its timer
    // still fires 50 to 90 ms later to release it.
    EXPECT_TRUE(indication->sendData(false));
    EXPECT_TRUE(indication->m_finished);
    const uint64_t gap = gapToExpiry(indication->m_timer, indication->m_last_attempt);
    EXPECT_GE(gap, 50u);
    EXPECT_LE(gap, 90u);
    const uint32_t before = c->m_transactions.getLength();
    Ice::Agent::HandleTimeoutStats stats{};
    // The timer callback is invoked directly, as it would be when the indication's timer fires.
    Ice::Transaction::timeoutFn(indication);
    ca.a.agent->unlock(__FILE__, __LINE__);
    ca.a.agent->lock(__FILE__, __LINE__);
    ICE_LIST_LOCK();
    // The component is taken off the pending list guarded by ICE_LIST_LOCK before handleTimeout is
    // called directly on it.
    c->m_pending_link.remove();
    ICE_LIST_UNLOCK();
    c->handleTimeout(&stats);
    EXPECT_EQ(1u, stats.destroy_transactions);
    // The finished indication is destroyed, and the component holds one transaction fewer.
    EXPECT_EQ(before - 1, c->m_transactions.getLength());
    // A response is sent once and destroyed at once.
    ca.a.agent->unlock(__FILE__, __LINE__);
    RequestShape valid = {"", true, true, true, true, false, 0};
    auto request = checkRequest(ca.a.attributes(), valid, 1, false);
    ca.a.agent->lock(__FILE__, __LINE__);
    Stun::Message parsed;
    ASSERT_TRUE(parsed.parse(request.data(), uint32_t(request.size())));
    const uint32_t transactions = c->m_transactions.getLength();
    ca.a.component_owner[0].take();
    // Answering through respondToConnectivityCheck sends exactly one datagram and adds no
    // transaction.
    EXPECT_TRUE(c->respondToConnectivityCheck(&parsed, &ca.lo, 43200, &ca.lo, 43299, ca.pair()));
    EXPECT_EQ(transactions, c->m_transactions.getLength());
    EXPECT_EQ(1u, ca.a.component_owner[0].take().size());
    ca.a.agent->unlock(__FILE__, __LINE__);
}

} // namespace

namespace {

using namespace ice_test;

// A signed 245 answer switches the pair to google-ice. The same transaction resends under a new
// ID, the old ID is remembered as recently destroyed, and USERNAME becomes the peer fragment
// joined directly to ours.
TEST(IceFormats, A245SwitchesThePairToGoogleIceUnderANewId)
{
    CheckingAgent ca;
    ca.start();
    Ice::Transaction* transaction = ca.pair()->m_transaction;
    ASSERT_NE(nullptr, transaction);
    uint8_t old_id[16];
    transaction->getId(&old_id);
    ca.deliver(answerCheck(ca.check, 245, "peer-password-0123456789"));
    EXPECT_TRUE(ca.pair()->m_google);
    EXPECT_EQ(transaction, ca.pair()->m_transaction) << "the check goes on";
    auto sent = ca.a.component_owner[0].take();
    ASSERT_EQ(1u, sent.size());
    Stun::Message again;
    ASSERT_TRUE(again.parse(sent[0].bytes.data(), uint32_t(sent[0].bytes.size())));
    EXPECT_FALSE(again.matchesId(old_id));
    // A late answer to the old ID can be recognised and dropped without disturbing anything.
    EXPECT_TRUE(ca.a.component[0]->isRecentlyDestroyedTransactionId(old_id));
    char username[64];
    again.findAttributeString(Stun::Username, username, sizeof(username));
    EXPECT_EQ(std::string("peer") + ca.a.attributes().username_fragment, username);
    // A late answer under the old id is dropped quietly.
    ca.check.bytes = std::vector<uint8_t>(ca.check.bytes);
    // This answer still carries the old ID, so the pair stays in progress.
    ca.deliver(answerCheck(ca.check, 0, "peer-password-0123456789"));
    EXPECT_EQ(Ice::InProgress, ca.pair()->m_state);
    // The google-ice answer to the new id validates the pair.
    ca.deliver(answerCheck(sent[0], 0, "peer-password-0123456789"));
    EXPECT_EQ(Ice::Succeeded, ca.pair()->m_state);
}

// A controlled Lync-format agent sends checks that carry IMPLEMENTATION-VERSION 2, a candidate
// identifier and classic integrity. A classic USE-CANDIDATE request makes the pair succeed and
// complete at once, and later keepalives are Binding indications.
TEST(IceFormats, LyncUseCandidateSucceedsAtOnceAndKeepalivesAreIndications)
{
    TestAgent a;
    a.create(false, "127.0.0.1", 43700, 1, true);
    a.agent->activate();
    Ice::AgentAttributes peer = peerAttributes();
    a.agent->setRemoteAgentAttributes(&peer);
    IceCandidate remote{};
    strcpy(remote.foundation, "1");
    remote.priority = 2113937151;
    remote.address = address("127.0.0.1");
    remote.port = 43799;
    a.component[0]->configureRemoteCandidates(&remote, 1, nullptr);
    auto first = a.component_owner[0].take();
    ASSERT_EQ(1u, first.size());
    Stun::Message check;
    ASSERT_TRUE(check.parse(first[0].bytes.data(), uint32_t(first[0].bytes.size())));
    uint32_t version = 0;
    EXPECT_TRUE(check.findAttributeU32(Stun::ImplementationVersion, &version));
    EXPECT_EQ(2u, version);
    char identifier[40];
    EXPECT_EQ(4u, check.findAttributeString(Stun::CandidateIdentifier, identifier, sizeof(identifier)));
    EXPECT_STREQ("1", identifier);
    // The classic check is signed with the peer password in the classic form.
    EXPECT_TRUE(check.checkMessageIntegrity(reinterpret_cast<const uint8_t*>(peer.password),
                                            uint32_t(strlen(peer.password)), true));
    RequestShape classic = {"", true, true, true, true, true, 0};
    // The request is classic, controlling and carries USE-CANDIDATE, sent from the remote
    // candidate's port so it lands on the existing pair.
    auto request = checkRequest(a.attributes(), classic, 9, true, true);
    const IpAddress lo = address("127.0.0.1");
    a.component[0]->dataReceived(request.data(), uint32_t(request.size()), &lo, 43700, &lo, 43799);
    Ice::CandidatePair* pair = a.component[0]->m_all_pairs.getStart();
    EXPECT_EQ(Ice::Succeeded, pair->m_state);
    EXPECT_TRUE(pair->m_nominated && pair->m_nomination_answered);
    EXPECT_EQ(1, a.owner.completes) << "no check response needed in Lync mode";
    a.component_owner[0].take();
    a.agent->lock(__FILE__, __LINE__);
    // With no transaction on the pair, the keepalive timeout sends a fresh keepalive instead of
    // leaving an exchange in flight.
    pair->m_transaction = nullptr;
    a.agent->handleKeepaliveTimeout();
    a.agent->unlock(__FILE__, __LINE__);
    auto keepalive = a.component_owner[0].take();
    ASSERT_EQ(1u, keepalive.size());
    Stun::Message indication;
    ASSERT_TRUE(indication.parse(keepalive[0].bytes.data(), uint32_t(keepalive[0].bytes.size())));
    EXPECT_EQ(Stun::ClassIndication, indication.getClass());
    EXPECT_EQ(43799, keepalive[0].to_port);
}

// The agent is created with a 500 ms completion signal delay. A successful check arms the signal
// timer but reports nothing until the timeout path sees the timer fire.
TEST(IceFormats, CompletionWaitsForTheSignalDelay)
{
    iceForTests();
    FakeAgentOwner owner;
    FakeComponentOwner component_owner;
    Ice::AgentConfiguration c = agentConfiguration(true);
    c.ice_complete_signal_delay_ms = 500;
    // The agent and its component are built directly rather than through TestAgent, so the test
    // tears them down itself at the end.
    Ice::Agent* agent = Ice::Agent::createAgent(&c, &owner);
    ASSERT_NE(nullptr, agent);
    Ice::ComponentConfiguration cc = componentConfiguration(1, "127.0.0.1", 43800);
    auto* component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner));
    agent->activate();
    Ice::AgentAttributes peer = peerAttributes();
    agent->setRemoteAgentAttributes(&peer);
    IceCandidate remote{};
    strcpy(remote.foundation, "1");
    remote.priority = 100;
    remote.address = address("127.0.0.1");
    remote.port = 43899;
    component->configureRemoteCandidates(&remote, 1, nullptr);
    auto sent = component_owner.take();
    ASSERT_EQ(1u, sent.size());
    auto answer = answerCheck(sent[0], 0, peer.password);
    const IpAddress lo = address("127.0.0.1");
    component->dataReceived(answer.data(), uint32_t(answer.size()), &lo, 43800, &lo, 43899);
    EXPECT_EQ(0, owner.completes.load());
    uint64_t expiry = 0;
    ASSERT_TRUE(agent->m_ice_complete_signal_timer->getExpiryTime(&expiry));
    // The signal timer expires no earlier than 500 ms from now, allowing 50 ms slack.
    EXPECT_GE(expiry + 50, zq_timer_now() + 500);
    // The timer's expiry, as the time-out thread sees it.
    agent->m_ice_complete_delay_expired.store(true);
    agent->m_ice_complete_signal_timer_fired.store(true);
    Ice::Agent::HandleTimeoutStats stats{};
    agent->handleTimeout(&stats);
    EXPECT_EQ(1, owner.completes.load());
    // The component is deregistered before the agent is destroyed.
    component->deregister();
    agent->destroy();
}

} // namespace
