#pragma once
// Fatal assertion of the conversion code: contract violations stop the process.

#include "common/zq_environment/zq_environment_assert.h"

#define CS_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(text, "media/video/colourspace", __LINE__, __PRETTY_FUNCTION__))
#define CS_ASSERT(expr) CS_ASSERT_TEXT(expr, #expr)
