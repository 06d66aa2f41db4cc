// Root type 36: whether the token was invalidated.
#pragma once

#include "protocols/h2l/msgs/msg_jwt_answer_response.h"

namespace H2LProtocol::H2L
{
// Reply record for root type 36; the answer itself lives in JwtAnswerResponse, and this class only
// gives it a name.
class JwtInvalidationResponse : public JwtAnswerResponse
{
public:
    // JwtAnswerResponseMessage reads these through its Record parameter, as the JSON key and as
    // the field name in decode errors.
    static constexpr const char* ANSWER_KEY = "jwtInvalidated";
    static constexpr const char* ANSWER_FIELD = "JwtInvalidationResponse::jwtInvalidated";

    const char* getMessageType() const override { return "H2L::JwtInvalidationResponse"; }

    // Named aliases of the shared answer accessors.
    void setJwtInvalidated(bool value) { setAnswer(value); }
    bool getJwtInvalidated() const { return getAnswer(); }
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// Binds the record to root type 36 through the shared template.
class JwtInvalidationResponse
    : public JwtAnswerResponseMessage<H2L::JwtInvalidationResponse, TLV::RootTlv::JwtInvalidationResponse>
{
public:
    using JwtAnswerResponseMessage::JwtAnswerResponseMessage;
};
} // namespace H2LProtocol::Messages
