// SPS and PPS readers over arbitrary RBSP bytes; accepted records are dumped
// to nowhere, compared and released.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/video/h264/h264_param_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    // The first byte chooses PPS or SPS; the rest is the RBSP.
    std::vector<uint8_t> rbsp(data + 1, data + size);
    // The bit count is taken before padding, so the 16 zero bytes only give a reader that fetches
    // ahead room to do so.
    const int bits = int(rbsp.size()) * 8;
    rbsp.resize(rbsp.size() + 16, 0);
    bs_rd_t r;
    bs_rd_init(&r, rbsp.data(), bits);
    if (data[0] & 1) {
        // The PPS reader also receives the whole raw input.
        if (h264_pps_t* p = h264_decode_pps(&r, data, int(size))) {
            h264_pps_t* q = h264_reference_pps(p);
            (void)h264_pps_same(p, q);
            h264_destroy_pps(q);
            h264_destroy_pps(p);
        }
    } else {
        h264_parameter_sets_t table;
        h264_init_parameter_sets(&table, nullptr);
        // An accepted SPS is stored in the table, and only the table is destroyed afterwards.
        if (h264_sps_t* s = h264_decode_sps(&r, nullptr, 0)) {
            h264_store_sps(&table, s);
            (void)h264_lookup_sps(&table, s->seq_parameter_set_id);
        }
        h264_destroy_parameter_sets(&table);
    }
    return 0;
}
