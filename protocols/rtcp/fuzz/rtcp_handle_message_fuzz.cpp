// Received RTCP without SRTCP: the compound walk and every packet handler,
// with encoders, decoders and Lync processing set up so that events fire.
#include "protocols/rtcp/rtcp_session.h"

#include <cstddef>
#include <cstdint>

namespace
{
struct Sink : Rtcp::NetworkSender
{
    bool sendMessage(const uint8_t*, size_t) override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Sink sink;
    static Rtcp::EventHandler handler;
    Rtcp::RtcpSession session(&sink, &handler);
    session.setProcessLyncRtcp(size > 0 && (data[0] & 1) != 0);
    session.setSsrc(0, 0x01020304);
    session.setRudCsrc(0, 0x21);
    session.addEncoder(1, 0);
    Rtcp::RtcpSession::DecoderState* decoder = session.addDecoder(2, 0);
    session.setDecoderRange(decoder, 0, 0x7fffffff);
    Rtcp::SenderReport sr;
    sr.ssrc = 0x01020304;
    sr.packetCount = 1;
    session.addSenderReport(session.findEncoderStateBySsrc(0x01020304), &sr);
    session.handleRtcpMessage(data, size, 1);
    session.handleRtcpMessage(data, size, 2);
    return 0;
}
