// Conference information from outside: parse in chunks, merge into a stored
// document, purge, write inside a C3P getConference response, read that back.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/memory_allocator/tests/malloc_allocator.h"
#include "common/text_utils/text_writer.h"
#include "protocols/sip/conference_control/c3p_parser.h"

namespace
{

// A fixed well-formed document with one user holding one endpoint, one trusted entity and one view
// entity, so a fuzzed update has existing entries it can replace, extend or mark deleted.
const char* const kStored = "<conference-info entity='c' state='full' version='1'><conference-description>"
                            "<admission-policy>anonymous</admission-policy></conference-description>"
                            "<users state='full'><user entity='sip:a' state='full'><roles><entry>attendee</entry>"
                            "</roles><endpoint entity='a1' state='full'/></user></users>"
                            "<trusted-entities><user entity='sip:t' state='full'/></trusted-entities>"
                            "<conference-view><entity-view entity='x:conf:chat:id:1' state='full'/></conference-view>"
                            "</conference-info>";

Rfc4575::ConferenceInfoData* parse(Rfc4575::Parser& parser, const uint8_t* data, size_t size, size_t chunk)
{
    parser.resetParser();
    size_t offset = 0;
    do
    {
        // Splits the bytes into pieces of at most chunk bytes and flags the last one. For size 10
        // and chunk 4 the calls get 4, 4 and 2 bytes, with the third marked final; with size 0 the
        // do-while still makes one empty, final call.
        const size_t n = size - offset < chunk ? size - offset : chunk;
        parser.processData(reinterpret_cast<const char*>(data) + offset, static_cast<unsigned>(n), offset + n == size);
        offset += n;
    } while (offset < size);
    return parser.extractConferenceData();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MallocAllocator allocator;
    // Built once and kept across runs. initialise must set the allocator before the parser creates
    // any record.
    static Rfc4575::Parser* parser = [] {
        Rfc4575::initialise(&allocator, nullptr);
        return new Rfc4575::Parser(nullptr);
    }();
    static C3p::Parser* c3p = new C3p::Parser();
    static char buffer[1 << 20];

    if (size == 0)
        return 0;
    // The first byte picks a chunk length from 1 to 64; for example, 130 gives 130 % 64 = 2, so
    // the chunks are 3 bytes.
    const size_t chunk = 1 + data[0] % 64;
    Rfc4575::ConferenceInfoData* update = parse(*parser, data + 1, size - 1, chunk);
    parser->resetParser();
    if (update == nullptr)
        return 0;

    Rfc4575::ConferenceInfoData* stored =
        parse(*parser, reinterpret_cast<const uint8_t*>(kStored), strlen(kStored), strlen(kStored));
    parser->resetParser();
    if (stored == nullptr)
        __builtin_trap(); // the stored document is well formed
    // merge moves the update's items into stored and destroys the update, so update must not be
    // touched after this.
    stored->merge(update);
    stored->purgeDeletedData();

    C3p::Message message;
    memset(&message, 0, sizeof(message));
    message.type = C3p::TYPE_RESPONSE;
    message.code = C3p::CODE_SUCCESS;
    message.method = C3p::METHOD_GET_CONFERENCE;
    strcpy(message.to, "sip:to@x");
    strcpy(message.from, "sip:from@x");
    message.data.getConference.conferenceInfo = stored;
    TextBuffer<char> out(buffer, sizeof(buffer));
    const bool written = C3p::writeMessage(&out, &message);
    // The message holds only a pointer, so the document can be freed once the text has been
    // written.
    stored->destroy();

    // Only complete output is parsed back, and the document it yields, if any, is freed so records
    // do not build up across runs.
    if (written && !out.truncated())
    {
        c3p->resetParser();
        c3p->processData(out.getBuffer(), out.getUsed(), true);
        C3p::Message back;
        if (c3p->getMessage(&back) && back.data.getConference.conferenceInfo)
            back.data.getConference.conferenceInfo->destroy();
        c3p->resetParser();
    }
    return 0;
}
