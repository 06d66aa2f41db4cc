// The global-message parser over outside texts: it writes only inside the
// copy it is given and every string field it returns lies in that copy.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_framework/control/mf_control.h"

namespace {

void check_inside(const char* p, const std::vector<char>& buffer)
{
    if (p == nullptr)
        return;
    if (p < buffer.data() || p >= buffer.data() + buffer.size())
        __builtin_trap();
    (void)strlen(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> copy(data, data + size);
    copy.push_back('\0');
    mf_global_message_t m;
    const int kind = mf_process_global_message(nullptr, 0, &m, copy.data(), uint32_t(size));
    switch (kind) {
    case MF_GLOBAL_CREATE:
        check_inside(m.create.type_name, copy);
        check_inside(m.create.object_name, copy);
        break;
    case MF_GLOBAL_LOAD_FONT:
        check_inside(m.load_font.path, copy);
        break;
    case MF_GLOBAL_DEBUG:
    case MF_GLOBAL_RECORDING_FILENAME:
        check_inside(m.text.text, copy);
        break;
    case MF_GLOBAL_DESTROY_FONT:
        if (m.destroy_font.num_handles > MF_DESTROY_FONT_MAX_HANDLES)
            __builtin_trap();
        break;
    default:
        break;
    }
    return 0;
}
