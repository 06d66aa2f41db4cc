// pcap output of received RTP: one process-wide capture, a file per burst of
// video, headers synthesised so that analysers decode the streams (the first
// record is a SIP INVITE whose SDP maps the two ports to Opus and H.264).
#include <atomic>
#include <cstring>
#include <ctime>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

constexpr uint16_t kVideoPort = 1000;
constexpr uint16_t kAudioPort = 1002;
constexpr uint16_t kDescriptionPort = 800;
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kAudioPayloadType = 98;
// Ethernet (14) plus IPv4 (20) plus UDP (8) header bytes placed in front of every payload.
constexpr uint32_t kHeaderBytes = 42;
// Keeps a full record within the 65535-byte snapshot length written in the file header.
constexpr uint32_t kMaxPacket = 65535 - kHeaderBytes;

// Process-wide capture state. Each field is read and written only under lock. file is non-null
// only while a capture file is open.
struct pcap_state
{
    zq_lock_t lock;
    bool enabled;
    char base_name[512];
    FILE* file;
    uint64_t last_video_ms;
    uint64_t last_progress_us;
    uint64_t recording_start_us;
    media_clock* clock;
};

pcap_state g_pcap;
// g_started lets exactly one caller perform initialisation. g_ready publishes that it has
// completed.
std::atomic<int> g_started{0};
std::atomic<int> g_ready{0};

// pcap headers are written little-endian.
void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Network headers are big-endian.
void put_be16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// One record: pcap record header, Ethernet, IPv4, UDP, then the bytes.
void write_record(FILE* f, uint64_t time_us, uint16_t port, const uint8_t* data, uint32_t n)
{
    // 16-byte pcap record header followed by the synthesised network headers.
    uint8_t h[16 + kHeaderBytes] = {};
    // Splits the shifted time into seconds and microseconds. For example, time_us 1500000 gives 1
    // s and 750000 µs.
    const uint64_t t = time_us + 250000;
    put_le32(h, uint32_t(t / 1000000));
    put_le32(h + 4, uint32_t(t % 1000000));
    // Captured and original lengths are equal because records are never truncated.
    put_le32(h + 8, n + kHeaderBytes);
    put_le32(h + 12, n + kHeaderBytes);
    uint8_t* e = h + 16;
    static const uint8_t ethernet[14] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
    memcpy(e, ethernet, sizeof(ethernet));
    uint8_t* ip = e + 14;
    ip[0] = 0x45;
    // IPv4 total length covers the 20-byte IP header, the 8-byte UDP header and the payload.
    put_be16(ip + 2, n + 28);
    put_be16(ip + 4, 0x47D5);
    ip[8] = 64;
    // Protocol 17 is UDP.
    ip[9] = 17;
    put_be16(ip + 10, 0xF710);
    static const uint8_t address[4] = {10, 1, 1, 1};
    // Source and destination are the same address, the one named in the SDP.
    memcpy(ip + 12, address, 4);
    memcpy(ip + 16, address, 4);
    uint8_t* udp = ip + 20;
    // Same source and destination port, so each stream appears as one flow on its mapped port.
    put_be16(udp, port);
    put_be16(udp + 2, port);
    put_be16(udp + 4, n + 8);
    put_be16(udp + 6, 0xAC4D);
    fwrite(h, 1, sizeof(h), f);
    fwrite(data, 1, n, f);
}

// Writes the pcap global header (microsecond magic, version 2.4, snaplen 65535, Ethernet link
// type). It then writes one time-zero record carrying the INVITE on the description port.
void write_opening(FILE* f)
{
    uint8_t global[24] = {};
    put_le32(global, 0xA1B2C3D4);
    global[4] = 2;
    global[6] = 4;
    put_le32(global + 16, 65535);
    put_le32(global + 20, 1);
    fwrite(global, 1, sizeof(global), f);

    char sdp[1024];
    uint32_t n = zq_text_append(sdp, sizeof(sdp),
                                "v=0\r\no=ZaRivaro 0 0 IN IP4 10.1.1.1\r\ns=\r\nc=IN IP4 10.1.1.1\r\nb=AS:3906\r\n"
                                "t=0 0\r\n");
    n += zq_text_append(sdp + n, sizeof(sdp) - n, "m=audio %u RTP/AVP %u\r\na=sendrecv\r\n", kAudioPort,
                        kAudioPayloadType);
    n += zq_text_append(sdp + n, sizeof(sdp) - n, "a=rtpmap:%u opus/48000/2\r\n", kAudioPayloadType);
    n += zq_text_append(sdp + n, sizeof(sdp) - n, "m=video %u RTP/AVP %u\r\nb=TIAS:4000000\r\na=content:main\r\n",
                        kVideoPort, kVideoPayloadType);
    n += zq_text_append(sdp + n, sizeof(sdp) - n,
                        "a=sendrecv\r\na=rtcp-fb:* nack pli\r\na=rtcp-fb:* ccm fir\r\na=rtpmap:%u H264/90000\r\n",
                        kVideoPayloadType);
    n += zq_text_append(sdp + n, sizeof(sdp) - n,
                        "a=fmtp:%u profile-level-id=428015;max-mbps=489600;max-fs=8160;max-fps=6000\r\n",
                        kVideoPayloadType);
    char message[2048];
    const uint32_t length = zq_text_append(message, sizeof(message),
                                           "INVITE sip:capture@10.1.1.1:1000 SIP/2.0\r\n"
                                           "Content-Type: application/sdp\r\nContent-Length: 666\r\n\r\n%s",
                                           sdp);
    write_record(f, 0, kDescriptionPort, reinterpret_cast<const uint8_t*>(message), length);
}

// Does nothing when no file is open, so the message is printed only when a file is actually
// closed.
void close_file(const char* message)
{
    if (g_pcap.file == nullptr)
        return;
    fclose(g_pcap.file);
    g_pcap.file = nullptr;
    zq_printf("%s", message);
}

// Runs forever. Once a second it closes a capture that has had no video for more than 2500 ms,
// covering the case where no packets arrive at all.
void background(void*)
{
    for (;;) {
        zq_sleep(1000);
        zq_lock(&g_pcap.lock);
        if (g_pcap.file != nullptr && media_clock_millisecond(g_pcap.clock) - g_pcap.last_video_ms > 2500)
            close_file("rtp_to_pcap: timed close\n");
        zq_unlock(&g_pcap.lock);
    }
}

void rtp_to_pcap_init()
{
    if (g_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    // A caller that loses the race waits until the winner has published g_ready, so no caller sees
    // a half-initialised state.
    if (!g_started.compare_exchange_strong(expected, 1)) {
        while (!g_ready.load(std::memory_order_acquire))
            zq_sleep(1);
        return;
    }
    zq_lock_init(&g_pcap.lock, "rtp pcap");
    g_pcap.clock = get_default_media_clock();
    media_get_debug_file_path(g_pcap.base_name, sizeof(g_pcap.base_name), "recording");
    // The thread starts before g_ready is published, and failure to start is fatal.
    const bool thread_started = zq_thread_start_impl(background, nullptr, "rtp pcap", __FILE__, __LINE__, __func__);
    ZQ_FATAL_ASSERT(thread_started);
    zq_barrier();
    g_ready.store(1, std::memory_order_release);
}

} // namespace

// Disabling closes any open file. Enabling opens nothing; the next video packet starts a file.
void rtp_to_pcap_write_enable(bool enable)
{
    rtp_to_pcap_init();
    zq_lock(&g_pcap.lock);
    if (!enable)
        close_file("");
    g_pcap.enabled = enable;
    zq_unlock(&g_pcap.lock);
}

// Rejected names leave the previous base name in place. An accepted name applies from the next
// file opened.
void rtp_to_pcap_set_filename(const char* name)
{
    rtp_to_pcap_init();
    if (!zq_media_debug_file_name_is_safe(name)) {
        zq_printf("rtp_to_pcap: refused file name\n");
        return;
    }
    zq_lock(&g_pcap.lock);
    media_get_debug_file_path(g_pcap.base_name, sizeof(g_pcap.base_name), name);
    zq_unlock(&g_pcap.lock);
}

void rtp_to_pcap_finish()
{
    rtp_to_pcap_init();
    zq_lock(&g_pcap.lock);
    close_file("rtp_to_pcap_finish\n");
    zq_unlock(&g_pcap.lock);
}

// Writes one received packet into the current capture. A file is opened only on a video packet, so
// audio arriving with no open file is dropped.
void rtp_to_pcap_write_rtp_packet(const rtp_packet_t* pkt)
{
    if (pkt == nullptr)
        return;
    rtp_to_pcap_init();
    zq_lock(&g_pcap.lock);
    if (!g_pcap.enabled) {
        zq_unlock(&g_pcap.lock);
        return;
    }
    const bool video = (pkt->flags & RTP_PACKET_IS_VIDEO) != 0;
    const uint64_t now_ms = media_clock_millisecond(g_pcap.clock);
    if (g_pcap.file != nullptr) {
        if (video)
            g_pcap.last_video_ms = now_ms;
    } else if (video) {
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        char path[640];
        zq_sprintf(path, sizeof(path), "%s_%04u%02u%02u_%02u%02u%02u.pcap", g_pcap.base_name,
                   unsigned(utc.tm_year + 1900), unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday),
                   unsigned(utc.tm_hour), unsigned(utc.tm_min), unsigned(utc.tm_sec));
        zq_printf("## Recording to file %s\n", path);
        g_pcap.file = zq_media_debug_file_create(path, false);
        if (g_pcap.file != nullptr) {
            write_opening(g_pcap.file);
            g_pcap.last_progress_us = 0;
            g_pcap.recording_start_us = media_clock_microsecond(g_pcap.clock);
        } else {
            zq_printf("## Recording Could not open file %s\n", path);
        }
        // Set even when opening failed, so each later video packet retries the open.
        g_pcap.last_video_ms = now_ms;
    }
    // last_video_ms is refreshed by every video packet, so this close is triggered by an audio
    // packet arriving more than 1500 ms after video stops. That packet is not written.
    if (g_pcap.file != nullptr && now_ms - g_pcap.last_video_ms > 1500) {
        close_file("rtp_to_pcap: close file\n");
    } else if (g_pcap.file != nullptr && pkt->length > 0 && uint32_t(pkt->length) <= kMaxPacket) {
        const uint64_t now_us = media_clock_microsecond(g_pcap.clock);
        if (now_us - g_pcap.last_progress_us > 2000000) {
            g_pcap.last_progress_us = now_us;
            zq_printf("Recording %fs\n", double(now_us - g_pcap.recording_start_us) / 1000000.0);
        }
        // A single static buffer, shared by all callers and protected by the lock held here.
        static uint8_t copy[kMaxPacket];
        memcpy(copy, pkt->data, size_t(pkt->length));
        // Rewrites the payload type while keeping the marker bit, so the fixed SDP mapping decodes
        // both streams.
        if (pkt->length > 1)
            copy[1] = uint8_t((copy[1] & 0x80) | (video ? kVideoPayloadType : kAudioPayloadType));
        write_record(g_pcap.file, now_us - g_pcap.recording_start_us, video ? kVideoPort : kAudioPort, copy,
                     uint32_t(pkt->length));
    }
    zq_unlock(&g_pcap.lock);
}
