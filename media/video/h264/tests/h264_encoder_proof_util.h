#pragma once
// Shared by the encoder's peer proofs and its benchmark: ffmpeg test
// sources as raw pictures, an encoder harness that keeps each coded
// picture's bytes and reconstruction, an in-process libavcodec decoder with
// every error fatal, and ffmpeg's command-line decode as per-picture MD5s.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
}

#include "cmake/zq_test_cache.h"
#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/tests/h264_trace_av.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_frame.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/videosurface/videosurface.h"

namespace h264_proof {

using Bytes = std::vector<uint8_t>;

inline size_t frame_bytes(int w, int h)
{
    return size_t(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
}

// The raw 4:2:0 file of an lavfi source ("testsrc2", "mandelbrot",
// "testsrc2,noise=alls=12:allf=t"); a filter chain follows the source's size.
// Made once per build: many tests of many processes ask for the same source.
inline Bytes source_bytes(const std::string& source, int w, int h, int frames, int rate = 30)
{
    const size_t comma = source.find(',');
    const std::string base = source.substr(0, comma), chain = comma == std::string::npos ? "" : source.substr(comma);
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i '" + base + "=size=" + std::to_string(w) +
                                "x" + std::to_string(h) + ":rate=" + std::to_string(rate) + chain + "' -frames:v " +
                                std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo ";
    const std::string dir = zq_test_cache("h264_source", command, [&](const std::string& d) {
        h264_trace::run_capture(command + "'" + d + "/src.yuv' 2>&1");
        return !h264_trace::read_file(d + "/src.yuv").empty();
    });
    return dir.empty() ? Bytes() : h264_trace::read_file(dir + "/src.yuv");
}

// The source's pictures, planar 4:2:0.
inline std::vector<Bytes> make_source(const std::string& source, int w, int h, int frames, int rate = 30)
{
    const Bytes all = source_bytes(source, w, h, frames, rate);
    const size_t size = frame_bytes(w, h);
    std::vector<Bytes> out;
    for (size_t at = 0; at + size <= all.size(); at += size)
        out.emplace_back(all.begin() + long(at), all.begin() + long(at + size));
    return out;
}

struct Picture
{
    Bytes bytes; // the picture's Annex B units, parameter sets included
    Bytes recon; // the encoder's reconstruction, cropped planes
    bool reference = false;
    bool idr = false;
    int slices = 0;
};

struct EncoderOptions
{
    const char* codec = "h264";
    uint32_t fixed_qp = 26;
    uint32_t bitrate = 0;
    const char* tune = nullptr;
    bool allow_discardable = false;
    bool roi = false;
    bool frame_skipping = false;
    bool mark_discardable_as_reference = false;
};

// The codec through its function table, Annex B out.
struct Encoder
{
    video_encoder_context_t context = nullptr;
    Bytes stream;
    std::vector<Picture> pictures;
    std::vector<int> skip_reasons;
    bool keep_reconstruction = true;
    // Called with each surface before it is coded (e.g. to attach regions
    // or a band); false drops the picture as if it could not be made.
    std::function<bool(videosurface_t*)> prepare_surface;

    explicit Encoder(const EncoderOptions& o)
    {
        video_encoder_parameters_t p{};
        p.codec_name = o.codec;
        p.name = "proof";
        p.output_callback = [](void* user, video_encoder_output_t* out) {
            auto* self = static_cast<Encoder*>(user);
            if (out->data != nullptr)
                self->stream.insert(self->stream.end(), out->data, out->data + out->length);
        };
        p.output_user_data = this;
        p.event_callback = [](void* user, const uint8_t* event, uint32_t) {
            static_cast<Encoder*>(user)->skip_reasons.push_back(event[0]);
        };
        p.event_user_data = this;
        p.allow_discardable = o.allow_discardable ? 1 : 0;
        p.roi_enable = o.roi ? 1 : 0;
        p.frame_skipping = o.frame_skipping ? 1 : 0;
        p.mark_discardable_as_reference = o.mark_discardable_as_reference ? 1 : 0;
        context = software_h264_encoder_fns.create(&p);
        video_encoder_ratecontrol_parameters_t rc{};
        rc.fixed_qp = o.fixed_qp;
        rc.target_bitrate = o.bitrate;
        software_h264_encoder_fns.ratecontrol(context, &rc);
        if (o.tune != nullptr) {
            video_encoder_control_parameters_t control{};
            control.tune = o.tune;
            software_h264_encoder_fns.control(context, &control);
        }
    }
    ~Encoder() { software_h264_encoder_fns.destroy(context); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    void control(video_encoder_control_parameters_t* c) { software_h264_encoder_fns.control(context, c); }

    // False when the source could not be made into a surface; a skipped
    // picture adds no entry to pictures.
    bool encode(const Bytes& frame, int w, int h, uint64_t ts, bool nv12 = false,
                const std::vector<metadata_packet>* metadata = nullptr)
    {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // The surface copies the planes.
        auto* y = const_cast<uint8_t*>(frame.data());
        videosurface_t* surf =
            videosurface_create_from_raw(w, h, y, y + w * h, y + w * h + cw * ch, w, cw, cw, nullptr, nullptr, false);
        if (surf == nullptr)
            return false;
        if (nv12) {
            videosurface_t* converted = videosurface_convert(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12);
            videosurface_destroy(surf);
            if (converted == nullptr)
                return false;
            surf = converted;
        }
        surf->metadata.timestamp = ts;
        if (metadata != nullptr)
            for (const metadata_packet& m : *metadata)
                if (!videosurface_camera_metadata_append(&surf->metadata.camera_metadata, &m)) {
                    videosurface_destroy(surf);
                    return false;
                }
        if (prepare_surface && !prepare_surface(surf)) {
            videosurface_destroy(surf);
            return false;
        }
        video_encoder_input_t input{surf, 0, 0};
        const size_t before = stream.size();
        software_h264_encoder_fns.encode(context, &input);
        videosurface_destroy(surf);
        if (stream.size() == before)
            return true;
        Picture pic;
        pic.bytes.assign(stream.begin() + long(before), stream.end());
        for (const Bytes& nal : h264_trace::split_nals(pic.bytes)) {
            const int type = nal.empty() ? 0 : nal[0] & 0x1f;
            if (type == 1 || type == 5) {
                pic.reference = pic.reference || (nal[0] >> 5) != 0;
                pic.idr = pic.idr || type == 5;
                pic.slices++;
            }
        }
        if (keep_reconstruction) {
            auto* enc = static_cast<h264_encoder*>(context);
            for (int plane = 0; plane < 3; plane++) {
                int stride = 0;
                const uint8_t* p = h264_encoder_last_reconstruction(enc, plane, &stride);
                const int pw = plane == 0 ? w : cw, ph = plane == 0 ? h : ch;
                for (int r = 0; r < ph; r++)
                    pic.recon.insert(pic.recon.end(), p + r * stride, p + r * stride + pw);
            }
        }
        pictures.push_back(std::move(pic));
        return true;
    }
};

// libavcodec's H.264 decoder on one thread with every error fatal; one
// access unit a packet.
struct AvDecoder
{
    AVCodecContext* c = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<Bytes> frames; // cropped planes in output order
    std::vector<AVFrame*> kept; // with keep_frames, the frames themselves (side data)
    bool keep_frames = false;
    int errors = 0;
    std::string first_error;

    explicit AvDecoder(bool export_mvs = false)
    {
        // Errors come back as codes; its warnings would flood the test log.
        av_log_set_level(AV_LOG_ERROR);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        c = avcodec_alloc_context3(codec);
        c->thread_count = 1;
        c->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL | AV_EF_COMPLIANT;
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (export_mvs)
            c->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
        if (avcodec_open2(c, codec, nullptr) < 0)
            note("open", -1);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~AvDecoder()
    {
        for (AVFrame* f : kept)
            av_frame_free(&f);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&c);
    }
    AvDecoder(const AvDecoder&) = delete;
    AvDecoder& operator=(const AvDecoder&) = delete;

    void note(const std::string& what, int code)
    {
        if (errors++ == 0)
            first_error = what + " " + std::to_string(code);
    }

    void drain()
    {
        int r;
        while ((r = avcodec_receive_frame(c, frame)) == 0) {
            if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0)
                note("corrupt picture", frame->decode_error_flags);
            Bytes f;
            const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
            for (int p = 0; p < 3; p++) {
                const int pw = p == 0 ? frame->width : cw, ph = p == 0 ? frame->height : ch;
                for (int y = 0; y < ph; y++)
                    f.insert(f.end(), frame->data[p] + y * frame->linesize[p],
                             frame->data[p] + y * frame->linesize[p] + pw);
            }
            frames.push_back(std::move(f));
            if (keep_frames)
                kept.push_back(av_frame_clone(frame));
            av_frame_unref(frame);
        }
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF)
            note("receive", r);
    }

    void decode(const Bytes& access_unit)
    {
        if (av_new_packet(packet, int(access_unit.size())) < 0) {
            note("packet", -1);
            return;
        }
        memcpy(packet->data, access_unit.data(), access_unit.size());
        const int r = avcodec_send_packet(c, packet);
        av_packet_unref(packet);
        if (r < 0)
            note("send", r);
        drain();
    }

    void finish()
    {
        avcodec_send_packet(c, nullptr);
        drain();
    }
};

inline std::string md5_hex(const Bytes& b)
{
    uint8_t sum[16];
    av_md5_sum(sum, b.data(), int(b.size()));
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// ffmpeg's own decode of an Annex B stream, every error fatal: its stderr
// and the MD5 of each picture in output order.
inline std::vector<std::string> ffmpeg_framemd5(const Bytes& stream, std::string* errors)
{
    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/out.264", stream);
    const std::string out = h264_trace::run_capture("ffmpeg -nostdin -v error -xerror -err_detect explode -threads 1 "
                                                    "-f h264 -i " + dir + "/out.264 -f framemd5 - 2>" + dir +
                                                    "/err.txt");
    const Bytes err = h264_trace::read_file(dir + "/err.txt");
    *errors = std::string(err.begin(), err.end());
    h264_trace::remove_dir(dir);
    std::vector<std::string> hashes;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// A field of a traced unit, or absent when the unit has none of that name.
inline long long field(const h264_trace::Nal& n, const std::string& name, long long absent = -1)
{
    for (const h264_trace::Field& f : n.fields)
        if (f.name == name)
            return f.value;
    return absent;
}

} // namespace h264_proof

namespace h264_proof {

struct Quality
{
    double psnr_y = 0, psnr_all = 0, ssim_y = 0, ssim_all = 0;
    bool valid = false;
};

inline double field_after(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + key.size());
}

// ffmpeg's psnr and ssim filters over decoded pictures against the source
// (both planar 4:2:0, same count).
inline Quality measure(const std::vector<Bytes>& source, const std::vector<Bytes>& decoded, int w, int h)
{
    Quality q;
    const std::string dir = h264_trace::make_temp_dir();
    auto write = [&](const std::string& path, const std::vector<Bytes>& frames) {
        Bytes all;
        for (const Bytes& f : frames)
            all.insert(all.end(), f.begin(), f.end());
        h264_trace::write_file(path, all);
    };
    write(dir + "/src.yuv", source);
    write(dir + "/dec.yuv", decoded);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string log = h264_trace::run_capture(
        "ffmpeg -nostdin -hide_banner -nostats -f rawvideo -pix_fmt yuv420p -s " + size + " -r 30 -i " + dir +
        "/dec.yuv -f rawvideo -pix_fmt yuv420p -s " + size + " -r 30 -i " + dir +
        "/src.yuv -filter_complex '[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr;[b][d]ssim' -f null - 2>&1");
    h264_trace::remove_dir(dir);
    const size_t psnr = log.find("PSNR y:"), ssim = log.find("SSIM Y:");
    if (psnr == std::string::npos || ssim == std::string::npos)
        return q;
    const std::string p = log.substr(psnr, log.find('\n', psnr) - psnr);
    const std::string s = log.substr(ssim, log.find('\n', ssim) - ssim);
    q.psnr_y = field_after(p, "y:");
    q.psnr_all = field_after(p, "average:");
    q.ssim_y = field_after(s, "Y:");
    q.ssim_all = field_after(s, "All:");
    q.valid = q.psnr_y > 0 && q.ssim_y > 0;
    return q;
}

// ffmpeg's macroblock-type log of a stream (-debug mb_type, one thread).
inline std::string mb_type_log(const Bytes& stream)
{
    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", stream);
    const std::string log =
        h264_trace::run_capture("ffmpeg -nostdin -threads 1 -debug mb_type -i " + dir + "/x.264 -f null - 2>&1");
    h264_trace::remove_dir(dir);
    return log;
}

// Macroblock kinds of a stream's last predicted picture by ffmpeg, rows
// macroblock rows one after another, blanks left out ("S" skipped, "i"
// Intra4x4, "I" Intra16x16, ...); empty without a predicted picture.
inline std::string predicted_kinds(const Bytes& stream, int rows)
{
    const std::string log = mb_type_log(stream);
    const size_t at = log.rfind("New frame, type: P");
    if (at == std::string::npos)
        return "";
    std::istringstream in(log.substr(at));
    std::string line, kinds;
    std::getline(in, line);
    for (int row = 0; row < rows && std::getline(in, line); row++)
        for (char c : line.substr(line.find(']') + 1))
            if (c != ' ')
                kinds += c;
    return kinds;
}

// Camera metadata of one object centred in the picture, as the camera
// reports it: a crop spanning (-1, -1) to (1, 1) and the object's region of
// interest of the given size in those coordinates (2 covers the picture).
inline std::vector<metadata_packet> camera_object(float width, float height)
{
    std::vector<metadata_packet> m(2);
    m[0].type = METADATA_TYPE_CROP;
    m[0].value = 900;
    m[0].crop.count = 1;
    m[0].crop.entries[0] = {0, 1, 0, {0, 0, 2, 2}, 0};
    m[1].type = METADATA_TYPE_ROI;
    m[1].value = 901;
    m[1].rois.complete = true;
    m[1].rois.count = 1;
    m[1].rois.entries[0].id = 4;
    m[1].rois.entries[0].rect = {0, 0, width, height};
    return m;
}

// Vertical stripes of period 4 shifted by two samples from one macroblock
// row to the next, grey chroma: no vector or 16x16 prediction fits them,
// Intra4x4 copies each block from the one above.
inline Bytes shifted_stripes(int w, int h)
{
    Bytes b(size_t(w * h * 3 / 2), 128);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            b[size_t(y * w + x)] = uint8_t(((x + (y / 16) * 2) % 4) * 50 + 40);
    return b;
}

// Luma noise from a small generator started at seed, grey chroma: no
// prediction but the exact vector fits it.
inline Bytes luma_noise(int w, int h, uint32_t seed)
{
    Bytes b(size_t(w * h * 3 / 2), 128);
    for (size_t i = 0; i < size_t(w * h); i++) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = uint8_t(40 + ((seed >> 24) % 176));
    }
    return b;
}

// PSNR of size samples from offset of two pictures' planes (99 when equal).
inline double plane_psnr(const Bytes& a, const Bytes& b, size_t offset, size_t size)
{
    double sum = 0;
    for (size_t i = offset; i < offset + size; i++) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(size);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace h264_proof
