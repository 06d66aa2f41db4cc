#pragma once
// Contract checks of the RTCP stack: a violation is a programming error and ends the process.

#include "common/zq_environment/zq_environment_assert.h"

#define RTCP_ASSERT(expr) ZQ_FATAL_ASSERT(expr)
