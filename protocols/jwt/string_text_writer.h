// A TextWriter that collects everything written in one string.
#pragma once

#include <string>

#include "common/text_utils/text_writer.h"

class StringTextWriter : public TextWriter
{
public:
    // Appending past the string's maximum size throws std::length_error.
    void newText(const char* text, uint32_t length) override { m_text.append(text, length); }

    const std::string& getString() const { return m_text; }
    std::string& getString() { return m_text; }

private:
    std::string m_text;
};
