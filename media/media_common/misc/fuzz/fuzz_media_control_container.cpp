// Media-control messages from outside bytes: the raw walk, append_raw, and an
// SEI payload read through the bit reader (the input in a buffer of exactly
// its length plus the reader's padding); then the filters, extraction and
// serialisation over whatever was accepted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "media/media_common/misc/zq_media_control.h"

namespace {
void touch(void* context, const zq_media_control_header* h)
{
    *static_cast<uint32_t*>(context) += zq_media_control_payload_length(h) + zq_media_control_payload(h)[-1];
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000)
        return 0;
    uint8_t* buffer = new uint8_t[size + BS_RD_PADDING];
    memcpy(buffer, data, size);
    memset(buffer + size, 0, BS_RD_PADDING);
    uint32_t sum = 0;
    zq_media_control_container_iterate_raw("fuzz", buffer, int(size), &sum, touch);

    zq_media_control_container_t* a = zq_media_control_container_create(nullptr, "fuzz a", 2048);
    zq_media_control_container_append_raw(a, buffer, int(size));
    zq_media_control_container_t* b = zq_media_control_container_create(nullptr, "fuzz b", 2048);
    bs_rd_t r;
    bs_rd_init(&r, buffer, int(size * 8));
    zq_media_control_container_deserialise_append(b, &r, int(size));

    zq_media_control_container_t* f1 = zq_media_control_container_filter_remove(b, 35, 0);
    zq_media_control_container_t* f2 = zq_media_control_container_filter(a, 0u);
    char names[128] = "";
    zq_media_control_container_get_server_name(b, 0, names, sizeof(names));
    uint8_t out[8192];
    zq_media_control_container_extract_head(a, 1000, out);
    uint8_t sei[9000];
    bs_wr_t w;
    bs_wr_init(&w, sei, sizeof(sei));
    zq_media_control_container_serialise_head(b, &w, 8 * 4096);
    zq_media_control_container_concatenate(f1, f2);
    for (zq_media_control_container_t* c : {a, b, f1, f2})
        zq_media_control_container_destroy(c);

    // The feature-flag reader over the same bytes as text.
    char* text = new char[size + 1];
    memcpy(text, data, size);
    text[size] = '\0';
    uint32_t local, remote;
    media_control_feature_flags_extract(text, &local, &remote);
    delete[] text;
    delete[] buffer;
    return 0;
}
