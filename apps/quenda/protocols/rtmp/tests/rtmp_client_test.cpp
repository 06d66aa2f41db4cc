// The client's protocol steps against a scripted server: the test plays the
// server's bytes into the client and reads back what it wrote to a capturing
// connection.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <thread>

#include "apps/quenda/protocols/amf/amf_message_builder.h"
#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"
#include "common/data_structures/zq_data_buffer.h"
#include "common/zq_timer/zq_timer.h"

using namespace Quenda::Cmgr;
using namespace rtmp_test;
using Quenda::Protocols::Amf::MessageBuilder;

namespace {

struct Message
{
    uint32_t cs_id, msid;
    uint8_t type;
    Bytes payload;
    uint32_t time = 0;
};

// Reads what the client wrote.
class Reader final : public RtmpParser
{
public:
    Reader() : RtmpParser(&logger, "r:", chunk_size, streams) {}
    void processChunkMsg(const RtmpStream& m, uint32_t cs_id) override
    {
        messages.push_back({cs_id, m.msg_stream_id, m.msg_type,
                            Bytes(m.msg_buffer.data(), m.msg_buffer.data() + m.msg_length), m.time_stamp});
        if (m.msg_type == RtmpMessageType_SetChunkSize && m.msg_length == 4)
            chunk_size = uint32_t(m.msg_buffer.data()[0]) << 24 | uint32_t(m.msg_buffer.data()[1]) << 16 |
                         uint32_t(m.msg_buffer.data()[2]) << 8 | m.msg_buffer.data()[3];
    }
    CaptureLogger logger;
    uint32_t chunk_size = 128;
    std::map<uint32_t, RtmpStream> streams;
    std::vector<Message> messages;
};

// The first value of a command written by the client: its name.
std::string commandName(const Bytes& payload)
{
    if (payload.size() < 3 || payload[0] != 2)
        return "";
    size_t n = size_t(payload[1]) << 8 | payload[2];
    return std::string(payload.begin() + 3, payload.begin() + 3 + long(std::min(n, payload.size() - 3)));
}

// A time back ms before now. The clock counts from process start, so a fresh
// test process first waits until such a time exists.
uint64_t pastTime(uint64_t back)
{
    while (zq_timer_now() < back + 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return zq_timer_now() - back;
}

// Polls for a condition that no callback announces.
template <typename F>
bool eventually(F condition)
{
    auto deadline = std::chrono::steady_clock::now() + kLoadedWaitLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::unique_ptr<RtmpAmf> amfOf(const Bytes& payload)
{
    auto a = std::make_unique<RtmpAmf>(nullptr);
    a->parse(payload.data(), uint32_t(payload.size()));
    return a;
}

// One server message as chunks, written with the server's own chunk state.
class Server
{
public:
    Server() : writer(&logger, "s:") {}
    Bytes message(const Bytes& payload, uint8_t type, uint32_t cs_id = 3, uint32_t msid = 0)
    {
        Bytes out;
        writer.write(payload.data(), uint32_t(payload.size()), type, cs_id, msid, 0,
                     [&](const uint8_t* d, uint32_t n) { out.insert(out.end(), d, d + n); });
        return out;
    }
    // name, tid, null or an object, then optionally an information object with code and description.
    static Bytes command(const char* name, double tid, const char* code = nullptr, const char* description = nullptr,
                         const double* number = nullptr)
    {
        uint8_t storage[2048];
        DataBuffer buffer(storage, sizeof(storage), 0);
        MessageBuilder b(&buffer);
        b.addString(name);
        b.addNumber(tid);
        b.addNull();
        if (number)
            b.addNumber(*number);
        if (code || description) {
            b.addObjectStart();
            b.addValueKey("level");
            b.addString("error");
            if (code) {
                b.addValueKey("code");
                b.addString(code);
            }
            if (description) {
                b.addValueKey("description");
                b.addString(description);
            }
            b.addObjectEnd();
        }
        return Bytes(storage, storage + buffer.getUsed());
    }
    CaptureLogger logger;
    RtmpChunkWriter writer;
};

class RtmpClientTest : public testing::Test
{
protected:
    void SetUp() override
    {
        allocator = testEnvironment(&logger);
        RtmpClientParameters p;
        p.allocator = allocator;
        p.logger = &logger;
        p.name = "call 3:";
        p.local_ipv4 = loopbackV4();
        ipAddressMakeInvalid(&p.local_ipv6);
        client = RtmpClient::Create(std::move(p), &owner);
        ASSERT_TRUE(client);
        access = std::make_unique<RtmpClientTestAccess>(client.get());
        capture = makeCapture();
        access->setConnection(capture);
    }
    void TearDown() override
    {
        if (client) {
            std::weak_ptr<RtmpClient> weak = client;
            bool published = access->state() == RtmpClient::State_Published;
            client->markForDelete();
            // A published client unpublishes first; the scripted server confirms.
            if (published && eventually([&] { return access->state() == RtmpClient::State_Disconnecting; }))
                access->receive(server.message(Server::command("onStatus", 0, "NetStream.Unpublish.Success"), 20, 5, 1));
            client.reset();
            // The response thread may wait up to its response time-out.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(weak.expired());
        }
        EXPECT_TRUE(waitForConnectionThreads());
    }

    // Waits until the client wrote at least n bytes; takes them.
    Bytes written(size_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + kLoadedWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> g(capture->m);
                if (capture->bytes.size() >= n)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return capture->take(n);
    }
    // Messages the client wrote, reading until count of them arrived.
    std::vector<Message> messages(size_t count)
    {
        auto deadline = std::chrono::steady_clock::now() + kLoadedWaitLimit;
        while (reader.messages.size() < count && std::chrono::steady_clock::now() < deadline) {
            Bytes b = capture->take();
            if (!b.empty())
                reader.parseChunks(b.data(), b.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::vector<Message> out;
        out.swap(reader.messages);
        return out;
    }

    // Handshake up to the connect command; returns the connect command.
    Message handshake(const std::string& address)
    {
        EXPECT_TRUE(access->setConnecting(address));
        client->TcpConnectionOwner_onConnected();
        Bytes c0c1 = written(1537);
        EXPECT_EQ(c0c1.size(), 1537u);
        EXPECT_EQ(c0c1[0], 3);
        Bytes s(1 + 1536 + 1536);
        s[0] = 3;
        for (size_t i = 1; i <= 1536; ++i)
            s[i] = uint8_t(i * 13);
        std::copy(c0c1.begin() + 1, c0c1.end(), s.begin() + 1537);
        access->receive(s);
        Bytes c2 = written(1536);
        EXPECT_EQ(c2.size(), 1536u);
        // C2 echoes S1 except the time at bytes 4-7.
        EXPECT_TRUE(std::equal(c2.begin(), c2.begin() + 4, s.begin() + 1));
        EXPECT_TRUE(std::equal(c2.begin() + 8, c2.end(), s.begin() + 9));
        std::vector<Message> m = messages(2);
        EXPECT_EQ(m.size(), 2u);
        if (m.size() != 2)
            return {};
        EXPECT_EQ(m[0].type, RtmpMessageType_SetChunkSize);
        EXPECT_EQ(m[0].payload, (Bytes{0, 0, 0x10, 0}));
        EXPECT_EQ(m[0].cs_id, 2u);
        return m[1];
    }

    void publish()
    {
        handshake("rtmp://127.0.0.1/live/key");
        access->receive(server.message(Server::command("_result", 1, "NetConnection.Connect.Success"), 20));
        ASSERT_EQ(messages(3).size(), 3u);
        double one = 1;
        access->receive(server.message(Server::command("_result", 4, nullptr, nullptr, &one), 20));
        ASSERT_EQ(messages(1).size(), 1u);
        access->receive(server.message(Server::command("onStatus", 0, "NetStream.Publish.Start"), 20, 5, 1));
        ASSERT_TRUE(owner.waitFor([&] { return owner.connected == 1; }));
    }

    CaptureLogger logger;
    MemoryAllocator* allocator = nullptr;
    Owner owner;
    std::shared_ptr<RtmpClient> client;
    std::unique_ptr<RtmpClientTestAccess> access;
    std::shared_ptr<CaptureConnection> capture;
    Reader reader;
    Server server;
};

}  // namespace

TEST_F(RtmpClientTest, CommandSequenceFromHandshakeToUnpublish)
{
    Message connect = handshake("rtmp://127.0.0.1/live/key");
    EXPECT_EQ(connect.type, RtmpMessageType_Amf0Command);
    EXPECT_EQ(connect.cs_id, 3u);
    auto c = amfOf(connect.payload);
    EXPECT_EQ(c->name(), "connect");
    EXPECT_EQ(c->transactionId(), 1);
    EXPECT_TRUE(logger.contains("call 3: Connected to RTMP server"));

    access->receive(server.message(Server::command("_result", 1, "NetConnection.Connect.Success"), 20));
    std::vector<Message> m = messages(3);
    ASSERT_EQ(m.size(), 3u);
    const char* names[] = {"releaseStream", "FCPublish", "createStream"};
    for (int i = 0; i < 3; ++i) {
        auto a = amfOf(m[i].payload);
        EXPECT_EQ(commandName(m[i].payload), names[i]);
        EXPECT_EQ(a->transactionId(), i + 2);
        EXPECT_EQ(m[i].cs_id, 3u);
    }

    double one = 1;
    access->receive(server.message(Server::command("_result", 4, nullptr, nullptr, &one), 20));
    m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(commandName(m[0].payload), "publish");
    EXPECT_EQ(m[0].cs_id, 4u);
    EXPECT_EQ(m[0].msid, 1u);

    access->receive(server.message(Server::command("onStatus", 0, "NetStream.Publish.Start"), 20, 5, 1));
    ASSERT_TRUE(owner.waitFor([&] { return owner.connected == 1; }));
    EXPECT_EQ(access->state(), RtmpClient::State_Published);

    std::weak_ptr<RtmpClient> weak = client;
    client->markForDelete();
    m = messages(2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(commandName(m[0].payload), "FCunpublish");
    EXPECT_EQ(amfOf(m[0].payload)->secondNumber(), 1);
    EXPECT_EQ(commandName(m[1].payload), "deleteStream");
    EXPECT_EQ(amfOf(m[1].payload)->transactionId(), 7);
    // The server may close as soon as it answers: that close is no error.
    EXPECT_TRUE(capture->close_expected);
    access->receive(server.message(Server::command("onStatus", 0, "NetStream.Unpublish.Success"), 20, 5, 1));
    ASSERT_TRUE(eventually([&] { return logger.contains("call 3: RTMP disconnect successful"); }));
    // After markForDelete the owner hears nothing.
    EXPECT_EQ(owner.teardowns, 0);
}

TEST_F(RtmpClientTest, CloseAnswersConnectAsSuccess)
{
    handshake("rtmp://127.0.0.1/live/key");
    access->receive(server.message(Server::command("close", 1), 20));
    EXPECT_EQ(messages(3).size(), 3u);
}

TEST_F(RtmpClientTest, PublishRefusedLeavesTheClientWaitingForItsTimeOut)
{
    handshake("rtmp://127.0.0.1/live/key");
    access->receive(server.message(Server::command("_result", 1), 20));
    messages(3);
    double one = 1;
    access->receive(server.message(Server::command("_result", 4, nullptr, nullptr, &one), 20));
    messages(1);
    access->receive(server.message(Server::command("onStatus", 0, "NetStream.Publish.BadName"), 20, 5, 1));
    ASSERT_TRUE(eventually([&] {
        return logger.contains("call 3: RTMP failed to publish stream (onStatus code NetStream.Publish.BadName: onStatus)");
    }));
    EXPECT_EQ(access->parseState(), RtmpClient::ParseState_Failed);
    EXPECT_EQ(owner.connected, 0);
}

TEST_F(RtmpClientTest, HandshakeChecks)
{
    // An S1 with byte 4 set only warns; a wrong version or an S2 that does
    // not echo C1 stops the handshake.
    access->setConnecting("rtmp://127.0.0.1/live/key");
    client->TcpConnectionOwner_onConnected();
    Bytes c0c1 = written(1537);
    Bytes s(1 + 1536 + 1536, 0);
    s[0] = 3;
    s[5] = 1;
    std::copy(c0c1.begin() + 1, c0c1.end(), s.begin() + 1537);
    s[1537 + 100] ^= 0xFF;
    // S0 and S1 cut into pieces.
    access->receive(Bytes(s.begin(), s.begin() + 700));
    access->receive(Bytes(s.begin() + 700, s.end()));
    EXPECT_TRUE(logger.contains("call 3: S1 byte 5 (exp: 0x00, rec: 0x1)"));
    EXPECT_TRUE(logger.contains("call 3: RTMP handshake failed (S2 byte 100"));
    EXPECT_EQ(access->state(), RtmpClient::State_Disconnected);
}

TEST_F(RtmpClientTest, UnsupportedVersionStopsTheHandshake)
{
    access->setConnecting("rtmp://127.0.0.1/live/key");
    client->TcpConnectionOwner_onConnected();
    written(1537);
    Bytes s(1537, 0);
    s[0] = 6;
    access->receive(s);
    EXPECT_TRUE(logger.contains("call 3: RTMP server runs unsupported RTMP version 6"));
    EXPECT_EQ(access->state(), RtmpClient::State_Disconnected);
}

TEST_F(RtmpClientTest, ControlMessages)
{
    access->setParseState(RtmpClient::ParseState_ChunkConnecting);
    // Ping request with time 1234: answered at once with event 7 and the same time.
    access->receive(server.message(Bytes{0, 6, 0, 0, 0x04, 0xD2}, RtmpMessageType_UserControl, 2));
    std::vector<Message> m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, RtmpMessageType_UserControl);
    EXPECT_EQ(m[0].payload, (Bytes{0, 7, 0, 0, 0x04, 0xD2}));

    // Peer bandwidth: only ever lowered, answered with the window size.
    access->receive(server.message(Bytes{0, 0x26, 0x25, 0xA0, 0}, RtmpMessageType_SetPeerBandwidth, 2));
    EXPECT_EQ(access->sendWindow(), 2500000u);
    messages(1);
    access->receive(server.message(Bytes{0, 0x4C, 0x4B, 0x40, 1}, RtmpMessageType_SetPeerBandwidth, 2));
    EXPECT_EQ(access->sendWindow(), 2500000u);
    access->receive(server.message(Bytes{0, 0x0F, 0x42, 0x40, 1}, RtmpMessageType_SetPeerBandwidth, 2));
    EXPECT_EQ(access->sendWindow(), 1000000u);
    m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, RtmpMessageType_WindowAcknowledgementSize);
    EXPECT_EQ(m[0].payload, (Bytes{0, 0x0F, 0x42, 0x40}));

    // A control message shorter than its fields is dropped.
    access->receive(server.message(Bytes{0, 0}, RtmpMessageType_SetChunkSize, 2));
    EXPECT_TRUE(logger.contains("shorter than its fields (2 bytes), dropped"));
    EXPECT_EQ(access->receiveChunkSize(), 128u);

    // Set Chunk Size 1 is taken; the connection's receive buffer follows it.
    access->receive(server.message(Bytes{0, 0, 0, 1}, RtmpMessageType_SetChunkSize, 2));
    EXPECT_EQ(access->receiveChunkSize(), 1u);
    EXPECT_EQ(capture->receive_size, 21u);
    server.writer.setChunkSize(1);
    access->receive(server.message(Bytes{0, 0, 0x30, 0}, RtmpMessageType_WindowAcknowledgementSize, 2));
    EXPECT_EQ(access->receiveWindow(), 0x3000u);
    EXPECT_EQ(owner.teardowns, 0);

    // Acknowledgements go out once more than a quarter of the window came in.
    access->receive(Bytes(0x3000 / 4, 0));
    EXPECT_TRUE(logger.contains("RTMP Sending ack message with seq num"));
}

TEST_F(RtmpClientTest, UnusableChunkSizesEndTheCall)
{
    for (uint32_t size : {0u, 0x7FFFFFFFu}) {
        owner.teardowns = 0;
        access->setParseState(RtmpClient::ParseState_ChunkConnecting);
        Server s;
        access->receive(s.message(Bytes{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)},
                                  RtmpMessageType_SetChunkSize, 2));
        EXPECT_EQ(owner.teardowns, 1) << size;
        EXPECT_EQ(access->parseState(), RtmpClient::ParseState_Failed);
        EXPECT_EQ(access->receiveChunkSize(), 128u);
    }
}

TEST_F(RtmpClientTest, ConnectFailsForACommandOverItsBuffer)
{
    RtmpClientConnectParameters p;
    p.stream_address = "rtmp://127.0.0.1/" + std::string(600, 'a') + "/key";
    EXPECT_FALSE(client->connect(std::move(p)));
    EXPECT_TRUE(logger.contains("call 3: connect command for this address does not fit 1024 bytes"));
    EXPECT_TRUE(logger.contains("call 3: failed to start connection to RTMP server"));
}

TEST_F(RtmpClientTest, AddressThatDoesNotParseFailsConnect)
{
    RtmpClientConnectParameters p;
    p.stream_address = "http://u:secretpw@127.0.0.1/live/streamkey";
    EXPECT_FALSE(client->connect(std::move(p)));
    EXPECT_TRUE(logger.contains("call 3: failed to parse stream URL: http://u:********@127.0.0.1/live/*****mkey"))
        << testing::PrintToString(logger.lines());
    for (const std::string& line : logger.lines())
        EXPECT_EQ(line.find("secretpw"), std::string::npos) << line;
}

// ---- send queue and buffer level ----

TEST_F(RtmpClientTest, SendQueueKeepsTwoBodiesAndSendsTheOldestDue)
{
    publish();
    capture->take();
    const uint64_t t0 = pastTime(500);
    for (int i = 0; i < 3; ++i) {
        QuendaByteBuffer b(10);
        memset(b.data(), i, 10);
        ASSERT_TRUE(client->sendAudio(&b, 10, t0 + i * 20));
    }
    EXPECT_EQ(access->audioQueued(), 3u);
    EXPECT_TRUE(capture->take().empty());
    QuendaByteBuffer b(10);
    memset(b.data(), 3, 10);
    ASSERT_TRUE(client->sendAudio(&b, 10, t0 + 60));
    EXPECT_EQ(access->audioQueued(), 3u);
    std::vector<Message> m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, RtmpMessageType_Audio);
    EXPECT_EQ(m[0].cs_id, 6u);
    EXPECT_EQ(m[0].payload, Bytes(10, 0));
}

TEST_F(RtmpClientTest, AVideoBodyAtTheAudioHeadsTimeFollowsAsOtherFrame)
{
    publish();
    capture->take();
    const uint64_t t0 = pastTime(1000);
    auto audio = [&](uint64_t t) {
        QuendaByteBuffer a(10);
        memset(a.data(), uint8_t(t - t0), 10);
        client->sendAudio(&a, 10, t);
    };
    audio(t0);
    audio(t0 + 20);
    QuendaByteBuffer v(12);
    memset(v.data(), 0x77, 12);
    client->sendVideo(&v, 12, t0);
    // Audio leads (equal waits); the video at the lead's head time goes as
    // the other frame.
    audio(t0 + 40);
    std::vector<Message> m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, RtmpMessageType_Video);
    EXPECT_EQ(m[0].cs_id, 5u);
    EXPECT_EQ(access->otherFramesSent(), 1u);
    // Then the oldest audio once three wait.
    audio(t0 + 60);
    m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].payload, Bytes(10, 0));
}

// The video stops (a camera switched off) with two pictures still queued: the
// audio that goes on must not wait behind them for good. Once three audio
// bodies are queued the last pictures go, then the audio, in time order.
TEST_F(RtmpClientTest, AMediumThatStopsDoesNotHoldTheOtherBack)
{
    publish();
    capture->take();
    const uint64_t t0 = pastTime(2000);
    auto body = [&](bool video, uint64_t offset) {
        QuendaByteBuffer b(10);
        memset(b.data(), uint8_t(offset), 10);
        ASSERT_TRUE(video ? client->sendVideo(&b, 10, t0 + offset) : client->sendAudio(&b, 10, t0 + offset));
    };
    body(true, 0);
    body(true, 33);
    for (uint64_t a = 40; a <= 40 + 21 * 7; a += 21)
        body(false, a);
    std::vector<Message> m = messages(5);
    ASSERT_GE(m.size(), 5u);
    const std::pair<uint8_t, uint8_t> expected[] = {{9, 0}, {9, 33}, {8, 40}, {8, 61}, {8, 82}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m[i].type, expected[i].first) << i;
        EXPECT_EQ(m[i].payload[0], expected[i].second) << i;
    }
    EXPECT_EQ(access->videoQueued(), 0u);
    // Audio alone leads now, keeping its two or three.
    EXPECT_LE(access->audioQueued(), 3u);
}

// A stream of audio alone (no video, or video that stopped) whose queue only
// grows still reaches the level die, and the call ends once.
TEST_F(RtmpClientTest, AnAudioQueueAloneReachesTheLevelThatEndsTheCall)
{
    publish();
    // Not yet due: nothing leaves, the queue grows.
    const uint64_t t = zq_timer_now() + 10000;
    for (int i = 0; i < 200; ++i) {
        QuendaByteBuffer b(10);
        ASSERT_TRUE(client->sendAudio(&b, 10, t + uint64_t(i)));
    }
    EXPECT_EQ(access->audioQueued(), 200u);
    EXPECT_EQ(access->bufferLevel(), uint32_t(BufferLevel_Die));
    EXPECT_EQ(owner.teardowns, 1);
    EXPECT_TRUE(logger.contains("call 3: ending the call as RTMP queue as grown too large, audio 200, video 0"));
}

TEST_F(RtmpClientTest, NotPublishedRefusesBodiesAndKeepsTheCallersBuffer)
{
    QuendaByteBuffer b(10);
    uint8_t* data = b.data();
    EXPECT_FALSE(client->sendVideo(&b, 10, zq_timer_now()));
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(access->videoQueued(), 0u);
}

TEST_F(RtmpClientTest, FarFutureTimeIsTakenAsNow)
{
    publish();
    uint64_t now = zq_timer_now();
    QuendaByteBuffer b(10);
    ASSERT_TRUE(client->sendAudio(&b, 10, now + 20000));
    EXPECT_TRUE(logger.contains("call 3: saw a massive timestamp difference, got " + std::to_string(now + 20000)));
}

TEST_F(RtmpClientTest, ClearQueueSendsEverythingInTimeOrder)
{
    publish();
    capture->take();
    uint64_t t = zq_timer_now() + 5000;  // not due: nothing leaves before the flush
    const std::pair<bool, uint64_t> order[] = {{false, 10}, {true, 10}, {false, 20}, {true, 40}, {false, 30}};
    for (auto [video, offset] : order) {
        QuendaByteBuffer b(4);
        memset(b.data(), uint8_t(offset), 4);
        video ? client->sendVideo(&b, 4, t + offset) : client->sendAudio(&b, 4, t + offset);
    }
    EXPECT_TRUE(capture->take().empty());
    client->clearQueue();
    std::vector<Message> m = messages(5);
    ASSERT_EQ(m.size(), 5u);
    const std::pair<uint8_t, uint8_t> expected[] = {{9, 10}, {8, 10}, {8, 20}, {8, 30}, {9, 40}};  // video first on a tie
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m[i].type, expected[i].first) << i;
        EXPECT_EQ(m[i].payload[0], expected[i].second) << i;
    }
    EXPECT_TRUE(logger.contains("call 3: clearing media buffer of 5 as call has ended"));
    EXPECT_TRUE(logger.contains("call 3: stats: audio: [avg"));
}

namespace {

std::deque<RtmpClient::RtmpBuff> heldBodies(const std::vector<std::pair<bool, uint64_t>>& order, uint64_t t,
                                            uint32_t length = 4)
{
    std::deque<RtmpClient::RtmpBuff> held;
    for (auto [video, offset] : order) {
        RtmpClient::RtmpBuff b;
        b.buffer.allocate(length);
        memset(b.buffer.data(), uint8_t(offset), length);
        b.length = length;
        b.absolute_time = t + offset;
        b.video = video;
        held.push_back(std::move(b));
    }
    return held;
}

}  // namespace

// Bodies held from before the stream was published are long due: they go out
// at once, oldest first, timed from the oldest, ahead of the live bodies.
TEST_F(RtmpClientTest, HeldBodiesAreWrittenAtOnceInTimeOrderFromTheOldest)
{
    std::deque<RtmpClient::RtmpBuff> held = heldBodies({{false, 0}, {true, 30}, {false, 21}, {true, 63}, {false, 42}},
                                                       pastTime(2500));
    EXPECT_FALSE(client->sendHeld(held)) << "not published";
    EXPECT_EQ(held.size(), 5u);
    publish();
    capture->take();
    ASSERT_TRUE(client->sendHeld(held));
    EXPECT_TRUE(held.empty());
    std::vector<Message> m = messages(5);
    ASSERT_EQ(m.size(), 5u);
    const std::pair<uint8_t, uint8_t> expected[] = {{8, 0}, {8, 21}, {9, 30}, {8, 42}, {9, 63}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m[i].type, expected[i].first) << i;
        EXPECT_EQ(m[i].payload[0], expected[i].second) << i;
        // The stream's time 0 is the oldest held body.
        EXPECT_EQ(m[i].time, expected[i].second) << i;
    }
    EXPECT_EQ(access->audioQueued() + access->videoQueued(), 0u);
    EXPECT_TRUE(logger.contains("call 3: published 5 bodies held from"));
    // A live body follows on the same time line.
    QuendaByteBuffer live(4);
    memset(live.data(), 0xEE, 4);
    const uint64_t now = zq_timer_now();
    ASSERT_TRUE(client->sendAudio(&live, 4, now));
    client->clearQueue();
    m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_GE(m[0].time, 2500u);
}

TEST_F(RtmpClientTest, HeldBodiesBeyondTheSendWindowStayQueued)
{
    publish();
    // A 1000-byte window: two 400-byte bodies fill it.
    access->receive(server.message(Bytes{0, 0, 0x03, 0xE8, 0}, RtmpMessageType_SetPeerBandwidth, 2));
    capture->take();
    std::deque<RtmpClient::RtmpBuff> held =
        heldBodies({{false, 0}, {true, 10}, {false, 20}, {true, 30}, {false, 40}}, pastTime(2000), 400);
    ASSERT_TRUE(client->sendHeld(held));
    EXPECT_EQ(access->audioQueued() + access->videoQueued(), 2u);
    EXPECT_TRUE(logger.contains("(2 left queued)"));
}

TEST_F(RtmpClientTest, BufferLevelsRiseAtOnceAndFallAtReports)
{
    uint64_t now = 100000;
    // 40 audio + 20 video: n = 30, critical at once.
    access->pushQueued(40, 20, 0);
    access->calculateAndSendBufferLevel(now);
    ASSERT_EQ(owner.levels.size(), 1u);
    EXPECT_EQ(owner.levels.back(), BufferLevel_Critical);
    // n = 25 holds critical (no report before 2 s).
    access->popQueued(10, 0);
    access->calculateAndSendBufferLevel(now + 100);
    EXPECT_EQ(owner.levels.size(), 1u);
    access->calculateAndSendBufferLevel(now + 2101);
    EXPECT_EQ(owner.levels.back(), BufferLevel_Critical);
    // n = 19: warning at the next report.
    access->popQueued(12, 0);
    access->calculateAndSendBufferLevel(now + 2200);
    EXPECT_EQ(owner.levels.size(), 2u);
    access->calculateAndSendBufferLevel(now + 4300);
    EXPECT_EQ(owner.levels.back(), BufferLevel_Warning);
    // n = 100: die, one teardown; later reports carry die without another.
    access->pushQueued(150, 33, 0);
    access->calculateAndSendBufferLevel(now + 4400);
    EXPECT_EQ(owner.levels.back(), BufferLevel_Die);
    EXPECT_EQ(owner.teardowns, 1);
    access->calculateAndSendBufferLevel(now + 6500);
    access->calculateAndSendBufferLevel(now + 8600);
    EXPECT_EQ(owner.levels.back(), BufferLevel_Die);
    EXPECT_EQ(owner.levels.size(), 6u);
    EXPECT_EQ(owner.teardowns, 1);
    EXPECT_TRUE(logger.contains("call 3: buffer level changed from normal to critical"));
}

TEST(RtmpBufferLevel, Thresholds)
{
    // (current level, n) -> new level, reported at once when it rises.
    struct Case
    {
        BufferLevel from;
        size_t n;
        BufferLevel to;
    } cases[] = {
        {BufferLevel_Normal, 14, BufferLevel_Normal},     {BufferLevel_Normal, 15, BufferLevel_Warning},
        {BufferLevel_Normal, 30, BufferLevel_Critical},   {BufferLevel_Normal, 70, BufferLevel_Fire},
        {BufferLevel_Normal, 100, BufferLevel_Die},       {BufferLevel_Warning, 10, BufferLevel_Warning},
        {BufferLevel_Warning, 9, BufferLevel_Normal},     {BufferLevel_Critical, 20, BufferLevel_Critical},
        {BufferLevel_Critical, 19, BufferLevel_Warning},  {BufferLevel_Critical, 14, BufferLevel_Normal},
        {BufferLevel_Fire, 50, BufferLevel_Fire},         {BufferLevel_Fire, 49, BufferLevel_Critical},
        {BufferLevel_Die, 90, BufferLevel_Die},           {BufferLevel_Die, 89, BufferLevel_Fire},
        {BufferLevel_Die, 29, BufferLevel_Warning},
    };
    CaptureLogger logger;
    MemoryAllocator* allocator = testEnvironment(&logger);
    for (const Case& c : cases) {
        Owner owner;
        RtmpClientParameters p;
        p.allocator = allocator;
        p.logger = &logger;
        p.name = "t:";
        auto client = RtmpClient::Create(std::move(p), &owner);
        RtmpClientTestAccess access(client.get());
        // Reach the starting level first.
        size_t start_n[] = {0, 15, 30, 70, 100};
        access.pushQueued(start_n[c.from] * 2, 0, 0);
        access.calculateAndSendBufferLevel(10000);
        access.popQueued(start_n[c.from] * 2, 0);
        access.pushQueued(c.n * 2, 0, 0);
        access.calculateAndSendBufferLevel(20000);
        EXPECT_EQ(access.bufferLevel(), uint32_t(c.to)) << c.from << " " << c.n;
        client->markForDelete();
    }
}

// ---- authentication ----

namespace {

std::string md5Base64(const std::string& text)
{
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
    unsigned char out[64];
    int len = EVP_EncodeBlock(out, digest, 16);
    return std::string(reinterpret_cast<char*>(out), size_t(len));
}

std::string md5Hex(const std::string& text)
{
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string queryValue(const std::string& query, const std::string& name)
{
    size_t p = query.find("&" + name + "=");
    if (p == std::string::npos)
        return "";
    p += name.size() + 2;
    size_t e = query.find('&', p);
    return query.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace

TEST_F(RtmpClientTest, AuthenticationStartCases)
{
    struct Case
    {
        const char* address;
        const char* code;
        const char* description;
        bool ok;
        const char* query_or_message;
    } cases[] = {
        {"rtmp://bob:pw@h/live/k", "NetConnection.Connect.Rejected", "code=403 need auth; authmod=llnw authmod=adobe",
         true, "?authmod=adobe&user=bob"},
        {"rtmp://bob:pw@h/live/k", "NetConnection.Connect.Rejected", "code=403 need auth; authmod=llnw", true,
         "?authmod=llnw&user=bob"},
        {"rtmp://bob@h/live/k", "NetConnection.Connect.Rejected", "code=403 need auth; authmod=adobe", false,
         "no username or password for RTMP authentication"},
        {"rtmp://bob:pw@h/live/k", "NetConnection.Connect.Rejected", "authmod=adobe", false,
         "creating RTMP NetConnection failed"},
        {"rtmp://bob:pw@h/live/k", "NetConnection.Connect.Rejected", "code=403 need auth; authmod=other", false,
         "Unknown RTMP authentication scheme"},
        // A missing code reads as empty and goes on to the scheme.
        {"rtmp://bob:pw@h/live/k", nullptr, "authmod=adobe", true, "?authmod=adobe&user=bob"},
    };
    for (const Case& c : cases) {
        access->authQuery().clear();
        ASSERT_TRUE(access->setConnecting(c.address));
        auto answer = amfOf(Server::command("_error", 1, c.code, c.description));
        EXPECT_EQ(client->authenticateStart(answer.get()), c.ok) << c.description;
        if (c.ok)
            EXPECT_EQ(access->authQuery(), c.query_or_message);
        else
            EXPECT_TRUE(logger.contains(c.query_or_message)) << c.query_or_message;
    }
}

TEST_F(RtmpClientTest, AdobeResponseFollowsTheFormula)
{
    for (bool with_opaque : {true, false}) {
        access->authQuery().clear();
        ASSERT_TRUE(access->setConnecting("rtmp://bob:s3cret@h/live/k"));
        auto first = amfOf(Server::command("_error", 1, "NetConnection.Connect.Rejected",
                                           "code=403 need auth; authmod=adobe"));
        ASSERT_TRUE(client->authenticateStart(first.get()));
        std::string description = "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=bob&salt=Sa1t"
                                  "&challenge=Ch4l";
        if (with_opaque)
            description += "&opaque=0paq";
        auto second = amfOf(Server::command("_error", 1, "NetConnection.Connect.Rejected", description.c_str()));
        ASSERT_TRUE(client->authenticateContinue(second.get()));
        EXPECT_EQ(access->authPhase(), 2u);
        std::string q = access->authQuery();
        std::string cc = queryValue(q, "challenge");
        ASSERT_EQ(cc.size(), 8u) << q;
        std::string hash1 = md5Base64("bob" + std::string("Sa1t") + "s3cret");
        std::string expected = md5Base64(hash1 + (with_opaque ? "0paq" : "Ch4l") + cc);
        EXPECT_EQ(queryValue(q, "response"), expected) << q;
        EXPECT_EQ(q.find("&opaque=0paq") != std::string::npos, with_opaque) << q;
        EXPECT_EQ(q.rfind("?authmod=adobe&user=bob&challenge=", 0), 0u) << q;
    }
}

TEST_F(RtmpClientTest, LlnwResponseFollowsTheFormula)
{
    ASSERT_TRUE(access->setConnecting("rtmp://bob:s3cret@h/live/k"));
    auto first = amfOf(Server::command("_error", 1, "NetConnection.Connect.Rejected",
                                       "code=403 need auth; authmod=llnw"));
    ASSERT_TRUE(client->authenticateStart(first.get()));
    auto second = amfOf(Server::command("_error", 1, "NetConnection.Connect.Rejected",
                                        "[ authmod=llnw ] : ?reason=needauth&user=bob&nonce=N0nce"));
    ASSERT_TRUE(client->authenticateContinue(second.get()));
    std::string q = access->authQuery();
    std::string cnonce = queryValue(q, "cnonce");
    ASSERT_EQ(cnonce.size(), 8u);
    std::string ha1 = md5Hex("bob:live:s3cret");
    std::string ha2 = md5Hex("publish:/live/_definst_");
    EXPECT_EQ(queryValue(q, "response"), md5Hex(ha1 + ":N0nce:00000001:" + cnonce + ":auth:" + ha2));
    EXPECT_EQ(queryValue(q, "nc"), "00000001");
    EXPECT_EQ(queryValue(q, "nonce"), "N0nce");
}

TEST_F(RtmpClientTest, AuthenticationContinueRefusals)
{
    struct Case
    {
        const char* description;
        const char* message;
    } cases[] = {
        {"?reason=nosuchuser&user=bob", "no such user for RTMP authentication"},
        {"?reason=authfailed", "RTMP authentication failed (reason != needauth)"},
        {"?reason=needauth&user=bob&challenge=x", "RTMP adobe authentication: parameters missing"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(access->setConnecting("rtmp://bob:pw@h/live/k"));
        auto first = amfOf(Server::command("_error", 1, "NetConnection.Connect.Rejected",
                                           "code=403 need auth; authmod=adobe"));
        ASSERT_TRUE(client->authenticateStart(first.get()));
        auto second = amfOf(Server::command("_error", 1, "x", c.description));
        EXPECT_FALSE(client->authenticateContinue(second.get())) << c.description;
        EXPECT_TRUE(logger.contains(c.message)) << c.message;
    }
}

TEST_F(RtmpClientTest, AThirdRejectionEndsTheCall)
{
    handshake("rtmp://bob:pw@127.0.0.1/live/key");
    auto reject = [&](const char* description) {
        auto a = amfOf(Server::command("_error", 1, "NetConnection.Connect.Rejected", description));
        access->handleCommandForTest(*a);
    };
    reject("code=403 need auth; authmod=adobe");
    EXPECT_EQ(access->authPhase(), 1u);
    reject("?reason=needauth&user=bob&salt=s&challenge=c");
    EXPECT_EQ(access->authPhase(), 2u);
    EXPECT_EQ(owner.teardowns, 0);
    reject("?reason=authfailed");
    EXPECT_EQ(owner.teardowns, 1);
    EXPECT_TRUE(logger.contains("call 3: teardown due to authentication failure"));
}

// ---- scripted-server faults ----

TEST_F(RtmpClientTest, NoAnswerToConnectEndsTheCallAfterTenSeconds)
{
    handshake("rtmp://127.0.0.1/live/key");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(owner.waitFor([&] { return owner.teardowns == 1; }, std::chrono::seconds(40)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
    EXPECT_TRUE(logger.contains("call 3: timed out waiting for a response (3/1/0)"));
}

TEST_F(RtmpClientTest, AcknowledgementsThatStopEndTheCallAfterThreeSeconds)
{
    publish();
    // A peer bandwidth of 1000 bytes: the first body fills the window.
    access->receive(server.message(Bytes{0, 0, 0x03, 0xE8, 0}, RtmpMessageType_SetPeerBandwidth, 2));
    EXPECT_EQ(access->sendWindow(), 1000u);
    auto start = std::chrono::steady_clock::now();
    uint64_t t = pastTime(1000);
    while (owner.teardowns == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        QuendaByteBuffer b(1200);
        memset(b.data(), 0, 1200);
        client->sendAudio(&b, 1200, t);
        t += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(owner.teardowns, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_TRUE(logger.contains("call 3: snd: reached bandwidth limitation, waiting for ack"));
    EXPECT_TRUE(logger.contains("ms for an ack, never got one so ending call"));
    // The Window Acknowledgement Size reply went out with the media.
    bool window_reply = false;
    for (const Message& m : messages(1))
        window_reply = window_reply || m.type == RtmpMessageType_WindowAcknowledgementSize;
    EXPECT_TRUE(window_reply || logger.contains("snd: sending out command message 5"));
}

// A 720p call's bodies (30 pictures and about 47 audio frames a second) to a
// server that stops acknowledging: the client sends until the window is full
// and then says it waits for an acknowledgement; only after that do the
// queues grow, and the call ends by the queue rule or the wait's limit.
TEST_F(RtmpClientTest, AServerThatStopsAcknowledgingIsWaitedForBeforeTheQueueGrows)
{
    publish();
    // 600 kB: about two seconds of the call.
    access->receive(server.message(Bytes{0, 0x09, 0x27, 0xC0, 0}, RtmpMessageType_SetPeerBandwidth, 2));
    ASSERT_EQ(access->sendWindow(), 600000u);
    const uint64_t start = zq_timer_now() + 20;
    uint32_t pictures = 0, frames = 0;
    while (owner.teardowns == 0 && zq_timer_now() < start + 10000) {
        const uint64_t picture_due = start + pictures * 1000 / 30, frame_due = start + frames * 1024 * 1000 / 48000;
        const bool video = picture_due <= frame_due;
        const uint64_t due = video ? picture_due : frame_due;
        while (zq_timer_now() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint32_t length = video ? 9000 : 300;
        QuendaByteBuffer b(length);
        memset(b.data(), video ? 0x27 : 0xAF, length);
        ASSERT_TRUE(video ? client->sendVideo(&b, length, due) : client->sendAudio(&b, length, due));
        (video ? pictures : frames)++;
        capture->take();  // the wire keeps nothing
    }
    EXPECT_EQ(owner.teardowns, 1);
    const std::vector<std::string> lines = logger.lines();
    auto first = [&](const std::string& part) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos)
                return i;
        return lines.size();
    };
    const size_t waiting = first("call 3: snd: reached bandwidth limitation, waiting for ack");
    const size_t warning = first("buffer level changed from normal to warning");
    ASSERT_LT(waiting, lines.size());
    EXPECT_LT(waiting, warning) << "the queue grew before the window was full";
    // Two seconds of the call went out before the wait.
    EXPECT_GE(access->windowBytes(), 600000);
}

TEST_F(RtmpClientTest, AnAcknowledgementReopensTheWindow)
{
    publish();
    access->receive(server.message(Bytes{0, 0, 0x03, 0xE8, 0}, RtmpMessageType_SetPeerBandwidth, 2));
    uint64_t t = pastTime(1000);
    for (int i = 0; i < 5; ++i) {
        QuendaByteBuffer b(1200);
        memset(b.data(), 0, 1200);
        client->sendAudio(&b, 1200, t + i);
    }
    EXPECT_EQ(access->checkConnection(), 2u);
    int64_t sent = access->windowBytes();
    // The server acknowledges everything sent so far.
    Bytes ack = {uint8_t(sent >> 24), uint8_t(sent >> 16), uint8_t(sent >> 8), uint8_t(sent)};
    access->receive(server.message(ack, RtmpMessageType_Acknowledgement, 2));
    EXPECT_EQ(access->checkConnection(), 1u);
    EXPECT_EQ(access->windowBytes(), 0);
}

namespace {

// A loopback server that accepts and closes at once, counting connections.
class ClosingServer
{
public:
    ClosingServer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        listen(fd, 16);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) {
                    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        ++accepted;
                        close(c);
                    }
                }
            }
        });
    }
    ~ClosingServer()
    {
        stop = true;
        thread.join();
        close(fd);
    }
    int fd;
    uint16_t port;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread thread;
};

}  // namespace

TEST(RtmpReconnect, AClientMarkedForDeleteOpensNoNewConnection)
{
    CaptureLogger logger;
    MemoryAllocator* allocator = testEnvironment(&logger);
    ClosingServer server;
    Owner owner;
    RtmpClientParameters p;
    p.allocator = allocator;
    p.logger = &logger;
    p.name = "md:";
    p.local_ipv4 = loopbackV4();
    ipAddressMakeInvalid(&p.local_ipv6);
    auto client = RtmpClient::Create(std::move(p), &owner);
    std::weak_ptr<RtmpClient> weak = client;
    client->markForDelete();
    RtmpClientConnectParameters c;
    c.stream_address = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live/k";
    client->connect(std::move(c));
    // While the client is still held, a closed connection brings no new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_LE(server.accepted, 1);
    client.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(owner.teardowns, 0);
    EXPECT_TRUE(waitForConnectionThreads());
}

TEST(RtmpReconnect, TenClosesWhileConnectingEndTheCall)
{
    CaptureLogger logger;
    MemoryAllocator* allocator = testEnvironment(&logger);
    // A server that accepts and closes at once.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    listen(fd, 16);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread server([&] {
        while (!stop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ++accepted;
                    close(c);
                }
            }
        }
    });
    Owner owner;
    RtmpClientParameters p;
    p.allocator = allocator;
    p.logger = &logger;
    p.name = "rc:";
    p.local_ipv4 = loopbackV4();
    ipAddressMakeInvalid(&p.local_ipv6);
    auto client = RtmpClient::Create(std::move(p), &owner);
    RtmpClientConnectParameters c;
    c.stream_address = "rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live/k";
    ASSERT_TRUE(client->connect(std::move(c)));
    // Ten connections, each resolved and started afresh: on a loaded machine
    // that takes far longer than the default wait.
    EXPECT_TRUE(owner.waitFor([&] { return owner.teardowns >= 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(accepted, 10);
    EXPECT_TRUE(logger.contains("rc: RTMP: tearing down after 10 connections"));
    std::weak_ptr<RtmpClient> weak = client;
    client->markForDelete();
    client.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waitForConnectionThreads());
    stop = true;
    server.join();
    close(fd);
    EXPECT_EQ(owner.teardowns, 1);
}

TEST_F(RtmpClientTest, ControlRepliesWhilePublishingWaitForTheSendingThread)
{
    publish();
    capture->take();
    access->receive(server.message(Bytes{0, 6, 0, 0, 0x04, 0xD2}, RtmpMessageType_UserControl, 2));
    EXPECT_TRUE(capture->take().empty());
    QuendaByteBuffer b(4);
    memset(b.data(), 0, 4);
    ASSERT_TRUE(client->sendAudio(&b, 4, zq_timer_now()));
    std::vector<Message> m = messages(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, RtmpMessageType_UserControl);
    EXPECT_EQ(m[0].payload, (Bytes{0, 7, 0, 0, 0x04, 0xD2}));
    EXPECT_TRUE(logger.contains("call 3: snd: sending out command message 4"));
}
