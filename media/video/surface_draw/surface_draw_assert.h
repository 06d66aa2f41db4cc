#pragma once
// Contract checks of the drawing code: a violation stops the process with the
// condition's text.

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

#define SD_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/videoutils/videoutils", __LINE__, __PRETTY_FUNCTION__))
#define SD_FAIL() zq_fatal_assert_fail("0", "media/video/videoutils/videoutils", __LINE__, __PRETTY_FUNCTION__)
