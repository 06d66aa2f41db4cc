/*
 * Runs a byte-at-a-time state machine over a multipart body. It matches the opening delimiter,
 * reads each part's header lines through the Rfc822Parser base, then streams the part's bytes to
 * an owner while watching for the next delimiter, and stops after a closing "--" line. Before each
 * part's headers the owner gets multipartBoundaryStart; it gets multipartContentType for a
 * Content-Type header, multipartData for body runs, multipartBoundaryEnd when the next delimiter
 * matches, and multipartComplete at the close. The mixed state passes only application/sdp parts
 * to the shared SDP parser, while the alternative state passes every part; each keeps the
 * description of its last part. setBoundary and setOwner must precede processData, and resetParser
 * clears the delimiter so the next body can set a new one.
 */
#include "protocols/sip/sip_message/multipart_parser.h"

#include "common/session_description/session_description.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sdp/sdp_parser.h"

#include <cstring>

namespace Sip
{

namespace
{

// Line states of the part header block, as the base parser walks it.
enum HeaderPhase : uint32_t
{
    PHASE_LINE_START,
    PHASE_NAME,
    PHASE_VALUE,
    PHASE_VALUE_CR,
    PHASE_LINE_END,
    PHASE_EMPTY_LINE_CR,
};

} // namespace

MultipartParser::MultipartParser()
    : Rfc822Parser(m_scratch, kScratchSize),
      m_owner(nullptr),
      m_boundaryLength(0),
      m_firstBoundaryMatched(0),
      m_delimiterMatchLength(0),
      m_state(Start),
      m_headerPhase(PHASE_LINE_START),
      m_nameLength(0),
      m_keptLength(0)
{
    m_boundary[0] = '\0';
}

MultipartParser::~MultipartParser() = default;

// Calls are ignored while a delimiter is already set or when text is null. The copy is cut to 127
// bytes so the terminator fits; a 200-byte value keeps its first 127.
void MultipartParser::setBoundary(const char* text, size_t length)
{
    if (m_boundaryLength != 0 || !text)
        return;
    const size_t n = length < sizeof(m_boundary) - 1 ? length : sizeof(m_boundary) - 1;
    memcpy(m_boundary, text, n);
    m_boundary[n] = '\0';
    m_boundaryLength = static_cast<uint32_t>(n);
}

void MultipartParser::setOwner(MultipartParserOwner* owner)
{
    m_owner = owner;
}

void MultipartParser::resetRfc822Parser()
{
    Rfc822Parser::reset();
    m_headerPhase = PHASE_LINE_START;
    m_nameLength = 0;
}

void MultipartParser::resetParser()
{
    resetRfc822Parser();
    m_state = Start;
    m_boundaryLength = 0;
    m_boundary[0] = '\0';
    m_firstBoundaryMatched = 0;
    m_delimiterMatchLength = 0;
    m_keptLength = 0;
}

// Acts only while a part's headers are being read. The name must equal "Content-Type" exactly,
// case included, so "content-type" is not passed on.
void MultipartParser::fieldRead(const char* name, size_t nameLength, const char* value, size_t valueLength, bool)
{
    if (m_state != BoundaryHeader || !m_owner)
        return;
    if (nameLength == 12 && memcmp(name, "Content-Type", 12) == 0)
        m_owner->multipartContentType(value, valueLength);
}

// Zero-length runs are dropped, so owners never receive empty data.
void MultipartParser::deliver(const char* data, size_t length)
{
    if (m_owner && length)
        m_owner->multipartData(data, length);
}

bool MultipartParser::fail()
{
    m_state = Failed;
    return false;
}

// Tracks the line structure so processData can tell whether the current header line has reached a
// colon. m_nameLength counts the name bytes since the line start and drops to 0 at the colon; a
// space or tab after a line end marks a continuation and returns to the value phase. Example:
// "Foo" leaves PHASE_NAME with a length of 3.
void MultipartParser::trackHeaderByte(char c)
{
    switch (m_headerPhase)
    {
    case PHASE_LINE_START:
    case PHASE_LINE_END:
        if (c == '\r')
            m_headerPhase = PHASE_EMPTY_LINE_CR;
        else if (m_headerPhase == PHASE_LINE_END && (c == ' ' || c == '\t'))
            m_headerPhase = PHASE_VALUE;
        else
        {
            m_headerPhase = PHASE_NAME;
            m_nameLength = 1;
        }
        break;
    case PHASE_NAME:
        if (c == ':')
        {
            m_headerPhase = PHASE_VALUE;
            m_nameLength = 0;
        }
        else
            ++m_nameLength;
        break;
    case PHASE_VALUE:
        if (c == '\r')
            m_headerPhase = PHASE_VALUE_CR;
        break;
    case PHASE_VALUE_CR:
        m_headerPhase = PHASE_LINE_END;
        break;
    default:
        break;
    }
}

// State lives in the members, so a delimiter or header line split across two calls is still
// matched; lastPiece is not used.
bool MultipartParser::processData(const char* data, size_t length, bool)
{
    if (m_state == Failed)
        return false;
    // With no delimiter set the bytes are accepted and ignored.
    if (m_boundaryLength == 0 || length == 0 || !data)
        return true;

    size_t runStart = 0; // part data not yet delivered: data[runStart, i)
    // True while data[runStart, i) waits to be delivered; it is flushed before any delimiter byte
    // is held back, so the owner sees bytes in input order.
    bool inRun = false;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = data[i];
        switch (m_state)
        {
        case Start:
            m_state = FirstBoundary;
            [[fallthrough]];
        // The delimiter must be the very first bytes of the body; any other first byte fails the
        // parse.
        case FirstBoundary:
            if (c != m_boundary[m_firstBoundaryMatched])
                return fail();
            if (++m_firstBoundaryMatched == m_boundaryLength)
                m_state = AfterBoundary;
            break;
        // After a delimiter, CR starts the line that leads into a new part and '-' starts the
        // closing "--".
        case AfterBoundary:
            if (c == '\r')
                m_state = BoundaryLineEnd;
            else if (c == '-')
                m_state = CloseDash;
            else
                return fail();
            break;
        case BoundaryLineEnd:
            if (c != '\n')
                return fail();
            if (m_owner)
                m_owner->multipartBoundaryStart();
            // The base parser is reset so each part's headers are read from a fresh state.
            resetRfc822Parser();
            m_keptLength = 0;
            m_state = BoundaryHeader;
            break;
        case BoundaryHeader:
        {
            if (c == '\r' && m_headerPhase == PHASE_NAME)
            {
                // A line without a colon: the part has no (more) headers and
                // this line is the first of its data.
                m_keptLength = m_nameLength;
                m_state = HeaderEndLf;
                break;
            }
            size_t consumed = 0;
            bool complete = false;
            trackHeaderByte(c);
            if (!Rfc822Parser::parse(&c, 1, &consumed, &complete, nullptr))
                return fail();
            if (complete)
            {
                m_keptLength = 0;
                m_state = PartData;
            }
            break;
        }
        case HeaderEndLf:
            if (c != '\n')
                return fail();
            // The kept line, now ending in CRLF, goes to the owner as the part's first data when
            // the next byte arrives in PartData.
            m_scratch[m_keptLength++] = '\r';
            m_scratch[m_keptLength++] = '\n';
            m_state = PartData;
            break;
        case PartData:
            // Kept header-line bytes are delivered before the current byte is looked at, so they
            // come first.
            if (m_keptLength)
            {
                deliver(m_scratch, m_keptLength);
                m_keptLength = 0;
            }
            // A byte that continues the delimiter is held in m_delimiterMatch rather than
            // delivered; on a mismatch the held bytes go out as data. Example with delimiter "--b"
            // and input "x-y": "x" is delivered, "-" is held, then at 'y' the "-" is delivered and
            // a new run starts at 'y'.
            if (c == m_boundary[m_delimiterMatchLength])
            {
                if (inRun)
                {
                    deliver(data + runStart, i - runStart);
                    inRun = false;
                }
                m_delimiterMatch[m_delimiterMatchLength++] = c;
                // A full match ends the part, and AfterBoundary then decides between a new part
                // and the close line.
                if (m_delimiterMatchLength == m_boundaryLength)
                {
                    m_delimiterMatchLength = 0;
                    if (m_owner)
                        m_owner->multipartBoundaryEnd();
                    m_state = AfterBoundary;
                }
            }
            else
            {
                if (m_delimiterMatchLength)
                {
                    deliver(m_delimiterMatch, m_delimiterMatchLength);
                    m_delimiterMatchLength = 0;
                }
                if (!inRun)
                {
                    runStart = i;
                    inRun = true;
                }
            }
            break;
        // The close must be exactly "--" then CRLF after the delimiter.
        case CloseDash:
            if (c != '-')
                return fail();
            m_state = CloseLineCr;
            break;
        case CloseLineCr:
            if (c != '\r')
                return fail();
            m_state = CloseLineLf;
            break;
        case CloseLineLf:
            if (c != '\n')
                return fail();
            if (m_owner)
                m_owner->multipartComplete();
            m_state = Complete;
            break;
        case Complete:
            // Once complete, the rest of this piece and any later piece is ignored with a true
            // result.
            return true; // the epilogue is ignored
        default:
            return fail();
        }
    }
    // The open run is flushed at the end of the piece; delimiter bytes still held stay in
    // m_delimiterMatch for the next call.
    if (inRun)
        deliver(data + runStart, length - runStart);
    return true;
}

// ---- multipart/mixed: only the parts typed application/sdp ----

MultipartMixedState::MultipartMixedState(MultipartStateOwner* owner)
    : m_owner(owner), m_sessionDescription(nullptr), m_skipPart(false)
{
}

MultipartMixedState::~MultipartMixedState()
{
    SessionDescription::free(m_sessionDescription);
}

void MultipartMixedState::reset()
{
    SessionDescription::free(m_sessionDescription);
    m_sessionDescription = nullptr;
    m_skipPart = false;
}

void MultipartMixedState::hold(SessionDescription* description)
{
    SessionDescription::free(m_sessionDescription);
    m_sessionDescription = description;
}

void MultipartMixedState::multipartBoundaryStart()
{
}

// After each SDP part the parser's description is taken through hold, which frees the one kept
// before, so the last SDP part's description is the one kept.
void MultipartMixedState::multipartBoundaryEnd()
{
    if (m_skipPart || !m_owner)
        return;
    SdpParser* parser = m_owner->multipartStateOwner_getSdpParser();
    if (parser)
        hold(parser->getSessionDescription());
}

void MultipartMixedState::multipartContentType(const char* value, size_t length)
{
    // Compares exactly 15 characters, ignoring case, so a value with parameters such as
    // "application/sdp;x" marks the part skipped. A part without Content-Type keeps the previous
    // part's setting, because nothing resets it at a part start.
    m_skipPart = !(length == 15 && zq_string_compare_case_insensitive(value, 15, "application/sdp", 15) == 0);
    // Frees any description kept from an earlier SDP part when a new one begins.
    if (!m_skipPart)
        hold(nullptr);
}

void MultipartMixedState::multipartData(const char* data, size_t length)
{
    if (m_skipPart || !m_owner)
        return;
    SdpParser* parser = m_owner->multipartStateOwner_getSdpParser();
    if (parser)
        parser->writeData(data, length);
}

void MultipartMixedState::multipartComplete()
{
}

// ---- multipart/alternative: every part, the last one kept ----

MultipartAlternativeState::MultipartAlternativeState(MultipartStateOwner* owner)
    : m_owner(owner), m_sessionDescription(nullptr)
{
}

MultipartAlternativeState::~MultipartAlternativeState()
{
    SessionDescription::free(m_sessionDescription);
}

void MultipartAlternativeState::multipartBoundaryStart()
{
    // A description kept from an earlier part lasts only until the next part begins.
    SessionDescription::free(m_sessionDescription);
    m_sessionDescription = nullptr;
}

void MultipartAlternativeState::multipartBoundaryEnd()
{
    if (!m_owner)
        return;
    SdpParser* parser = m_owner->multipartStateOwner_getSdpParser();
    if (!parser)
        return;
    SessionDescription::free(m_sessionDescription);
    // Each part's end replaces the kept description, so the last part's is the one kept.
    m_sessionDescription = parser->getSessionDescription();
}

void MultipartAlternativeState::multipartContentType(const char*, size_t)
{
}

void MultipartAlternativeState::multipartData(const char* data, size_t length)
{
    if (!m_owner)
        return;
    SdpParser* parser = m_owner->multipartStateOwner_getSdpParser();
    if (parser)
        parser->writeData(data, length);
}

void MultipartAlternativeState::multipartComplete()
{
}

SdpFragParser::SdpFragParser(SipStack* stack) : m_stack(stack)
{
}

void SdpFragParser::handleData(const char* data, size_t length)
{
    // Pieces are appended as they come; null or empty pieces are ignored.
    if (data && length)
        m_text.append(data, length);
}

void SdpFragParser::resetParser()
{
    m_text.clear();
}

} // namespace Sip
