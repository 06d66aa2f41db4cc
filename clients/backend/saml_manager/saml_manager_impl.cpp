/*
 * Serves the two browser sign-on steps over a map of per-provider instances keyed by file name.
 * configure rebuilds the map from sso_*.zip files. generateSAMLToken maps a username's domain to a
 * key, picks the first configured instance serving it, applies the per-address limit and records
 * the issued request id with its relay state. handleSSOResponse decodes and parses the posted
 * Response, finds the instance again from the relay state, takes the outstanding request it
 * answers and passes the Response to the instance before forwarding an authentication request.
 * createSamlManager initialises the libraries the parser needs, and stop terminates them.
 */
#include "clients/backend/saml_manager/saml_manager_impl.h"
#include "clients/backend/util/json_depth.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <saml/SAMLConfig.h>
#include <saml/saml2/core/Protocols.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLDateTime.hpp>
#include <xmltooling/XMLObjectBuilder.h>
#include <xmltooling/XMLToolingConfig.h>
#include <xmltooling/exceptions.h>
#include <xmltooling/util/ParserPool.h>

#include "clients/backend/modules/sso_interfaces.h"
#include "clients/backend/saml_manager/domain_key.h"
#include "clients/backend/saml_manager/saml_logging.h"
#include "clients/backend/saml_manager/saml_xml.h"
#include "clients/backend/saml_manager/sso_form.h"
#include "common/config_reader/config_reader.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_guid.h"
#include "protocols/h2l/msgs/msg_authentication.h"

// Leak checking (test builds): XMLTooling keeps a few bytes from its start-up
// for the life of the process; they are not ours to free.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    // Suppression patterns follow the sanitizer's leak:<frame> form, one per line.
    return "leak:xmltooling::XMLToolingInternalConfig::init\n";
}

namespace Client::Backend {

namespace {

// The largest accepted form body is 1 MiB (1048576 bytes); a larger post is refused before any
// decoding.
constexpr size_t kMaxPostSize = 1048576;

// Returns everything after the first '@', which may be empty or hold further '@'s. For example,
// "a@b@c" gives "b@c" and "a@" gives "", while text with no '@' gives nullopt.
std::optional<std::string> userDomain(const std::string& username)
{
    const size_t at = username.find('@');
    if (at == std::string::npos)
        return std::nullopt;
    return username.substr(at + 1);
}

// True when two elements carry the same ID: a signature reference could then
// name another element than the one it is checked for.
bool hasDuplicateIds(const xercesc::DOMDocument* document)
{
    // IDs are compared as exact UTF-16 code units, with no trimming or normalisation.
    std::set<std::u16string> seen;
    static const XMLCh kId[] = {'I', 'D', 0};
    // The walk is iterative and pre-order: descend to the first child, otherwise climb until a
    // sibling exists. Climbing past the root ends the loop, so deep documents cost no stack.
    const xercesc::DOMNode* node = document->getDocumentElement();
    while (node != nullptr) {
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            const xercesc::DOMElement* element = static_cast<const xercesc::DOMElement*>(node);
            // Only the unqualified ID attribute counts; an attribute named ID in a namespace is
            // not compared.
            if (element->hasAttributeNS(nullptr, kId)) {
                const XMLCh* id = element->getAttributeNS(nullptr, kId);
                if (!seen.insert(std::u16string(id, id + xercesc::XMLString::stringLen(id))).second)
                    return true;
            }
        }
        if (node->getFirstChild() != nullptr) {
            node = node->getFirstChild();
            continue;
        }
        while (node != nullptr && node->getNextSibling() == nullptr)
            node = node->getParentNode();
        if (node != nullptr)
            node = node->getNextSibling();
    }
    return false;
}

// The object model loses the memory of a date-time attribute it cannot parse,
// so every such attribute is parsed here first and a bad one refuses the
// document before it is unmarshalled.
bool hasBadDateTimes(const xercesc::DOMDocument* document)
{
    // These six attribute names are read as SAML date-times on every element; other attributes are
    // left to the unmarshaller.
    static const char* const kNames[] = {"IssueInstant",        "NotBefore",         "NotOnOrAfter",
                                         "AuthnInstant",        "SessionNotOnOrAfter", "DelegationInstant"};
    const xercesc::DOMNode* node = document->getDocumentElement();
    while (node != nullptr) {
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            const xercesc::DOMElement* element = static_cast<const xercesc::DOMElement*>(node);
            for (const char* name : kNames) {
                const XML::XercesString attribute = XML::getSafeXercesString(name, name);
                if (!element->hasAttributeNS(nullptr, attribute.get()))
                    continue;
                try {
                    // Parsing throws on a malformed value, and an exception of any type counts as
                    // a bad date-time.
                    xercesc::XMLDateTime time(element->getAttributeNS(nullptr, attribute.get()));
                    time.parseDateTime();
                } catch (...) {
                    return true;
                }
            }
        }
        if (node->getFirstChild() != nullptr) {
            node = node->getFirstChild();
            continue;
        }
        while (node != nullptr && node->getNextSibling() == nullptr)
            node = node->getParentNode();
        if (node != nullptr)
            node = node->getNextSibling();
    }
    return false;
}

} // namespace

SamlManagerImpl::~SamlManagerImpl()
{
    // Members are destroyed in reverse declaration order, which would release m_instances last.
    // Clearing it here releases the instances before the registry instead.
    m_instances.clear();
}

void SamlManagerImpl::stop()
{
    // Instances hold library objects, so they go before the libraries are terminated. The logger
    // is dropped so later lines go to the null logger.
    m_instances.clear();
    Saml::setLogger(nullptr);
    // term runs only when init succeeded, and only once: the flag is cleared so a second stop
    // skips it.
    if (m_libraryInitialised) {
        opensaml::SAMLConfig::getConfig().term();
        m_libraryInitialised = false;
    }
}

void SamlManagerImpl::configure(const std::string& directory)
{
    // Configuration starts over, so a removed file also removes its provider, and the map lookup
    // below always builds a fresh instance.
    m_instances.clear();
    m_ssoConfiguredSuccessfully = false;
    try {
        // A locale failure returns with the map empty, so SSO stays disabled and every sign-on
        // request gets 503.
        configureDomainLocale();
    } catch (const std::exception& e) {
        Saml::log().messageError("Caught exception while trying to configure locale : %s", e.what());
        return;
    } catch (...) {
        Saml::log().messageError("Caught unknown exception while trying to configure locale");
        return;
    }

    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(directory, error);
    // A missing directory is the normal no-SSO case and is not logged; any other status error is.
    if (error || !fs::is_directory(status)) {
        if (error && error != std::errc::no_such_file_or_directory)
            Saml::log().messageError("Error while trying to open sso folder %s", error.message().c_str());
    } else {
        fs::directory_iterator it(directory, error);
        // The error-code form of increment ends the loop on the first read error instead of
        // throwing. That error is logged after the loop.
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            std::error_code typeError;
            // Only regular files named sso_*.zip are taken. For example, sso_corp.zip is taken,
            // but corp.zip and sso_corp.tar are not. A status error makes the entry look
            // irregular, so it is skipped.
            if (!fs::is_regular_file(it->status(typeError)) || path.extension() != ".zip" ||
                name.compare(0, 4, "sso_") != 0)
                continue;
            Saml::log().messageInfo("Attempting to configure SSO information from:%s", name.c_str());
            // The file name, extension included, is the instance's key, and key order decides
            // which instance wins a domain that several serve.
            std::unique_ptr<SamlSSOInstance>& instance = m_instances[name];
            if (!instance)
                instance = std::make_unique<SamlSSOInstance>();
            instance->configure(path.string());
            // The flag becomes true once any instance configures, and a later failure does not
            // clear it. Failed instances stay in the map, so isSSOEnabled is true even when none
            // configured.
            if (!m_ssoConfiguredSuccessfully)
                m_ssoConfiguredSuccessfully = instance->isConfigured();
        }
        if (error)
            Saml::log().messageError("Error while trying to open sso folder %s", error.message().c_str());
    }
    // Runs after the map is rebuilt, on every path past the locale check, so the configuration
    // module sees the new SSO state.
    if (modules.configuration)
        modules.configuration->refreshSSOEnabled();
}

std::string SamlManagerImpl::getDebug()
{
    // Starts as an empty object rather than null, so "ssos" is an object even with no instances.
    nlohmann::json ssos = nlohmann::json::object();
    for (const auto& [name, instance] : m_instances)
        ssos[name] = instance->getDebug();
    return nlohmann::json{{"enabled", isSSOEnabled()},
                          {"configuredSuccessfully", isSSOConfiguredSuccessfully()},
                          {"ssos", ssos}}
        .dump();
}

bool SamlManagerImpl::helperVerifyConfiguration(SSOResponse& response)
{
    // Both failures answer 503 before the request body is read.
    if (!modules.configuration || !modules.configuration->isSet()) {
        response.setResponse(503, "Configuration not yet received");
        return false;
    }
    if (m_instances.empty()) {
        response.setResponse(503, "No SSOs configured");
        return false;
    }
    return true;
}

std::map<std::string, std::unique_ptr<SamlSSOInstance>>::iterator
SamlManagerImpl::findInstance(const std::string& domainKey)
{
    // A linear scan in key order; an instance that failed configuration is passed over even when
    // it names the domain.
    for (auto it = m_instances.begin(); it != m_instances.end(); ++it)
        if (it->second->isConfigured() && it->second->supportsDomain(domainKey))
            return it;
    return m_instances.end();
}

void SamlManagerImpl::generateSAMLToken(const SSORequest& request, SSOResponse& response)
{
    if (!helperVerifyConfiguration(response))
        return;
    nlohmann::json body;
    try {
        const std::string text = request.getRequestData();
        // Depth is checked on the raw text before parsing. A too-deep body is turned into a parse
        // error, so the one handler answers 400 for both cases.
        if (!Util::jsonNestingWithin(text))
            throw nlohmann::json::parse_error::create(101, 0, "nested too deep", nullptr);
        body = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        Saml::log().messageError("Could not parse request");
        response.setResponse(400, "Could not parse request");
        return;
    }
    ZqGuid tracingGuid;
    zq_guid_clear(&tracingGuid);
    // Tracing is on only when "trace" is the JSON boolean true. A string "true" or the number 1
    // leaves it off, and the guid stays cleared.
    response.tracing = body.is_object() && body.contains("trace") && body["trace"].is_boolean() &&
                       body["trace"].get<bool>();
    if (response.tracing)
        zq_guid_generate(&tracingGuid);

    const std::optional<std::string> username =
        body.is_object() ? getOptionalJsonValue<std::string>(body, "username") : std::nullopt;
    if (!username) {
        Saml::log().messageError("SSO token request missing username field");
        response.setResponse(400, "SSO token request missing username field");
        return;
    }
    const std::optional<std::string> domain = userDomain(*username);
    if (!domain) {
        Saml::log().messageError("Username without a domain");
        response.setResponse(400, "Username without a domain");
        return;
    }
    std::string domainKey;
    try {
        domainKey = normaliseAndLowerCase(*domain);
    } catch (const std::exception& e) {
        Saml::log().messageError("Failed domain conversion to utf8: %s", e.what());
        response.setResponse(500, "Failed domain processing");
        return;
    }
    if (response.tracing)
        Saml::log().messageInfo("[%G] Attempting to find SSO in SAML Token Request", &tracingGuid);
    const auto found = findInstance(domainKey);
    if (found == m_instances.end()) {
        if (response.tracing)
            Saml::log().messageInfo("[%G] Failed finding an SSO in SAML Token Request", &tracingGuid);
        Saml::log().messageError("Invalid SSO login attempt");
        response.setResponse(404, "Invalid SSO login attempt");
        return;
    }
    if (response.tracing)
        Saml::log().messageInfo("[%G] Matched SSO %s in SAML Token Request", &tracingGuid, found->first.c_str());
    // Refused before the request is built and signed: a flood costs neither.
    const IpAddress remote = request.getRemoteAddr();
    const std::string address = ipAddressToStdString(&remote);
    // The limit is keyed on the caller's address as text.
    if (!m_requests.mayIssue(address)) {
        response.setResponse(503, TOO_MANY_SSO_REQUESTS);
        return;
    }
    std::string requestId;
    // The instance writes its own error response when it fails, so this method only returns.
    std::optional<nlohmann::json> token = found->second->generateSAMLToken(response, &requestId);
    if (!token) {
        if (response.tracing)
            Saml::log().messageInfo("[%G] Failed generating a SAML Token", &tracingGuid);
        return;
    }
    if (response.tracing)
        Saml::log().messageInfo("[%G] Successfully generated SAML Token", &tracingGuid);
    nlohmann::json relayState = {{"username", *username}};
    if (response.tracing)
        relayState["tracingGuid"] = zq_guid_to_std_string(&tracingGuid);
    // The exact dumped text is stored with the request id, and the response step demands the same
    // bytes back. Any change to the relay state must therefore happen before this dump.
    const std::string relayText = relayState.dump();
    // Recorded only after the token exists, so a failed build leaves no outstanding request.
    m_requests.issued(requestId, relayText, found->first, SsoRequestRegistry::Clock::now(), address);
    (*token)["relayState"] = relayText;
    response.setJsonResponse(200, std::move(*token));
}

std::pair<std::shared_ptr<opensaml::saml2p::Response>, std::string>
SamlManagerImpl::helperParseSSOResponse(const SSORequest& request, SSOResponse& response)
{
    const std::string body = request.getRequestData();
    // Size is checked before the body is split or decoded.
    if (body.size() > kMaxPostSize) {
        sendIdpResponseFailure(response, ("Payload too large:" + std::to_string(body.size())).c_str(), 400, false);
        return {};
    }
    // Values are still percent-encoded here, and the map keeps one value per field name.
    const std::map<std::string, std::string> fields = splitFormBody(body);
    const auto relay = fields.find("RelayState");
    if (relay == fields.end() || relay->second.empty()) {
        sendIdpResponseFailure(response, "Missing or empty RelayState parameter in response from IdP", 400, false);
        return {};
    }
    const auto saml = fields.find("SAMLResponse");
    if (saml == fields.end() || saml->second.empty()) {
        sendIdpResponseFailure(response, "Missing or empty SAMLResponse parameter in response from IdP", 400, false);
        return {};
    }
    // Decoding runs in two layers: percent-decoding of the form value first, then base64. A
    // failure in either layer answers with status 500 inside the body.
    const std::optional<std::string> relayEncoded = percentDecode(relay->second);
    const std::optional<std::string> samlEncoded = percentDecode(saml->second);
    if (!relayEncoded || !samlEncoded) {
        sendIdpResponseFailure(response, "Failed url decode of SSO Response", 500, false);
        return {};
    }
    const std::optional<std::string> relayState = base64Decode(*relayEncoded);
    if (!relayState) {
        sendIdpResponseFailure(response, "Failed base64 decoding RelayState", 500, false);
        return {};
    }
    const std::optional<std::string> xml = base64Decode(*samlEncoded);
    if (!xml) {
        sendIdpResponseFailure(response, "Failed base64 decoding SAMLResponse", 500, false);
        return {};
    }

    xercesc::DOMDocument* document = nullptr;
    try {
        std::istringstream stream(*xml);
        // The pool's parsers refuse a DOCTYPE, so no entity is ever expanded.
        document = xmltooling::XMLToolingConfig::getConfig().getParser().parse(stream);
    } catch (const xmltooling::XMLToolingException& e) {
        Saml::log().messageError("Caught xml exception in SAML SSO Response parse: %s", e.what());
        // The exception was logged just above with its detail, so this failure is sent silent.
        sendIdpResponseFailure(response, "Failed to parse SAML SSO Response", 400, true);
        return {};
    }
    // Duplicate IDs and bad date-times are refused on the raw DOM, before any object is built.
    // Each early exit releases the document, which nothing else owns yet.
    if (document == nullptr || document->getDocumentElement() == nullptr || hasDuplicateIds(document) ||
        hasBadDateTimes(document)) {
        if (document != nullptr)
            document->release();
        sendIdpResponseFailure(response, "Failed to parse SAML SSO Response", 400, false);
        return {};
    }
    const xmltooling::XMLObjectBuilder* builder =
        xmltooling::XMLObjectBuilder::getBuilder(document->getDocumentElement());
    // No builder knows the root element, and the document is still unowned, so it is released
    // here.
    if (builder == nullptr) {
        document->release();
        Saml::log().messageError("Failed to create builder object for SAML SSO Response");
        sendIdpResponseFailure(response, "Failed to parse SAML SSO Response", 500, true);
        return {};
    }
    std::unique_ptr<xmltooling::XMLObject> object;
    try {
        // From here the object owns the document.
        object.reset(builder->buildFromDocument(document, true));
    } catch (const std::exception& e) {
        // A failed unmarshalling leaves the document unbound, still ours.
        document->release();
        Saml::log().messageError("Caught xml exception in SAML SSO Response unmarshalling: %s", e.what());
        sendIdpResponseFailure(response, "Failed to parse SAML SSO Response", 400, true);
        return {};
    }
    if (!object) {
        sendIdpResponseFailure(response, "Failed obtaining unmarshalling the Response from the SAML data", 400, false);
        return {};
    }
    // Any other SAML object type, such as an AuthnRequest posted back, is refused; the unique_ptr
    // then frees it.
    opensaml::saml2p::Response* samlResponse = dynamic_cast<opensaml::saml2p::Response*>(object.get());
    if (samlResponse == nullptr) {
        sendIdpResponseFailure(response, "Failed obtaining a Response from the SAML data", 400, false);
        return {};
    }
    // Ownership moves from the unique_ptr to the shared_ptr only once the type is known to be a
    // Response.
    object.release();
    // The relay state is returned decoded but unparsed, and the caller parses it.
    return {std::shared_ptr<opensaml::saml2p::Response>(samlResponse), *relayState};
}

void SamlManagerImpl::handleSSOResponse(const SSORequest& request, SSOResponse& response)
{
    if (!helperVerifyConfiguration(response))
        return;
    // On failure the helper has already answered, so a null Response just ends the request.
    auto [samlResponse, relayText] = helperParseSSOResponse(request, response);
    if (!samlResponse)
        return;
    nlohmann::json relayState;
    try {
        if (!Util::jsonNestingWithin(relayText))
            throw nlohmann::json::parse_error::create(101, 0, "nested too deep", nullptr);
        relayState = nlohmann::json::parse(relayText);
    } catch (const nlohmann::json::exception&) {
        sendIdpResponseFailure(response, "Could not parse request", 400, false);
        return;
    }
    ZqGuid tracingGuid;
    zq_guid_clear(&tracingGuid);
    bool tracing = false;
    // A tracingGuid that is missing or not a string leaves tracing off silently. One that fails to
    // parse is logged and also leaves tracing off.
    if (relayState.is_object() && relayState.contains("tracingGuid") && relayState["tracingGuid"].is_string()) {
        const std::string text = relayState["tracingGuid"].get<std::string>();
        tracing = zq_guid_from_string(&tracingGuid, text);
        if (!tracing) {
            zq_guid_clear(&tracingGuid);
            Saml::log().messageWarning("Failed parsing tracingGuid:%s", text.c_str());
        }
    }
    response.tracing = tracing;

    const std::optional<std::string> username =
        relayState.is_object() ? getOptionalJsonValue<std::string>(relayState, "username") : std::nullopt;
    if (!username) {
        sendIdpResponseFailure(response, "SSO idp response missing username field", 400, false);
        return;
    }
    const std::optional<std::string> domain = userDomain(*username);
    if (!domain) {
        sendIdpResponseFailure(response, "Username without a domain", 400, false);
        return;
    }
    std::string domainKey;
    try {
        domainKey = normaliseAndLowerCase(*domain);
    } catch (const std::exception& e) {
        Saml::log().messageError("Failed domain conversion utf8: %s", e.what());
        sendIdpResponseFailure(response, "Failed domain processing", 500, true);
        return;
    }
    if (tracing)
        Saml::log().messageInfo("[%G] Attempting to find SSO in SAML IDP Response", &tracingGuid);
    const auto found = findInstance(domainKey);
    if (found == m_instances.end()) {
        if (tracing)
            Saml::log().messageInfo("[%G] Failed finding an SSO in SAML IDP Response", &tracingGuid);
        sendIdpResponseFailure(response, "Invalid username in IdP response", 400, false);
        return;
    }
    if (tracing)
        Saml::log().messageInfo("[%G] Matched SSO %s in SAML IDP Response", &tracingGuid, found->first.c_str());

    // The Response must answer a request issued here, still outstanding, by
    // this identity provider and with this relay state; each request once.
    SamlSSOInstance::ExpectedResponse expected;
    expected.registry = &m_requests;
    std::optional<SsoRequestRegistry::Issued> issued;
    // A Response without InResponseTo, or whose value fails to transcode, leaves issued empty and
    // is refused below.
    if (samlResponse->getInResponseTo() != nullptr) {
        try {
            expected.inResponseTo = XML::getSafeTranscodedString(samlResponse->getInResponseTo(), "InResponseTo");
            // Runs before the instance and relay-state checks below, so whatever take does to the
            // entry happens even when those checks refuse the Response.
            issued = m_requests.take(expected.inResponseTo);
        } catch (const std::exception&) {
            issued.reset();
        }
    }
    // Request ids are bound to the instance that issued them, so a Response from one provider
    // cannot answer another provider's request for the same domain.
    if (!issued || issued->instanceName != found->first) {
        sendIdpResponseFailure(response, "SAML Response does not answer an outstanding request", 400, false);
        return;
    }
    // The comparison is byte for byte against the stored text, so JSON with the same content but
    // reordered or re-spaced is refused.
    if (issued->relayState != relayText) {
        sendIdpResponseFailure(response, "RelayState does not match the request", 400, false);
        return;
    }

    // The instance checks status, destination, signatures, conditions and subject confirmation,
    // and writes its own error response on failure.
    const std::optional<std::string> authenticationId =
        found->second->processSSOResponse(samlResponse, response, expected);
    if (!authenticationId) {
        if (tracing)
            Saml::log().messageInfo("[%G] Failed obtaining an authenticationID", &tracingGuid);
        return;
    }
    if (tracing)
        Saml::log().messageInfo("[%G] Successfully obtained authenticationID:%s", &tracingGuid,
                                authenticationId->c_str());

    // Carries the request handle, so the server's answer can be tied back to this browser request.
    // Any setter error answers 500 without forwarding.
    auto authRequest = std::make_unique<H2LProtocol::L2H::AuthRequest>();
    try {
        authRequest->setRequestId(request.getHandle());
        authRequest->setUsername(*username);
        authRequest->setAuthenticationId(*authenticationId);
        authRequest->setLoginType(H2LProtocol::L2H::AuthRequest::LOGIN_SSO);
        authRequest->setRemoteAddress(request.getRemoteAddr());
        if (tracing)
            authRequest->setTracingGuid(tracingGuid);
    } catch (const std::exception& e) {
        Saml::log().messageError("Caught H2L error when populating AuthRequest: %s", e.what());
        sendIdpResponseFailure(response, "Failed populating server message", 500, true);
        return;
    }
    // On success no response is set here, only the forwarded notice. A missing connection and a
    // refused send both answer 503.
    if (modules.hollowgateConnection && modules.hollowgateConnection->sendAuthRequest(std::move(authRequest), nullptr))
        response.notifyForwardedToServer();
    else
        sendIdpResponseFailure(response, "Can't forward auth request", 503, false);
}

std::unique_ptr<SamlManagerInterface> createSamlManager()
{
    auto manager = std::make_unique<SamlManagerImpl>();
    // A failed init is stored as false, so stop will not call term for it; the manager is returned
    // either way.
    manager->m_libraryInitialised = opensaml::SAMLConfig::getConfig().init();
    // Library logging is configured first, so routeLibraryLogging's replacement of the root
    // appenders is what remains in force.
    xmltooling::XMLToolingConfig::getConfig().log_config(nullptr);
    Saml::routeLibraryLogging();
    // Without a logging module, log() stays the null logger.
    if (modules.logging)
        Saml::setLogger(modules.logging->createLogger("SamlManager"));
    return manager;
}

} // namespace Client::Backend
