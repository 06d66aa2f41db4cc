#pragma once
// Splits a multipart body, fed in pieces of any size, at the delimiter that
// the Content-Type gave; part headers go through the RFC 822 base, part bytes
// to an owner that decides what to keep. The multipart/mixed and
// multipart/alternative states feed SDP parts to the connection's SDP parser.

#include "common/rfc822/rfc822.h"

#include <cstddef>
#include <cstdint>
#include <string>

class SdpParser;
class SessionDescription;

namespace Sip
{

class SipStack;

class MultipartParserOwner
{
public:
    virtual void multipartBoundaryStart() = 0;
    virtual void multipartBoundaryEnd() = 0;
    virtual void multipartContentType(const char* value, size_t length) = 0;
    virtual void multipartData(const char* data, size_t length) = 0;
    virtual void multipartComplete() = 0;

protected:
    virtual ~MultipartParserOwner() = default;
};

class MultipartStateOwner
{
public:
    virtual SdpParser* multipartStateOwner_getSdpParser() = 0;

protected:
    virtual ~MultipartStateOwner() = default;
};

class MultipartParser : public Rfc822Parser
{
public:
    enum State : uint32_t
    {
        Start = 0,
        FirstBoundary = 1,
        AfterBoundary = 2,
        BoundaryLineEnd = 3,
        CloseDash = 4,
        BoundaryHeader = 5,
        HeaderEndLf = 6,
        PartData = 7,
        CloseLineCr = 8,
        CloseLineLf = 9,
        Complete = 10,
        Failed = 11,
    };

    static constexpr size_t kScratchSize = 1024;

    MultipartParser();
    ~MultipartParser() override;

    // Only the first call after a reset sets the delimiter ("--" included).
    void setBoundary(const char* text, size_t length);
    void setOwner(MultipartParserOwner* owner);
    // False once the body breaks the format; the parser then stays Failed.
    bool processData(const char* data, size_t length, bool lastPiece);
    void fieldRead(const char* name, size_t nameLength, const char* value, size_t valueLength,
                   bool truncated) override;
    void resetParser();
    void resetRfc822Parser();

    State state() const { return static_cast<State>(m_state); }

private:
    void deliver(const char* data, size_t length);
    bool fail();
    // Mirrors the base parser's line state to know when it reads a name.
    void trackHeaderByte(char c);

    MultipartParserOwner* m_owner;
    char m_boundary[128];
    uint32_t m_boundaryLength;
    uint32_t m_firstBoundaryMatched;
    char m_delimiterMatch[128];
    uint32_t m_delimiterMatchLength;
    char m_scratch[kScratchSize + 2]; // room to append CRLF to a kept line
    uint32_t m_state;
    uint32_t m_headerPhase;
    uint32_t m_nameLength;
    uint32_t m_keptLength;
};

class MultipartMixedState : public MultipartParserOwner
{
public:
    explicit MultipartMixedState(MultipartStateOwner* owner);
    ~MultipartMixedState() override;

    void multipartBoundaryStart() override;
    void multipartBoundaryEnd() override;
    void multipartContentType(const char* value, size_t length) override;
    void multipartData(const char* data, size_t length) override;
    void multipartComplete() override;

    void reset();
    // The kept description (still owned by the state), or null.
    const SessionDescription* sessionDescription() const { return m_sessionDescription; }

private:
    void hold(SessionDescription* description);

    MultipartStateOwner* m_owner;
    SessionDescription* m_sessionDescription;
    bool m_skipPart;
};

class MultipartAlternativeState : public MultipartParserOwner
{
public:
    explicit MultipartAlternativeState(MultipartStateOwner* owner);
    ~MultipartAlternativeState() override;

    void multipartBoundaryStart() override;
    void multipartBoundaryEnd() override;
    void multipartContentType(const char* value, size_t length) override;
    void multipartData(const char* data, size_t length) override;
    void multipartComplete() override;

    const SessionDescription* sessionDescription() const { return m_sessionDescription; }

private:
    MultipartStateOwner* m_owner;
    SessionDescription* m_sessionDescription;
};

// Collects an application/sdpfrag body as text.
class SdpFragParser
{
public:
    explicit SdpFragParser(SipStack* stack);
    void handleData(const char* data, size_t length);
    void resetParser();
    const std::string& text() const { return m_text; }
    SipStack* stack() const { return m_stack; }

private:
    SipStack* m_stack;
    std::string m_text;
};

} // namespace Sip
