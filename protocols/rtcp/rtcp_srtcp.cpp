// SRTCP contexts of both directions and the send path.
#include "common/logging/logging_interface.h"
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"

namespace Rtcp
{

// Frees the policy, deallocates the libsrtp session, resets the stored line and lifts a refusal,
// so after this call the direction runs in the clear.
void RtcpSession::clearEncryption(bool tx)
{
    srtp_t& session = tx ? m_txSession : m_rxSession;
    srtp_policy_t*& policy = tx ? m_txPolicy : m_rxPolicy;
    MediaDescription::CryptoLine::releasePolicy(policy);
    policy = nullptr;
    if (session != nullptr)
        srtp_dealloc(session);
    session = nullptr;
    MediaDescription::initCryptoLine(tx ? &m_txLine : &m_rxLine);
    (tx ? m_txRefused : m_rxRefused) = false;
}

// The crypto line comes from the far end's SDP: a line that cannot be made
// into a session refuses the direction rather than ending the process, and a
// refused direction never falls back to the clear.
bool RtcpSession::configureEncryption(bool tx, const MediaDescription::CryptoLine* line)
{
    // A null line or the global switch means no encryption, which counts as success.
    if (line == nullptr || rtcp_encryption_disabled != 0)
    {
        clearEncryption(tx);
        return true;
    }
    MediaDescription::CryptoLine& stored = tx ? m_txLine : m_rxLine;
    // For an equal line the session is not rebuilt; the answer tells whether the direction works,
    // so a line that failed before fails again without a new attempt.
    if (MediaDescription::cryptoLinesEqual(line, &stored))
        return !(tx ? m_txRefused : m_rxRefused);
    clearEncryption(tx);
    stored = *line;
    srtp_policy_t*& policy = tx ? m_txPolicy : m_rxPolicy;
    srtp_t& session = tx ? m_txSession : m_rxSession;
    const char* name = tx ? "setTxEncryption" : "setRxEncryption";
    // The policy covers any SSRC, outbound for transmit and inbound for receive.
    policy = line->createPolicy(tx ? ssrc_any_outbound : ssrc_any_inbound, nullptr);
    if (policy == nullptr)
    {
        if (logger != nullptr)
            logger->messageError("%s createPolicy failed", name);
        (tx ? m_txRefused : m_rxRefused) = true;
        return false;
    }
    // On failure both the session and the policy are dropped and the direction is refused, so
    // nothing goes out or comes in unencrypted.
    const srtp_err_status_t create_status = srtp_create(&session, policy);
    if (create_status != srtp_err_status_ok)
    {
        if (logger != nullptr)
            logger->messageError("%s srtp_create failed: %s", name,
                                 MediaDescription::CryptoLine::srtp_error(create_status));
        session = nullptr;
        MediaDescription::CryptoLine::releasePolicy(policy);
        policy = nullptr;
        (tx ? m_txRefused : m_rxRefused) = true;
        return false;
    }
    return true;
}

void RtcpSession::setTxEncryption(const MediaDescription::CryptoLine* line) { configureEncryption(true, line); }
void RtcpSession::setRxEncryption(const MediaDescription::CryptoLine* line) { configureEncryption(false, line); }

// Returns false for a zero length, a refused direction, a protect failure or a missing sender;
// otherwise it returns the sender's answer.
bool RtcpSession::sendMessage(uint8_t* message, size_t length)
{
    if (length == 0)
        return false;
    // The dump shows the message before encryption and is written even when the message is then
    // refused.
    if (m_dumpSent && logger != nullptr)
    {
        logger->messageInfo("Sending RTCP message (length %u):", unsigned(length));
        logger->hexDump(LOG_LEVEL_INFO, message, length, 16);
    }
    if (m_txRefused)
        return false;
    // srtp_protect_rtcp encrypts in place and lengthens the message into the trailer room.
    int protectedLength = int(length);
    if (m_txSession != nullptr)
    {
        if (srtp_protect_rtcp(m_txSession, message, &protectedLength) != srtp_err_status_ok)
        {
            if (logger != nullptr)
                logger->messageError("RTCP encryption failure");
            return false;
        }
    }
    if (m_sender == nullptr)
        return false;
    // The 4-byte prefix written into PREFIX_ROOM holds the channel and the protected length, which
    // does not count the prefix itself.
    if (m_channel != 0)
    {
        put16(message - 4, m_channel);
        put16(message - 2, uint32_t(protectedLength));
        return m_sender->sendMessage(message - 4, size_t(protectedLength) + 4);
    }
    return m_sender->sendMessage(message, size_t(protectedLength));
}

}  // namespace Rtcp
