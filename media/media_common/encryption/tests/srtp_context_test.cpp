// SRTP contexts against pylibsrtp, ffmpeg's and GStreamer's SRTP senders:
// both directions per profile, per SSRC and wildcard, trailing bytes,
// rollover-counter recovery of a late joiner, packet indexes, and the
// configuration rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "media/media_common/encryption/roc_retry.h"
#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/encryption/srtp_index.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "zq_test_paths.h"

namespace {

// Drives the SRTP context through its public calls and checks its bytes against an external Python
// peer and against real senders. The helpers build repeatable keys and RTP packets, give each
// context a scoped owner, and feed packets through process(). process() requires that the caller's
// packet stays unchanged and returns an empty vector when a packet is refused. peer() hands
// packets to the script as hex lines on stdin and returns its output lines, and the tests pair the
// i-th line with the i-th packet. Tests capture stdout around calls whose log lines they inspect
// or want to keep off the output.
const char* kPeer = "/usr/bin/python3 " ZQ_TEST_DATA_DIR "/srtp_peer.py";

// Fills n bytes with 0x11*i+3 truncated to a byte, so the same length gives the same key on both
// sides. Bytes 0..2 are 0x03, 0x14 and 0x25, and byte 15 wraps from 258 to 0x02. Tests flip one
// byte of the result when they need a second, different key.
std::vector<uint8_t> test_key(size_t n)
{
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i)
        k[i] = uint8_t(0x11 * i + 3);
    return k;
}

// Returns the length of key plus salt for each profile: 32+14 for AES-256 counter mode, 16+12 for
// AES-128 GCM and 32+12 for AES-256 GCM. Every other profile, including the AES-128 counter-mode
// and NULL-cipher ones, falls to the default of 30.
size_t key_length(zq_srtp_profile_t p)
{
    switch (p) {
    case SRTP_AES_256_CM_SHA1_80:
    case SRTP_AES_256_CM_SHA1_32:
        return 46;
    case SRTP_AEAD_AES_128_GCM:
        return 28;
    case SRTP_AEAD_AES_256_GCM:
        return 44;
    default:
        return 30;
    }
}

// Scoped owner of one context. The flag picks the direction and the label "out" or "in", which
// starts the log lines asserted later (for example "srtp in ..."). The destructor destroys the
// context when the enclosing block ends.
struct Context
{
    Context(bool outbound) : srtp(srtp_context_create(nullptr, outbound, outbound ? "out" : "in")) {}
    ~Context() { srtp_context_destroy(srtp); }
    srtp_context_t* srtp;
};

// Copies the bytes into a new packet labelled "test"; the caller releases it with
// rtp_packet_destroy.
rtp_packet_t* packet_from(const std::vector<uint8_t>& b)
{
    return rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "test", false);
}

// Builds an RTP packet whose payload and timestamp both follow from the sequence number, so each
// sequence gives distinct, repeatable bytes. Payload byte i is i*7+seq truncated to a byte and the
// timestamp is seq*160. For seq 65530 the payload starts at 0xFA and the timestamp is 10484800.
std::vector<uint8_t> plain(uint16_t seq, uint32_t ssrc = 0x01020304, size_t payload = 100)
{
    std::vector<uint8_t> p(payload);
    for (size_t i = 0; i < payload; ++i)
        p[i] = uint8_t(i * 7 + seq);
    return rtp_bytes(96, seq, seq * 160u, ssrc, p);
}

// Runs the peer over lines of hex packets; one output line per packet.
std::vector<std::string> peer(const std::string& args, const std::vector<std::vector<uint8_t>>& packets)
{
    // mkstemp rewrites the XXXXXX in place, so the name must be a writable array. The script then
    // reads this file through a shell redirect.
    char name[] = "/tmp/srtp_peer_inXXXXXX";
    const int fd = mkstemp(name);
    std::string text;
    for (const auto& p : packets)
        text += to_hex(p.data(), p.size()) + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    int status = -1;
    // The whole line goes through the shell, so args must hold only plain words; the callers pass
    // hex strings and decimal numbers.
    const std::string out = run_command(std::string(kPeer) + " " + args + " < " + name, &status);
    unlink(name);
    // A non-zero exit fails the test, but the lines are still returned, so callers check the count
    // before they index.
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<uint8_t> bytes_of(const rtp_packet_t* p)
{
    return std::vector<uint8_t>(p->data, p->data + p->length);
}

// Our context's result for one packet: the bytes, or empty when refused.
std::vector<uint8_t> process(srtp_context_t* srtp, const std::vector<uint8_t>& in, bool* recovered = nullptr,
                             uint16_t trailing = 0)
{
    rtp_packet_t* p = packet_from(in);
    // trailing_bytes marks bytes at the end of the packet that stay outside the protection. It is
    // 0 unless a test passes a value.
    p->trailing_bytes = trailing;
    // Returns a new packet on success and nullptr on refusal. When recovered is given, the call
    // sets it; the late-joiner test expects it to be true only on the packet that recovered the
    // rollover counter.
    rtp_packet_t* out = srtp_process(srtp, p, recovered);
    std::vector<uint8_t> result;
    if (out != nullptr) {
        // Both directions must produce a separate copy, never rewrite the input in place, and mark
        // that copy as done.
        EXPECT_NE(out, p);
        EXPECT_NE(out->flags & RTP_PACKET_SRTP_DONE, 0u);
        result = bytes_of(out);
    }
    // This is checked on refusal too, so a failed authentication must leave the input bytes as
    // they were.
    EXPECT_EQ(bytes_of(p), in);  // the caller's packet is not changed
    rtp_packet_destroy(out);
    rtp_packet_destroy(p);
    return result;
}

// One profile that both sides understand: our value, the number the peer script takes for it, and
// a label for the trace.
struct ProfileCase
{
    zq_srtp_profile_t profile;
    int peer_profile;
    const char* name;
};

// Only these four profiles are exchanged with the peer. The AES-256 counter-mode and NULL profiles
// are checked further down between two of our own contexts.
const ProfileCase kPeerProfiles[] = {
    {SRTP_AES_128_CM_SHA1_80, 1, "AES-CM-128 SHA1-80"},
    {SRTP_AES_128_CM_SHA1_32, 2, "AES-CM-128 SHA1-32"},
    {SRTP_AEAD_AES_128_GCM, 7, "AEAD AES-128 GCM"},
    {SRTP_AEAD_AES_256_GCM, 8, "AEAD AES-256 GCM"},
};

} // namespace

TEST(SrtpContext, BothWaysWithPylibsrtp)
{
    const uint32_t ssrc = 0x01020304;
    for (const ProfileCase& c : kPeerProfiles) {
        for (bool wildcard : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (wildcard ? " wildcard" : " specific"));
            const std::vector<uint8_t> key = test_key(key_length(c.profile));
            const std::string args = std::to_string(c.peer_profile) + " " + to_hex(key.data(), key.size()) +
                                     (wildcard ? "" : " " + std::to_string(ssrc));
            std::vector<std::vector<uint8_t>> originals;
            // The 16-bit sequence runs from 65530 across the wrap to 5, which is twelve packets,
            // so both directions must carry the rollover counter from 0 to 1.
            for (uint16_t s = 65530; s != 6; ++s)
                originals.push_back(plain(s, ssrc));

            // Ours protects, the peer unprotects.
            Context out(true);
            // In the wildcard runs the peer gets no SSRC argument, while the context still
            // receives ssrc next to the wildcard flag.
            srtp_context_configure(out.srtp, ssrc, wildcard, c.profile, key.data(), uint32_t(key.size()));
            std::vector<std::vector<uint8_t>> protected_packets;
            for (const auto& p : originals) {
                protected_packets.push_back(process(out.srtp, p));
                ASSERT_FALSE(protected_packets.back().empty());
                // The protected bytes must differ from the plain ones; the tag alone already makes
                // them longer.
                EXPECT_NE(protected_packets.back(), p);
            }
            const std::vector<std::string> peer_plain = peer("unprotect " + args, protected_packets);
            ASSERT_EQ(peer_plain.size(), originals.size());
            for (size_t i = 0; i < originals.size(); ++i)
                EXPECT_EQ(peer_plain[i], to_hex(originals[i].data(), originals[i].size())) << i;

            // The peer protects, ours unprotects; a flipped byte fails authentication.
            const std::vector<std::string> peer_protected = peer("protect " + args, originals);
            ASSERT_EQ(peer_protected.size(), originals.size());
            Context in(false);
            srtp_context_configure(in.srtp, ssrc, wildcard, c.profile, key.data(), uint32_t(key.size()));
            for (size_t i = 0; i < originals.size(); ++i) {
                std::vector<uint8_t> bad = from_hex(peer_protected[i]);
                // Any flipped bit in the packet changes authenticated data, so this copy must
                // fail.
                bad[20] ^= 1;
                int length = int(bad.size());
                // The corrupted copy goes straight to the library through the context's session,
                // so the context's own failure counting and logging are bypassed. The genuine
                // packet that follows must still unprotect after this refusal.
                EXPECT_EQ(srtp_unprotect_with_trailing_bytes(in.srtp->session->session(), bad.data(), &length, 0),
                          srtp_err_status_auth_fail);
                EXPECT_EQ(process(in.srtp, from_hex(peer_protected[i])), originals[i]) << i;
            }
            uint64_t index = 0;
            ASSERT_TRUE(srtp_context_get_packet_index(in.srtp, ssrc, &index));
            EXPECT_EQ(index, 0x10005u);  // one wrap, then sequence 5
        }
    }
}

TEST(SrtpContext, ProfilesTheLibrarySetterRefuses)
{
    // All four are set up as wildcards, and the session must exist after configuration.
    for (zq_srtp_profile_t profile : {SRTP_AES_256_CM_SHA1_80, SRTP_AES_256_CM_SHA1_32, SRTP_AES_NULL_SHA1_80,
                                      SRTP_AES_NULL_SHA1_32}) {
        SCOPED_TRACE(int(profile));
        const std::vector<uint8_t> key = test_key(key_length(profile));
        Context out(true), in(false);
        srtp_context_configure(out.srtp, 0, true, profile, key.data(), uint32_t(key.size()));
        srtp_context_configure(in.srtp, 0, true, profile, key.data(), uint32_t(key.size()));
        ASSERT_TRUE(srtp_context_has_srtp_session(out.srtp));
        const std::vector<uint8_t> original = plain(7);
        const std::vector<uint8_t> sent = process(out.srtp, original);
        // The RTP tag is 10 bytes for the _80 profiles and 4 for the _32 ones, so the output grows
        // by exactly that much.
        const size_t tag = profile == SRTP_AES_256_CM_SHA1_80 || profile == SRTP_AES_NULL_SHA1_80 ? 10 : 4;
        EXPECT_EQ(sent.size(), original.size() + tag);
        EXPECT_EQ(process(in.srtp, sent), original);
        // The reported tag length stays at 10 even for the _32 profiles, whose RTP tag is 4 bytes.
        EXPECT_EQ(srtp_get_tag_length(out.srtp), 10u);
    }
}

TEST(SrtpContext, UnknownProfileIsRefusedWithALogLine)
{
    const std::vector<uint8_t> key = test_key(30);
    Context c(true);
    // Both values are refused the same way. Reusing one context shows that the first refusal
    // leaves no policy or session behind for the second.
    for (int profile : {0, 9}) {
        testing::internal::CaptureStdout();
        srtp_context_configure(c.srtp, 5, false, zq_srtp_profile_t(profile), key.data(), 30);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("unknown profile"), std::string::npos) << out;
        EXPECT_EQ(c.srtp->num_policies, 0);
        EXPECT_FALSE(srtp_context_has_srtp_session(c.srtp));
    }
}

TEST(SrtpContext, PolicyRules)
{
    const std::vector<uint8_t> key = test_key(30);
    Context c(false);
    // Pass-through before any configuration: the same packet, flagged.
    rtp_packet_t* p = packet_from(plain(1));
    rtp_packet_t* same = srtp_process(c.srtp, p, nullptr);
    EXPECT_EQ(same, p);
    EXPECT_NE(p->flags & RTP_PACKET_SRTP_DONE, 0u);
    EXPECT_EQ(srtp_get_tag_length(c.srtp), 0u);

    srtp_context_configure(c.srtp, 0xA, false, SRTP_AES_128_CM_SHA1_32, key.data(), 30);
    // Configuring the same wildcard a second time adds nothing. The count stays at 2, with the
    // wildcard in the inbound "any" slot after the specific SSRC and linked from it.
    srtp_context_configure(c.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    srtp_context_configure(c.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    EXPECT_EQ(c.srtp->num_policies, 2);
    EXPECT_EQ(c.srtp->policy[1].ssrc.type, ssrc_any_inbound);
    EXPECT_EQ(c.srtp->policy[0].next, &c.srtp->policy[1]);
    // With a _32 specific policy and an _80 wildcard, the reported tag length is 10.
    EXPECT_EQ(srtp_get_tag_length(c.srtp), 10u);

    // A packet already processed passes again unchanged.
    rtp_packet_t* again = srtp_process(c.srtp, p, nullptr);
    // p already carries the done flag from the pass-through above, so even a configured context
    // hands it back untouched.
    EXPECT_EQ(again, p);
    // p came back from srtp_process twice and from packet_from once, and it is released once for
    // each of the three.
    rtp_packet_destroy(again);
    rtp_packet_destroy(same);
    rtp_packet_destroy(p);

    testing::internal::CaptureStdout();
    // After configuring the specific SSRC 0xB, only 0xB remains as a policy: the 0xA policy and
    // the wildcard are gone and the wildcard flag is cleared. Its log line is captured only to
    // keep it off the output.
    srtp_context_configure(c.srtp, 0xB, false, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.srtp->num_policies, 1);
    EXPECT_EQ(c.srtp->policy[0].ssrc.value, 0xBu);
    EXPECT_FALSE(c.srtp->wildcard_configured);
    // The dropped wildcard's key copy is wiped.
    EXPECT_EQ(c.srtp->keys[1][0], 0);
    // Four more SSRCs, 0xC through 0xF, still leave four policies, not the five configured since
    // 0xB.
    for (uint32_t s = 0xC; s < 0x10; ++s)
        srtp_context_configure(c.srtp, s, false, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    EXPECT_EQ(c.srtp->num_policies, 4);

    // Reset drops every policy and zeroes all 64 bytes of every key slot, but it keeps the session
    // object.
    srtp_context_reset(c.srtp);
    EXPECT_EQ(c.srtp->num_policies, 0);
    EXPECT_TRUE(srtp_context_has_srtp_session(c.srtp));
    for (const auto& k : c.srtp->keys)
        EXPECT_EQ(std::vector<uint8_t>(k, k + 64), std::vector<uint8_t>(64, 0));

    // GCM adds a 16-byte tag.
    Context g(true);
    const std::vector<uint8_t> gcm_key = test_key(28);
    // 28 bytes is the key and salt length for AES-128 GCM.
    srtp_context_configure(g.srtp, 0, true, SRTP_AEAD_AES_128_GCM, gcm_key.data(), 28);
    EXPECT_EQ(srtp_get_tag_length(g.srtp), 16u);
}

TEST(SrtpContext, TrailingBytesStayOutsideTheProtection)
{
    const std::vector<uint8_t> key = test_key(30);
    const std::string args = "1 " + to_hex(key.data(), key.size());
    const std::vector<uint8_t> original = plain(100);

    // The peer's output plus one byte unprotects here with trailing 1, keeping it.
    std::vector<uint8_t> from_peer = from_hex(peer("protect " + args, {original})[0]);
    // This appended byte lies outside what the peer protected, so only a trailing count of 1 lets
    // the tag check pass on the bytes before it.
    from_peer.push_back(0x5A);
    Context in(false);
    srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    std::vector<uint8_t> expected = original;
    expected.push_back(0x5A);
    EXPECT_EQ(process(in.srtp, from_peer, nullptr, 1), expected);

    // Ours with a trailing byte, less that byte, unprotects in the peer.
    Context out(true);
    srtp_context_configure(out.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    std::vector<uint8_t> with_trailing = plain(101);
    with_trailing.push_back(0xA5);
    // The 10-byte tag goes before the trailing byte, so the output is the plain packet, then the
    // tag, then 0xA5, and 0xA5 is neither encrypted nor authenticated.
    std::vector<uint8_t> sent = process(out.srtp, with_trailing, nullptr, 1);
    ASSERT_EQ(sent.size(), with_trailing.size() + 10);
    EXPECT_EQ(sent.back(), 0xA5);
    sent.pop_back();
    const std::vector<uint8_t> expected_plain = plain(101);
    EXPECT_EQ(peer("unprotect " + args, {sent})[0], to_hex(expected_plain.data(), expected_plain.size()));
}

TEST(SrtpContext, LateJoinerRecoversTheRolloverCounter)
{
    const std::vector<uint8_t> key = test_key(30);
    const uint32_t ssrc = 0x0BADCAFE;
    int status = -1;
    // Asks the peer's rollover command for 20 packets, passing profile 1, the key, the SSRC and
    // 2*65536+200. The checks below require the second packet to have sequence 181 and the last to
    // reach index 2*65536+199.
    const std::string out = run_command(std::string(kPeer) + " rollover 1 " + to_hex(key.data(), key.size()) + " " +
                                            std::to_string(ssrc) + " " + std::to_string(2 * 65536 + 200) + " 20",
                                        &status);
    ASSERT_EQ(status, 0);
    std::vector<std::vector<uint8_t>> packets;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        packets.push_back(from_hex(line));
    ASSERT_EQ(packets.size(), 20u);

    Context in(false);
    srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    // Rollover recovery is switched on before the first packet. A joiner that assumes counter 0
    // cannot authenticate a stream sent at counter 2.
    srtp_context_roc_retry_enable(in.srtp, 3, 8, 1000);
    bool recovered = false;
    // The first packet is refused without recovery. The second is the one that recovers the
    // counter and decrypts.
    EXPECT_TRUE(process(in.srtp, packets[0], &recovered).empty());
    EXPECT_FALSE(recovered);
    // Captured only to keep the recovery log line off the output.
    testing::internal::CaptureStdout();
    const std::vector<uint8_t> second = process(in.srtp, packets[1], &recovered);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(recovered);
    const uint16_t seq1 = uint16_t(packets[1][2] << 8 | packets[1][3]);
    EXPECT_EQ(seq1, 181);
    uint64_t index = 0;
    ASSERT_TRUE(srtp_context_get_packet_index(in.srtp, ssrc, &index));
    // 2*65536+181 = 131253, which is the recovered counter 2 and sequence 181.
    EXPECT_EQ(index, 2u * 65536 + seq1);
    // Once the counter is recovered, the remaining 18 packets decrypt directly and recovered is
    // false each time.
    for (size_t i = 2; i < packets.size(); ++i) {
        EXPECT_FALSE(process(in.srtp, packets[i], &recovered).empty()) << i;
        EXPECT_FALSE(recovered);
    }
    ASSERT_TRUE(srtp_context_get_packet_index(in.srtp, ssrc, &index));
    EXPECT_EQ(index, 2u * 65536 + 199);
}

TEST(SrtpContext, UnprotectsWhatFfmpegSends)
{
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back for the
    // sender's URL.
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    const std::vector<uint8_t> key = test_key(30);
    // ffmpeg takes the 30 bytes of key and salt as base64, so the shell turns the hex into raw
    // bytes and encodes them.
    const std::string b64 = run_command("printf '" + to_hex(key.data(), key.size()) + "' | xxd -r -p | base64 -w0");
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 "
                                "-c:a pcm_mulaw -ar 8000 -f rtp -srtp_out_suite AES_CM_128_HMAC_SHA1_80 "
                                "-srtp_out_params " + b64 + " srtp://127.0.0.1:" + std::to_string(port) +
                                " > /dev/null 2>&1 &";
    // The trailing & puts ffmpeg in the background, so system returns once the shell has started
    // it, and the loop below reads packets as they arrive.
    ASSERT_EQ(system(command.c_str()), 0);
    Context in(false);
    srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    int good = 0, received = 0;
    uint8_t buffer[2048];
    pollfd pfd{sock, POLLIN, 0};
    // The loop stops after 20 good packets, or when no packet comes within 20 seconds.
    while (good < 20 && poll(&pfd, 1, 20000) > 0) {
        const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        ++received;
        const std::vector<uint8_t> plain_bytes = process(in.srtp, std::vector<uint8_t>(buffer, buffer + n));
        // Byte 1 holds the marker bit and the payload type, and 0 there means PCMU without the
        // marker. A size of n-10 means the 80-bit tag was removed.
        if (!plain_bytes.empty() && plain_bytes[1] == 0 && plain_bytes.size() == size_t(n) - 10)
            ++good;  // PCMU payload type, tag removed
    }
    close(sock);
    EXPECT_EQ(good, 20) << received << " received";
}

TEST(SrtpContext, UnprotectsWhatSrtpencSendsWithAes256)
{
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::vector<uint8_t> key = test_key(46);
    // srtpenc takes the 46 bytes of key and salt directly as hex, and the source stops after 30
    // buffers.
    const std::string command = "gst-launch-1.0 -q audiotestsrc num-buffers=30 ! mulawenc ! rtppcmupay ! "
                                "srtpenc key=" + to_hex(key.data(), key.size()) +
                                " rtp-cipher=aes-256-icm rtp-auth=hmac-sha1-80 ! udpsink host=127.0.0.1 port=" +
                                std::to_string(ntohs(addr.sin_port)) + " > /dev/null 2>&1 &";
    ASSERT_EQ(system(command.c_str()), 0);
    Context in(false);
    srtp_context_configure(in.srtp, 0, true, SRTP_AES_256_CM_SHA1_80, key.data(), 46);
    int good = 0, received = 0;
    uint8_t buffer[2048];
    pollfd pfd{sock, POLLIN, 0};
    while (good < 20 && poll(&pfd, 1, 20000) > 0) {
        const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        ++received;
        const std::vector<uint8_t> plain_bytes = process(in.srtp, std::vector<uint8_t>(buffer, buffer + n));
        // The mask drops the marker bit, so a packet that sets it still counts. The payload type
        // must be 0 and the 10-byte tag must be gone.
        if (!plain_bytes.empty() && (plain_bytes[1] & 0x7F) == 0 && plain_bytes.size() == size_t(n) - 10)
            ++good;
    }
    close(sock);
    EXPECT_EQ(good, 20) << received << " received";
}

TEST(SrtpContext, FailureMessagesAreRateLimited)
{
    const std::vector<uint8_t> key = test_key(30);
    Context out(true), in(false);
    srtp_context_configure(out.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    testing::internal::CaptureStdout();
    // Each of 127 packets gets one bit of byte 30 flipped after protection, so every one fails
    // authentication and the successive-failure count climbs to 127.
    for (uint16_t s = 1; s <= 127; ++s) {
        std::vector<uint8_t> sent = process(out.srtp, plain(s));
        sent[30] ^= 0x40;
        EXPECT_TRUE(process(in.srtp, sent).empty());
    }
    // The good packet at sequence 200 ends the run of failures; its log line shows 200 as c8
    // together with the 127 failures before it.
    EXPECT_EQ(process(in.srtp, process(out.srtp, plain(200))), plain(200));
    const std::string text = testing::internal::GetCapturedStdout();
    // Of the counts checked, 63 and 127 are logged and 64 is not. Sequence numbers print in hex,
    // so 63 is 3f and the one before it is 3e.
    EXPECT_NE(text.find("srtp in decryption failed err 7 successive=63 (SEQ 3f last 3e"), std::string::npos) << text;
    EXPECT_NE(text.find("successive=127 (SEQ 7f"), std::string::npos) << text;
    EXPECT_EQ(text.find("successive=64"), std::string::npos) << text;
    EXPECT_NE(text.find("srtp in decryption now ok (seq=c8, were 127 failures)"), std::string::npos) << text;
}

TEST(SrtpContext, RocOperationsCarryTheIndex)
{
    const std::vector<uint8_t> key = test_key(30);
    Context out(true), in(false);
    uint32_t roc = 9;
    // Before any configuration, both calls report false.
    EXPECT_FALSE(srtp_context_get_roc(in.srtp, 0x01020304, &roc));
    EXPECT_FALSE(srtp_context_set_roc(in.srtp, 0x01020304, 1));
    srtp_context_configure(out.srtp, 0x01020304, false, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    srtp_context_configure(in.srtp, 0x01020304, false, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    for (uint16_t s = 65534; s != 3; ++s)
        ASSERT_FALSE(process(in.srtp, process(out.srtp, plain(s))).empty());
    ASSERT_TRUE(srtp_context_get_roc(in.srtp, 0x01020304, &roc));
    // The value returned is the full packet index. After the five packets from 65534 through 2 it
    // is counter 1 and sequence 2: 65536+2 = 0x10002.
    EXPECT_EQ(roc, 0x10002u);
    // The sender knows the index it wrapped to as well.
    uint32_t sent_roc = 9;
    ASSERT_TRUE(srtp_context_get_roc(out.srtp, 0x01020304, &sent_roc));
    EXPECT_EQ(sent_roc, 0x10002u);
    uint32_t unknown = 9;
    EXPECT_FALSE(srtp_context_get_roc(in.srtp, 0x0BAD, &unknown));
    // An unknown SSRC returns false and writes 0 over the caller's value.
    EXPECT_EQ(unknown, 0u);

    // A second receiver joining late takes the first one's index and goes on from there.
    Context late(false);
    srtp_context_configure(late.srtp, 0x01020304, false, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    // The value set is the index of the packet about to arrive, 0x10002+1 = 0x10003 for sequence
    // 3, so the late receiver decrypts that packet without having seen any earlier one.
    ASSERT_TRUE(srtp_context_set_roc(late.srtp, 0x01020304, roc + 1));
    const std::vector<uint8_t> next = process(out.srtp, plain(3));
    EXPECT_EQ(process(late.srtp, next), plain(3));
    ASSERT_TRUE(srtp_context_get_roc(late.srtp, 0x01020304, &roc));
    EXPECT_EQ(roc, 0x10003u);
}

// GCM copies at the edges: sizes that grow and shrink from packet to packet,
// a header-only packet, the largest packets the peer takes (1500 bytes
// protected; 1356 plain for its own protection), the tag (its first and last
// byte), copies that outlive their context or are dropped on another thread,
// and the RTP context's in-use count through all of it.
TEST(SrtpContext, GcmCopiesRoundTripWithPylibsrtpAtEverySize)
{
    const std::vector<uint8_t> key = test_key(28);
    const std::string args = "7 " + to_hex(key.data(), key.size());
    // With a 12-byte header and a 16-byte tag, payload 1472 gives the 1500-byte protected packet
    // and 1344 gives the 1356-byte plain one. The sizes jump up and down from one packet to the
    // next.
    const size_t payloads[] = {0, 160, 1472, 160, 0, 1344, 1};
    std::vector<std::vector<uint8_t>> originals;
    for (size_t i = 0; i < std::size(payloads); ++i)
        originals.push_back(plain(uint16_t(200 + i), 0x01020304, payloads[i]));

    Context out(true);
    srtp_context_configure(out.srtp, 0, true, SRTP_AEAD_AES_128_GCM, key.data(), 28);
    uint32_t in_use_before = 0;
    rtp_stats(out.srtp->rtp, &in_use_before, nullptr);
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& p : originals) {
        rtp_packet_t* in = packet_from(p);
        rtp_packet_t* copy = srtp_process(out.srtp, in, nullptr);
        ASSERT_NE(copy, nullptr);
        // The copy's capacity is the input size plus the spare bytes, and its length adds the
        // 16-byte tag.
        EXPECT_EQ(copy->capacity, int32_t(p.size()) + RTP_PACKET_SPARE_BYTES);
        EXPECT_EQ(copy->length, int32_t(p.size()) + 16);
        EXPECT_EQ(copy->sequence_number, in->sequence_number);
        uint32_t in_use = 0;
        rtp_stats(out.srtp->rtp, &in_use, nullptr);
        // While the input and its copy are both alive, the context's in-use count is exactly two
        // above the baseline.
        EXPECT_EQ(in_use, in_use_before + 2);
        sent.push_back(bytes_of(copy));
        EXPECT_EQ(bytes_of(in), p);
        rtp_packet_destroy(copy);
        rtp_packet_destroy(in);
    }
    uint32_t in_use_after = 0;
    rtp_stats(out.srtp->rtp, &in_use_after, nullptr);
    EXPECT_EQ(in_use_after, in_use_before);

    std::vector<std::vector<uint8_t>> tampered;
    for (const auto& s : sent) {
        // Each packet is tampered twice, once at the first tag byte and once at the last, giving
        // two bad copies per packet.
        for (size_t at : {s.size() - 16, s.size() - 1}) {
            tampered.push_back(s);
            tampered.back()[at] ^= 0x80;
        }
    }
    const std::vector<std::string> peer_plain = peer("unprotect " + args, sent);
    ASSERT_EQ(peer_plain.size(), originals.size());
    for (size_t i = 0; i < originals.size(); ++i)
        EXPECT_EQ(peer_plain[i], to_hex(originals[i].data(), originals[i].size())) << i;
    // The peer prints FAIL for every tampered packet.
    for (const std::string& line : peer("unprotect " + args, tampered))
        EXPECT_EQ(line, "FAIL");

    // The peer's packets, and the same with a changed tag, through an inbound
    // context; its copies are held past the context and dropped on another
    // thread.
    std::vector<std::vector<uint8_t>> peer_sized;
    for (const auto& p : originals) {
        // Only packets of at most 1356 bytes go to the peer for protection. This drops the
        // 1484-byte packet and leaves six.
        if (p.size() <= 1356)
            peer_sized.push_back(p);
    }
    const std::vector<std::string> from_peer = peer("protect " + args, peer_sized);
    ASSERT_EQ(from_peer.size(), peer_sized.size());
    std::vector<rtp_packet_t*> held;
    {
        Context in(false);
        srtp_context_configure(in.srtp, 0, true, SRTP_AEAD_AES_128_GCM, key.data(), 28);
        for (size_t i = 0; i < from_peer.size(); ++i) {
            std::vector<uint8_t> bad = from_hex(from_peer[i]);
            // For i below 16 the flipped byte lies in the 16-byte tag, one position further from
            // the end for each packet.
            bad[bad.size() - 1 - i % 16] ^= 1;
            EXPECT_TRUE(process(in.srtp, bad).empty()) << i;
            rtp_packet_t* p = packet_from(from_hex(from_peer[i]));
            rtp_packet_t* copy = srtp_process(in.srtp, p, nullptr);
            rtp_packet_destroy(p);
            ASSERT_NE(copy, nullptr) << i;
            EXPECT_EQ(bytes_of(copy), peer_sized[i]) << i;
            // The even-numbered copies outlive this block and its context; the odd ones are
            // released inside it.
            if (i % 2 == 0)
                held.push_back(copy);
            else
                rtp_packet_destroy(copy);
        }
    }
    // The held copies are read and released on another thread after their context has been
    // destroyed. held[i] came from packet 2i.
    std::thread([&] {
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(bytes_of(held[i]), peer_sized[2 * i]) << i;
            rtp_packet_destroy(held[i]);
        }
    }).join();
    // The count read through the outbound context is back at its baseline after the inbound copies
    // are released as well.
    rtp_stats(out.srtp->rtp, &in_use_after, nullptr);
    EXPECT_EQ(in_use_after, in_use_before);
}

// Several threads protect through one context while another reconfigures it
// with the same key, then several unprotect through one context: every
// packet is processed exactly once (the outputs are the peer-exact bytes and
// go back to the originals), the protected count is exact and the RTP
// context's in-use count comes back to where it was.
TEST(SrtpContext, ThreadsSharingAContextKeepExactCounts)
{
    constexpr int kThreads = 4;
    constexpr int kPackets = 400;
    const std::vector<uint8_t> key = test_key(28);
    Context out(true), in(false);
    srtp_context_configure(out.srtp, 0, true, SRTP_AEAD_AES_128_GCM, key.data(), 28);
    srtp_context_configure(in.srtp, 0, true, SRTP_AEAD_AES_128_GCM, key.data(), 28);
    uint32_t in_use_before = 0, in_use = 0;
    rtp_stats(out.srtp->rtp, &in_use_before, nullptr);

    const auto original = [](int t, int i) {
        // Each thread uses its own SSRC, 0x1000+t. Every third packet has a 1200-byte payload and
        // the rest have 160.
        return plain(uint16_t(i), 0x1000u + uint32_t(t), i % 3 == 0 ? 1200 : 160);
    };
    std::vector<std::vector<std::vector<uint8_t>>> sent(kThreads);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPackets; ++i)
                sent[size_t(t)].push_back(process(out.srtp, original(t, i)));
            running--;
        });
    }
    int reconfigured = 0;
    // The main thread reconfigures with the same key up to 50 times while any sender is still
    // running, so configuration races the protection.
    while (running > 0 && reconfigured < 50) {
        srtp_context_configure(out.srtp, 0, true, SRTP_AEAD_AES_128_GCM, key.data(), 28);
        ++reconfigured;
    }
    for (std::thread& t : threads)
        t.join();
    threads.clear();
    // 4 threads times 400 packets gives 1600. One policy remains because the same wildcard and key
    // never add a second one.
    EXPECT_EQ(out.srtp->protected_count, uint32_t(kThreads * kPackets));
    EXPECT_EQ(out.srtp->num_policies, 1);
    rtp_stats(out.srtp->rtp, &in_use, nullptr);
    EXPECT_EQ(in_use, in_use_before);

    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each comparison adds 1 when the result differs from the original, and a refusal's
            // empty vector counts as a difference.
            for (int i = 0; i < kPackets; ++i)
                wrong[size_t(t)] += process(in.srtp, sent[size_t(t)][size_t(i)]) != original(t, i);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[size_t(t)], 0) << t;
        uint64_t index = 0;
        ASSERT_TRUE(srtp_context_get_packet_index(in.srtp, 0x1000u + uint32_t(t), &index));
        // Sequences 0 to 399 never wrap, so every SSRC ends at index 399.
        EXPECT_EQ(index, uint64_t(kPackets - 1)) << t;
    }
    EXPECT_EQ(in.srtp->successive_failures, 0);
    rtp_stats(out.srtp->rtp, &in_use, nullptr);
    EXPECT_EQ(in_use, in_use_before);
}

// A call's decryption is configured at its answer and again, with the same
// keys, when its recording begins. The second configuration must not start
// the receiver over: a stream whose sequence number has wrapped meanwhile
// would be taken at rollover counter 0 again and fail on every packet after.
// New keys do start over (the sender's new session).
TEST(SrtpContext, ConfiguringTheSameKeysAgainKeepsTheStreams)
{
    const std::vector<uint8_t> key = test_key(30);
    for (bool wildcard : {true, false}) {
        SCOPED_TRACE(wildcard ? "wildcard" : "specific");
        const uint32_t ssrc = 0x01020304;
        Context out(true), in(false);
        srtp_context_configure(out.srtp, ssrc, wildcard, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
        srtp_context_configure(in.srtp, ssrc, wildcard, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
        uint16_t seq = 65500;
        // The sequence starts at 65500 and passes 65535 after 36 packets, so the hundredth packet,
        // sequence 63, is at counter 1.
        for (int i = 0; i < 100; ++i, ++seq)  // through the wrap: rollover counter 1
            ASSERT_EQ(process(in.srtp, process(out.srtp, plain(seq, ssrc))), plain(seq, ssrc)) << seq;
        // The session pointer is kept to show that the three reconfigurations with the same keys
        // neither replace the session nor add policies.
        const roc_retry::SrtpSessionWrapper* session = in.srtp->session;
        for (int round = 0; round < 3; ++round)
            srtp_context_configure(in.srtp, ssrc, wildcard, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
        EXPECT_EQ(in.srtp->session, session);
        EXPECT_EQ(in.srtp->num_policies, 1);
        for (int i = 0; i < 50; ++i, ++seq)
            ASSERT_EQ(process(in.srtp, process(out.srtp, plain(seq, ssrc))), plain(seq, ssrc)) << seq;
        // A replayed packet is still refused: the replay window was kept too.
        const std::vector<uint8_t> last = process(out.srtp, plain(seq, ssrc));
        EXPECT_EQ(process(in.srtp, last), plain(seq, ssrc));
        // Captured only to keep the refusal's log line off the output.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(process(in.srtp, last).empty());
        testing::internal::GetCapturedStdout();

        // Other keys: a new session, which takes the new sender's packets.
        std::vector<uint8_t> other = key;
        // A single changed key byte is enough to count as other keys.
        other[3] ^= 0x5A;
        Context out2(true);
        srtp_context_configure(out2.srtp, ssrc, wildcard, SRTP_AES_128_CM_SHA1_80, other.data(), 30);
        // The new keys replace the session, so the new sender's stream, starting again at sequence
        // 1, decrypts as a fresh one.
        srtp_context_configure(in.srtp, ssrc, wildcard, SRTP_AES_128_CM_SHA1_80, other.data(), 30);
        EXPECT_EQ(in.srtp->num_policies, 1);
        for (uint16_t s = 1; s < 20; ++s)
            ASSERT_EQ(process(in.srtp, process(out2.srtp, plain(s, ssrc))), plain(s, ssrc)) << s;
        // Another profile with the same key material is a change too.
        srtp_context_configure(in.srtp, ssrc, wildcard, SRTP_AES_128_CM_SHA1_32, other.data(), 30);
        EXPECT_EQ(srtp_get_tag_length(in.srtp), 10u);  // RTCP keeps its 80-bit tag
        // The RTP side takes the profile's 4-byte tag.
        EXPECT_EQ(in.srtp->policy[0].rtp.auth_tag_len, 4);
    }
}

// Two calls configuring and decrypting at once on their own threads, each
// reconfigured again and again with its own keys: every packet of each call
// is decrypted by its own context, through its sequence wrap.
TEST(SrtpContext, CallsReconfiguredAtOnceKeepTheirOwnKeys)
{
    constexpr int kCalls = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int call = 0; call < kCalls; ++call) {
        threads.emplace_back([call, &failures] {
            std::vector<uint8_t> key = test_key(30);
            // key[0] differs per call, so the four contexts hold different keys while their
            // senders share one SSRC.
            key[0] = uint8_t(call);
            const uint32_t ssrc = 0x1234ABCD;  // every call's sender uses the same SSRC
            Context out(true), in(false);
            srtp_context_configure(out.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
            srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
            // Each call starts at 65000+100*call, so its 2000 packets cross the wrap at a
            // different point.
            uint16_t seq = uint16_t(65000 + call * 100);
            for (int i = 0; i < 2000; ++i, ++seq) {
                // Every seventh packet the receiver is reconfigured with its own unchanged key,
                // and its stream state must survive this, the wrap included.
                if (i % 7 == 0)
                    srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
                if (process(in.srtp, process(out.srtp, plain(seq, ssrc))) != plain(seq, ssrc))
                    failures++;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A context whose every packet fails for a second says so once, naming
// itself, and says when packets pass again.
TEST(SrtpContext, EveryPacketFailingForASecondIsReported)
{
    const std::vector<uint8_t> key = test_key(30);
    std::vector<uint8_t> wrong = key;
    wrong[7] ^= 1;
    Context out(true), in(false);
    srtp_context_configure(out.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, wrong.data(), 30);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    uint16_t seq = 1;
    // This sends about 1.3 seconds of failing packets, roughly one every 10 ms, which is more than
    // the second the report waits for.
    for (; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1300); ++seq) {
        EXPECT_TRUE(process(in.srtp, process(out.srtp, plain(seq))).empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The right key counts as other keys, so the receiver gets a new session and the next packet
    // decrypts.
    srtp_context_configure(in.srtp, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    EXPECT_EQ(process(in.srtp, process(out.srtp, plain(seq))), plain(seq));
    const std::string text = testing::internal::GetCapturedStdout();
    const size_t at = text.find("srtp in failed authentication on every packet for ");
    ASSERT_NE(at, std::string::npos) << text;
    // A second search past the first report finds no other, so a run of failures is reported once.
    EXPECT_EQ(text.find("failed authentication on every packet", at + 10), std::string::npos) << text;
    EXPECT_NE(text.find(": its media are lost"), std::string::npos) << text;
    EXPECT_NE(text.find("srtp in decryption now ok"), std::string::npos) << text;
}

// Every configuration is logged with a fingerprint of its keys, so that a
// context whose media stop decrypting after a reconfiguration shows whether
// it was given other keys: the same keys give the same fingerprint and keep
// the session, other keys (or another profile) another fingerprint; the key
// bytes themselves are never written.
TEST(SrtpContext, ConfigurationsAreLoggedWithTheirKeysFingerprint)
{
    const std::vector<uint8_t> key = test_key(30);
    const std::vector<uint8_t> other = [&] {
        std::vector<uint8_t> k = key;
        // other differs from key only in its last byte.
        k[29] ^= 1;
        return k;
    }();
    Context in(false);
    const auto configure = [&](const std::vector<uint8_t>& k, zq_srtp_profile_t profile, bool any, uint32_t ssrc) {
        testing::internal::CaptureStdout();
        srtp_context_configure(in.srtp, ssrc, any, profile, k.data(), uint32_t(k.size()));
        return testing::internal::GetCapturedStdout();
    };
    const auto fingerprint = [](const std::string& line) {
        const size_t at = line.find(" keys ");
        // Takes the 8 characters after " keys ", or an empty string when the line has none.
        return at == std::string::npos ? std::string() : line.substr(at + 6, 8);
    };
    const std::string first = configure(key, SRTP_AES_128_CM_SHA1_80, true, 0);
    const std::string again = configure(key, SRTP_AES_128_CM_SHA1_80, true, 0);
    const std::string changed = configure(other, SRTP_AES_128_CM_SHA1_80, true, 0);
    // Same keys with another profile: the fingerprint covers the profile too, so it differs from
    // changed.
    const std::string profile = configure(other, SRTP_AES_128_CM_SHA1_32, true, 0);
    const std::string specific = configure(other, SRTP_AES_128_CM_SHA1_32, false, 0x1234ABCD);

    EXPECT_NE(first.find("srtp in: configured any SSRC profile 1 keys "), std::string::npos) << first;
    EXPECT_NE(first.find(": new session\n"), std::string::npos) << first;
    EXPECT_NE(again.find(": the same as held, session kept\n"), std::string::npos) << again;
    EXPECT_NE(changed.find(": new session\n"), std::string::npos) << changed;
    EXPECT_NE(specific.find("srtp in: configured SSRC 1234abcd profile 2 keys "), std::string::npos) << specific;
    ASSERT_EQ(fingerprint(first).size(), 8u) << first;
    EXPECT_EQ(fingerprint(again), fingerprint(first));
    EXPECT_NE(fingerprint(changed), fingerprint(first));
    EXPECT_NE(fingerprint(profile), fingerprint(changed));
    // Moving from the wildcard to a specific SSRC with the same keys and profile keeps the
    // fingerprint.
    EXPECT_EQ(fingerprint(specific), fingerprint(profile));
    // No run of the key's bytes in hex, either case, appears in any line.
    const std::string all = first + again + changed + profile + specific;
    for (const std::vector<uint8_t>* k : {&key, &other}) {
        // Every 4-byte window of each 30-byte key, 27 windows per key, is searched for in both
        // lowercase and uppercase hex.
        for (size_t at = 0; at + 4 <= k->size(); ++at) {
            const std::string hex = to_hex(k->data() + at, 4);
            std::string upper = hex;
            for (char& c : upper)
                c = char(toupper(c));
            EXPECT_EQ(all.find(hex), std::string::npos) << hex;
            EXPECT_EQ(all.find(upper), std::string::npos) << upper;
        }
    }
}
