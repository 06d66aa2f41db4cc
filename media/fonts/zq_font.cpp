#include "media/fonts/zq_font.h"

#include <cstring>

#include "media/media_common/zq_media_util/zq_media_util.h"
#include "common/text_utils/zq_string_utils.h"

namespace {
bool g_refuse_jobs = false;

bool accept_job(zq_font_job_queue_t* queue)
{
    if (queue == nullptr || __atomic_load_n(&g_refuse_jobs, __ATOMIC_RELAXED))
        return false;
    __atomic_fetch_add(&queue->jobs_posted, 1u, __ATOMIC_RELAXED);
    return true;
}
} // namespace

zq_font_job_queue_t* zq_font_thread_init(media_environment* environment, unsigned log2_slots, const char* name)
{
    auto* queue = static_cast<zq_font_job_queue_t*>(zq_calloc(sizeof(zq_font_job_queue_t), "font job queue"));
    if (queue == nullptr)
        return nullptr;
    queue->environment = environment;
    queue->slots = 1u << (log2_slots < 16 ? log2_slots : 16);
    zq_string_copy(queue->name, sizeof(queue->name), name != nullptr ? name : "");
    return queue;
}

bool zq_font_load(zq_font_job_queue_t* queue, unsigned font_index, const char* file_name)
{
    (void)font_index;
    if (file_name == nullptr || strnlen(file_name, 256) >= 256)
        return false;
    return accept_job(queue);
}

bool zq_font_destroy(zq_font_job_queue_t* queue, unsigned font_index)
{
    (void)font_index;
    return accept_job(queue);
}

void zq_font_cache_flush() {}

void zq_font_cache_periodic_tasks() {}

void zq_font_set_refuse_jobs(bool refuse)
{
    __atomic_store_n(&g_refuse_jobs, refuse, __ATOMIC_RELAXED);
}
