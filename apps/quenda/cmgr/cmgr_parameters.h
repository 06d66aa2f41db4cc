#pragma once

// The one record through which the program's entry configures the call
// manager; kept for the life of the process and read through cmgr_getParameters.

#include "common/ip_address/ip_address.h"
#include "common/network_socket_async/async_service.h"
#include "common/text_utils/zq_guid.h"

#include <cstdint>
#include <memory>
#include <string>

class MemoryAllocator;
class LoggingInterface;
class ZqTimerSystem;

namespace Quenda::Cmgr {

enum Resolution : uint32_t
{
    RESOLUTION_1080P = 0,
    RESOLUTION_720P = 1,
    RESOLUTION_AUDIO_ONLY = 2,
};

enum Mode : int32_t
{
    MODE_RECORDER = 0,
    MODE_STREAMER = 1,
    MODE_DUMMY = 2,
};

struct Parameters
{
    ZqGuid instanceId{};
    MemoryAllocator* allocator = nullptr;
    std::shared_ptr<LoggingInterface> logger;
    std::shared_ptr<ZqTimerSystem> timerSystem;
    IpAddress localAddressV4{};  // type invalid when none
    IpAddress localAddressV6{};
    bool acceptIncomingCalls = true;
    Resolution resolution = RESOLUTION_720P;
    std::string recordingDirectory;
    bool overwrite = false;
    bool allowDefaultRecordingPath = false;
    bool callTrace = false;
    bool mediaTrace = false;
    uint16_t sipPort = 5060;   // 0 = no TCP listener
    uint16_t sipsPort = 5061;  // 0 = no TLS listener
    async_network::AsyncServicePtr asyncService;
    int32_t mode = MODE_RECORDER;
    int32_t maxCalls = -1;       // negative = no limit
    uint64_t callBandwidth = 0;  // bits per second; 0 = chosen by resolution

    // The call bandwidth for a kbps option value.
    static uint64_t bandwidthFromKbps(uint64_t kbps) { return kbps * 1000; }
};

}  // namespace Quenda::Cmgr
