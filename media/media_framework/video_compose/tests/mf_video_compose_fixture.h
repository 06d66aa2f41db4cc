#pragma once
// A framework of this process running video compose objects, with every
// status and data item it sends recorded.

#include "media/media_framework/fixtures/mf_engine_fixture.h"
#include "media/media_framework/video_compose/mf_video_compose.h"

namespace mf_video_compose_test {

using namespace mf_fixture;

constexpr mf_handle_t kFramework = 0xBEEF0157;

inline mf_global_context* framework()
{
    return engine_framework("video compose test", kFramework);
}

// One video compose object, created through the engine and destroyed at the end.
struct object : engine_object<mf_video_compose_context>
{
    explicit object(mf_object_handle_t h) : engine_object(framework(), h, "video_compose", "vc") {}
};

} // namespace mf_video_compose_test
