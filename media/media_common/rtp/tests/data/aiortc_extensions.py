# Header-extension peer for the RTP packet tests, on aiortc's RtpPacket.
#   build: prints the hex of a packet with mid "v1" (id 1), audio level
#          (id 2, vad, 42) and abs-send-time 0x123456 (id 3)
#   parse HEX: prints "mid audio_vad audio_level abs_send_time" of a packet
import sys

from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters
from aiortc.rtp import HeaderExtensionsMap, RtpPacket

extensions = HeaderExtensionsMap()
extensions.configure(RTCRtpParameters(headerExtensions=[
    RTCRtpHeaderExtensionParameters(id=1, uri="urn:ietf:params:rtp-hdrext:sdes:mid"),
    RTCRtpHeaderExtensionParameters(id=2, uri="urn:ietf:params:rtp-hdrext:ssrc-audio-level"),
    RTCRtpHeaderExtensionParameters(id=3, uri="http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
]))

if sys.argv[1] == "build":
    packet = RtpPacket(payload_type=96, sequence_number=4660, timestamp=0x01020304, ssrc=0x0A0B0C0D,
                       payload=bytes(range(20)))
    packet.marker = 1
    packet.extensions.mid = "v1"
    packet.extensions.audio_level = (True, 42)
    packet.extensions.abs_send_time = 0x123456
    print(packet.serialize(extensions).hex())
else:
    packet = RtpPacket.parse(bytes.fromhex(sys.argv[2]), extensions)
    x = packet.extensions
    vad, level = x.audio_level if x.audio_level is not None else (False, -1)
    print(x.mid, int(vad), level, x.abs_send_time, packet.payload.hex())
