#include "libcredcache/reply_decoder.h"

#include "libcredcache/credcache.pb.h"

// The JSON parser still includes the old bind header, which otherwise prints a
// deprecation note in every build; its global placeholders are not used here.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace credcache {

std::string encode_request_frame()
{
    PamRequest request;
    request.set_type(PamRequest::PAMCACHE_DATA);
    const std::string body = request.SerializeAsString();
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.push_back(static_cast<char>((n >> 24) & 0xff));
    frame.push_back(static_cast<char>((n >> 16) & 0xff));
    frame.push_back(static_cast<char>((n >> 8) & 0xff));
    frame.push_back(static_cast<char>(n & 0xff));
    frame += body;
    return frame;
}

std::uint32_t decode_frame_length(const unsigned char header[4])
{
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

ReplyResult decode_reply(const char* data, std::size_t size,
                         boost::property_tree::ptree& image, std::string& error)
{
    PamReply reply;
    if (size > static_cast<std::size_t>(INT32_MAX) ||
        !reply.ParsePartialFromArray(data, static_cast<int>(size)) || !reply.IsInitialized()) {
        // Partial parse and our own check: the library would log a missing field.
        return ReplyResult::Unparsed;
    }
    // The daemon's error value is not examined: the image decides.
    std::istringstream json(reply.value());
    boost::property_tree::ptree parsed;
    try {
        boost::property_tree::read_json(json, parsed);
    } catch (const boost::property_tree::json_parser_error& e) {
        error = e.what();
        return ReplyResult::BadImage;
    }
    image.swap(parsed);
    return ReplyResult::Image;
}

}  // namespace credcache
