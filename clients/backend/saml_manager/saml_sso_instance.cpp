// Setting an identity provider up from its archive.
#include "clients/backend/saml_manager/saml_sso_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>
#include <saml/SAMLConfig.h>
#include <saml/saml2/metadata/Metadata.h>
#include <saml/saml2/metadata/MetadataCredentialCriteria.h>
#include <saml/saml2/metadata/MetadataProvider.h>
#include <saml/util/SAMLConstants.h>
#include <xmltooling/XMLToolingConfig.h>
#include <xmltooling/exceptions.h>
#include <xmltooling/security/Credential.h>
#include <xmltooling/security/CredentialResolver.h>
#include <xmltooling/security/SignatureTrustEngine.h>
#include <xmltooling/security/X509Credential.h>
#include <xsec/enc/OpenSSL/OpenSSLCryptoX509.hpp>
#include <xsec/enc/XSECCryptoKey.hpp>

#include "clients/backend/saml_manager/domain_key.h"
#include "clients/backend/saml_manager/saml_logging.h"
#include "clients/backend/saml_manager/saml_xml.h"
#include "clients/backend/util/asn1_time.h"
#include "common/logging/logging_interface.h"

using namespace opensaml::saml2md;
using xmltooling::Credential;
using xmltooling::X509Credential;

namespace Client::Backend {

namespace {

constexpr int64_t kMaxMemberSize = 1048576;
// The four member names here are the only ones file() writes into the extraction directory. Each
// is compared against the member's whole path, so a member stored in a folder, such as
// "x/config.json", does not match.
const char* const kConfigJson = "config.json";
const char* const kIdpConfig = "idp_config.xml";
const char* const kSigningKey = "sso_sign.key";
const char* const kEncryptionKey = "sso_encrypt.key";

// Exact string comparison against the four names. A path with a directory part or "..", or any
// other name, is rejected, so files land only directly inside the extraction directory.
bool allowedMember(const std::string& name)
{
    return name == kConfigJson || name == kIdpConfig || name == kSigningKey || name == kEncryptionKey;
}

// Picks the base directory for mkdtemp. The first of TMPDIR, TMP, TEMP and TEMPDIR that is set
// decides the result: an existing directory is used, and anything else gives "." without trying
// the later variables. "/tmp" is used only when none of them is set.
std::string temporaryDirectory()
{
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = getenv(variable);
        if (value != nullptr) {
            struct stat info;
            return stat(value, &info) == 0 && S_ISDIR(info.st_mode) ? std::string(value) : std::string(".");
        }
    }
    return "/tmp";
}

// Returns the string under key, or nullopt when the key is absent or holds a non-string. An empty
// string comes back as a value, so callers can tell a missing field from an empty one. For
// example, {"a": 3} gives nullopt for "a", and {"a": ""} gives "".
std::optional<std::string> stringField(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

// Turns a state into the text getDebug reports. Any value without its own case,
// SAML_SSO_INTERNAL_ERROR included, falls through to "internal error".
const char* samlSSOInstanceStateToString(SamlSSOInstanceState state)
{
    switch (state) {
    case SAML_SSO_CONFIG_JSON_MISSING:
        return "config.json is missing";
    case SAML_SSO_IDP_CONFIG_MISSING:
        return "idp_config.xml is missing";
    case SAML_SSO_METADATA_FAILED:
        return "couldn't load the remote xml metadata";
    case SAML_SSO_CERTIFICATES_INVALID:
        return "certificates in idp metadata check didn't pass validation";
    case SAML_SSO_NO_HTTP_POST_SERVICE:
        return "no http post service found in the remove xml metadata";
    case SAML_SSO_BAD_SIGNING_KEY:
        return "bad signing key";
    case SAML_SSO_BAD_ENCRYPTION_KEY:
        return "bad encryption key";
    case SAML_SSO_MISSING_FIELD:
        return "missing field in the json configuration";
    case SAML_SSO_EMPTY_FIELD:
        return "empty field in the json configuration";
    case SAML_SSO_CONFIGURED:
        return "configured";
    default:
        return "internal error";
    }
}

// Runs reset, so the extraction directory is removed and the cloned idp keys are deleted when the
// instance goes away.
SamlSSOInstance::~SamlSSOInstance()
{
    reset();
}

// Rebuilds the instance from an archive. The steps short-circuit in a fixed order: extract, then
// config.json, then idp metadata, then the local keys. Each loader reads files that extraction
// wrote. m_state starts as internal error, so a step that fails without setting its own state, or
// any caught exception, leaves that value.
void SamlSSOInstance::configure(const std::string& archivePath)
{
    reset();
    m_state = SAML_SSO_INTERNAL_ERROR;
    try {
        if (extractArchive(archivePath) && loadJsonConfig() && loadXMLMetadata() && loadKeys()) {
            m_state = SAML_SSO_CONFIGURED;
            Saml::log().messageInfo("SAML SSO configured, entityId:%s", m_entityId.c_str());
        }
    } catch (const xmltooling::XMLToolingException& e) {
        Saml::log().messageError("Caught xml exception in SAML SSO setup: %s", e.what());
    } catch (const std::exception& e) {
        Saml::log().messageError("Caught exception in SAML SSO setup: %s", e.what());
    } catch (...) {
        Saml::log().messageError("Caught unknown exception in SAML SSO setup");
    }
    // A failure clears every partial result. reset does not touch m_state, so getDebug can still
    // report why configuration failed.
    if (m_state != SAML_SSO_CONFIGURED)
        reset();
}

// Releases everything configure built but leaves m_state alone. m_entityDescriptor points into the
// metadata tree held by the provider, so it is nulled and not deleted.
void SamlSSOInstance::reset()
{
    m_signingResolver.reset();
    m_decryptionResolver.reset();
    m_credentialCriteria.reset();
    m_trustEngine.reset();
    m_entityDescriptor = nullptr;
    m_metadataProvider.reset();
    m_ssoRequestAddress.clear();
    m_entityId.clear();
    m_ssoServiceProviderAddress.clear();
    m_authenticationIdMapping.clear();
    // Deletes the extracted files recursively. The error_code overload is used so that cleanup
    // failures are ignored and this step does not throw.
    if (!m_extractionDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_extractionDirectory, ignored);
        m_extractionDirectory.clear();
    }
    m_supportedDomains.clear();
    // These keys are clones made in loadXMLMetadata and owned by this instance, so each one is
    // deleted here.
    for (XSECCryptoKey* key : m_idpSigningKeys)
        delete key;
    m_idpSigningKeys.clear();
}

// Creates a new private temp directory and passes the archive's members to file() through
// archive->extract(this). It returns true even when members were skipped or failed to save; the
// later loaders detect missing files when they check for them.
bool SamlSSOInstance::extractArchive(const std::string& archivePath)
{
    std::string pattern = temporaryDirectory() + "/XXXXXX";
    // mkdtemp replaces XXXXXX in place inside the string's buffer, so pattern holds the created
    // directory's path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        Saml::log().messageError("Failed creating a temp directory");
        return false;
    }
    // Recorded before the archive is opened, so the reset on an open failure also removes this
    // empty directory.
    m_extractionDirectory = pattern;
    FILE* file = fopen(archivePath.c_str(), "rb");
    if (file == nullptr) {
        Saml::log().messageError("Error opening archive file %s: %s\n", archivePath.c_str(), strerror(errno));
        reset();
        return false;
    }
    ZqArchive::Archive* archive = ZqArchive::Archive::fromFile(file);
    if (archive == nullptr) {
        Saml::log().messageError("Invalid archive format");
        fclose(file);
        return false;
    }
    archive->extract(this);
    archive->destroy();
    fclose(file);
    return true;
}

// Callback the archive invokes for each member. It writes only allowed regular files within the
// size cap. Skips and failures are only logged; extractArchive never learns of them.
void SamlSSOInstance::file(const ZqArchive::ArchiveFile* member)
{
    const std::string path = member->getPathName();
    if (!allowedMember(path) || !member->isRegularFile()) {
        Saml::log().messageInfo("Skipping %s file as it is not allowed", path.c_str());
        return;
    }
    const int64_t size = member->getFileSize();
    // This range check bounds both the buffer allocation and the uint32_t cast passed to
    // getFileData.
    if (size < 0 || size > kMaxMemberSize) {
        Saml::log().messageWarning("Rejecting %s as too large (%lu bytes; max %lu bytes)", path.c_str(),
                                   (unsigned long)size, (unsigned long)kMaxMemberSize);
        return;
    }
    std::vector<uint8_t> bytes(size_t(size), 0);
    const std::string fullPath = m_extractionDirectory + "/" + path;
    // A zero-length member skips getFileData but is still written as an empty file, so
    // checkExtractedFileExists will find it later.
    bool saved = size == 0 || member->getFileData(bytes.data(), uint32_t(size));
    if (saved) {
        // O_NOFOLLOW refuses to write through a symlink at the target name. O_TRUNC makes a
        // repeated member name overwrite the earlier copy, so the last one wins. Mode 0600 limits
        // the file to the process's user.
        const int fd = open(fullPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A short write counts as failure. close is still called whenever open succeeded, and a
        // failing close also marks the save as failed.
        saved = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        if (fd >= 0)
            saved = close(fd) == 0 && saved;
    }
    if (saved)
        Saml::log().messageInfo("Successfully saved %s to %s", path.c_str(), fullPath.c_str());
    else
        Saml::log().messageError("Failed to save %s to %s", path.c_str(), fullPath.c_str());
}

// Tests only that the path exists, not its type. The logged reason comes from the errno left by
// the failed stat.
bool SamlSSOInstance::checkExtractedFileExists(const std::string& name, bool log)
{
    struct stat info;
    if (stat((m_extractionDirectory + "/" + name).c_str(), &info) == 0)
        return true;
    if (log)
        Saml::log().messageError("Couldn't load file %s: %s", name.c_str(),
                                 errno == ENOENT ? "File not found" : strerror(errno));
    return false;
}

// Requires authenticationIdMapping and ssoServiceProviderAddress to be non-empty strings, and
// supportedDomains to be a non-empty array of strings. A parse error or a bad domain entry returns
// false and leaves the internal-error state.
bool SamlSSOInstance::loadJsonConfig()
{
    if (!checkExtractedFileExists(kConfigJson, true)) {
        m_state = SAML_SSO_CONFIG_JSON_MISSING;
        return false;
    }
    nlohmann::json config;
    try {
        std::ifstream in(m_extractionDirectory + "/" + kConfigJson, std::ios::binary);
        config = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception&) {
        Saml::log().messageError("Couldn't parse config");
        return false;
    }
    // A top-level value that is not an object, such as an array, is treated as an empty object. It
    // then reports a missing field instead of failing inside find or operator[].
    if (!config.is_object())
        config = nlohmann::json::object(); // holds none of the fields
    // For each key, missing is checked before empty, and the keys are checked in order. So
    // {"authenticationIdMapping": ""} reports an empty field without looking at
    // ssoServiceProviderAddress.
    for (const char* key : {"authenticationIdMapping", "ssoServiceProviderAddress"}) {
        const std::optional<std::string> value = stringField(config, key);
        if (!value) {
            Saml::log().messageError("Missing field %s in config.json", key);
            m_state = SAML_SSO_MISSING_FIELD;
            return false;
        }
        if (value->empty()) {
            Saml::log().messageError("Empty field %s in config.json", key);
            m_state = SAML_SSO_EMPTY_FIELD;
            return false;
        }
    }
    const auto domains = config.find("supportedDomains");
    if (domains == config.end() || !domains->is_array()) {
        Saml::log().messageError("Missing field supportedDomains in config.json");
        m_state = SAML_SSO_MISSING_FIELD;
        return false;
    }
    if (domains->empty()) {
        Saml::log().messageError("Empty field supportedDomains in config.json");
        m_state = SAML_SSO_EMPTY_FIELD;
        return false;
    }
    // Both keys were confirmed as strings above, so get<std::string> does not throw here.
    m_authenticationIdMapping = config["authenticationIdMapping"].get<std::string>();
    m_ssoServiceProviderAddress = config["ssoServiceProviderAddress"].get<std::string>();
    // Strips trailing slashes so assertionConsumerUrl joins with exactly one slash; "host/sp//"
    // becomes "host/sp". A value made only of slashes, like "///", ends up empty and is rejected
    // just below.
    while (!m_ssoServiceProviderAddress.empty() && m_ssoServiceProviderAddress.back() == '/')
        m_ssoServiceProviderAddress.pop_back();
    if (m_ssoServiceProviderAddress.empty()) {
        Saml::log().messageError("Empty field ssoServiceProviderAddress in config.json");
        m_state = SAML_SSO_EMPTY_FIELD;
        return false;
    }
    // Any non-string element, or an exception from normaliseAndLowerCase, clears the whole set so
    // no partial domain list survives. Because this is a set, domains that normalise to the same
    // text collapse into one entry.
    try {
        for (const nlohmann::json& domain : *domains) {
            if (!domain.is_string())
                throw std::runtime_error("supported domain is not a string");
            m_supportedDomains.insert(normaliseAndLowerCase(domain.get<std::string>()));
        }
    } catch (const std::exception& e) {
        m_supportedDomains.clear();
        Saml::log().messageError("Failed adding the supported domains:%s", e.what());
        return false;
    } catch (...) {
        m_supportedDomains.clear();
        Saml::log().messageError("Failed adding the supported domains");
        return false;
    }
    return true;
}

// Builds a metadata provider from idp_config.xml and chooses the IdP entity. It then records the
// HTTP-POST single sign-on address and entityID, and creates a trust engine. Finally it keeps a
// clone of each signing key whose whole certificate chain is currently valid.
bool SamlSSOInstance::loadXMLMetadata()
{
    if (!checkExtractedFileExists(kIdpConfig, true)) {
        m_state = SAML_SSO_IDP_CONFIG_MISSING;
        return false;
    }
    try {
        // buildSimpleProvider can return null, so init runs only on a real provider. The null case
        // is reported just below.
        m_metadataProvider.reset(XML::buildSimpleProvider(m_extractionDirectory + "/" + kIdpConfig));
        if (m_metadataProvider)
            m_metadataProvider->init();
    } catch (const xmltooling::XMLToolingException& e) {
        Saml::log().messageError("Failed loading identity provider metadata: %s", e.what());
        m_metadataProvider.reset();
        m_state = SAML_SSO_METADATA_FAILED;
        return false;
    }
    if (!m_metadataProvider) {
        Saml::log().messageError("Failed loading identity provider metadata");
        m_state = SAML_SSO_METADATA_FAILED;
        return false;
    }
    // The provider stays locked until the function returns, covering getMetadata, the walk over
    // descriptors and the credential resolve.
    xmltooling::Locker locker(m_metadataProvider.get());
    const xmltooling::XMLObject* root = m_metadataProvider->getMetadata();
    const EntitiesDescriptor* entities = dynamic_cast<const EntitiesDescriptor*>(root);
    const EntityDescriptor* entity = dynamic_cast<const EntityDescriptor*>(root);
    // The metadata root may be a single EntityDescriptor or an EntitiesDescriptor group. Anything
    // else is rejected.
    if (entities == nullptr && entity == nullptr) {
        Saml::log().messageError(
            "Failed finding a suitable EntityDescriptor or EntitiesDescriptor in the idp xml data");
        m_state = SAML_SSO_METADATA_FAILED;
        return false;
    }
    // In a group, the first entity with at least one IDPSSODescriptor is chosen and later ones are
    // ignored. A lone entity with no IdP role is rejected.
    if (entities != nullptr) {
        entity = nullptr;
        for (const EntityDescriptor* candidate : entities->getEntityDescriptors())
            if (!candidate->getIDPSSODescriptors().empty()) {
                entity = candidate;
                break;
            }
    } else if (entity->getIDPSSODescriptors().empty()) {
        entity = nullptr;
    }
    if (entity == nullptr) {
        Saml::log().messageError("No IdP info found in the EntityDescriptor");
        m_state = SAML_SSO_METADATA_FAILED;
        return false;
    }
    m_entityDescriptor = entity;

    // Services missing a binding or location, or not using the HTTP-POST binding, are skipped. The
    // break leaves only the inner loop, so a later IDPSSODescriptor with a POST service replaces
    // the address and criteria.
    for (const IDPSSODescriptor* idp : entity->getIDPSSODescriptors()) {
        for (const SingleSignOnService* service : idp->getSingleSignOnServices()) {
            if (service->getBinding() == nullptr || service->getLocation() == nullptr)
                continue;
            if (XML::getSafeTranscodedString(service->getBinding(), "binding") !=
                samlconstants::SAML20_BINDING_HTTP_POST)
                continue;
            m_ssoRequestAddress = XML::getSafeTranscodedString(service->getLocation(), "location");
            m_credentialCriteria = std::make_shared<MetadataCredentialCriteria>(*idp);
            break;
        }
    }
    if (m_ssoRequestAddress.empty()) {
        Saml::log().messageError("Failed to find HTTP-POST SingleSingOnService in the Identity Provider config");
        m_state = SAML_SSO_NO_HTTP_POST_SERVICE;
        return false;
    }
    if (!m_credentialCriteria) {
        Saml::log().messageError("Failed setting up idp credentials criteria");
        return false;
    }
    m_entityId = entity->getEntityID() != nullptr ? XML::getSafeTranscodedString(entity->getEntityID(), "entityID")
                                                  : std::string();
    if (m_entityId.empty()) {
        Saml::log().messageError("Empty entityID for the selected EntityDescriptor");
        return false;
    }
    // Restricts credential resolution to signing credentials for the chosen entityID.
    m_credentialCriteria->setPeerName(m_entityId.c_str());
    m_credentialCriteria->setUsage(Credential::SIGNING_CREDENTIAL);

    // Creates an explicit-key trust engine plugin. If the result is not a SignatureTrustEngine it
    // is deleted here, because no owner has taken it yet.
    xmltooling::TrustEngine* engine =
        xmltooling::XMLToolingConfig::getConfig().TrustEngineManager.newPlugin(EXPLICIT_KEY_TRUSTENGINE, nullptr,
                                                                               false);
    xmltooling::SignatureTrustEngine* signatureEngine = dynamic_cast<xmltooling::SignatureTrustEngine*>(engine);
    if (signatureEngine == nullptr) {
        delete engine;
        Saml::log().messageError("Failed creating idp trust engine");
        return false;
    }
    m_trustEngine.reset(signatureEngine);

    std::vector<const Credential*> credentials;
    m_metadataProvider->resolve(credentials, m_credentialCriteria.get());
    // A credential is kept only if it is X509, its chain is not empty, and every certificate in
    // the chain is within its validity window right now.
    for (const Credential* credential : credentials) {
        const X509Credential* x509 = dynamic_cast<const X509Credential*>(credential);
        if (x509 == nullptr) {
            Saml::log().messageWarning("Skipping non-x509 credential");
            continue;
        }
        std::string name = "UNKNOWN";
        const std::vector<XSECCryptoX509*>& chain = x509->getEntityCertificateChain();
        if (chain.empty()) {
            Saml::log().messageWarning("Skipping idp credential with no certificates in chain :%s", name.c_str());
            continue;
        }
        bool valid = true;
        for (XSECCryptoX509* certificate : chain) {
            OpenSSLCryptoX509* openssl = dynamic_cast<OpenSSLCryptoX509*>(certificate);
            X509* native = openssl != nullptr ? openssl->getOpenSSLX509() : nullptr;
            if (native == nullptr) {
                Saml::log().messageWarning("Failed obtaining underlying x509 object for idp credential: %s",
                                           name.c_str());
                valid = false;
                break;
            }
            // The subject of the first certificate in the chain labels the later log lines for
            // this credential.
            if (name == "UNKNOWN") {
                char subject[257] = {};
                X509_NAME_oneline(X509_get_subject_name(native), subject, sizeof(subject) - 1);
                name = subject;
            }
            // A nullopt result means the time could not be evaluated, and it is treated as
            // failure. The notAfter time must not already be past, and the notBefore time must
            // already be past.
            const std::optional<bool> ended = Util::is_ASN1_TIME_beforeCurrentTime(X509_get0_notAfter(native));
            if (!ended || *ended) {
                Saml::log().messageWarning("Skipping expired idp certificate in signing certificate chain: %s",
                                           name.c_str());
                valid = false;
                break;
            }
            const std::optional<bool> started = Util::is_ASN1_TIME_beforeCurrentTime(X509_get0_notBefore(native));
            if (!started || !*started) {
                Saml::log().messageWarning("Skipping not-yet valid idp certificate in signing certificate chain: %s",
                                           name.c_str());
                valid = false;
                break;
            }
        }
        if (!valid || credential->getPublicKey() == nullptr)
            continue;
        Saml::log().messageInfo("Validated signing idp credential: %s", name.c_str());
        // The key is cloned so it outlives the credential vector. The instance owns the clone
        // until reset deletes it.
        m_idpSigningKeys.push_back(credential->getPublicKey()->clone());
    }
    // At least one fully valid signing key is required; otherwise configuration fails with the
    // certificates-invalid state.
    if (m_idpSigningKeys.empty()) {
        Saml::log().messageError("No signing credentials validated successfully");
        m_state = SAML_SSO_CERTIFICATES_INVALID;
        return false;
    }
    return true;
}

// The local keys are optional. A missing file is skipped and its resolver stays empty, which
// getDebug reports as false. A file that is present must resolve to a credential, or the matching
// bad-key state is set. The signing key is checked before the encryption key.
bool SamlSSOInstance::loadKeys()
{
    struct KeyFile
    {
        const char* file;
        const char* use;
        SamlSSOInstanceState failure;
        std::shared_ptr<xmltooling::CredentialResolver>* resolver;
    } keys[] = {
        {kSigningKey, "sign", SAML_SSO_BAD_SIGNING_KEY, &m_signingResolver},
        {kEncryptionKey, "encrypt", SAML_SSO_BAD_ENCRYPTION_KEY, &m_decryptionResolver},
    };
    for (const KeyFile& key : keys) {
        if (!checkExtractedFileExists(key.file, false))
            continue;
        try {
            // The resolver is kept even when resolving fails. The reset in configure then clears
            // it.
            key.resolver->reset(XML::buildSimpleResolver(m_extractionDirectory + "/" + key.file, ""));
            const Credential* credential = nullptr;
            if (*key.resolver) {
                // Resolving with null criteria under the resolver's lock takes whatever credential
                // the resolver returns first.
                xmltooling::Locker locker(key.resolver->get());
                credential = (*key.resolver)->resolve(nullptr);
            }
            if (credential == nullptr) {
                Saml::log().messageError("Failed resolving the local keys to %s with", key.use);
                m_state = key.failure;
                return false;
            }
        } catch (const xmltooling::XMLToolingException& e) {
            Saml::log().messageError("Failed resolving the local keys to %s with: %s", key.use, e.what());
            m_state = key.failure;
            return false;
        }
    }
    return true;
}

// An unconfigured instance reports only the error text for its state. A configured one reports the
// loaded values, plus whether each optional local key file was present.
nlohmann::json SamlSSOInstance::getDebug() const
{
    if (m_state != SAML_SSO_CONFIGURED)
        return {{"error", samlSSOInstanceStateToString(m_state)}};
    return {
        {"authenticationIdMapping", m_authenticationIdMapping},
        {"ssoEntityId", m_entityId},
        {"ssoRequestAddress", m_ssoRequestAddress},
        {"ssoServiceProviderAddress", m_ssoServiceProviderAddress},
        {"supportedDomains", m_supportedDomains},
        {"signingKeyConfigured", m_signingResolver != nullptr},
        {"decryptionKeyConfigured", m_decryptionResolver != nullptr},
    };
}

// Appends a fixed path to the stored service provider address. For example, "host/sp" gives
// "host/sp/api/auth/sso/idpResponse". When the instance is not configured, the address is empty
// and only the path is returned.
std::string SamlSSOInstance::assertionConsumerUrl() const
{
    return m_ssoServiceProviderAddress + "/api/auth/sso/idpResponse";
}

} // namespace Client::Backend
