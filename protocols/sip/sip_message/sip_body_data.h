/*
 * Fixed-layout records without pointers: each text is an inline char array, and each list is a
 * fixed array with a count beside it. BatchSubscriptionData carries its categories as an OR of the
 * BATCH_SUB_CATEGORY_ bits, and MrasResponseData nests up to kMaxRelays MrasMediaRelayData
 * entries.
 */
#pragma once
// Result records of the body parsers, held in the message record.

#include <cstdint>

namespace Sip
{

struct MediaControlData
{
    bool pictureFastUpdate;
    bool pictureFreeze;
};

struct MsConfInviteData
{
    char focusUri[512];
    char firstIm[1024];
    char subject[256];
    char conversationId[256];
    bool audio;
    bool video;
    bool applicationSharing;
    bool im;
};

// Bits of BatchSubscriptionData::categories.
constexpr uint32_t BATCH_SUB_CATEGORY_STATE = 1;
constexpr uint32_t BATCH_SUB_CATEGORY_NOTE = 2;
constexpr uint32_t BATCH_SUB_CATEGORY_SERVICES = 4;
constexpr uint32_t BATCH_SUB_CATEGORY_CONTACT_CARD = 8;
constexpr uint32_t BATCH_SUB_CATEGORY_CALENDAR_DATA = 16;

struct BatchSubscriptionData
{
    static constexpr uint32_t kMaxResources = 10;

    char uri[512];
    char name[128];
    uint32_t subscribe;
    bool idPresent;
    uint32_t id;
    // Number of filled rows of resources; the array has room for kMaxResources.
    uint32_t resourceCount;
    char resources[kMaxResources][512];
    // OR of the BATCH_SUB_CATEGORY_ values, each a separate bit.
    uint32_t categories;
};

struct MrasMediaRelayData
{
    enum LOCATION : uint32_t
    {
        LOCATION_NONE = 0,
        LOCATION_INTERNET = 1,
        LOCATION_INTRANET = 2,
    };

    // A LOCATION value, held as a plain uint32_t.
    uint32_t location;
    char hostName[512];
    uint16_t udpPort;
    uint16_t tcpPort;
};

struct MrasResponseData
{
    static constexpr uint32_t kMaxRelays = 4;

    uint32_t duration;
    char username[128];
    char password[128];
    // Number of filled entries of relays; the array has room for kMaxRelays.
    uint32_t relayCount;
    MrasMediaRelayData relays[kMaxRelays];
};

struct MicrosoftProvisioningV2ResponseData
{
    char mrasUri[256];
    char focusFactoryUri[512];
    char poolUri[512];
    int32_t meetingSize; // -1 when not given
};

} // namespace Sip
