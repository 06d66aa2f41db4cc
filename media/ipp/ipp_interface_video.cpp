/*
 * Padding hook that ends the process through a fatal assertion whenever called.
 */
#include "media/ipp/ipp_interface_video.h"

#include "common/zq_environment/zq_environment_assert.h"

void ipp_videosurface_pad(videosurface_t*)
{
    zq_fatal_assert_fail("0", "media/ipp/ipp_interface_video", __LINE__, __PRETTY_FUNCTION__);
}
