#pragma once
// Decoding of the daemon's reply, kept apart from the socket so that it can be
// exercised on arbitrary bytes.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace credcache {

// The serialized request that every fetch sends, with its 4-byte length.
std::string encode_request_frame();

// Big-endian length of a frame header (4 bytes).
std::uint32_t decode_frame_length(const unsigned char header[4]);

enum class ReplyResult {
    Image,      // the reply's JSON was read into the tree
    Unparsed,   // not a PamReply: silently unavailable
    BadImage,   // PamReply without a readable JSON value; error holds why
};

// Reads a serialized PamReply and, when it parses, its JSON value. The tree is
// written only on Image.
ReplyResult decode_reply(const char* data, std::size_t size,
                         boost::property_tree::ptree& image, std::string& error);

}  // namespace credcache
