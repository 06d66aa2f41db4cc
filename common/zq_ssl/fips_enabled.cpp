#include "common/zq_ssl/zq_ssl.h"

// Weak: a program that decides FIPS mode elsewhere defines its own.
__attribute__((weak)) bool fips_enabled()
{
    return false;
}
