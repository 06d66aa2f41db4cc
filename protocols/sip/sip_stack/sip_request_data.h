#pragma once
// Outgoing body records that a client transaction copies and its writers read.

#include <cstdint>

#include "common/ip_address/ip_address.h"

namespace Sip
{

struct OutboundMediaControlData
{
    bool pictureFastUpdate;
    uint8_t value;
};

struct OutboundInstantMessageData
{
    bool html;
    char text[1024];
};

// Presence document of a NOTIFY.
struct PresenceMsRtc
{
    char entityUri[512];
    char displayName[256];
    char email[256];
    char phoneNumber[64];
    char note[256];
    uint32_t activityAggregate;
    uint32_t availabilityAggregate;
};

enum MrasLocation : uint32_t
{
    MRAS_LOCATION_INTERNET = 1,
    MRAS_LOCATION_INTRANET = 2,
};

// Body of an MRAS credentials SERVICE request.
struct MrasRequestData
{
    uint32_t duration; // minutes; 480 unless set
    char identity[512];
    uint32_t location; // MrasLocation
};

struct MicrosoftProvisioningV2RequestData
{
    IpAddress subnet;
};

} // namespace Sip
