/*
 * Handles POST requests to the join API. It parses the JSON body, decides what kind of caller this
 * is, builds a join message and forwards it over the conference-server connection. postFn picks
 * the path: a caller with a verified username and a "guid" field joins as a member, one without
 * "guid" joins as a visitor, and a caller with no username joins as a guest. Guest and visitor
 * joins share the meeting checks, which read each field only while its configuration flag is on.
 * Every path either writes a plain-text refusal or sets the response code to 0 once the join is
 * forwarded.
 */
#include "clients/backend/fastcgi/join_api.h"

#include "clients/backend/fastcgi/fastcgi_impl.h"
#include "clients/backend/fastcgi/request_body.h"
#include "common/logging/logging_interface.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_join_request.h"

namespace Client::Backend::FastCgi {

namespace {

const char* const PARAMETER_INVALID = "Join parameter invalid";
const char* const BAD_IDENTITY = "Bad verifiable identity provided";

bool configFlag(const char* key)
{
    // Every flag read here defaults to false, so a key missing from the configuration turns its
    // feature off. This relies on modules.configuration being set, which postFn checks before any
    // join path runs.
    return modules.configuration->getConfigValue(key, false);
}

// The meeting fields of a guest or visitor join, each read only while its flag is on.
bool readOptionalParams(const nlohmann::json& body, H2LProtocol::L2H::BaseNonMemberJoinRequest& request,
                        ::FastCgi::Response* response)
{
    // A missing or ill-typed required field is raised as a MessageException. Any MessageException
    // thrown in this block lands in the single catch below, so every problem gives the same 400.
    try {
        std::string text;
        if (configFlag("public.resolveVestryUris")) {
            if (!stringWithDefault(body, "uri", &text))
                throw H2LExceptions::MessageException("uri");
            request.setUri(text);
        }
        if (configFlag("public.allowSecrets")) {
            if (!stringWithDefault(body, "secret", &text))
                throw H2LExceptions::MessageException("secret");
            request.setSecret(text);
        }
        if (configFlag("public.resolveVestryCallIds")) {
            if (!stringWithDefault(body, "numericId", &text))
                throw H2LExceptions::MessageException("numericId");
            request.setNumericId(text);
        }
        if (configFlag("public.allowPasscodes")) {
            // A passcode stays optional even while passcodes are allowed. When one is present, it
            // is stored and also marked as provided.
            if (auto passcode = optionalString(body, "passcode")) {
                request.setPasscode(std::move(*passcode));
                request.setPasscodeProvided(true);
            }
        }
    } catch (const H2LExceptions::MessageException&) {
        setPlainResponse(response, 400, PARAMETER_INVALID);
        return false;
    }
    return true;
}

// Steps shared by guest and visitor joins after their own fields.
bool checkMeeting(const nlohmann::json& body, H2LProtocol::L2H::BaseNonMemberJoinRequest& request,
                  ::FastCgi::Response* response)
{
    if (!readOptionalParams(body, request, response))
        return false;
    // Exactly one of uri and numericId must be set. Both set and both empty are each refused with
    // 400.
    if (request.getUri().empty() == request.getNumericId().empty()) {
        setPlainResponse(response, 400, "Join requires exactly one of uri and numericId");
        return false;
    }
    // A secret and a passcode exclude each other. Either one alone passes, and so does neither.
    if (!request.getSecret().empty() && !request.getPasscode().empty()) {
        setPlainResponse(response, 400, "Join requires at most one of secret and passcode");
        return false;
    }
    return true;
}

bool forward(const char* kind, std::unique_ptr<H2LProtocol::L2H::JoinRequest> request)
{
    std::string note;
    // The note filled by the connection is discarded. A missing connection counts as a failed
    // forward, so the caller answers 503.
    return modules.hollowgateConnection && modules.hollowgateConnection->forwardJoinRequest(kind, std::move(request), &note);
}

} // namespace

void ForwardingJoinCallHandler::postFn(const ::FastCgi::Request& request, const ClientBackendHeaderData& data,
                                       uint32_t requestId, ::FastCgi::Response* response)
{
    // Tracing is added before any check, so refusals carry it as well.
    addTracingToResponse(response, data.m_traceGuid);
    if (!modules.configuration || !modules.configuration->isSet())
        return setPlainResponse(response, 503, NOT_RECEIVED_TEXT);
    if (request.getRequestData().empty())
        return setPlainResponse(response, 400, "No request data");
    const std::optional<nlohmann::json> body = parseRequestBody(request.getRequestData());
    if (!body)
        return setPlainResponse(response, 400, "Could not parse request");

    const auto logger = moduleLogger();
    // Any verified username, including one from a guest token, selects the member or visitor path.
    // Requests without one join as guests.
    if (!data.m_username.empty()) {
        if (!zq_guid_null(&data.m_traceGuid) && logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] New join call request from %I:%u, session: %s", &data.m_traceGuid,
                               &request.getRemoteAddr(), unsigned(request.getRemotePort()), data.m_jwtId.c_str());
        // Any "guid" field selects the member path. handleMember then refuses it if it is not GUID
        // text.
        if (optionalString(*body, "guid"))
            return handleMember(requestId, *body, data.m_traceGuid, data.m_username, response);
        return handleVisitor(requestId, *body, data.m_traceGuid, data.m_username, response);
    }
    // Anonymous callers have no token trace GUID, so here tracing can come only from the body's
    // "trace" flag.
    ZqGuid tracing{};
    if (isTrue(*body, "trace")) {
        zq_guid_generate(&tracing);
        if (logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] New guest join call request from %I:%u", &tracing,
                               &request.getRemoteAddr(), unsigned(request.getRemotePort()));
    }
    handleGuest(requestId, *body, tracing, response);
}

void ForwardingJoinCallHandler::handleGuest(uint32_t requestId, const nlohmann::json& body, const ZqGuid& tracing,
                                            ::FastCgi::Response* response)
{
    // Checked before the body is read, so with the flag off the answer is 404 whatever the body
    // holds.
    if (!configFlag("public.allowUnauthenticatedGuests"))
        return setPlainResponse(response, 404, "Feature not enabled");
    auto join = std::make_unique<H2LProtocol::L2H::GuestJoinRequest>();
    join->setRequestId(requestId);
    join->setTracingGuid(tracing);
    auto displayName = optionalString(body, "displayName");
    auto userAgent = optionalString(body, "userAgent");
    // Both fields are required. If either is missing, the same 400 is returned.
    if (!displayName || !userAgent)
        return setPlainResponse(response, 400, "Join missing displayName and/or userAgent");
    try {
        join->setDisplayName(std::move(*displayName));
        join->setUserAgentString(std::move(*userAgent));
    } catch (const H2LExceptions::MessageException&) {
        return setPlainResponse(response, 400, "User agent or display name too long");
    }
    if (!checkMeeting(body, *join, response))
        return;
    if (!forward("GUEST_JOIN", std::move(join)))
        return setPlainResponse(response, 503, "Cannot forward guest join request");
    // Code 0 is set only after a successful forward. Every earlier return has already written its
    // refusal.
    response->code = 0;
}

void ForwardingJoinCallHandler::handleVisitor(uint32_t requestId, const nlohmann::json& body, const ZqGuid& tracing,
                                              const std::string& username, ::FastCgi::Response* response)
{
    auto join = std::make_unique<H2LProtocol::L2H::VisitorJoinRequest>();
    join->setRequestId(requestId);
    try {
        // A username the message refuses is treated as a bad identity (401), not as a bad body
        // (400).
        join->setUsername(username);
    } catch (const H2LExceptions::MessageException&) {
        return setPlainResponse(response, 401, BAD_IDENTITY);
    }
    auto userAgent = optionalString(body, "userAgent");
    if (!userAgent)
        return setPlainResponse(response, 400, "Member join missing userAgent");
    try {
        join->setUserAgentString(std::move(*userAgent));
    } catch (const H2LExceptions::MessageException&) {
        return setPlainResponse(response, 400, "User agent too long");
    }
    join->setTracingGuid(tracing);
    if (!checkMeeting(body, *join, response))
        return;
    if (!forward("VISITOR_JOIN", std::move(join)))
        return setPlainResponse(response, 503, "Cannot forward visitor join request");
    response->code = 0;
}

void ForwardingJoinCallHandler::handleMember(uint32_t requestId, const nlohmann::json& body, const ZqGuid& tracing,
                                             const std::string& username, ::FastCgi::Response* response)
{
    auto join = std::make_unique<H2LProtocol::L2H::MemberJoinRequest>();
    join->setRequestId(requestId);
    try {
        join->setUsername(username);
    } catch (const H2LExceptions::MessageException&) {
        return setPlainResponse(response, 401, BAD_IDENTITY);
    }
    join->setTracingGuid(tracing);
    std::string guidText;
    ZqGuid member{};
    // A "guid" that is not GUID text is refused like one of the wrong type.
    if (!stringWithDefault(body, "guid", &guidText) || !zq_guid_from_string(&member, guidText))
        return setPlainResponse(response, 400, PARAMETER_INVALID);
    join->setGuid(member);
    auto userAgent = optionalString(body, "userAgent");
    if (!userAgent)
        return setPlainResponse(response, 400, "Member join missing userAgent");
    try {
        join->setUserAgentString(std::move(*userAgent));
    } catch (const H2LExceptions::MessageException&) {
        return setPlainResponse(response, 400, "User agent too long");
    }
    // Member joins skip checkMeeting, so no uri, secret, numericId or passcode is read from the
    // body.
    if (!forward("MEMBER_JOIN", std::move(join)))
        return setPlainResponse(response, 503, "Cannot forward member join request");
    response->code = 0;
}

} // namespace Client::Backend::FastCgi
