#pragma once
// Window output of the debug graphs. There is no window system here: the
// calls do nothing and report no display and no devices.

struct display;
struct kbm_event;
struct videosurface;
typedef videosurface videosurface_t;

struct display_device_t
{
    char name[64];
    int width;
    int height;
};

// display_create and display_draw live with the debug graphs that call them
// (media/video/graph/graph.h).
void display_destroy(display* d);
void display_set_mouse_event_callback(display* d, void* context, void (*callback)(void*, kbm_event*));
void display_set_resize_callback(display* d, void* context, void (*callback)(void*, int, int));
int display_enumerate_devices(display_device_t* devices, int max_devices);
// Runs the program's entry directly: no event loop to start first.
int display_test_app_bootstrap(int (*entry)(int, const char**), int argc, const char** argv);
