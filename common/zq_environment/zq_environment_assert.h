#pragma once
// Fatal assertion for programming errors and failed system calls on locks:
// always on, whatever the build type, because carrying on would corrupt state.

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void zq_fatal_assert_fail(const char* expression, const char* file, unsigned line,
                                              const char* function)
{
    fflush(stdout);
    fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
    fflush(stderr);
    abort();
}

#define ZQ_FATAL_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
