// Feeds arbitrary bytes to the reply decoding of the credential-cache client:
// a 4-byte length header, then the PamReply body and its JSON image.
#include "libcredcache/reply_decoder.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    const std::uint32_t announced = credcache::decode_frame_length(data);
    const std::size_t available = size - 4;
    const std::size_t body = announced < available ? announced : available;
    boost::property_tree::ptree image;
    std::string error;
    credcache::decode_reply(reinterpret_cast<const char*>(data + 4), body, image, error);
    return 0;
}
