// Bytes from a peer, cut into chunks at sizes the input chooses: framing and
// every body parser behind it must take anything without faults or leaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_stream_framer.h"

namespace
{

// Drops every log message, so the stack object writes nothing.
class QuietLogger : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

// Frees each completed message's session description and clears the pointer so that it cannot be
// freed a second time; the end of the stream needs no action.
class Receiver : public Sip::FramedMessageReceiver
{
public:
    void framedMessageComplete(Sip::MessageData* m) override
    {
        SessionDescription::free(m->sessionDescription);
        m->sessionDescription = nullptr;
    }
    void framedMessageEnded() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietLogger logger;
    // Built directly with only the logger rather than through Create, and used only as the
    // framer's context.
    static Sip::SipStack stack(&logger);
    static HeapAllocator documents;
    static bool initialised = false;
    if (!initialised) {
        // The conference-info module is set up once with the heap allocator, before the first
        // framer runs.
        Rfc4575::initialise(&documents, nullptr);
        initialised = true;
    }
    Receiver receiver;
    // A new framer for each input means no partial message carries over into the next input.
    Sip::StreamFramer framer(&stack, &receiver);
    // First byte: chunk size (0 means all at once).
    size_t chunk = size > 0 ? data[0] : 0;
    const char* bytes = reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0);
    size_t length = size > 0 ? size - 1 : 0;
    // As in the connection test, a first byte of 0 delivers the rest in one call, and an empty
    // rest sets the step to 1 only so that the loop cannot stall.
    if (chunk == 0)
        chunk = length ? length : 1;
    for (size_t at = 0; at < length; at += chunk)
        framer.receive(bytes + at, length - at < chunk ? length - at : chunk);
    return 0;
}
