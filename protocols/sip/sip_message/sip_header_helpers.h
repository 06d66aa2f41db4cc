#pragma once
// Allocation-free readers for structured SIP header values. Every text is a
// pointer and a length, not necessarily terminated; results point into the
// text given. A double quote opens a quoted string that ends at the next
// double quote not preceded by a backslash.

#include "common/text_utils/zq_string_utils.h"

#include <cstddef>
#include <cstdint>

class LoggingInterface;

namespace Sip
{

struct NameAddrData
{
    char displayName[128];
    const char* uri;
    uint64_t uriLength;
    const char* parameters;
    uint64_t parametersLength;
    const char* tag;
    uint64_t tagLength;
    const char* epid;
    uint64_t epidLength;
    const char* msFe;
    uint64_t msFeLength;
    bool expiresPresent;
    uint32_t expires;
    bool qPresent;
    uint16_t q;
};

void nameAddrDataClear(NameAddrData* data);

// First occurrence of c outside quoted strings; null when absent, when the
// text ends inside a quoted string, and always for the double quote itself.
const char* strchrIgnoreSipQuoted(const char* text, size_t length, char c);

// Walks ";"-separated header parameters; a ";" inside quotes does not split.
class HeaderParameterIterator
{
public:
    HeaderParameterIterator(const char* text, size_t length);

    bool valid() const { return m_start != m_textEnd; }
    // Up to the first "=" or white space, or the end of the parameter.
    CharArrayPointer get_key() const;
    // After the first "=", trimmed; empty with a null pointer without "=".
    CharArrayPointer get_value() const;
    void advance();

private:
    void findEnd();

    const char* m_start;
    const char* m_end;
    const char* m_textEnd;
};

// One element of a comma-separated name-address list (commas inside quotes
// or angle brackets do not split). Returns where the next call continues, or
// null when nothing is left or an angle bracket is not closed.
const char* nameAddrListGetNextElement(const char* text, size_t length, const char** element,
                                       size_t* elementLength);

// Display name, URI and parameters of one name-address. The record must be
// cleared first. False when the value ends early or a bracketed URI is 512
// characters or longer; what was found stays.
bool nameAddrHeaderParse(NameAddrData* data, const char* value, size_t length);

// Copies the URI of a header line (between "<" and ">", or the whole line)
// without a terminator; returns the characters copied.
uint32_t getUriFromLine(char* destination, uint32_t size, const char* line, size_t length, LoggingInterface* logger);

// Display name of a header line by preference: quoted text, text before "<",
// the bracketed URI, the line up to its first ";".
uint32_t getDisplayNameFromLine(char* destination, uint32_t size, const char* line, size_t length);

} // namespace Sip
