// Every classifier and header helper on arbitrary bytes: none may read past the length.
#include "common/zq_network_data_layer/packet_analyser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte only chooses the header-extension id to look for (its low four bits); the
    // rest of the input is the packet.
    const uint32_t id = input[0];
    // An exact-size copy so that the sanitizer sees any overread.
    std::vector<uint8_t> copy(input + 1, input + size);
    const uint8_t* data = copy.data();
    const uint32_t length = static_cast<uint32_t>(copy.size());

    PacketAnalyser::isRtp(data, length);
    PacketAnalyser::isRtcp(data, length);
    PacketAnalyser::isDtls(data, length);
    PacketAnalyser::isStun(data, length);
    PacketAnalyser::isFec(data, length);
    // tpktHeaderLength does not check the length, so it is called only after isTpkt has seen at
    // least 4 bytes.
    if (PacketAnalyser::isTpkt(data, length))
        PacketAnalyser::tpktHeaderLength(data, length);
    PacketAnalyser::StunChannelData cd;
    // A ChannelData packet that is not marked truncated must have its whole payload after the
    // 4-byte header.
    if (PacketAnalyser::isStunChannelData(data, length, &cd) && !cd.truncated && cd.payload_length + 4 > length)
        abort();
    // Any header length returned must fit inside the packet.
    if (PacketAnalyser::rtpHeaderLength(data, length) > length)
        abort();
    uint8_t buffer[8];
    const int32_t found = PacketAnalyser::rtpHeaderExtensionPresent(data, length, id & 0x0F, buffer, sizeof(buffer));
    // Element values carry at most one length byte, so a result above 255 would mean the walk
    // misread the block.
    if (found > 255)
        abort();
    uint32_t mux = 0;
    PacketAnalyser::getFecMultiplexId(&mux, data, length);
    return 0;
}
