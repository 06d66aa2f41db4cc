#include "media/video/h264/h264_memory_status.h"

#include <mutex>

#include "common/text_utils/zq_string_utils.h"

namespace {
std::mutex g_tune_mutex;
char g_tune_text[256] = "";
} // namespace

void h264_encoder_set_default_tune_string(const char* text)
{
    std::lock_guard<std::mutex> lock(g_tune_mutex);
    zq_string_copy(g_tune_text, sizeof(g_tune_text), text != nullptr ? text : "");
}

unsigned h264_encoder_get_default_tune_string(char* buffer, unsigned size)
{
    std::lock_guard<std::mutex> lock(g_tune_mutex);
    return zq_string_copy(buffer, size, g_tune_text);
}
