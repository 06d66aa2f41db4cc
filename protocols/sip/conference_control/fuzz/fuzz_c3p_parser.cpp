// C3P bodies from outside: parse in chunks, take the message and write it back.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/memory_allocator/tests/malloc_allocator.h"
#include "common/text_utils/text_writer.h"
#include "protocols/sip/conference_control/c3p_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The allocator and the parser are static and built once, on the first input, with the Rfc4575
    // layer set up before the parser exists. Every later input reuses the same parser.
    static MallocAllocator allocator;
    static C3p::Parser* parser = [] {
        Rfc4575::initialise(&allocator, nullptr);
        return new C3p::Parser();
    }();
    static char buffer[1 << 18];

    if (size == 0)
        return 0;
    // The first byte is used only to pick the chunk size, from 1 to 64, and is not fed to the
    // parser. Example: a first byte of 70 gives 7-byte chunks.
    const size_t chunk = 1 + data[0] % 64;
    parser->resetParser();
    size_t offset = 1;
    do
    {
        const size_t n = size - offset < chunk ? size - offset : chunk;
        // For an input of one byte, n is 0, so the parser gets one empty chunk marked last.
        parser->processData(reinterpret_cast<const char*>(data) + offset, static_cast<unsigned>(n), offset + n == size);
        offset += n;
    } while (offset < size);

    C3p::Message message;
    memset(&message, 0, sizeof(message));
    // getMessage moves any conference-information document into the message, so the two branches
    // below free it whether or not writing succeeded.
    if (parser->getMessage(&message))
    {
        TextBuffer<char> out(buffer, sizeof(buffer));
        C3p::writeMessage(&out, &message);
    }
    // The message owns a document it was handed.
    if (message.type == C3p::TYPE_REQUEST && message.method == C3p::METHOD_ADD_CONFERENCE &&
        message.data.addConference.conferenceInfo)
        message.data.addConference.conferenceInfo->destroy();
    if (message.type == C3p::TYPE_RESPONSE && message.method == C3p::METHOD_GET_CONFERENCE &&
        message.data.getConference.conferenceInfo)
        message.data.getConference.conferenceInfo->destroy();
    // Reset after the run as well, so no state from this input carries over into the next one.
    parser->resetParser();
    return 0;
}
