// Small helpers over Xerces strings and the XMLTooling plugin managers.
#pragma once

#include <memory>
#include <string>

#include <xercesc/util/XercesDefs.hpp>

namespace xmltooling {
class CredentialResolver;
}
namespace opensaml::saml2md {
class MetadataProvider;
}

namespace Client::Backend::XML {

// Throws std::runtime_error "Could not transcode from XMLCh <label>" when the
// transcoder gives nothing (a null string included).
std::string getSafeTranscodedString(const XMLCh* text, const char* label);

// A Xerces copy of text, released by the holder.
struct XercesStringDeleter
{
    void operator()(XMLCh* text) const;
};
using XercesString = std::unique_ptr<XMLCh, XercesStringDeleter>;
// Throws std::runtime_error "Could not transcode to XercesString <label>".
XercesString getSafeXercesString(const std::string& text, const char* label);

// A "File" credential resolver over a key and/or certificate; null when both
// paths are empty. Throws the library's exceptions.
xmltooling::CredentialResolver* buildSimpleResolver(const std::string& keyPath, const std::string& certificatePath);

// An "XML" metadata provider over one file, neither validated nor reloaded;
// null for an empty path. Throws the library's exceptions.
opensaml::saml2md::MetadataProvider* buildSimpleProvider(const std::string& path);

} // namespace Client::Backend::XML
