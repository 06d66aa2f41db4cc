// Request parameters from the outside web server: a name and a value split at
// the first NUL byte, then the header check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/backend/fastcgi/header_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string name = split == std::string::npos ? "HTTP_AUTHORIZATION" : input.substr(0, split);
    const std::string value = split == std::string::npos ? input : input.substr(split + 1);
    Client::Backend::FastCgi::ClientBackendHeaderData headerData;
    headerData.handleHeader(name.data(), name.size(), value.data(), value.size());
    const std::string bearer = "Bearer " + value;
    headerData.handleHeader("HTTP_AUTHORIZATION", 18, bearer.data(), bearer.size());
    ::FastCgi::Response response;
    headerData.getHeaderResponse(&response, 1);
    return 0;
}
