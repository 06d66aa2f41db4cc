// The sign-on work of one identity provider: the AuthnRequest it is sent, and
// the checks its Response must pass before its identifier is believed.
#include <cmath>
#include <ctime>

#include <saml/SAMLConfig.h>
#include <saml/exceptions.h>
#include <saml/saml2/core/Assertions.h>
#include <saml/saml2/core/Protocols.h>
#include <saml/signature/SignatureProfileValidator.h>
#include <saml/util/SAMLConstants.h>
#include <xercesc/util/XMLString.hpp>
#include <xmltooling/XMLToolingConfig.h>
#include <xmltooling/exceptions.h>
#include <xmltooling/security/Credential.h>
#include <xmltooling/security/CredentialCriteria.h>
#include <xmltooling/security/CredentialResolver.h>
#include <xmltooling/security/SignatureTrustEngine.h>
#include <xmltooling/signature/Signature.h>
#include <xmltooling/util/XMLHelper.h>
#include <xmltooling/validation/ValidatorSuite.h>
#include <xsec/dsig/DSIGConstants.hpp>

#include "clients/backend/modules/sso_interfaces.h"
#include "clients/backend/saml_manager/saml_logging.h"
#include "clients/backend/saml_manager/saml_sso_instance.h"
#include "clients/backend/saml_manager/saml_xml.h"
#include "clients/backend/saml_manager/sso_request_registry.h"
#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_guid.h"

#include <saml/saml2/metadata/MetadataCredentialCriteria.h>
#include <saml/saml2/metadata/MetadataProvider.h>

using namespace opensaml;
using xercesc::XMLString;

namespace Client::Backend {

namespace {

// Strips spaces, tabs, CR and LF from both ends; empty or all-blank text gives "". For example, "
// idp\n" gives "idp".
std::string trimmed(std::string text)
{
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A possibly null attribute, transcoded; empty when absent.
std::string optionalText(const XMLCh* text, const char* label)
{
    return text != nullptr ? XML::getSafeTranscodedString(text, label) : std::string();
}

// Releases a library object when the owner goes, unless it belongs to another.
template <class T>
std::shared_ptr<T> borrowed(T* object)
{
    // The no-op deleter lets assertions that the Response still owns share a vector with decrypted
    // ones the vector does own. Borrowed ones live only as long as the Response.
    return std::shared_ptr<T>(object, [](T*) {});
}

} // namespace

// Failures are reported inside a 200 answer whose JSON carries the text and the intended status.
// The silent flag only skips logging, for callers that already logged more detail.
void sendIdpResponseFailure(SSOResponse& response, const char* text, unsigned short status, bool silent)
{
    if (!silent)
        Saml::log().messageError("%s", text);
    response.setJsonResponse(200, nlohmann::json{{"error", text}, {"statusCode", status}});
}

// Marshals the object into a new document and serialises it. With sign set, it attaches an
// RSA-SHA256 signature and signs with the resolver's signing credential.
template <class T>
bool SamlSSOInstance::samlObjectToString(T* object, std::string& out, bool sign)
{
    xercesc::DOMElement* root = nullptr;
    if (sign) {
        xmlsignature::Signature* signature = xmlsignature::SignatureBuilder::buildSignature();
        if (signature == nullptr) {
            Saml::log().messageError("Failed to create a signature object when marshalling saml object");
            return false;
        }
        signature->setSignatureAlgorithm(DSIGConstants::s_unicodeStrURIRSA_SHA256);
        object->setSignature(signature);
        // The lock spans the marshall call that uses the resolved credential, not just the
        // resolve.
        xmltooling::Locker locker(m_signingResolver.get());
        xmltooling::CredentialCriteria criteria;
        criteria.setUsage(xmltooling::Credential::SIGNING_CREDENTIAL);
        const xmltooling::Credential* credential = m_signingResolver->resolve(&criteria);
        std::vector<xmlsignature::Signature*> signatures(1, signature);
        root = object->marshall(static_cast<xercesc::DOMDocument*>(nullptr), &signatures, credential);
    } else {
        root = object->marshall(static_cast<xercesc::DOMDocument*>(nullptr));
    }
    if (root == nullptr) {
        Saml::log().messageWarning("Error creating root element!");
        return false;
    }
    xmltooling::XMLHelper::serialize(root, out, false);
    return true;
}

std::optional<nlohmann::json> SamlSSOInstance::generateSAMLToken(SSOResponse& response, std::string* requestId)
{
    try {
        // Computed before any object is built, so a failure throws into the handlers below and
        // answers 500.
        const std::string consumerUrl = assertionConsumerUrl();
        ZqGuid guid;
        zq_guid_generate(&guid);
        // Appended rather than "_" + text: gcc 12 at -O3 takes the latter for an overlapping copy.
        std::string id(1, '_');
        // An XML ID may not start with a digit, so the '_' prefix keeps the guid text valid as an
        // ID.
        id += zq_guid_to_std_string(&guid);

        std::unique_ptr<saml2p::AuthnRequest> request(saml2p::AuthnRequestBuilder::buildAuthnRequest());
        if (!request) {
            Saml::log().messageError("Failed to create an authNRequest");
            response.setResponse(500, "Failed to create an authNRequest");
            return std::nullopt;
        }
        saml2::Issuer* issuer = saml2::IssuerBuilder::buildIssuer();
        if (issuer == nullptr) {
            Saml::log().messageError("Failed to create authNRequest: field Issuer");
            response.setResponse(500, "Failed to create authNRequest: field Issuer");
            return std::nullopt;
        }
        request->setIssuer(issuer);
        issuer->setName(XML::getSafeXercesString(m_ssoServiceProviderAddress, "issuer").get());
        request->setID(XML::getSafeXercesString(id, "ID").get());
        request->setVersion(XML::getSafeXercesString("2.0", "Version").get());
        // IssueInstant is the current time in whole seconds.
        request->setIssueInstant(time(nullptr));
        request->setDestination(XML::getSafeXercesString(m_ssoRequestAddress, "destination").get());
        request->setProtocolBinding(XML::getSafeXercesString(samlconstants::SAML20_BINDING_HTTP_POST, "binding").get());
        request->setAssertionConsumerServiceURL(XML::getSafeXercesString(consumerUrl, "consumer").get());
        request->setProviderName(XML::getSafeXercesString("YRK web app", "ProviderName").get());

        std::string xml;
        // The request is signed only when a signing resolver is configured, otherwise it is sent
        // unsigned.
        if (!samlObjectToString(request.get(), xml, m_signingResolver != nullptr)) {
            Saml::log().messageError("Failed to write an authNRequest");
            response.setResponse(500, "Failed to write an authNRequest");
            return std::nullopt;
        }
        // The id is written only after serialisation succeeds, so the caller never records a
        // request that was not produced.
        if (requestId != nullptr)
            *requestId = id;
        // The browser posts body to destination; the caller adds relayState.
        return nlohmann::json{{"body", xml}, {"destination", m_ssoRequestAddress}};
    } catch (const xmltooling::XMLToolingException& e) {
        Saml::log().messageError("Caught xml exception in token creation: %s", e.what());
    } catch (const std::exception& e) {
        Saml::log().messageError("Caught exception in token creation: %s", e.what());
    } catch (...) {
        Saml::log().messageError("Caught unknown exception in token creation");
    }
    // Every exception path reaches this single 500 answer after its log line.
    response.setResponse(500, "Internal server error");
    return std::nullopt;
}

bool SamlSSOInstance::helperValidateSignature(xmlsignature::Signature* signature) const
{
    // Without the trust engine, metadata and criteria, every signature fails. A signed Response is
    // then refused, and unsigned assertions are skipped.
    if (signature == nullptr || !m_trustEngine || !m_metadataProvider || !m_credentialCriteria)
        return false;
    // The signature must sign its own parent, whole (no wrapping, no partial
    // references); only then does checking it say anything about the element.
    try {
        SignatureProfileValidator().validateSignature(*signature);
    } catch (const xmltooling::ValidationException& e) {
        Saml::log().messageWarning("Signature does not follow the SAML signature profile: %s", e.what());
        return false;
    }
    // The metadata provider stays locked for the whole key loop.
    xmltooling::Locker locker(m_metadataProvider.get());
    // Each configured IdP key is tried in turn as the only acceptable public key, and the first
    // that validates wins. The key is cleared from the shared criteria after each try, so none
    // lingers into the next check.
    for (XSECCryptoKey* key : m_idpSigningKeys) {
        m_credentialCriteria->setPublicKey(key);
        const bool valid = m_trustEngine->validate(*signature, *m_metadataProvider, m_credentialCriteria.get());
        m_credentialCriteria->setPublicKey(nullptr);
        if (valid)
            return true;
    }
    return false;
}

// Only confirmation data that is present gets checked. A missing Subject, missing data, or absent
// InResponseTo or Recipient passes. A present value must exactly equal the expected request id or
// our consumer URL.
bool SamlSSOInstance::checkSubjectConfirmation(const saml2::Assertion& assertion,
                                               const ExpectedResponse& expected) const
{
    const saml2::Subject* subject = assertion.getSubject();
    if (subject == nullptr)
        return true;
    for (const saml2::SubjectConfirmation* confirmation : subject->getSubjectConfirmations()) {
        const saml2::SubjectConfirmationDataType* data =
            dynamic_cast<const saml2::SubjectConfirmationDataType*>(confirmation->getSubjectConfirmationData());
        if (data == nullptr)
            continue;
        if (data->getInResponseTo() != nullptr &&
            XML::getSafeTranscodedString(data->getInResponseTo(), "InResponseTo") != expected.inResponseTo)
            return false;
        if (data->getRecipient() != nullptr &&
            XML::getSafeTranscodedString(data->getRecipient(), "Recipient") != assertionConsumerUrl())
            return false;
    }
    return true;
}

std::vector<std::shared_ptr<saml2::Assertion>>
SamlSSOInstance::helperGetVerifiedSamlAssertions(SSOResponse& response,
                                                 std::shared_ptr<saml2p::Response> samlResponse,
                                                 const ExpectedResponse& expected)
{
    std::vector<std::shared_ptr<saml2::Assertion>> accepted;
    // A valid Response signature covers every assertion inside it, so the per-assertion signature
    // check is skipped. Likewise, a checked Response issuer spares the per-assertion issuer check.
    bool signedResponse = false;
    bool issuerChecked = false;
    // An unsigned Response is allowed. Its assertions must then each carry a valid signature or be
    // skipped.
    if (samlResponse->getSignature() != nullptr) {
        if (!helperValidateSignature(samlResponse->getSignature())) {
            sendIdpResponseFailure(response, "Failed validating the SAML signature on the Response object", 400,
                                   false);
            return {};
        }
        signedResponse = true;
        if (samlResponse->getIssuer() != nullptr) {
            const std::string issuer =
                trimmed(optionalText(samlResponse->getIssuer()->getName(), "Issuer"));
            if (issuer != m_entityId) {
                Saml::log().messageError("Unknown entityID in the SAML Response Issuer field: %s", issuer.c_str());
                sendIdpResponseFailure(response, "Failed validating the SAML issuer on the Response object", 400,
                                       false);
                return {};
            }
            issuerChecked = true;
        }
    }

    std::vector<std::shared_ptr<saml2::Assertion>> candidates;
    // Plain assertions stay owned by the Response, while decrypted ones are owned by their
    // shared_ptr.
    for (saml2::Assertion* assertion : samlResponse->getAssertions())
        candidates.push_back(borrowed(assertion));
    // Without a decryption resolver, encrypted assertions are left out and only noted when nothing
    // else passes.
    if (m_decryptionResolver) {
        xmltooling::Locker locker(m_decryptionResolver.get());
        for (saml2::EncryptedAssertion* encrypted : samlResponse->getEncryptedAssertions()) {
            std::unique_ptr<xmltooling::XMLObject> decrypted;
            try {
                // Any decryption failure refuses the whole Response, not just that assertion.
                decrypted.reset(encrypted->decrypt(*m_decryptionResolver, nullptr, nullptr));
            } catch (const std::exception& e) {
                Saml::log().messageError("Failed decrypting SAML EncryptedAssertion: %s", e.what());
                sendIdpResponseFailure(response, "Failed decrypting SAML EncryptedAssertion", 400, true);
                return {};
            }
            saml2::Assertion* assertion = dynamic_cast<saml2::Assertion*>(decrypted.get());
            if (assertion == nullptr) {
                sendIdpResponseFailure(response, "Failed decrypting SAML EncryptedAssertion", 400, false);
                return {};
            }
            decrypted.release();
            candidates.push_back(std::shared_ptr<saml2::Assertion>(assertion));
        }
    }

    // One clock reading serves every assertion.
    const time_t now = time(nullptr);
    for (const std::shared_ptr<saml2::Assertion>& assertion : candidates) {
        // An unsigned assertion in an unsigned Response is skipped, but a signed one whose
        // signature fails refuses the whole Response.
        if (!signedResponse) {
            if (assertion->getSignature() == nullptr)
                continue;
            if (!helperValidateSignature(assertion->getSignature())) {
                sendIdpResponseFailure(response, "Failed validating the SAML signature in an assertion", 400, false);
                return {};
            }
        }
        // An assertion without an Issuer is skipped, while one with a different Issuer refuses the
        // whole Response.
        if (!issuerChecked) {
            if (assertion->getIssuer() == nullptr) {
                Saml::log().messageInfo("Skipping assertion without an Issuer field");
                continue;
            }
            const std::string issuer = trimmed(optionalText(assertion->getIssuer()->getName(), "Issuer"));
            if (issuer != m_entityId) {
                Saml::log().messageError("Unknown entityID in the SAML Assertion Issuer field: %s", issuer.c_str());
                sendIdpResponseFailure(response, "Unknown entityID in the SAML Assertion Issuer field", 400, true);
                return {};
            }
        }
        const saml2::Conditions* conditions = assertion->getConditions();
        if (conditions != nullptr) {
            // The valid window is [NotBefore, NotOnOrAfter) in whole seconds. For example,
            // NotOnOrAfter equal to now is expired and logged as 1 second late, while NotBefore
            // equal to now passes.
            if (conditions->getNotBefore() != nullptr && conditions->getNotBeforeEpoch() > now) {
                Saml::log().messageInfo("skipping SAML Assertion not yet valid (by %.4f seconds)",
                                        double(conditions->getNotBeforeEpoch() - now));
                continue;
            }
            if (conditions->getNotOnOrAfter() != nullptr && conditions->getNotOnOrAfterEpoch() <= now) {
                Saml::log().messageInfo("skipping SAML Assertion expired (by %.4f seconds)",
                                        double(now - conditions->getNotOnOrAfterEpoch() + 1));
                continue;
            }
            bool audienceOk = true;
            // Every AudienceRestriction must list our service provider address among its
            // audiences. Restrictions are combined with AND and audiences within one with OR, so a
            // Conditions element with no restrictions passes.
            for (const saml2::AudienceRestriction* restriction : conditions->getAudienceRestrictions()) {
                bool found = false;
                for (const saml2::Audience* audience : restriction->getAudiences())
                    found = found || trimmed(optionalText(audience->getAudienceURI(), "Audience")) ==
                                         m_ssoServiceProviderAddress;
                audienceOk = audienceOk && found;
            }
            if (!audienceOk) {
                Saml::log().messageInfo("Skipping assertion without us in the allowed audience");
                continue;
            }
        }
        // Server-side state: the assertion answers our request, is meant for
        // our consumer URL, and has not logged anyone in before.
        if (!checkSubjectConfirmation(*assertion, expected)) {
            sendIdpResponseFailure(response, "SAML Assertion is not confirmed for this request", 400, false);
            return {};
        }
        // Assertion ids reach the registry only after every other check passes, so a skipped
        // assertion is not recorded as used.
        const std::string assertionId = optionalText(assertion->getID(), "ID");
        if (expected.registry != nullptr && !expected.registry->acceptAssertion(assertionId)) {
            sendIdpResponseFailure(response, "SAML Assertion was already used", 400, false);
            return {};
        }
        accepted.push_back(assertion);
    }
    // The warning about skipped encrypted assertions appears only when no assertion passed.
    if (accepted.empty()) {
        if (!m_decryptionResolver && !samlResponse->getEncryptedAssertions().empty())
            Saml::log().messageWarning("EncryptedAssertions were skipped because no encryption keys are configured");
        sendIdpResponseFailure(response, "No assertions passed the validation", 400, false);
    }
    return accepted;
}

std::optional<std::string> SamlSSOInstance::processSSOResponse(std::shared_ptr<saml2p::Response> samlResponse,
                                                               SSOResponse& response,
                                                               const ExpectedResponse& expected)
{
    try {
        // "UNKNOWN" only labels the log line, because the caller already matched the request id.
        const std::string inResponseTo =
            samlResponse->getInResponseTo() != nullptr
                ? XML::getSafeTranscodedString(samlResponse->getInResponseTo(), "InResponseTo")
                : std::string("UNKNOWN");
        const saml2p::Status* status = samlResponse->getStatus();
        if (status == nullptr) {
            sendIdpResponseFailure(response, "Status field not found in SAMLResponse", 500, false);
            return std::nullopt;
        }
        if (status->getStatusCode() == nullptr || status->getStatusCode()->getValue() == nullptr) {
            sendIdpResponseFailure(response, "Status code not found in SAMLResponse", 500, false);
            return std::nullopt;
        }
        // Only the top-level status code is compared. A non-success value is logged with the
        // request id and answered as 401 silently.
        if (!XMLString::equals(status->getStatusCode()->getValue(), saml2p::StatusCode::SUCCESS)) {
            const std::string value =
                trimmed(XML::getSafeTranscodedString(status->getStatusCode()->getValue(), "status"));
            Saml::log().messageError("SAML Authentication request %s failed with reason: %s", inResponseTo.c_str(),
                                     value.c_str());
            sendIdpResponseFailure(response, "Authentication failed", 401, true);
            return std::nullopt;
        }
        // The Response, when it names where it goes, must name us.
        if (samlResponse->getDestination() != nullptr &&
            XML::getSafeTranscodedString(samlResponse->getDestination(), "Destination") != assertionConsumerUrl()) {
            sendIdpResponseFailure(response, "SAML Response Destination is not this service", 400, false);
            return std::nullopt;
        }

        const std::vector<std::shared_ptr<saml2::Assertion>> assertions =
            helperGetVerifiedSamlAssertions(response, samlResponse, expected);
        // The helper has already answered when it returns no assertions.
        if (assertions.empty())
            return std::nullopt;
        // The id comes from the first attribute whose FriendlyName or Name equals the mapping, in
        // assertion, statement and attribute order. Only the text of its first value is used.
        for (const std::shared_ptr<saml2::Assertion>& assertion : assertions)
            for (const saml2::AttributeStatement* statement : assertion->getAttributeStatements())
                for (const saml2::Attribute* attribute : statement->getAttributes()) {
                    const bool matches =
                        (attribute->getFriendlyName() != nullptr &&
                         XML::getSafeTranscodedString(attribute->getFriendlyName(), "FriendlyName") ==
                             m_authenticationIdMapping) ||
                        (attribute->getName() != nullptr &&
                         XML::getSafeTranscodedString(attribute->getName(), "Name") == m_authenticationIdMapping);
                    if (!matches)
                        continue;
                    // A matching attribute with no values throws into the handler below, which
                    // answers 500 instead of searching further.
                    if (attribute->getAttributeValues().empty())
                        throw std::runtime_error("mapped attribute has no value");
                    return XML::getSafeTranscodedString(attribute->getAttributeValues().front()->getTextContent(),
                                                        "AttributeValue");
                }
        sendIdpResponseFailure(response, "No authenticationId mapped element found in signed SAML Assertions", 400,
                               false);
        return std::nullopt;
    } catch (const xmltooling::XMLToolingException& e) {
        Saml::log().messageError("Caught xml exception in idp response processing: %s", e.what());
    } catch (const std::exception& e) {
        Saml::log().messageError("Caught exception in idp response processing: %s", e.what());
    } catch (...) {
        Saml::log().messageError("Caught unknown exception in idp response processing");
    }
    // Reached only through an exception; every normal path returns inside the try.
    sendIdpResponseFailure(response, "Internal server error", 500, true);
    return std::nullopt;
}

} // namespace Client::Backend
