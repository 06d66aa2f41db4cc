#pragma once
// The recorder benchmarks' media: one H.264 stream (640x360, 30 fps, about
// 600 kbit/s, made by ffmpeg's testsrc2 and x264) and one Speex wideband
// stream (a 500 Hz tone at 16 kbit/s), both made once per program as RTP
// packets in memory, and their replay at their own pace for any number of
// calls.

#include <speex/speex.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench_recorder {

using Bytes = std::vector<uint8_t>;

struct rtp_item
{
    Bytes bytes;  // RTP header with sequence number, time stamp and SSRC filled per call
    double at;    // seconds from the stream's start
};

// ---- streams made once ----

inline Bytes read_all(const std::string& path)
{
    Bytes d;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return d;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

inline void put_header(Bytes& p, uint8_t pt, bool marker, uint32_t ts)
{
    p.assign(12, 0);
    p[0] = 0x80;
    p[1] = uint8_t(pt | (marker ? 0x80 : 0));
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
}

// Annex B NAL units, each without its start code.
inline std::vector<Bytes> split_nals(const Bytes& s)
{
    std::vector<Bytes> nals;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    end--;
                nals.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX && start < s.size())
        nals.emplace_back(s.begin() + long(start), s.end());
    return nals;
}

// About 600 kbit/s by CRF under a VBV cap: the picture parameter sets x264
// writes in its average-bit-rate mode are refused by our decoder (BAD_PPS).
// One picture per slice NAL (x264 writes one slice per picture): parameter
// sets go with the next picture; large NALs in FU-A fragments of 1200 bytes.
inline std::vector<rtp_item> video_stream(const std::string& dir)
{
    std::vector<rtp_item> out;
    const std::string yuv = dir + "/src.yuv", h264 = dir + "/s.264";
    if (system(("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 300 -pix_fmt yuv420p "
                "-f rawvideo " + yuv).c_str()) != 0 ||
        system(("x264 --quiet --threads 1 --profile baseline --keyint 60 --fps 30 --crf 23 --vbv-maxrate 600 --vbv-bufsize 600 --input-res 640x360 "
                "-o " + h264 + " " + yuv + " 2>/dev/null").c_str()) != 0) {
        unlink(yuv.c_str());
        unlink(h264.c_str());
        rmdir(dir.c_str());
        return out;
    }
    const Bytes stream = read_all(h264);
    // The raw and coded files are only needed until the stream is in memory.
    unlink(yuv.c_str());
    unlink(h264.c_str());
    rmdir(dir.c_str());
    int picture = 0;
    for (const Bytes& nal : split_nals(stream)) {
        const int type = nal.empty() ? 0 : nal[0] & 0x1f;
        if (type != 1 && type != 5 && type != 7 && type != 8)
            continue;
        const bool slice = type == 1 || type == 5;
        const uint32_t ts = uint32_t(picture) * 3000;
        const double at = picture / 30.0;
        if (nal.size() <= 1200) {
            rtp_item item{{}, at};
            put_header(item.bytes, 96, slice, ts);
            item.bytes.insert(item.bytes.end(), nal.begin(), nal.end());
            out.push_back(std::move(item));
        } else {
            for (size_t off = 1; off < nal.size(); off += 1200) {
                const size_t len = std::min<size_t>(1200, nal.size() - off);
                const bool last = off + len == nal.size();
                rtp_item item{{}, at};
                put_header(item.bytes, 96, slice && last, ts);
                item.bytes.push_back(uint8_t((nal[0] & 0xe0) | 28));
                item.bytes.push_back(uint8_t((off == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | type));
                item.bytes.insert(item.bytes.end(), nal.begin() + long(off), nal.begin() + long(off + len));
                out.push_back(std::move(item));
            }
        }
        if (slice)
            picture++;
    }
    return out;
}

// 10 s of a 500 Hz tone, Speex wideband at 16 kbit/s, one 20 ms frame per packet.
inline std::vector<rtp_item> audio_stream()
{
    std::vector<rtp_item> out;
    void* enc = speex_encoder_init(&speex_wb_mode);
    int rate = 16000, bitrate = 16000;
    speex_encoder_ctl(enc, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(enc, SPEEX_SET_BITRATE, &bitrate);
    SpeexBits bits;
    speex_bits_init(&bits);
    spx_int16_t pcm[320];
    for (int frame = 0; frame < 500; frame++) {
        for (int i = 0; i < 320; i++)
            pcm[i] = spx_int16_t(8000 * std::sin(2 * M_PI * 500 * double(frame * 320 + i) / 16000));
        speex_bits_reset(&bits);
        speex_encode_int(enc, pcm, &bits);
        char payload[256];
        const int n = speex_bits_write(&bits, payload, sizeof(payload));
        rtp_item item{{}, frame * 0.02};
        put_header(item.bytes, 97, false, uint32_t(frame) * 320);
        item.bytes.insert(item.bytes.end(), payload, payload + n);
        out.push_back(std::move(item));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return out;
}

inline const std::vector<rtp_item>& video_items()
{
    static char dir_template[] = "/tmp/bench_recorder_XXXXXX";
    static const std::vector<rtp_item> video = [] {
        const char* dir = mkdtemp(dir_template);
        return dir != nullptr ? video_stream(dir) : std::vector<rtp_item>{};
    }();
    return video;
}

inline const std::vector<rtp_item>& audio_items()
{
    static const std::vector<rtp_item> audio = audio_stream();
    return audio;
}

// Both streams of one call at their own pace, looped, the call's own SSRCs
// and time stamps running on across loops. Each call starts later than
// call 0 by a whole number of pictures below one key-picture interval
// (2 s), spread by its index, so that the calls' key pictures, the costly
// ones to decode, do not all fall due at once.
class replay
{
public:
    explicit replay(int index)
        : m_video(video_items()), m_audio(audio_items()), m_index(index), m_delay(double((index * 37) % 60) / 30.0)
    {
    }

    double next_time() const { return std::min(video_time(), audio_time()); }
    bool next_is_video() const { return video_time() <= audio_time(); }

    // The next item as this call sends it.
    void stamp(Bytes& p) const
    {
        const bool is_video = next_is_video();
        const rtp_item& item = is_video ? m_video[m_vi] : m_audio[m_ai];
        const uint16_t seq = is_video ? m_vseq : m_aseq;
        const uint32_t ts_add = is_video ? m_vloop * 300 * 3000 : m_aloop * 500 * 320;
        p = item.bytes;
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        const uint32_t ts = (uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]) + ts_add;
        p[4] = uint8_t(ts >> 24);
        p[5] = uint8_t(ts >> 16);
        p[6] = uint8_t(ts >> 8);
        p[7] = uint8_t(ts);
        const uint32_t ssrc = 0x1000 + uint32_t(m_index) * 2 + (is_video ? 1 : 0);
        p[8] = uint8_t(ssrc >> 24);
        p[9] = uint8_t(ssrc >> 16);
        p[10] = uint8_t(ssrc >> 8);
        p[11] = uint8_t(ssrc);
    }

    void advance()
    {
        if (next_is_video()) {
            m_vseq++;
            if (++m_vi == m_video.size()) {
                m_vi = 0;
                m_vloop++;
            }
        } else {
            m_aseq++;
            if (++m_ai == m_audio.size()) {
                m_ai = 0;
                m_aloop++;
            }
        }
    }

private:
    static constexpr double kVideoLength = 300 / 30.0, kAudioLength = 10.0;
    double video_time() const { return m_delay + m_video[m_vi].at + m_vloop * kVideoLength; }
    double audio_time() const { return m_delay + m_audio[m_ai].at + m_aloop * kAudioLength; }

    const std::vector<rtp_item>& m_video;
    const std::vector<rtp_item>& m_audio;
    int m_index;
    double m_delay;
    size_t m_vi = 0, m_ai = 0;
    uint32_t m_vloop = 0, m_aloop = 0;
    uint16_t m_vseq = 0, m_aseq = 0;
};

// The replays of N calls; the latest call starts within 2 s.
class replays
{
public:
    explicit replays(int calls)
    {
        for (int i = 0; i < calls; i++)
            m_calls.emplace_back(i);
    }

    double next_time() const
    {
        double next = 1e300;
        for (const replay& r : m_calls)
            next = std::min(next, r.next_time());
        return next;
    }

    // send(call index, is_video, packet) for every packet due by `now`.
    template <typename F>
    void send_due(double now, F&& send)
    {
        for (size_t i = 0; i < m_calls.size(); i++) {
            replay& r = m_calls[i];
            while (r.next_time() <= now) {
                r.stamp(m_packet);
                send(int(i), r.next_is_video(), m_packet);
                r.advance();
            }
        }
    }

private:
    std::vector<replay> m_calls;
    Bytes m_packet;
};

} // namespace bench_recorder
