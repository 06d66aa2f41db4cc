// Process-wide start of the AAC library: one thread claims it, the others
// wait in 1 ms sleeps until it is done.

#include <unistd.h>

#include <fdk-aac/aacenc_lib.h>

#include "media/audio/aac/aac_interface.h"

namespace {
int g_state = 0;  // 0 not started, 1 starting, 2 ready
}

void zq_aac_library_start()
{
    if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) == 2)
        return;
    int expected = 0;
    if (__atomic_compare_exchange_n(&g_state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        LIB_INFO info[FDK_MODULE_LAST];
        FDKinitLibInfo(info);
        aacEncGetLibInfo(info);
        __atomic_store_n(&g_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) != 2)
        usleep(1000);
}
