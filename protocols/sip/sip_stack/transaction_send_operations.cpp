// The send operations (prepare one kind of message, then start its
// transmission) and the transmit operations (compose and send at once).
#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/text_writer.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/registrar_provider.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

// Hands out a description this transaction can own. A spare parked in m_spareDescription is
// detached first, so it is handed out at most once, and then overwritten with copyFrom. Only when
// no spare is parked is a fresh clone made. A null description gives null, which callers pass on
// to setSessionDescription, so the message then goes out without a body.
SessionDescription* Transaction::copyOfDescription(const SessionDescription* description)
{
    if (description == nullptr)
        return nullptr;
    SessionDescription* copy = m_spareDescription;
    m_spareDescription = nullptr;
    if (copy == nullptr)
        return description->clone();
    copy->copyFrom(description);
    return copy;
}

void Transaction::sendInvite(const SessionDescription* description)
{
    m_method = METHOD_INVITE;
    setSessionDescription(copyOfDescription(description));
    // CALLING is the state in which Timer A retransmits and Timer B ends the call. It is also the
    // state in which writeCSeqLine still names INVITE rather than ACK.
    setState(TRANSACTION_STATE_CALLING, "sendInvite", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendOk200(const SessionDescription* description)
{
    // With a null description the 200 is written with Content-Length 0 instead of an SDP body.
    setSessionDescription(copyOfDescription(description));
    m_responseCode = 200;
    // INVITE and OPTIONS wait in OK_RETRANSMIT, where Timer G resends the 200 and Timer H sends a
    // BYE if it stays unacknowledged. Any other method completes at once.
    if (m_method == METHOD_INVITE || m_method == METHOD_OPTIONS)
        setState(TRANSACTION_STATE_OK_RETRANSMIT, "sendOk200", __LINE__);
    else
        setState(TRANSACTION_STATE_COMPLETED, "sendOk200", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendAck(const SessionDescription* description)
{
    m_method = METHOD_ACK;
    setSessionDescription(copyOfDescription(description));
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendResponse(unsigned short code)
{
    // For example, 180 leaves the state as it is, and so does 200 to an INVITE. A 202 to a
    // SUBSCRIBE or a 486 to any request moves it to COMPLETED.
    m_responseCode = code;
    // A final answer completes the transaction; a non-INVITE transaction
    // answered 2xx is final too, or it would never end.
    if (code >= 300 || (code >= 200 && m_method != METHOD_INVITE))
        setState(TRANSACTION_STATE_COMPLETED, "sendResponse", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendSessionIntervalTooSmall422()
{
    // Unlike sendResponse(422), the transaction state is left unchanged here. The dispatcher picks
    // the 422 layout, which carries Min-SE.
    m_responseCode = 422;
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendIntervalTooBrief(unsigned int minExpires)
{
    // The flag makes the dispatcher choose the 423 layout with its Min-Expires line and the phrase
    // Interval Too Brief. Without the flag, a 423 reads Subscription Too Brief.
    m_minExpires = minExpires;
    m_intervalTooBrief = true;
    m_responseCode = 423;
    setState(TRANSACTION_STATE_COMPLETED, "sendResponse", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendServiceUnavailable(uint32_t retryAfterSeconds)
{
    // Zero leaves the Retry-After header out of the generic response layout.
    m_retryAfter = retryAfterSeconds;
    sendResponse(503);
}

void Transaction::sendPrack()
{
    m_method = METHOD_PRACK;
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendBye(CALL_END_REASON)
{
    m_method = METHOD_BYE;
    setState(TRANSACTION_STATE_TRYING, "sendBye", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendCancel()
{
    m_method = METHOD_CANCEL;
    setState(TRANSACTION_STATE_TRYING, "sendCancel", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendOptions()
{
    m_method = METHOD_OPTIONS;
    setState(TRANSACTION_STATE_TRYING, "sendOptions", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendUpdate()
{
    m_method = METHOD_UPDATE;
    setState(TRANSACTION_STATE_TRYING, "sendUpdate", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendNegotiate()
{
    m_method = METHOD_NEGOTIATE;
    // Zero is written as the Max-Forwards value for this request.
    m_maxForwards = 0;
    setState(TRANSACTION_STATE_TRYING, "sendNegotiate", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendRegister(bool expires)
{
    // Decides whether writeRegisterToBuffer adds an Expires line carrying m_expires.
    m_expiresPresent = expires;
    m_method = METHOD_REGISTER;
    setState(TRANSACTION_STATE_TRYING, "sendRegister", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendSubscribe(bool expires)
{
    // Decides whether the SUBSCRIBE carries Expires. handleSubscribeSuccess also checks it,
    // together with the response's Expires, to tell an ended subscription from a failed one.
    m_expiresPresent = expires;
    m_method = METHOD_SUBSCRIBE;
    setState(TRANSACTION_STATE_TRYING, "sendSubscribe", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendNotify(unsigned int status)
{
    // A nonzero status becomes a message/sipfrag body holding its status line, unless presence or
    // conference information takes precedence in writeNotifyToBuffer. A status of 0 sends the
    // NOTIFY without a body.
    m_responseCode = status;
    sendNotifyInternal();
}

void Transaction::sendNotifyInternal()
{
    m_method = METHOD_NOTIFY;
    setState(TRANSACTION_STATE_TRYING, "sendNotifyInternal", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendInfo(const OutboundMediaControlData* data)
{
    m_method = METHOD_INFO;
    // A null pointer keeps whatever picture-fast-update flag and value the transaction already
    // held. A C3P message, when present, still takes precedence over them in writeInfoToBuffer.
    if (data != nullptr) {
        m_pictureFastUpdate = data->pictureFastUpdate;
        m_mediaControlValue = data->value;
    }
    setState(TRANSACTION_STATE_TRYING, "sendInfo", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendInfo(const C3p::Message* message)
{
    setC3pMessage(message);
    m_method = METHOD_INFO;
    setState(TRANSACTION_STATE_TRYING, "sendInfo", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::sendUnauthorized()
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    RegistrarProvider* registrar = m_stack->getRegistrarProvider();
    // Without a registrar nothing is sent and the state is left as it was.
    if (registrar == nullptr || !registrar->registrarPresent()) {
        if (logger != nullptr)
            logger->messageWarning("Tried to send 401 Unauthorized with no registrar present");
        return;
    }
    RegistrarChallenge challenge{};
    if (!registrar->getChallenge(&challenge)) {
        if (logger != nullptr)
            logger->messageWarning("Registrar provider could not return authentication challenge");
        // When no challenge can be had, the answer becomes 403 Forbidden. It is written by the
        // generic layout, without WWW-Authenticate.
        m_responseCode = 403;
    } else {
        // The stored realm, nonce and opaque are what writeWwwAuthenticateLine prints in the 401.
        setChallenge(challenge.realm, challenge.nonce, challenge.opaque);
        m_responseCode = 401;
    }
    setState(TRANSACTION_STATE_COMPLETED, "sendResponse", __LINE__);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

bool Transaction::transmitComposed(uint32_t size)
{
    char buffer[16384];
    // The message is composed with capacity min(size, 16384). A size of 20000 gives 16384 and a
    // size of 900 gives 900; a message longer than the capacity is reported as truncated and
    // fails.
    TextBuffer<char> out(buffer, size < sizeof(buffer) ? size : sizeof(buffer));
    if (!writeTransactionToBuffer(&out)) {
        // The failure steps are skipped when the send state already reads FAILED.
        if (m_messageSendState != MESSAGE_SEND_STATE_FAILED)
            sendFailureSteps();
        return false;
    }
    // No silent drop while the next hop is still being looked up.
    if (dnsStateIsResolving())
        return false;
    return sendMessageInternal(buffer, out.getUsed());
}

bool Transaction::transmitAck()
{
    // ACKs are composed into a fixed 8192-byte buffer, with no size given by the caller.
    char buffer[8192];
    TextBuffer<char> out(buffer, sizeof(buffer));
    if (!writeTransactionToBuffer(&out)) {
        if (m_messageSendState != MESSAGE_SEND_STATE_FAILED)
            sendFailureSteps();
        return false;
    }
    // The ACK completes the transaction as soon as it is composed, before the DNS check. It
    // therefore reaches COMPLETED even when this call returns false for a pending lookup.
    if (m_state != TRANSACTION_STATE_COMPLETED)
        setState(TRANSACTION_STATE_COMPLETED, "transmitAck", __LINE__);
    if (dnsStateIsResolving())
        return false;
    return sendMessageInternal(buffer, out.getUsed());
}

} // namespace Sip
