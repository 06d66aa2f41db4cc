// Root type 35: whether the queried token is still valid.
#pragma once

#include "protocols/h2l/msgs/msg_jwt_answer_response.h"

namespace H2LProtocol::H2L
{
// Reply record for root type 35, naming the shared yes/no answer jwtValid.
class JwtValidationQueryResponse : public JwtAnswerResponse
{
public:
    // JwtAnswerResponseMessage uses these as the JSON key and as the field name in decode errors.
    static constexpr const char* ANSWER_KEY = "jwtValid";
    static constexpr const char* ANSWER_FIELD = "JwtValidationQueryResponse::jwtValid";

    const char* getMessageType() const override { return "H2L::JwtValidationQueryResponse"; }

    // Aliases of setAnswer and getAnswer.
    void setJwtValid(bool value) { setAnswer(value); }
    bool getJwtValid() const { return getAnswer(); }
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// Ties the record to root type 35 through the shared template.
class JwtValidationQueryResponse
    : public JwtAnswerResponseMessage<H2L::JwtValidationQueryResponse, TLV::RootTlv::JwtValidationQueryResponse>
{
public:
    using JwtAnswerResponseMessage::JwtAnswerResponseMessage;
};
} // namespace H2LProtocol::Messages
