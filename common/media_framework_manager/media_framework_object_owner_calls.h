#pragma once
// Which owner operations an owner overrides, and the resets that follow a
// report's delivery.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/media_framework_manager/media_framework_object.h"

// True when the owner's class overrides the operation. Compares the owner's
// vtable slot with that of a class that overrides nothing (Itanium C++ ABI:
// a pointer to a virtual member holds 1 + the slot's byte offset).
template <typename Member>
bool media_framework_owner_overrides(MediaFrameworkObjectOwner* owner, Member member)
{
    struct Representation
    {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    };
    static_assert(sizeof(Member) == sizeof(Representation), "unexpected member pointer layout");
    struct Plain final : MediaFrameworkObjectOwner
    {
    };
    static const Plain plain;
    Representation r;
    memcpy(&r, &member, sizeof(r));
    if ((r.pointer & 1) == 0)
        return true;
    const size_t slot = (r.pointer - 1) / sizeof(void*);
    void* const* mine;
    void* const* defaults;
    memcpy(&mine, static_cast<const void*>(owner), sizeof(mine));
    memcpy(&defaults, static_cast<const void*>(&plain), sizeof(defaults));
    return mine[slot] != defaults[slot];
}

// Resets after delivery (or consumption by a synchronous owner operation).
void media_framework_sender_report_reset(MediaFrameworkObjectReports* r);
void media_framework_receiver_report_reset(MediaFrameworkObjectReports* r);
// True when any report part of the proxy waits for delivery.
bool media_framework_object_reports_pending(const MediaFrameworkObjectImplementation* o);
