/*
 * Builds a real H.264 test stream with ffmpeg and libx264, then takes it apart in two ways. At the
 * byte level, split_nals cuts an Annex B file into NAL units, unescape and escape convert between
 * stored bytes and RBSP, and annex_b joins units back with four-byte start codes. At the syntax
 * level, trace runs the file through trace_headers, and parse_trace turns the log into Nal records
 * holding Field entries. coding_of tells whether a field name is read as ue(v), se(v) or fixed
 * width. Every ffmpeg call goes through run_capture, and remove_dir deletes a directory only if it
 * has the /tmp prefix that make_temp_dir uses.
 */
#pragma once
// Test helpers around ffmpeg's trace_headers bitstream filter: a small H.264
// stream made by libx264 at test time, its NAL units, and the fields the
// filter traces for each of them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace h264_trace {

// Runs the command through the shell and returns everything it writes to standard output; callers
// append 2>&1 so ffmpeg's log lands here too. The exit status is dropped and a failed popen gives
// an empty string, so callers must judge success by the output.
inline std::string run_capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

inline std::vector<uint8_t> read_file(const std::string& path)
{
    // One read of the whole file, not byte by byte.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Because the file is opened at its end, tellg is its size; a missing file leaves the stream
    // false and gives 0, so absent and empty files both return an empty vector.
    const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
    if (size <= 0)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
    // Trims the vector to the bytes actually read, in case the file shrank after tellg.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string make_temp_dir()
{
    // mkdtemp replaces the six X characters in place with a unique suffix and creates the
    // directory; on failure the empty string comes back, which remove_dir then ignores.
    char pattern[] = "/tmp/zq_h264_trace_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

inline void remove_dir(const std::string& dir)
{
    std::error_code ignored;
    // Only paths under the prefix make_temp_dir uses are deleted, so an empty or unrelated path is
    // left alone; the error_code overload swallows any failure.
    if (dir.rfind("/tmp/zq_h264_trace_", 0) == 0)
        std::filesystem::remove_all(dir, ignored);
}

// Five 1280x720 pictures of the test pattern, as an Annex B file.
inline bool make_stream(const std::string& path)
{
    // testsrc2 frames at 1280x720 go through libx264 with a chroma QP offset of -2 and are written
    // as a raw Annex B stream. The return ignores ffmpeg's status and only checks that more than
    // 100 bytes landed at the path.
    run_capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720 -frames:v 5 -c:v libx264 "
                "-x264-params chroma-qp-offset=-2 -f h264 '" + path + "' 2>&1");
    return read_file(path).size() > 100;
}

inline std::string trace(const std::string& path)
{
    // Stream copy leaves the bytes unchanged while trace_headers logs every header field; the null
    // muxer discards the output, so the returned text is only the log.
    return run_capture("ffmpeg -nostdin -hide_banner -nostats -i '" + path +
                       "' -c copy -bsf:v trace_headers -f null - 2>&1");
}

// NAL units of an Annex B stream (start codes removed, escapes kept).
inline std::vector<std::vector<uint8_t>> split_nals(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> nals;
    size_t i = 0;
    std::vector<size_t> starts;
    // Records the index just after each 00 00 01 and skips those three bytes so the next match
    // cannot overlap them. A four-byte 00 00 00 01 leaves its first zero at the end of the
    // previous unit.
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 3;
        } else {
            i++;
        }
    }
    for (size_t k = 0; k < starts.size(); k++) {
        // A unit runs up to the next start code, and trailing zero bytes are then trimmed,
        // including the extra zero of a four-byte code. Example: 00 00 00 01 67 AA 00 00 00 01 68
        // gives the units 67 AA and 68.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0)
            end--;
        nals.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
    }
    return nals;
}

inline std::vector<uint8_t> unescape(const std::vector<uint8_t>& nal)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : nal) {
        // Drops an 03 that follows two or more zeros and restarts the zero count, so 00 00 03 01
        // becomes 00 00 01, and 00 00 03 00 00 03 loses both 03 bytes.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Inserts 03 before any byte of value 0 to 3 that follows two zeros, the inverse of
        // unescape: 00 00 01 becomes 00 00 03 01, and 00 00 00 becomes 00 00 03 00.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline std::vector<uint8_t> annex_b(const std::vector<std::vector<uint8_t>>& nals)
{
    std::vector<uint8_t> out;
    for (const auto& n : nals) {
        // Every unit gets a four-byte start code, so split_nals on the result gives the units back
        // as long as none of them ends in a zero byte.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

struct Field
{
    // position, bits and value are the three numeric parts of a trace line: the leading number,
    // the string of 0 and 1 characters, and the decoded number after '='.
    int position;
    std::string name;
    std::string bits;
    long long value;
};

struct Nal
{
    // kind is one of the heading strings listed in parse_trace.
    std::string kind;
    std::vector<Field> fields;
};

// The traced NAL units of the packets (the extradata copy is left out).
inline std::vector<Nal> parse_trace(const std::string& text)
{
    static const char* const kNalKinds[] = {"Sequence Parameter Set", "Picture Parameter Set", "Slice Header",
                                            "Supplemental Enhancement Information", "Access Unit Delimiter",
                                            "End of Sequence", "End of Stream", "Filler Data"};
    // A field line has a number, a name (indices such as [0] included), a bit string, '=' and a
    // value that may be negative.
    static const std::regex kField(R"(^(\d+)\s+(\S+)\s+([01]+) = (-?\d+)\s*$)");
    std::vector<Nal> nals;
    bool in_packets = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos)
            continue;
        const size_t close = line.find("] ", tag);
        if (close == std::string::npos)
            continue;
        // Keeps only the text after the filter's log prefix.
        const std::string body = line.substr(close + 2);
        // Lines before the first Packet: heading belong to the extradata dump and are skipped;
        // every line after it counts.
        if (body.rfind("Packet:", 0) == 0) {
            in_packets = true;
            continue;
        }
        if (!in_packets)
            continue;
        std::smatch m;
        if (std::regex_match(body, m, kField)) {
            // Fields seen before any recognised heading are dropped; a heading missing from
            // kNalKinds opens no new unit, so its fields join the last listed one.
            if (!nals.empty())
                nals.back().fields.push_back({std::stoi(m[1]), m[2], m[3], std::stoll(m[4])});
            continue;
        }
        for (const char* kind : kNalKinds) {
            if (body == kind)
                nals.push_back({kind, {}});
        }
    }
    return nals;
}

enum class Coding { Fixed, Ue, Se };

// How a traced header field is coded; names outside the tables are fixed width.
inline Coding coding_of(const std::string& full_name)
{
    // Cuts off an index suffix, so delta_pic_order_cnt[1] is looked up as delta_pic_order_cnt and
    // found in kSe; a name without '[' is kept whole.
    const std::string name = full_name.substr(0, full_name.find('['));
    static const char* const kUe[] = {
        "seq_parameter_set_id", "chroma_format_idc", "bit_depth_luma_minus8", "bit_depth_chroma_minus8",
        "log2_max_frame_num_minus4", "pic_order_cnt_type", "log2_max_pic_order_cnt_lsb_minus4",
        "max_num_ref_frames", "pic_width_in_mbs_minus1", "pic_height_in_map_units_minus1",
        "max_bytes_per_pic_denom", "max_bits_per_mb_denom", "log2_max_mv_length_horizontal",
        "log2_max_mv_length_vertical", "max_num_reorder_frames", "max_dec_frame_buffering",
        "pic_parameter_set_id", "num_slice_groups_minus1", "num_ref_idx_l0_default_active_minus1",
        "num_ref_idx_l1_default_active_minus1", "first_mb_in_slice", "slice_type", "idr_pic_id",
        "num_ref_idx_l0_active_minus1", "num_ref_idx_l1_active_minus1", "modification_of_pic_nums_idc",
        "abs_diff_pic_num_minus1", "long_term_pic_num", "memory_management_control_operation",
        "difference_of_pic_nums_minus1", "long_term_frame_idx", "max_long_term_frame_idx_plus1",
        "cabac_init_idc", "disable_deblocking_filter_idc", "luma_log2_weight_denom", "chroma_log2_weight_denom",
        "num_ref_frames_in_pic_order_cnt_cycle", "redundant_pic_cnt", "frame_crop_left_offset",
        "frame_crop_right_offset", "frame_crop_top_offset", "frame_crop_bottom_offset",
        "chroma_sample_loc_type_top_field", "chroma_sample_loc_type_bottom_field"};
    static const char* const kSe[] = {"pic_init_qp_minus26", "pic_init_qs_minus26", "chroma_qp_index_offset",
                                      "second_chroma_qp_index_offset", "slice_qp_delta", "slice_qs_delta",
                                      "slice_alpha_c0_offset_div2", "slice_beta_offset_div2",
                                      "delta_pic_order_cnt_bottom", "delta_pic_order_cnt", "luma_weight_l0",
                                      "luma_offset_l0", "chroma_weight_l0", "chroma_offset_l0", "luma_weight_l1",
                                      "luma_offset_l1", "chroma_weight_l1", "chroma_offset_l1",
                                      "offset_for_non_ref_pic", "offset_for_top_to_bottom_field",
                                      "offset_for_ref_frame"};
    for (const char* n : kUe) {
        if (name == n)
            return Coding::Ue;
    }
    for (const char* n : kSe) {
        if (name == n)
            return Coding::Se;
    }
    return Coding::Fixed;
}

} // namespace h264_trace
