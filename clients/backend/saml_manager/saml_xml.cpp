/*
 * Converts text between UTF-8 std::string and Xerces XMLCh strings, and builds a filesystem
 * credential resolver or an XML metadata provider from a small configuration element. The two
 * builders write that element into a temporary document taken from the XMLTooling parser pool and
 * hand it to the matching plugin manager. The Document holder releases the temporary tree when the
 * builder returns, including when the plugin call throws. Every transcoding failure, a caught
 * XMLException included, comes out as std::runtime_error carrying the caller's label. Each builder
 * returns a raw pointer that the caller owns, or null when no path was given.
 */
#include "clients/backend/saml_manager/saml_xml.h"

#include <stdexcept>

#include <saml/SAMLConfig.h>
#include <saml/saml2/metadata/MetadataProvider.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xmltooling/XMLToolingConfig.h>
#include <xmltooling/security/CredentialResolver.h>
#include <xmltooling/util/ParserPool.h>

using namespace xercesc;

namespace Client::Backend::XML {

namespace {

// A parser-pool document released when the holder ends.
struct Document
{
    // The document is created when the holder is constructed, and release() in the destructor
    // frees the whole tree, so the elements the builders append need no freeing of their own.
    DOMDocument* document = xmltooling::XMLToolingConfig::getConfig().getParser().newDocument();
    ~Document()
    {
        // This guard keeps the destructor from calling through a null pointer if the pool gave no
        // document.
        if (document != nullptr)
            document->release();
    }
};

void setAttribute(DOMElement* element, const char* name, const std::string& value)
{
    // The name and the value are both transcoded. The attribute name is passed as the label for
    // both, so an exception names the attribute that failed. Because the attribute has no
    // namespace, setAttributeNS gets null.
    const XercesString attribute = getSafeXercesString(name, name);
    const XercesString text = getSafeXercesString(value, name);
    element->setAttributeNS(nullptr, attribute.get(), text.get());
}

} // namespace

// UTF-8 both ways, whatever the process locale: under the C locale the local
// code page would lose every character outside ASCII.
std::string getSafeTranscodedString(const XMLCh* text, const char* label)
{
    // A null pointer skips the transcoder and reaches the throw below, so callers never get an
    // empty string in place of a missing one.
    if (text != nullptr) {
        try {
            // The text is converted to UTF-8 bytes. length() gives the byte count without the
            // terminator, so the std::string is built from exactly those bytes.
            TranscodeToStr narrow(text, "UTF-8");
            if (narrow.str() != nullptr)
                return std::string(reinterpret_cast<const char*>(narrow.str()), narrow.length());
        } catch (const XMLException&) {
        }
    }
    // This is also reached when the transcoder threw an XMLException or gave a null result, so
    // callers only have to handle std::runtime_error.
    throw std::runtime_error(std::string("Could not transcode from XMLCh ") + label);
}

void XercesStringDeleter::operator()(XMLCh* text) const
{
    // XMLString::release takes a pointer to the pointer and frees the buffer through Xerces'
    // memory manager, which is why the unique_ptr uses this deleter rather than delete.
    XMLString::release(&text);
}

XercesString getSafeXercesString(const std::string& text, const char* label)
{
    try {
        // The size is passed explicitly, so the whole std::string is converted and the terminator
        // plays no part.
        TranscodeFromStr wide(reinterpret_cast<const XMLByte*>(text.c_str()), text.size(), "UTF-8");
        // adopt() takes the buffer away from the transcoder, so the transcoder's destructor leaves
        // it alone and XercesStringDeleter frees it later.
        if (wide.str() != nullptr)
            return XercesString(wide.adopt());
    } catch (const XMLException&) {
    }
    throw std::runtime_error(std::string("Could not transcode to XercesString ") + label);
}

xmltooling::CredentialResolver* buildSimpleResolver(const std::string& keyPath, const std::string& certificatePath)
{
    // When neither path is given the function returns before touching the parser pool or the
    // plugin manager.
    if (keyPath.empty() && certificatePath.empty())
        return nullptr;
    Document holder;
    const XercesString name = getSafeXercesString("CredentialResolver", "CredentialResolver");
    DOMElement* element = holder.document->createElementNS(nullptr, name.get());
    holder.document->appendChild(element);
    // Each attribute is set only when its path is non-empty, so the resolver can be built over a
    // key alone or over a certificate alone.
    if (!keyPath.empty())
        setAttribute(element, "key", keyPath);
    if (!certificatePath.empty())
        setAttribute(element, "certificate", certificatePath);
    // The plugin reads the element while it is being constructed. The holder frees the DOM only
    // after this call has returned, and the returned resolver belongs to the caller.
    return xmltooling::XMLToolingConfig::getConfig().CredentialResolverManager.newPlugin(
        FILESYSTEM_CREDENTIAL_RESOLVER, element, false);
}

opensaml::saml2md::MetadataProvider* buildSimpleProvider(const std::string& path)
{
    // An empty path gives null without building any element.
    if (path.empty())
        return nullptr;
    Document holder;
    const XercesString name = getSafeXercesString("FilesystemMetadataProvider", "FilesystemMetadataProvider");
    DOMElement* element = holder.document->createElementNS(nullptr, name.get());
    holder.document->appendChild(element);
    setAttribute(element, "path", path);
    setAttribute(element, "reloadChanges", "false");
    setAttribute(element, "validate", "false");
    // This child element, of the Inline type, tells the provider how to resolve key information
    // carried inside the metadata itself.
    const XercesString childName = getSafeXercesString("KeyInfoResolver", "KeyInfoResolver");
    DOMElement* child = holder.document->createElementNS(nullptr, childName.get());
    element->appendChild(child);
    setAttribute(child, "type", "Inline");
    setAttribute(child, "keyInfoReferences", "true");
    // The provider is created from the element while the holder still keeps the DOM alive, and the
    // caller owns the result.
    return opensaml::SAMLConfig::getConfig().MetadataProviderManager.newPlugin(XML_METADATA_PROVIDER, element,
                                                                              false);
}

} // namespace Client::Backend::XML
