# A real WebRTC stack on loopback: prints its offer (audio and video), then
# reads an answer on standard input and reports whether it accepted it.
import asyncio
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTrack(AudioStreamTrack())
    pc.addTrack(VideoStreamTrack())
    await pc.setLocalDescription(await pc.createOffer())
    sys.stdout.write(pc.localDescription.sdp)
    sys.stdout.write("END-OF-OFFER\n")
    sys.stdout.flush()
    answer = sys.stdin.read()
    if not answer:
        await pc.close()
        return
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        print("ACCEPTED")
    except Exception as error:  # the reason goes back to the test
        print("REFUSED: %r" % (error,))
    sys.stdout.flush()
    await pc.close()


asyncio.run(main())
