/*
 * Exercises RtpSession against a FakeCmgr: creation takes an even RTP port with RTCP on the next
 * port, RTP from a UDP peer reaches the owner given to setOwner, and RTCP sending follows
 * setDefaultControlDestination. The fixture creates and releases sessions under the fake's app
 * lock. receivedOn reads the packet count the fake network layer keeps for a port, so a test can
 * wait for delivery even when no owner exists. Further tests cover a refused RTCP session, ICE
 * left off and completed against an external peer process, SRTCP decryption, and reuse of port
 * pairs in a narrowed tracked range.
 */
#include "apps/quenda/cmgr/rtp_session.h"

#include "apps/quenda/cmgr/tests/call_test_support.h"
#include "apps/quenda/cmgr/tests/srtp_peer.h"
#include "apps/quenda/cmgr/vimb_packets.h"

#include <gtest/gtest.h>

#include "zq_test_paths.h"

using namespace Quenda::Cmgr;
using namespace Quenda::Cmgr::Testing;

namespace {

// Counts ICE updates and records, for each delivered RTP packet, the session and its sequence
// number. The mutex lets the test read the sequences while deliveries may still be arriving.
class RecordingOwner : public RtpSessionOwner
{
public:
    void rtpSessionOwner_iceUpdate() override { m_ice_updates++; }
    std::atomic<int> m_ice_updates{0};
    void rtpRxFn(const RtpSession* session, const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sessions.push_back(session);
        // The sequence number is read big-endian from header bytes 2 and 3, so bytes 0x01 0x02
        // give 258. A packet shorter than 4 bytes records 0 instead of reading past its end.
        m_sequences.push_back(length >= 4 ? uint16_t((data[2] << 8) | data[3]) : 0);
    }
    // Returns a copy made under the lock, so the caller can inspect it while packets keep coming
    // in.
    std::vector<uint16_t> sequences()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sequences;
    }
    std::mutex m_mutex;
    std::vector<const RtpSession*> m_sessions;
    std::vector<uint16_t> m_sequences;
};

// Keeps the SSRC and packet count of every sender report in two parallel vectors, so index i of
// both belongs to the same report.
class ReportOwner : public RtcpSessionWrappedObjectOwner
{
public:
    void rtcpObjectSenderReportReceived(const Rtcp::SenderReport* report) override
    {
        m_ssrcs.push_back(report->ssrc);
        m_packets.push_back(report->packetCount);
    }
    std::vector<uint32_t> m_ssrcs;
    std::vector<uint32_t> m_packets;
};

class RtpSessionTest : public ::testing::Test
{
protected:
    // Create returns null on failure, and the refusal tests below rely on that.
    RtpSession* create()
    {
        IpAddress lo = loopbackAddress();
        m_cmgr.lockApp();
        RtpSession* session = RtpSession::Create(&m_cmgr, &lo);
        m_cmgr.unlockApp();
        return session;
    }
    void release(RtpSession* session)
    {
        m_cmgr.lockApp();
        session->Release();
        m_cmgr.unlockApp();
    }
    // A port the layer does not know yields 0, which waitFor treats as "not yet". The count
    // includes datagrams never handed to an owner, which is why the first test can wait on it
    // before any owner is set.
    uint32_t receivedOn(uint16_t port)
    {
        uint32_t generation = 0, received = 0, undelivered = 0;
        ZqNetworkDataPort* dataPort = m_cmgr.m_layer->findPort(port, &generation);
        if (dataPort == nullptr)
            return 0;
        dataPort->getReceivedPacketCount(&received, &undelivered);
        return received;
    }

    FakeCmgr m_cmgr;
};

}  // namespace

TEST_F(RtpSessionTest, TakesAnEvenOddPairAndHandsRtpToItsOwnerOnceSet)
{
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    // The fake allocator tracks live objects by name. One session here and zero after release
    // shows that Release frees it.
    EXPECT_EQ(1, m_cmgr.m_allocator.live("RtpSession"));
    // For example, RTP on 40000 means RTCP must be on 40001.
    EXPECT_EQ(0, session->getRtpPort() % 2);
    EXPECT_EQ(session->getRtpPort() + 1, session->getRtcpPort());
    ASSERT_NE(nullptr, session->getRtcpSession());

    UdpPeer far;
    // Before an owner is set a packet is dropped without harm.
    far.sendTo(session->getRtpPort(), rtpPacket(116, 1, 0x1234));
    // No owner exists yet, so only the port's own counter can show that the packet arrived.
    ASSERT_TRUE(waitFor([&] { return receivedOn(session->getRtpPort()) >= 1; }));

    RecordingOwner owner;
    session->setOwner(&owner);
    far.sendTo(session->getRtpPort(), rtpPacket(116, 2, 0x1234));
    // This packet differs in its first and third arguments and is still delivered, so delivery
    // does not filter on them.
    far.sendTo(session->getRtpPort(), rtpPacket(0, 3, 0x9999));
    // RTCP on the RTP port is not RTP: the owner never sees it.
    far.sendTo(session->getRtpPort(), {0x80, 200, 0, 1, 0, 0, 0, 1});
    ASSERT_TRUE(waitFor([&] { return owner.sequences().size() >= 2; }));
    // Waiting for all four datagrams makes sure the RTCP packet has arrived too, so its absence
    // from the sequences really means it was filtered out.
    ASSERT_TRUE(waitFor([&] { return receivedOn(session->getRtpPort()) >= 4; }));
    // Sequence 1 arrived before the owner was set and is not replayed later.
    EXPECT_EQ((std::vector<uint16_t>{2, 3}), owner.sequences());
    EXPECT_EQ(session, owner.m_sessions.front());

    release(session);
    EXPECT_EQ(0, m_cmgr.m_allocator.live("RtpSession"));
}

TEST_F(RtpSessionTest, RtcpSenderFollowsTheRemoteDescriptionsAddress)
{
    // Call tracing is turned on so that the destination-change log lines counted below are
    // written.
    m_cmgr.m_parameters.callTrace = true;
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    ReportOwner owner;
    RtcpSessionWrappedObjectInterface* decoder = session->getRtcpSession()->registerDecoder(&owner, 0);
    ASSERT_NE(nullptr, decoder);
    IpAddress lo = loopbackAddress();
    UdpPeer first, second;
    // An APP packet leaves at once, whatever the report interval.
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto sendApp = [&] { session->getRtcpSession()->sendApplicationDefined(0, Rtcp::VIMB_NAME, 0, payload, 8, false); };

    m_cmgr.lockApp();
    // No sender exists until a control destination is given.
    EXPECT_FALSE(session->rtcpSenderActive());
    session->setDefaultControlDestination(&lo, first.port());
    EXPECT_TRUE(session->rtcpSenderActive());
    ZqNetworkDataEgress* sender = session->getRtcpSender();
    ASSERT_NE(nullptr, sender);
    // The count of this log line is used to tell whether a call really changed the destination.
    size_t lines = m_cmgr.m_logger->count("RtpSession default control address now");
    // The same address and port again leave the sender as it is.
    session->setDefaultControlDestination(&lo, first.port());
    EXPECT_EQ(sender, session->getRtcpSender());
    EXPECT_EQ(lines, m_cmgr.m_logger->count("RtpSession default control address now"));
    m_cmgr.unlockApp();

    sendApp();
    std::vector<uint8_t> datagram = first.receive(kLoadedWaitMs);
    ASSERT_GE(datagram.size(), 8u);
    // The top two bits of byte 0 are the RTCP version (2). Byte 1 is checked against the whole
    // RTCP packet-type range, because the datagram may start with another packet ahead of the APP
    // packet.
    EXPECT_EQ(2, datagram[0] >> 6);
    EXPECT_TRUE(datagram[1] >= 200 && datagram[1] <= 206) << int(datagram[1]);

    // A changed port alone replaces the destination.
    m_cmgr.lockApp();
    session->setDefaultControlDestination(&lo, second.port());
    IpAddress address{};
    uint32_t port = 0;
    ASSERT_NE(nullptr, session->getRtcpSender());
    // The destination is read back from the sender itself, not from the session.
    session->getRtcpSender()->getDestination(&address, &port);
    EXPECT_EQ(second.port(), port);
    // Exactly one more log line means that the port change alone counted as a change.
    EXPECT_EQ(lines + 1, m_cmgr.m_logger->count("RtpSession default control address now"));
    m_cmgr.unlockApp();
    sendApp();
    EXPECT_FALSE(second.receive(kLoadedWaitMs).empty());

    // No RTCP in the remote description: no sender, nothing leaves.
    m_cmgr.lockApp();
    session->setDefaultControlDestination(nullptr, 0);
    EXPECT_FALSE(session->rtcpSenderActive());
    EXPECT_EQ(nullptr, session->getRtcpSender());
    EXPECT_TRUE(m_cmgr.m_logger->contains("RtpSession default control address no longer available"));
    m_cmgr.unlockApp();
    sendApp();
    // A short wait is enough here, because silence is the expected result.
    EXPECT_TRUE(second.receive(300).empty());

    // A later description with an address brings it back.
    m_cmgr.lockApp();
    session->setDefaultControlDestination(&lo, first.port());
    EXPECT_TRUE(session->rtcpSenderActive());
    m_cmgr.unlockApp();
    sendApp();
    EXPECT_FALSE(first.receive(kLoadedWaitMs).empty());

    // The decoder is deregistered before the session that owns its RTCP session is released.
    decoder->Deregister();
    release(session);
}

TEST_F(RtpSessionTest, FailureToMakeTheRtcpSessionUndoesEverything)
{
    // With the fake refusing the RTCP session, create must fail, log the reason, and leave no
    // RtpSession alive. The second create shows that the failure left nothing behind that blocks a
    // later session.
    m_cmgr.m_refuse_rtcp = true;
    EXPECT_EQ(nullptr, create());
    EXPECT_TRUE(m_cmgr.m_logger->contains("unable to create RTP session RTCP handler"));
    EXPECT_EQ(0, m_cmgr.m_allocator.live("RtpSession"));
    m_cmgr.m_refuse_rtcp = false;
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    release(session);
}

TEST_F(RtpSessionTest, WithoutIceNothingIsAwaitedAndNoCandidatesAreWritten)
{
    // Without activateIce, neither ICE wait is pending, and writing candidates leaves the
    // description's counts at zero and its ufrag empty.
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    EXPECT_FALSE(session->awaitingLocalIceCandidates());
    EXPECT_FALSE(session->awaitingChosenIceCandidates());
    MediaDescription* media = MediaDescription::allocate();
    ASSERT_NE(nullptr, media);
    session->writeLocalIceCandidates(media);
    EXPECT_EQ(0u, media->numCandidates);
    EXPECT_EQ(0u, media->numRtcpCandidates);
    EXPECT_EQ('\0', media->iceUfrag[0]);
    MediaDescription::free(media);
    release(session);
}

// SRTCP from a libsrtp sender (pylibsrtp) decrypts with the receive keys and its
// sender reports reach the decoder registered in the session.
TEST_F(RtpSessionTest, SrtcpSenderReportsFromALibsrtpPeerAreDecrypted)
{
    // Skips the test when the helper library is missing, instead of failing it.
    if (!SrtpPeer::available())
        GTEST_SKIP() << "pylibsrtp is not installed";
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    ReportOwner owner;
    RtcpSessionWrappedObjectInterface* decoder = session->getRtcpSession()->registerDecoder(&owner, 0);
    // Thirty bytes is the 16-byte key plus 14-byte salt that AES-CM-128 SRTP uses.
    std::vector<uint8_t> key = SrtpPeer::randomKey(30);
    MediaDescription::CryptoLine line;
    MediaDescription::initCryptoLine(&line);
    line.tag = 1;
    line.profile = srtp_profile_aes128_cm_sha1_80;
    std::memcpy(line.keySalt, key.data(), key.size());
    session->getRtcpSession()->setRxEncryption(&line);
    // Sender reports reach the decoder whose stream a receiver report named.
    Rtcp::DecoderReport named;
    named.ssrc = 0x5EED0001;
    named.received = 1;
    m_cmgr.lockApp();
    // Called under the app lock like the other session calls. It names SSRC 0x5EED0001 so that
    // later reports of that stream are routed to this decoder.
    decoder->processDecoderReport(&named);
    m_cmgr.unlockApp();

    SrtpPeer peer;
    ASSERT_TRUE(peer.sendSenderReports(session->getRtcpPort(), "AES_CM_128_HMAC_SHA1_80", key, 0x5EED0001, 3));
    // Pending reports of one stream coalesce, adding their counts (1 + 2 + 3).
    auto total = [&] {
        uint32_t sum = 0;
        for (uint32_t packets : owner.m_packets)
            sum += packets;
        return sum;
    };
    // Reports reach the owner only when the fake is pumped, so the wait pumps until the counts add
    // up.
    ASSERT_TRUE(m_cmgr.pumpUntil([&] { return total() >= 6; }));
    EXPECT_EQ(6u, total());
    // Every recorded report must belong to the stream named above.
    for (uint32_t ssrc : owner.m_ssrcs)
        EXPECT_EQ(0x5EED0001u, ssrc);

    // The same reports under another key fail authentication and are dropped.
    size_t before = owner.m_ssrcs.size();
    ASSERT_TRUE(peer.sendSenderReports(session->getRtcpPort(), "AES_CM_128_HMAC_SHA1_80", SrtpPeer::randomKey(30),
                                       0x5EED0001, 2));
    // The RTCP session counts 5 datagrams (3 + 2) once the wrongly keyed ones have arrived. A
    // single pump then proves that none of them reached the owner.
    ASSERT_TRUE(waitFor([&] { return session->getRtcpSession()->getNumDataReceived() >= 5; }));
    m_cmgr.pump();
    EXPECT_EQ(before, owner.m_ssrcs.size());

    decoder->Deregister();
    release(session);
}

namespace {

// Splits on single spaces and skips empty pieces, so "cand  1 x" gives {"cand", "1", "x"}. An
// empty line gives an empty vector.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size())
    {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// name becomes the suffix of the instantiated test name.
struct IceCase
{
    const char* name;
    int peerComponents;  // 1: the peer multiplexes RTCP on the RTP port
};

class RtpSessionIceTest : public RtpSessionTest, public ::testing::WithParamInterface<IceCase>
{
};

}  // namespace

// ICE turned on for a test: an aioice agent completes with the session's agent on
// both components (or on RTP alone when the peer gives no RTCP candidates).
TEST_P(RtpSessionIceTest, AioicePeerCompletes)
{
    // Skips the test when python3 cannot import aioice.
    if (system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "aioice is not installed";
    const IceCase c = GetParam();
    RtpSession* session = create();
    ASSERT_NE(nullptr, session);
    RecordingOwner owner;
    session->setOwner(&owner);
    IpAddress lo = loopbackAddress();
    m_cmgr.lockApp();
    // Activation happens under the app lock. Gathering then runs on its own, so the test waits for
    // local candidates and then expects the chosen pair to be still pending.
    ASSERT_TRUE(session->activateIce(nullptr, &lo));
    m_cmgr.unlockApp();
    ASSERT_TRUE(waitFor([&] { return !session->awaitingLocalIceCandidates(); }));
    EXPECT_TRUE(session->awaitingChosenIceCandidates());

    MediaDescription* local = MediaDescription::allocate();
    ASSERT_NE(nullptr, local);
    session->writeLocalIceCandidates(local);
    ASSERT_NE('\0', local->iceUfrag[0]);
    ASSERT_NE('\0', local->icePwd[0]);
    ASSERT_GE(local->numCandidates, 1u);
    ASSERT_GE(local->numRtcpCandidates, 1u);
    // The first RTP and RTCP candidates must sit on the session's own ports.
    EXPECT_EQ(session->getRtpPort(), local->candidates[0].port);
    EXPECT_EQ(session->getRtcpPort(), local->rtcpCandidates[0].port);

    SrtpPeer peer;
    std::string script = std::string(ZQ_TEST_DATA_DIR) + "/../../../../../server/common/ice_handler/tests/data/aioice_peer.py";
    // The peer runs as a child process and is driven line by line through readLine and writeLine.
    ASSERT_TRUE(peer.start({"/usr/bin/python3", script, "1", std::to_string(c.peerComponents), "-", "1"}));
    MediaDescription* remote = MediaDescription::allocate();
    ASSERT_NE(nullptr, remote);
    // The peer prints "ufrag X", "pwd X" and "cand component foundation priority address port"
    // lines, then "end". They are copied into the remote description.
    for (;;)
    {
        std::string line = peer.readLine(kLoadedWaitMs);
        ASSERT_FALSE(line.empty()) << "the peer ended early";
        std::vector<std::string> w = wordsOf(line);
        if (w[0] == "end")
            break;
        if (w[0] == "ufrag")
            snprintf(remote->iceUfrag, sizeof(remote->iceUfrag), "%s", w[1].c_str());
        else if (w[0] == "pwd")
            snprintf(remote->icePwd, sizeof(remote->icePwd), "%s", w[1].c_str());
        else if (w[0] == "cand")
        {
            // Component "1" fills the RTP candidates, and any other component fills the RTCP
            // candidates.
            bool rtp = w[1] == "1";
            IceCandidate& candidate = rtp ? remote->candidates[remote->numCandidates++]
                                          : remote->rtcpCandidates[remote->numRtcpCandidates++];
            memset(&candidate, 0, sizeof(candidate));
            snprintf(candidate.foundation, sizeof(candidate.foundation), "%s", w[2].c_str());
            candidate.priority = uint32_t(std::stoul(w[3]));
            ipAddressFromString(&candidate.address, w[4]);
            candidate.port = uint16_t(std::stoi(w[5]));
        }
    }
    // Our credentials and first candidate are sent for each component the peer uses, always with
    // the loopback address.
    peer.writeLine(std::string("ufrag ") + local->iceUfrag);
    peer.writeLine(std::string("pwd ") + local->icePwd);
    for (int component = 1; component <= c.peerComponents; ++component)
    {
        const IceCandidate& candidate = component == 1 ? local->candidates[0] : local->rtcpCandidates[0];
        peer.writeLine("cand " + std::to_string(component) + " " + candidate.foundation + " " +
                       std::to_string(candidate.priority) + " 127.0.0.1 " + std::to_string(candidate.port));
    }
    peer.writeLine("end");
    m_cmgr.lockApp();
    // Giving the remote candidates to the session starts its connectivity checks.
    session->updateRemoteIceCandidates(remote);
    m_cmgr.unlockApp();

    // The peer answers with a two-word "connected" line, then one four-word line per component
    // whose second word is the component and whose third word is the port it chose.
    std::vector<std::string> connected = wordsOf(peer.readLine(kLoadedWaitMs));
    ASSERT_EQ(2u, connected.size());
    EXPECT_EQ("connected", connected[0]);
    uint16_t peerPort[2] = {};
    for (int i = 0; i < c.peerComponents; ++i)
    {
        std::vector<std::string> w = wordsOf(peer.readLine(kLoadedWaitMs));
        ASSERT_EQ(4u, w.size());
        // The component number minus one is the index, so component 2 fills peerPort[1].
        peerPort[std::stoi(w[1]) - 1] = uint16_t(std::stoi(w[2]));
    }
    ASSERT_TRUE(waitFor([&] { return !session->awaitingChosenIceCandidates(); }));
    // Completion must have told the owner about at least one ICE update.
    EXPECT_GT(owner.m_ice_updates.load(), 0);

    MediaDescription* done = MediaDescription::allocate();
    ASSERT_NE(nullptr, done);
    m_cmgr.lockApp();
    session->writeIceCompletion(done);
    m_cmgr.unlockApp();
    // With two components the completion carries the peer's chosen ports and one candidate each.
    // With RTCP multiplexed it logs a failure naming one component and leaves the remote RTP port
    // at 0.
    if (c.peerComponents == 2)
    {
        EXPECT_EQ(peerPort[0], done->remoteRtpPort);
        EXPECT_EQ(peerPort[1], done->remoteRtcpPort);
        EXPECT_EQ(1u, done->numCandidates);
        EXPECT_EQ(1u, done->numRtcpCandidates);
    }
    else
    {
        EXPECT_TRUE(m_cmgr.m_logger->contains("RtpSession::writeIceCompletion failed; num_components=1"));
        EXPECT_EQ(0, done->remoteRtpPort);
    }
    MediaDescription::free(done);
    MediaDescription::free(remote);
    MediaDescription::free(local);
    peer.stop();
    release(session);
}

// Runs the ICE test once with a peer that uses both components and once with a peer that
// multiplexes RTCP.
INSTANTIATE_TEST_SUITE_P(Peers, RtpSessionIceTest,
                         ::testing::Values(IceCase{"rtp_and_rtcp", 2}, IceCase{"rtcp_mux", 1}),
                         [](const ::testing::TestParamInfo<IceCase>& info) { return std::string(info.param.name); });

// A range of two port pairs: a third session finds none, and a released
// session's pair is taken again.
TEST_F(RtpSessionTest, PortPairsReturnToTheTrackedRange)
{
    // Two pairs that nothing else holds now (found by binding them once).
    uint16_t first = 0;
    // Scans loopback UDP ports from 47000 in steps of 4 for four consecutive ports that all bind,
    // giving two even/odd pairs. The sockets are closed at once, so the ports are only known to be
    // free at that moment. For example, 47000 to 47003 binding gives first = 47000.
    for (uint16_t candidate = 47000; candidate < 60000 && first == 0; candidate += 4)
    {
        bool free = true;
        std::vector<int> sockets;
        for (uint16_t port = candidate; port < candidate + 4 && free; ++port)
        {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            sockets.push_back(fd);
        }
        for (int fd : sockets)
            close(fd);
        if (free)
            first = candidate;
    }
    ASSERT_NE(0, first);
    // The Restore destructor puts back the 32768 to 65535 range however the test ends, including
    // an early return from a failed assertion.
    NetworkSocket::configureUdpPairTrackedRange(first, first + 3, false, 0);
    struct Restore
    {
        ~Restore() { NetworkSocket::configureUdpPairTrackedRange(32768, 65535, false, 0); }
    } restore;

    RtpSession* a = create();
    RtpSession* b = create();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a->getRtpPort(), b->getRtpPort());
    // Both pairs are now held, so a third session cannot get a pair and logs why.
    EXPECT_EQ(nullptr, create());
    EXPECT_TRUE(m_cmgr.m_logger->contains("failed to create UDP socket pair for RTP session on 127.0.0.1"));
    uint16_t freed = a->getRtpPort();
    release(a);
    RtpSession* again = nullptr;
    // The freed pair may not be usable at once, so create is retried until it succeeds. The new
    // session must then get the freed port back.
    ASSERT_TRUE(waitFor([&] { return (again = create()) != nullptr; }));
    EXPECT_EQ(freed, again->getRtpPort());
    release(again);
    release(b);
}
