// The debug console and PNG decoding reach subsystems this proof does not
// build; global messages that use them are not sent here.
#include "media/media_framework/control/mf_debug.h"
#include "media/video/jpeg/jpeg_coding.h"

void mf_debug(mf_handle_t, const char*, mf_print_callback_t) {}
void mf_debug_register_framework_commands() {}
videosurface_t* png_decode(media_environment*, const uint8_t*, int)
{
    return nullptr;
}
