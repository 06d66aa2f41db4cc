#pragma once
// Debug graphs. Series are recorded only while the media configuration key
// "graph" is set, and only those whose name occurs in its value.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

#define GRAPH_MAX_POINTS 512

#define GRAPH_FLAG_ZERO 0x01u
#define GRAPH_FLAG_MAX 0x04u
#define GRAPH_FLAG_MIN 0x08u
#define GRAPH_FLAG_DIVIDE 0x10u
#define GRAPH_FLAG_SUM 0x20u
#define GRAPH_FLAG_BARS 0x40u
#define GRAPH_FLAG_ARRAY 0x80u
#define GRAPH_FLAG_X_ZERO 0x100u

// Reads the "graph" key; when present enables recording and starts the module.
void check_graph_config();
void graph_init();
// Adds a sample to a time series shown over window_seconds.
void real_graph_data(const char* name, void* object, float value, uint32_t flags, uint32_t window_seconds);
// Replaces an array series of num points over the x range.
void real_graph_dataset(const char* name, void* object, float* values, float x_min, float x_max, int num,
                        uint32_t flags);
// The surface with the visible graphs drawn on it (a new reference).
videosurface_t* overlay_graphs(videosurface_t* surface, bool copy);

// The debug display of the drawing thread: stubs, nothing is shown here.
struct display;
display* display_create(const char* name, int width, int height);
void display_draw(display* d, videosurface_t* s);

// Switches recording as the configuration would (tests and tools).
void graph_configure(bool enabled, const char* selection);
// Points written to a data set so far, -1 when there is none (diagnostics).
int graph_point_count(const char* key);
