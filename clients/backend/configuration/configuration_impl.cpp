/*
 * Holds the web configuration that conference servers push. setConfiguration parses the three JSON
 * texts, stores them under "public", "protected" and "private", passes the private part's
 * customisation file records to the file store, and rebuilds the public text with an "ssoEnabled"
 * flag. The getters read the stored tree only after a successful set, and return defaults before
 * one. A logger shared by all instances is set by createConfiguration and dropped by stop.
 */
#include "clients/backend/configuration/configuration_impl.h"

#include "common/logging/logging_interface.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend {

namespace {

// Empty before createConfiguration and after stop; warnings are dropped while it is empty.
std::shared_ptr<::LoggingInterface> s_logger;

void logWarning(const char* format, const ZqGuid* guid = nullptr)
{
    if (!s_logger)
        return;
    // A GUID is passed only with formats that print one through %G.
    if (guid != nullptr)
        s_logger->messageLog(LOG_LEVEL_WARNING, format, guid);
    else
        s_logger->messageLog(LOG_LEVEL_WARNING, format);
}

// One strict parse; nullopt when the text is not a single JSON value.
std::optional<nlohmann::json> parsePart(const std::string& text)
{
    // No callback, no exceptions and no comments allowed. Invalid or empty text, or trailing
    // characters, give a discarded value instead of a throw.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace

void ConfigurationImpl::stop()
{
    s_logger.reset();
}

// m_set is set before refreshSSOEnabled, which does nothing while m_set is false. The protected
// text is kept exactly as received, while the public text is re-serialised with the SSO flag
// added.
bool ConfigurationImpl::setConfiguration(std::string publicPart, std::string protectedPart, std::string privatePart,
                                         const H2LProtocol::PeerId& sender)
{
    // Everything is parsed before anything is stored: a failing part changes nothing.
    std::optional<nlohmann::json> publicValue = parsePart(publicPart);
    if (!publicValue)
        return false;
    // "ssoEnabled" has to be set on the public part, which only an object (or null) can take.
    if (!publicValue->is_object() && !publicValue->is_null())
        return false;
    std::optional<nlohmann::json> protectedValue = parsePart(protectedPart);
    if (!protectedValue)
        return false;
    std::optional<nlohmann::json> privateValue = parsePart(privatePart);
    if (!privateValue)
        return false;

    m_configuration = nlohmann::json::object();
    m_configuration["public"] = std::move(*publicValue);
    m_configuration["protected"] = std::move(*protectedValue);
    m_configuration["private"] = std::move(*privateValue);

    // Errors in the customisation list are logged but never make setConfiguration fail.
    notifyCustomisation(m_configuration["private"], sender);

    m_set = true;
    refreshSSOEnabled();
    m_protectedText = std::move(protectedPart);
    return true;
}

void ConfigurationImpl::notifyCustomisation(const nlohmann::json& privatePart, const H2LProtocol::PeerId& sender)
{
    try {
        if (privatePart.is_null())
            return;
        // A private part that is not an object, or a list that is neither an array nor an object,
        // is reported through the catch below as one warning that names the sender.
        if (!privatePart.is_object())
            throw nlohmann::json::type_error::create(302, "private part is not an object", nullptr);
        auto list = privatePart.find("customisation");
        if (list == privatePart.end())
            return;
        if (!list->is_array() && !list->is_object())
            throw nlohmann::json::type_error::create(302, "customisation is not a list", nullptr);
        // An object's records are taken in member-name order, as the library keeps them.
        for (const nlohmann::json& record : *list) {
            // A record missing a field is skipped with a warning. A fileName or sha256 of the
            // wrong type throws and abandons the rest of the list, but records already passed to
            // the file store stay notified.
            if (!record.is_object() || !record.contains("fileName")) {
                logWarning("Skipping customisation record: Missing field fileName");
                continue;
            }
            if (!record.contains("sha256")) {
                logWarning("Skipping customisation record: Missing field sha256");
                continue;
            }
            if (!record.contains("fileSize")) {
                logWarning("Skipping customisation record: Missing field fileSize");
                continue;
            }
            const std::string fileName = record.at("fileName").get<std::string>();
            const std::string sha256 = record.at("sha256").get<std::string>();
            const nlohmann::json& size = record.at("fileSize");
            // Only non-negative integers are accepted: 42 passes, while -1 and 12.5 throw.
            if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<int64_t>() >= 0))
                throw nlohmann::json::type_error::create(302, "fileSize is not an unsigned integer", nullptr);
            if (modules.fileStore)
                modules.fileStore->fileNotified(fileName, sha256, size.get<uint64_t>(), sender);
        }
    } catch (const nlohmann::json::exception&) {
        logWarning("Configuration from %G had bad customisation file list", &sender);
    }
}

void ConfigurationImpl::refreshSSOEnabled()
{
    if (!m_set)
        return;
    // Assigning a member turns a null public part into an object. So a public part of null, with
    // no SAML manager, becomes {"ssoEnabled":false}.
    nlohmann::json& publicPart = m_configuration["public"];
    publicPart["ssoEnabled"] = modules.samlManager ? modules.samlManager->isSSOEnabled() : false;
    // Never throws on a text that is not UTF-8.
    m_publicText = publicPart.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ConfigurationImpl::getConfigValue(const char* key, bool defaultValue) const
{
    // A dotted key walks the tree from the root: "public.ssoEnabled" reads
    // m_configuration["public"]["ssoEnabled"]. A step through a non-object, a missing member or a
    // leaf that is not a boolean returns defaultValue.
    if (!m_set || key == nullptr)
        return defaultValue;
    const nlohmann::json* node = &m_configuration;
    std::string path(key);
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        const std::string member = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node->is_object())
            return defaultValue;
        auto found = node->find(member);
        if (found == node->end())
            return defaultValue;
        node = &*found;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return node->is_boolean() ? node->get<bool>() : defaultValue;
}

nlohmann::json ConfigurationImpl::getIvrNumbers() const
{
    // Returns JSON null when nothing is set, when the protected part is not an object, or when it
    // has no ivrNumbers. Otherwise it returns a copy of that member.
    if (!m_set)
        return nullptr;
    const nlohmann::json& protectedPart = m_configuration.at("protected");
    if (!protectedPart.is_object())
        return nullptr;
    auto found = protectedPart.find("ivrNumbers");
    return found == protectedPart.end() ? nlohmann::json() : *found;
}

std::unique_ptr<ConfigurationInterface> createConfiguration()
{
    // Each call replaces the logger that every instance shares.
    s_logger = modules.logging ? modules.logging->createLogger("Configuration") : nullptr;
    return std::make_unique<ConfigurationImpl>();
}

} // namespace Client::Backend
