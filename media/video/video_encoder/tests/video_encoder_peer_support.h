#pragma once
// What the encoder's peer tests share: an RTP consumer that sends each
// packet to a loopback port, the encoder's packets handed to its RTP
// outputs, and an ffmpeg that decodes a loopback RTP stream to per-frame
// hashes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_encoder/video_encoder.h"

namespace video_encoder_peer {

// An RTP consumer that sends each packet as a datagram to a loopback port and keeps a copy.
struct UdpSink
{
    rtp_input in;
    int fd = -1;
    sockaddr_in to{};
    std::vector<std::vector<uint8_t>> sent;

    explicit UdpSink(int port)
    {
        rtp_input_init(&in);
        in.user_data = this;
        in.packet = [](void* user, const rtp_packet* p) {
            auto* s = static_cast<UdpSink*>(user);
            s->sent.emplace_back(p->data, p->data + p->length);
            sendto(s->fd, p->data, size_t(p->length), 0, reinterpret_cast<sockaddr*>(&s->to), sizeof(s->to));
        };
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpSink()
    {
        close(fd);
        rtp_input_destroy(&in);
    }
};

// The RTP sender's output callback: the packet goes to the encoder's RTP outputs.
inline rtp_output_errorcode_t to_outputs(void* user, rtp_packet_t* p)
{
    video_encoder_dispatch_packet_via_rtp_output(static_cast<video_encoder_t*>(user), p);
    return RTP_OUTPUT_OK;
}

// One ffmpeg decoding the H.264 stream (payload type 96) on a loopback port
// to per-frame hashes; its description and log are <dir>/<name>.sdp and .log.
struct FfmpegReceiver
{
    int port = 0;
    pid_t pid = 0;
    FILE* pipe = nullptr;
    std::string output;
    std::thread reader;

    // options: ffmpeg's own, placed before its input.
    bool start(const std::string& dir, const std::string& name, int p, const std::string& options,
               const std::string& output_options = "")
    {
        port = p;
        const std::string sdp = dir + "/" + name + ".sdp";
        std::ofstream(sdp) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=" << name << "\nc=IN IP4 127.0.0.1\nt=0 0\nm=video "
                           << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";
        pipe = popen(("echo $$; exec ffmpeg -nostdin -v error -protocol_whitelist file,udp,rtp " + options +
                      " -threads 1 -analyzeduration 0 -probesize 32 -i " + sdp + " " + output_options +
                      " -f framemd5 - 2>" + dir + "/" + name + ".log")
                         .c_str(),
                     "r");
        if (pipe == nullptr)
            return false;
        char line[64] = {};
        if (fgets(line, sizeof(line), pipe) == nullptr)
            return false;
        pid = pid_t(atoi(line));
        reader = std::thread([this] {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
                output.append(buffer, n);
        });
        return true;
    }
    void stop()
    {
        if (pid != 0)
            kill(pid, SIGINT);
        pid = 0;
        if (reader.joinable())
            reader.join();
        if (pipe != nullptr)
            pclose(pipe);
        pipe = nullptr;
    }
    ~FfmpegReceiver() { stop(); }
};

} // namespace video_encoder_peer
