// A configuration push from a conference server: three texts split from the
// input at NUL bytes. Nothing may throw out of setConfiguration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/backend/configuration/configuration_impl.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string parts[3];
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2)
            ++part;
        else
            parts[part].push_back(char(data[i]));
    }
    static std::unique_ptr<Client::Backend::ConfigurationInterface> configuration =
        Client::Backend::createConfiguration();
    configuration->setConfiguration(parts[0], parts[1], parts[2], H2LProtocol::PeerId());
    configuration->getConfigValue("public.allowSecrets", false);
    configuration->getIvrNumbers();
    return 0;
}
