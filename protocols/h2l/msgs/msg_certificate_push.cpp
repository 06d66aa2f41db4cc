/*
 * Codes the certificate push, whose record holds one X509Wrapper. Its setter refuses a certificate
 * whose serialised child would exceed MAX_VALUE_LENGTH, so the certificate fits in one message.
 * The codec writes it at tag 1, and decoding goes back through that setter so the same limit
 * applies on receipt. JSON renders the certificate through Ssl::writeX509.
 */
#include "protocols/h2l/msgs/msg_certificate_push.h"

#include <cassert>

#include "common/zq_ssl/zq_ssl.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::H2L
{
void Certificate::setX509Wrapper(Ssl::X509Wrapper certificate)
{
    // The size is checked before the move, so on a throw the record keeps its previous
    // certificate.
    if (Messages::TLV::getSerialisedSizeX509(certificate) > Messages::MAX_VALUE_LENGTH)
    {
        throw H2LExceptions::LengthExceeded("Certificate::certificate: serialised \"certificate\" cannot exceed "
                                            "MAX_MSG_LEN bytes as it needs to fit in 1 message");
    }
    m_certificate = std::move(certificate);
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_CERTIFICATE = 1;
}

Length CertificatePush::getSerialisedSize() const
{
    // The gateway never sends this message; a push must carry a certificate.
    assert(m_message->getX509Wrapper());
    // The assert works only in builds with assertions enabled.
    return checkedLength(getSerialisedSizeX509(m_message->getX509Wrapper()));
}

void CertificatePush::serialiseValue(ByteVector& out) const
{
    assert(m_message->getX509Wrapper());
    serialiseX509(out, TAG_CERTIFICATE, m_message->getX509Wrapper());
}

JsonObject CertificatePush::toJson() const
{
    JsonObject out = JsonObject::object();
    // The certificate is rendered from the wrapper's raw pointer by Ssl::writeX509.
    out["certificate"] = Ssl::writeX509(m_message->getX509Wrapper().get());
    return out;
}

void CertificatePush::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Decoding goes through the setter, so an oversized received certificate throws
    // LengthExceeded; other tags are ignored.
    if (tag == TAG_CERTIFICATE)
    {
        m_message->setX509Wrapper(deserialiseX509(value, length, "Certificate::certificate"));
    }
}
} // namespace H2LProtocol::Messages
