// Outside bytes as the identity provider's post: with a first byte below 128
// the rest is the whole form body; otherwise it is the Response XML, wrapped
// in a form the way a browser posts it.
#include <cstdint>
#include <string>

#include "clients/backend/modules/sso_interfaces.h"
#include "clients/backend/saml_manager/saml_manager_impl.h"
#include "common/text_utils/zq_text_encoders.h"

namespace {

// Hands the fuzz body to the parser as the posted data, with a default remote address and a fixed
// handle of 1.
class Request : public Client::Backend::SSORequest
{
public:
    explicit Request(std::string body) : m_body(std::move(body)) {}
    std::string getRequestData() const override { return m_body; }
    IpAddress getRemoteAddr() const override { return IpAddress(); }
    uint32_t getHandle() const override { return 1; }

private:
    std::string m_body;
};

// Swallows every answer, so only crashes and sanitizer findings count.
class Response : public Client::Backend::SSOResponse
{
public:
    void setResponse(uint16_t, const char*) override {}
    void setJsonResponse(uint16_t, nlohmann::json&&) override {}
    void notifyForwardedToServer() override {}
};

// Base64-encodes text and percent-escapes '+', '/' and '=', which a form body would otherwise
// misread. For example, "a?" gives "YT8%3D".
std::string formValue(const std::string& text)
{
    std::string encoded = writeBase64ByteArray(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
    std::string out;
    for (char c : encoded)
        out += c == '+' ? std::string("%2B") : c == '/' ? std::string("%2F") : c == '=' ? std::string("%3D")
                                                                                         : std::string(1, c);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One manager serves the whole run, so the SAML libraries are initialised once. It is never
    // configured, and only the parse helper is driven.
    static std::unique_ptr<Client::Backend::SamlManagerInterface> s_manager = Client::Backend::createSamlManager();
    auto* manager = static_cast<Client::Backend::SamlManagerImpl*>(s_manager.get());
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first byte picks the mode. For example, 0x41 passes the rest through raw, while 0xC8
    // wraps it as a base64 SAMLResponse with a fixed RelayState.
    const std::string body = data[0] < 128 ? rest
                                           : "SAMLResponse=" + formValue(rest) + "&RelayState=" +
                                                 formValue(R"({"username":"a@example.org"})");
    Response response;
    manager->helperParseSSOResponse(Request(body), response);
    return 0;
}
