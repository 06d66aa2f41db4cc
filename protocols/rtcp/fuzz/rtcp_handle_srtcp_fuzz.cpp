// Received RTCP with an SRTCP session: the raw input (which must fail to
// unprotect and be dropped) and the same input protected with the far end's
// key, so that the parser sees it decrypted.
#include "protocols/rtcp/rtcp_session.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
struct Sink : Rtcp::NetworkSender
{
    bool sendMessage(const uint8_t*, size_t) override { return true; }
};

MediaDescription::CryptoLine line()
{
    MediaDescription::CryptoLine l;
    MediaDescription::initCryptoLine(&l);
    l.tag = 1;
    l.profile = srtp_profile_aes128_cm_sha1_80;
    for (uint32_t i = 0; i < l.getKeySaltLength(); ++i)
        l.keySalt[i] = uint8_t(i * 7 + 3);
    return l;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = srtp_init() == srtp_err_status_ok;
    if (!ready)
        return 0;
    static Sink sink;
    static Rtcp::EventHandler handler;
    const MediaDescription::CryptoLine key = line();
    Rtcp::RtcpSession session(&sink, &handler);
    session.setSsrc(0, 0x01020304);
    session.addEncoder(1, 0);
    session.setRxEncryption(&key);
    session.handleRtcpMessage(data, size, 1);

    // The far end: SRTCP needs at least the 8-byte header to protect.
    if (size < 8 || size > Rtcp::RtcpSession::DECRYPTION_BUFFER_SIZE - 64)
        return 0;
    static srtp_t far = nullptr;
    if (far == nullptr)
    {
        srtp_policy_t* policy = key.createPolicy(ssrc_any_outbound, nullptr);
        const bool created = policy != nullptr && srtp_create(&far, policy) == srtp_err_status_ok;
        MediaDescription::CryptoLine::releasePolicy(policy);
        if (!created)
        {
            far = nullptr;
            return 0;
        }
    }
    uint8_t buffer[Rtcp::RtcpSession::DECRYPTION_BUFFER_SIZE + SRTP_MAX_TRAILER_LEN + 4];
    std::memcpy(buffer, data, size);
    int length = int(size);
    if (srtp_protect_rtcp(far, buffer, &length) == srtp_err_status_ok)
        session.handleRtcpMessage(buffer, size_t(length), 2);
    return 0;
}
