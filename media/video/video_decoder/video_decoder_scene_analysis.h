#pragma once
// Scene analysis of the video decoder's pictures: the process-wide debug
// switch that has the analyser draw its region of interest for reframing
// into the analysed picture (off at start).

extern bool draw_reframing_roi_enabled;
