#pragma once

// quenda's command line: options with any number of leading dashes, compared
// without regard to case; later options override earlier ones.

#include "apps/quenda/cmgr/cmgr_parameters.h"
#include "common/ip_address/ip_address.h"

#include <string>
#include <vector>

namespace Quenda::Entry {

constexpr int32_t MAX_CALLS_LIMIT = 500;

struct Options
{
    Cmgr::Parameters parameters;  // the fields the command line sets
    std::vector<IpAddress> localAddressOverrides;
    bool sipTrace = false;
    bool asyncTrace = false;
    bool help = false;
    bool helpOnly = false;
};

// Fills options from argv (argv[0] skipped). False when start-up must stop:
// the message is then in error and the exit status in status.
bool parseCommandLine(int argc, const char* const* argv, Options* options, std::string* error, int* status,
                      std::string* out);

// The option list that "help" prints.
std::string helpText();

}  // namespace Quenda::Entry
