// Feeds arbitrary bytes to the receiver in pieces whose sizes come from the
// input itself, and checks that it never consumes more than it was given.
#include "common/http_response/http_response_receiver.h"

#include "common/memory_allocator/tests/malloc_allocator.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Owner that aborts if the content type handed to it would not fit the receiver's buffer, and
// reads every delivered byte so that memory checkers see each access.
class CheckingOwner : public NetworkConnectionHttpResponseReceiverOwner
{
public:
    bool httpResponseReceiverOwner_contentStart(const char* content_type, int) override
    {
        if (strlen(content_type) >= NetworkConnectionHttpResponseReceiver::kContentTypeSize)
            abort();
        return true;
    }
    void httpResponseReceiverOwner_contentData(const uint8_t* data, uint32_t length) override
    {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < length; i++)
            sink = sink ^ data[i];
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static MallocAllocator allocator;
    CheckingOwner owner;
    char status[32];
    char header[64];
    // Status lines longer than 32 bytes are stored only in part, so getStatusCode also gets to
    // read a truncated line.
    NetworkConnectionHttpResponseReceiverParameters parameters{status, sizeof(status), header, sizeof(header)};
    NetworkConnectionHttpResponseReceiver* receiver =
        NetworkConnectionHttpResponseReceiver::Create(&allocator, &parameters, &owner, nullptr);
    // The first byte sets the piece size, from 1 to 16; for example, 20 gives 20 % 16 + 1 = 5
    // bytes per call.
    const size_t piece = (data[0] % 16) + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0)
    {
        const uint32_t n = static_cast<uint32_t>(left < piece ? left : piece);
        const uint32_t taken = receiver->process(text, n);
        if (taken == NetworkConnectionHttpResponseReceiver::kProcessFailed)
            break;
        if (taken > n)
            abort();
        // After a whole response, the receiver is reset and the loop goes on with the bytes that
        // remain, so one input can hold several responses in a row.
        if (receiver->complete())
        {
            receiver->getStatusCode();
            receiver->reset();
        }
        text += taken;
        left -= taken;
        // A call that takes nothing would repeat forever, so it ends the run.
        if (taken == 0)
            break;
    }
    receiver->Release(&allocator);
    return 0;
}
