// Kept apart from the other tests: the two libraries' headers bring macros and
// names of their own.
#include "protocols/sip/sip_stack/tests/peer_parsers.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include <osipparser2/osip_parser.h>
#include <re.h>

namespace SipStackTest
{

namespace
{

// Returns the value of the header's tag parameter. It returns an empty string when the header is
// null, has no tag, or the tag has no value, so a missing tag and a valueless tag read the same.
std::string tagOf(osip_from_t* header)
{
    osip_generic_param_t* tag = nullptr;
    // This is a writable array because the oSIP lookup takes a non-const char pointer.
    char name[] = "tag";
    if (header != nullptr && osip_generic_param_get_byname(&header->gen_params, name, &tag) == 0 && tag != nullptr &&
        tag->gvalue != nullptr)
        return tag->gvalue;
    return "";
}

std::string plText(const struct pl* value)
{
    // A pl is a pointer plus a length with no terminator, so exactly l bytes are copied and a null
    // pointer gives an empty string; value itself must not be null.
    return value->p != nullptr ? std::string(value->p, value->l) : std::string();
}


} // namespace

PeerRecord parseWithOsip(const std::string& message)
{
    // oSIP needs parser_init to run before its first parse, and this static flag makes that happen
    // once per process.
    static bool initialised = false;
    if (!initialised) {
        parser_init();
        initialised = true;
    }
    PeerRecord record;
    osip_message_t* parsed = nullptr;
    osip_message_init(&parsed);
    // On failure only error is set and ok stays false, and the parsed message is freed before
    // returning.
    if (osip_message_parse(parsed, message.data(), message.size()) != 0) {
        record.error = "osip_message_parse failed";
        osip_message_free(parsed);
        return record;
    }
    record.ok = true;
    if (MSG_IS_RESPONSE(parsed))
        record.status = unsigned(osip_message_get_status_code(parsed));
    else if (parsed->sip_method != nullptr)
        record.method = parsed->sip_method;
    if (parsed->call_id != nullptr) {
        char* text = nullptr;
        // The Call-ID text is allocated by osip_call_id_to_str, so it is released with osip_free
        // once copied.
        osip_call_id_to_str(parsed->call_id, &text);
        record.callId = text != nullptr ? text : "";
        osip_free(text);
    }
    if (parsed->cseq != nullptr) {
        // strtoul in base 10 yields 0 for a CSeq number that is not numeric.
        record.cseq = parsed->cseq->number != nullptr ? unsigned(strtoul(parsed->cseq->number, nullptr, 10)) : 0;
        record.cseqMethod = parsed->cseq->method != nullptr ? parsed->cseq->method : "";
    }
    record.fromTag = tagOf(parsed->from);
    record.toTag = tagOf(parsed->to);
    if (parsed->content_length != nullptr && parsed->content_length->value != nullptr)
        record.contentLength = unsigned(strtoul(parsed->content_length->value, nullptr, 10));
    osip_message_free(parsed);
    return record;
}

PeerRecord parseWithLibre(const std::string& message)
{
    PeerRecord record;
    struct mbuf* buffer = mbuf_alloc(message.size());
    mbuf_write_mem(buffer, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    // Writing leaves pos at the end, and decoding reads from pos, so it is put back to the start.
    buffer->pos = 0;
    struct sip_msg* parsed = nullptr;
    int err = sip_msg_decode(&parsed, buffer);
    if (err != 0) {
        record.error = "sip_msg_decode failed: " + std::to_string(err);
        mem_deref(buffer);
        return record;
    }
    record.ok = true;
    if (parsed->req)
        record.method = plText(&parsed->met);
    else
        record.status = parsed->scode;
    record.callId = plText(&parsed->callid);
    record.cseq = parsed->cseq.num;
    record.cseqMethod = plText(&parsed->cseq.met);
    record.fromTag = plText(&parsed->from.tag);
    record.toTag = plText(&parsed->to.tag);
    const struct sip_hdr* length = sip_msg_hdr(parsed, SIP_HDR_CONTENT_LENGTH);
    if (length != nullptr)
        record.contentLength = unsigned(pl_u32(&length->val));
    // Every field has already been copied into std::string, so the decoded message and the buffer
    // can both be dropped here.
    mem_deref(parsed);
    mem_deref(buffer);
    return record;
}

} // namespace SipStackTest
