/*
 * No window system: destroy and the setters do nothing, enumeration reports zero devices, and the
 * bootstrap returns entry's own result.
 */
#include "media/video/compose_queue/display.h"

void display_destroy(display*) {}

void display_set_mouse_event_callback(display*, void*, void (*)(void*, kbm_event*)) {}

void display_set_resize_callback(display*, void*, void (*)(void*, int, int)) {}

int display_enumerate_devices(display_device_t*, int)
{
    return 0;
}

int display_test_app_bootstrap(int (*entry)(int, const char**), int argc, const char** argv)
{
    return entry(argc, argv);
}
