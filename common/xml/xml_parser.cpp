/*
 * Wraps one expat parser created with namespace processing, forwarding its events to an
 * XmlParserClient with names split into namespace URI and local name. The static handlers find the
 * XmlParser through expat's user data; the element-start handler cuts attribute lists at
 * kMaxAttributes and logs the cut through XmlErrorLogging. parse() splits each chunk into
 * int-sized pieces, keeps a running byte total to turn expat's document-wide index into a
 * chunk-relative error offset, and calls payloadComplete on the final chunk. reset() made during
 * parse() is deferred via m_inParse and m_resetPending, and flush() turns off expat's reparse
 * deferral for one empty parse when the library has that switch.
 */
#include "common/xml/xml_parser.h"

#include "common/logging/logging_interface.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <expat.h>

// Null means attribute cuts go unlogged.
LoggingInterface* XmlErrorLogging = nullptr;

// Newer expat builds (Debian's included) defer re-parsing short chunks; older
// ones have neither the deferral nor the switch. Bound at run time, so one
// build serves either library.
extern "C" XML_Bool XML_SetReparseDeferralEnabled(XML_Parser parser, XML_Bool enabled);
#pragma weak XML_SetReparseDeferralEnabled

namespace Xml
{

namespace
{

// Expat joins a namespace URI and a local name with this separator.
constexpr char kNamespaceSeparator = ' ';

// Largest piece handed to expat at once; its length argument is an int.
constexpr size_t kMaxPiece = INT_MAX / 2;

const XML_Memory_Handling_Suite kPlainHeap = {malloc, realloc, free};

// With a space separator, expat passes a namespaced name as "uri local" and any other name bare;
// for example, "urn:x root" gives ns "urn:x" with ns_length 5 and name "root", while "root" gives
// ns null with length 0.
void splitName(const char* full, const char** ns, size_t* ns_length, const char** name, size_t* name_length)
{
    const char* separator = strchr(full, kNamespaceSeparator);
    if (separator)
    {
        *ns = full;
        *ns_length = static_cast<size_t>(separator - full);
        *name = separator + 1;
    }
    else
    {
        *ns = nullptr;
        *ns_length = 0;
        *name = full;
    }
    *name_length = strlen(*name);
}

// m_parser is held as void*; this casts it back to expat's handle type.
XML_Parser handle(void* parser)
{
    return static_cast<XML_Parser>(parser);
}

} // namespace

// Empty default, so a client may override only the pure virtual callbacks.
void XmlParserClient::bodyData(const char*, size_t)
{
}

void XmlParserClient::elementEnd(const char*, size_t, const char*, size_t)
{
}

XmlParserClient::~XmlParserClient() = default;

XmlParser::XmlParser()
{
    // A non-null separator turns on namespace processing in expat.
    const XML_Char separator[2] = {kNamespaceSeparator, '\0'};
    // m_parser stays null if creation fails, and every method checks for that.
    m_parser = XML_ParserCreate_MM(nullptr, &kPlainHeap, separator);
    installHandlers();
}

XmlParser::~XmlParser()
{
    if (m_parser)
        XML_ParserFree(handle(m_parser));
}

void XmlParser::setClient(XmlParserClient* client)
{
    m_client = client;
}

// Also runs after XML_ParserReset, which clears the handlers that were set.
void XmlParser::installHandlers()
{
    if (!m_parser)
        return;
    XML_Parser p = handle(m_parser);
    // The static handlers cast this user data back to the XmlParser.
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, elementStartHandler, elementEndHandler);
    XML_SetCharacterDataHandler(p, characterDataHandler);
    // These handlers only track m_inCdata; the text inside CDATA still comes through
    // characterDataHandler.
    XML_SetCdataSectionHandler(p, cdataStartHandler, cdataEndHandler);
}

// expat passes attributes as a null-terminated flat array of name and value pairs.
void XmlParser::elementStartHandler(void* user, const char* name, const char** attributes)
{
    XmlParser* self = static_cast<XmlParser*>(user);
    if (!self->m_client)
        return;

    uint32_t total = 0;
    // Counts pairs; with 700 attributes, total is 700 and count is 500.
    while (attributes[2 * total])
        ++total;
    const uint32_t count = total > kMaxAttributes ? kMaxAttributes : total;

    // The list is allocated for each element and freed right after elementStart returns, so the
    // client must not keep the pointer.
    auto* list = static_cast<XmlParserClient::ElementAttribute*>(
        malloc(kMaxAttributes * sizeof(XmlParserClient::ElementAttribute)));
    if (!list)
    {
        // Without the list the element cannot be delivered; stop the document.
        XML_StopParser(handle(self->m_parser), XML_FALSE);
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        XmlParserClient::ElementAttribute& a = list[i];
        splitName(attributes[2 * i], &a.ns, &a.ns_length, &a.name, &a.name_length);
        a.value = attributes[2 * i + 1];
        a.value_length = strlen(a.value);
    }
    if (total > kMaxAttributes && XmlErrorLogging)
        XmlErrorLogging->messageError("%u attributes in XML parsing exceeds maximum %u - remainder discarded for '%s'",
                                      total, kMaxAttributes, name);

    const char* ns;
    size_t ns_length;
    const char* local;
    size_t local_length;
    splitName(name, &ns, &ns_length, &local, &local_length);
    self->m_client->elementStart(ns, ns_length, local, local_length, list, count);
    free(list);
}

void XmlParser::elementEndHandler(void* user, const char* name)
{
    XmlParser* self = static_cast<XmlParser*>(user);
    if (!self->m_client)
        return;
    const char* ns;
    size_t ns_length;
    const char* local;
    size_t local_length;
    splitName(name, &ns, &ns_length, &local, &local_length);
    self->m_client->elementEnd(ns, ns_length, local, local_length);
}

// Zero-length pieces are not passed on.
void XmlParser::characterDataHandler(void* user, const char* data, int length)
{
    XmlParser* self = static_cast<XmlParser*>(user);
    if (self->m_client && length > 0)
        self->m_client->bodyData(data, static_cast<size_t>(length));
}

void XmlParser::cdataStartHandler(void* user)
{
    static_cast<XmlParser*>(user)->m_inCdata = true;
}

void XmlParser::cdataEndHandler(void* user)
{
    static_cast<XmlParser*>(user)->m_inCdata = false;
}

bool XmlParser::parse(const char* data, size_t length, bool final, int* error_code, size_t* error_offset)
{
    // Marks the call as running, so a reset() from any callback, including payloadComplete, is
    // deferred.
    m_inParse = true;
    // Without a parser the call fails and reports XML_ERROR_NO_MEMORY.
    bool ok = m_parser != nullptr;
    if (ok)
    {
        size_t offset = 0;
        do
        {
            // A do-while, so a zero-length chunk still reaches expat and can carry final; only the
            // last piece carries final.
            const size_t piece = length - offset > kMaxPiece ? kMaxPiece : length - offset;
            const bool last = offset + piece == length;
            ok = XML_Parse(handle(m_parser), data + offset, static_cast<int>(piece), final && last) ==
                 XML_STATUS_OK;
            offset += piece;
        } while (ok && offset < length);
    }

    if (!ok)
    {
        if (error_code)
            *error_code = m_parser ? static_cast<int>(XML_GetErrorCode(handle(m_parser))) : XML_ERROR_NO_MEMORY;
        if (error_offset)
        {
            *error_offset = 0;
            // Only the first failure of a document gets a real offset; later failures keep 0.
            if (!m_errorReported && m_parser)
            {
                // expat counts bytes from the start of the document; subtracting the bytes of
                // earlier chunks gives the chunk offset, so index 15 after 9 earlier bytes gives
                // 6.
                const XML_Index index = XML_GetCurrentByteIndex(handle(m_parser));
                if (index >= 0 && static_cast<uint64_t>(index) >= m_total)
                    *error_offset = static_cast<size_t>(static_cast<uint64_t>(index) - m_total);
            }
        }
        m_errorReported = true;
    }

    // The completion callback still counts as inside parse(), so a reset()
    // from it is deferred until the byte count of this chunk is settled.
    if (final && m_client)
        m_client->payloadComplete();
    // Added before any pending reset runs, so the reset's zeroing wins.
    m_total += length;
    m_inParse = false;
    if (m_resetPending)
        resetNow();
    return ok;
}

// Returns true without parsing when there is no parser, the library lacks the switch, or the
// document is finished; returns false once expat holds an error.
bool XmlParser::flush()
{
    if (m_parser == nullptr)
        return true;
    XML_Parser p = handle(m_parser);
    if (XML_GetErrorCode(p) != XML_ERROR_NONE)
        return false;
    // An expat without reparse deferral never holds bytes back.
    if (XML_SetReparseDeferralEnabled == nullptr)
        return true;
    XML_ParsingStatus status;
    XML_GetParsingStatus(p, &status);
    if (status.parsing == XML_FINISHED)
        return true;
    XML_SetReparseDeferralEnabled(p, XML_FALSE);
    // An empty, non-final parse with deferral off makes expat process what it buffered; since it
    // is not final, payloadComplete is not called.
    const bool ok = parse("", 0, false, nullptr, nullptr);
    XML_SetReparseDeferralEnabled(p, XML_TRUE);
    return ok;
}

void XmlParser::reset()
{
    if (m_inParse)
    {
        m_resetPending = true;
        return;
    }
    resetNow();
}

void XmlParser::resetNow()
{
    m_resetPending = false;
    if (m_parser)
        XML_ParserReset(handle(m_parser), nullptr);
    installHandlers();
    m_total = 0;
    m_errorReported = false;
    m_inCdata = false;
}

} // namespace Xml
