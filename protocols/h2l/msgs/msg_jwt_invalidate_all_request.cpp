/*
 * TLV coding of the request to invalidate all of one user's tokens: request id as tag 1, user name
 * as string tag 2. Its size grows with the name, so serialising checks the size first.
 */
#include "protocols/h2l/msgs/msg_jwt_invalidate_all_request.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_REQUEST_ID = 1;
constexpr Type TAG_USERNAME = 2;
} // namespace

Length JwtInvalidateAllRequest::getSerialisedSize() const
{
    // Unlike the other JWT messages, the size varies with the user name; checkedLength is where a
    // name too long to frame is refused.
    return checkedLength(SERIALISED_SIZE_UINT32 + getSerialisedSizeString(m_message->getUsername()));
}

void JwtInvalidateAllRequest::serialiseValue(ByteVector& out) const
{
    // Refuses a value too long to frame before appending anything.
    (void)getSerialisedSize();
    serialise_uint32_t(out, TAG_REQUEST_ID, m_message->getRequestId());
    serialiseString(out, TAG_USERNAME, m_message->getUsername());
}

JsonObject JwtInvalidateAllRequest::toJson() const
{
    JsonObject out = JsonObject::object();
    out["username"] = m_message->getUsername();
    addRequestResponseJson(out, *m_message, false);
    return out;
}

void JwtInvalidateAllRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_ID:
        m_message->setRequestId(deserialise_uint32_t(value, length));
        break;
    case TAG_USERNAME:
        // The record's own setUsername stores the name without AuthenticatedMessage's 200-byte
        // limit, since this record does not derive from it.
        m_message->setUsername(deserialiseString(value, length, 0, "JwtInvalidateAllRequest::username"));
        break;
    default:
        break;
    }
}
} // namespace H2LProtocol::Messages
