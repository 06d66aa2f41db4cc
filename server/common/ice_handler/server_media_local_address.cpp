#include "server/common/ice_handler/server_ice_agent.h"

// The program's entry supplies the real one; until it does, no address is known.
__attribute__((weak)) bool serverMediaGetLocalAddress(IpAddress* out)
{
    if (out != nullptr)
        ipAddressMakeInvalid(out);
    return false;
}
