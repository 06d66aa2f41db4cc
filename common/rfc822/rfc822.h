#pragma once

#include <cstddef>
#include <cstdint>

// Incremental parser of a header block: "Name: value" lines, folded
// continuation lines, ended by an empty line. Bytes may arrive in any pieces;
// every complete field goes to fieldRead(). Parsing stops at the end of the
// block so that the caller can handle the body itself.
class Rfc822Parser
{
public:
    // Growable scratch buffer: 128 bytes, doubled on demand up to 16384.
    Rfc822Parser();
    // Caller's scratch buffer, never enlarged.
    Rfc822Parser(char* buffer, size_t size);
    virtual ~Rfc822Parser();

    Rfc822Parser(const Rfc822Parser&) = delete;
    Rfc822Parser& operator=(const Rfc822Parser&) = delete;

    // Feeds bytes. *consumed receives the bytes taken from this piece,
    // *complete becomes true once the empty line has been read, *truncated
    // (may be null) tells whether any value was cut during this call.
    // Returns false on a syntax error; the parser is then reset.
    bool parse(const char* data, size_t length, size_t* consumed, bool* complete, bool* truncated);

    // One complete field; name and value are terminated, the lengths do not
    // count the terminators.
    virtual void fieldRead(const char* name, size_t name_length, const char* value, size_t value_length,
                           bool truncated);

    // Back to the start of a header block. Overrides must call the base.
    virtual void reset();

    // White space between a field name and its colon is taken (SIP allows
    // it); by default it is a syntax error.
    void acceptBlankBeforeColon() { m_blankBeforeColon = true; }

    static constexpr size_t kInitialScratchSize = 128;
    static constexpr size_t kMaximumScratchSize = 16384;

private:
    enum State : uint32_t
    {
        STATE_LINE_START = 0,
        STATE_NAME = 1,
        STATE_VALUE = 2,
        STATE_VALUE_CR = 3,
        STATE_LINE_END = 4,
        STATE_EMPTY_LINE_CR = 5,
        STATE_COMPLETE = 6,
        STATE_NAME_BLANK = 7,
    };

    // Makes room for one byte plus a terminator; false when the buffer is
    // full and may not grow.
    bool ensureRoom();
    bool startField(char c);
    bool storeNameByte(char c);
    void storeValueByte(char c, bool* truncated);
    // The bytes of a value up to its CR, as storeValueByte would one by one.
    void storeValueRun(const char* run, size_t length, bool* truncated);
    void completeField();
    bool fail(const char* format, unsigned char c);

    char* m_scratchBuffer;
    char* m_writePosition;
    char* m_scratchEnd;
    uint32_t m_state;
    char* m_nameStart;
    char* m_valueStart;
    bool m_truncated;
    bool m_growable;
    bool m_blankBeforeColon = false;
};
