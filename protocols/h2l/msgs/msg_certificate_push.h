// Root type 6: a conference server pushes its X.509 certificate.
#pragma once

#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
class Certificate : public Message
{
public:
    const char* getMessageType() const override { return "H2L::Certificate"; }

    // LengthExceeded when the certificate's child (DER + 4) would not fit
    // 65535 bytes; the old certificate is kept then.
    void setX509Wrapper(Ssl::X509Wrapper certificate);
    Ssl::X509Wrapper getX509Wrapper() const { return m_certificate; }

private:
    Ssl::X509Wrapper m_certificate;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
class CertificatePush : public RecordTlv<H2L::Certificate>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::CertificatePush; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
