// libre's side of bench_sip_parser, apart from sofia-sip's headers.

#include <cstddef>
#include <cstdint>

extern "C" {
#include <re.h>
}

int libreDecodeOnce(uint8_t* bytes, size_t length)
{
    struct mbuf buffer = {bytes, length, 0, length};
    struct sip_msg* message = nullptr;
    const int result = sip_msg_decode(&message, &buffer);
    mem_deref(message);
    return result;
}
