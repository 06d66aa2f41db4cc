#pragma once
// A framework of this process running video decoder objects, with every
// status and data item it sends recorded.

#include "media/media_framework/fixtures/mf_engine_fixture.h"
#include "media/media_framework/video_decoder/mf_video_decoder.h"

namespace mf_video_decoder_test {

using namespace mf_fixture;

constexpr mf_handle_t kFramework = 0xBEEF0156;

inline mf_global_context* framework()
{
    return engine_framework("video decoder test", kFramework);
}

// One video decoder object, created through the engine and destroyed at the end.
struct object : engine_object<mf_video_decoder_context>
{
    explicit object(mf_object_handle_t h) : engine_object(framework(), h, "video_decoder", "vd") {}
};

} // namespace mf_video_decoder_test
