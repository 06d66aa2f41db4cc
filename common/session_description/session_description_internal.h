#pragma once

// Shared by the model's files: allocation counters and the fatal check of
// the guard word.

#include <cstdint>

#include "common/zq_environment/zq_environment_assert.h"

constexpr uint32_t SESSION_DESCRIPTION_CANARY_LIVE = 0xBEEF;
constexpr uint32_t SESSION_DESCRIPTION_CANARY_DEAD = 0xDEAD;

enum SESSION_DESCRIPTION_COUNTER
{
    SD_COUNTER_SESSION_ALLOCATED = 0,
    SD_COUNTER_SESSION_FREED,
    SD_COUNTER_MEDIA_ALLOCATED,
    SD_COUNTER_MEDIA_FREED,
    SD_COUNTER_CODEC_ALLOCATED,
    SD_COUNTER_CODEC_FREED,
    SD_COUNTER_COUNT,
};

void session_description_count(SESSION_DESCRIPTION_COUNTER counter);

// A record that is not live: a programming error, never input. Ends the process
// with the given assertion text and the caller's place.
#define SESSION_DESCRIPTION_CHECK_CANARY(canary, assertion)                        \
    ((canary) == SESSION_DESCRIPTION_CANARY_LIVE                                    \
         ? (void)0                                                                  \
         : zq_fatal_assert_fail((assertion), __FILE__, __LINE__, __PRETTY_FUNCTION__))
