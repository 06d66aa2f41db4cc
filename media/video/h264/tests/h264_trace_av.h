#pragma once
// libavcodec's trace_headers bitstream filter run in the test's own process:
// the same lines `ffmpeg -c copy -bsf:v trace_headers` prints, without
// starting ffmpeg, whose start (some two hundred shared libraries) costs more
// than tracing a test's stream. h264_trace::parse_trace reads the text.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include "media/media_common/bitstream/tests/h264_trace.h"

namespace h264_trace {

inline std::string*& traced_text()
{
    static std::string* text = nullptr;
    return text;
}

inline void keep_trace_line(void* avcl, int level, const char* format, va_list args)
{
    static int print_prefix = 1;
    if (traced_text() == nullptr || level > AV_LOG_INFO)
        return;
    char line[1024];
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
    *traced_text() += line;
}

// The trace of an Annex B stream, handed to the filter as one packet.
inline std::string trace_bytes(const std::vector<uint8_t>& stream)
{
    std::string text;
    AVBSFContext* bsf = nullptr;
    if (av_bsf_alloc(av_bsf_get_by_name("trace_headers"), &bsf) < 0)
        return text;
    bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    bsf->par_in->codec_id = AV_CODEC_ID_H264;
    AVPacket* packet = av_packet_alloc();
    if (av_bsf_init(bsf) == 0 && av_new_packet(packet, int(stream.size())) == 0) {
        if (!stream.empty())
            memcpy(packet->data, stream.data(), stream.size());
        traced_text() = &text;
        av_log_set_callback(keep_trace_line);
        if (av_bsf_send_packet(bsf, packet) == 0)
            while (av_bsf_receive_packet(bsf, packet) == 0)
                av_packet_unref(packet);
        av_log_set_callback(av_log_default_callback);
        traced_text() = nullptr;
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
    return text;
}

inline std::string trace_file(const std::string& path)
{
    return trace_bytes(read_file(path));
}

} // namespace h264_trace
