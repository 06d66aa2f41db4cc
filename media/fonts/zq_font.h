#pragma once
// The framework's font job queue. Loading and unloading fonts are posted as
// jobs; a full queue refuses the job and the caller tries again. In this form
// jobs are accepted (and do nothing) unless the refusal switch is set.

#include <cstdint>

struct media_environment;

struct zq_font_job_queue_t
{
    media_environment* environment;
    uint32_t slots;
    char name[32];
    uint32_t jobs_posted;  // atomic
};

zq_font_job_queue_t* zq_font_thread_init(media_environment* environment, unsigned log2_slots, const char* name);
bool zq_font_load(zq_font_job_queue_t* queue, unsigned font_index, const char* file_name);
bool zq_font_destroy(zq_font_job_queue_t* queue, unsigned font_index);
void zq_font_cache_flush();
void zq_font_cache_periodic_tasks();

// Test switch: while set every job is refused as if the queue were full.
void zq_font_set_refuse_jobs(bool refuse);
