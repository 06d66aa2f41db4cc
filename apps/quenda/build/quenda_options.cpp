/*
 * Turns quenda's command-line arguments into an Options record. Leading dashes are dropped from
 * each argument, which is then matched case-insensitively against a fixed option table; options
 * that take a value consume the next argument. Results go into options->parameters or into the
 * flags of Options itself. Parsing stops at the first unknown option or bad value with a message
 * in *error and status 1. -help appends the usage text, and it stops the run with status 0 only
 * when it is the sole argument.
 */
#include "apps/quenda/build/quenda_options.h"

#include <strings.h>

#include <cstdlib>

namespace Quenda::Entry {

namespace {

// Chooses the switch case in parseCommandLine once a name has matched.
enum OptionId
{
    OPT_LOCAL_ADDRESS,
    OPT_SIP_PORT,
    OPT_SIPS_PORT,
    OPT_RECORDER,
    OPT_RESOLUTION,
    OPT_RECORDING_DIR,
    OPT_OVERWRITE,
    OPT_ALLOW_DEFAULT_RECORDING_PATH,
    OPT_STREAMER,
    OPT_SIP_TRACE,
    OPT_ASYNC_TRACE,
    OPT_CALL_TRACE,
    OPT_MEDIA_TRACE,
    OPT_MAX_CALLS,
    OPT_CALL_BANDWIDTH,
    OPT_HELP,
};

struct OptionName
{
    const char* name;
    OptionId id;
    // When true, the next argument is consumed as the value.
    bool takesValue;
};

// Compared in this order.
const OptionName OPTIONS[] = {
    {"local-address", OPT_LOCAL_ADDRESS, true},
    {"sip-port", OPT_SIP_PORT, true},
    {"sips-port", OPT_SIPS_PORT, true},
    {"recorder", OPT_RECORDER, false},
    {"resolution", OPT_RESOLUTION, true},
    {"recording-dir", OPT_RECORDING_DIR, true},
    {"overwrite", OPT_OVERWRITE, false},
    {"allow-default-recording-path", OPT_ALLOW_DEFAULT_RECORDING_PATH, false},
    {"streamer", OPT_STREAMER, false},
    {"sip-trace", OPT_SIP_TRACE, false},
    {"async-trace", OPT_ASYNC_TRACE, false},
    {"call-trace", OPT_CALL_TRACE, false},
    {"media-trace", OPT_MEDIA_TRACE, false},
    {"max-calls", OPT_MAX_CALLS, true},
    {"call-bandwidth", OPT_CALL_BANDWIDTH, true},
    {"help", OPT_HELP, false},
};

}  // namespace

// Builds the usage text from string pieces, taking the max-calls upper bound from MAX_CALLS_LIMIT.
std::string helpText()
{
    return std::string("options:\n") + " -help: show this help\n" +
           " -local-address <IP address>: set local address override\n" +
           "   (can set multiple, but the 1st IPv4 and IPv6 addresses are considered the main ones)\n" +
           " -sip-trace: enable SIP trace (ignored if config exists)\n" + " -async-trace: enable async TCP trace\n" +
           " -call-trace: enable general call trace\n" + " -media-trace: enable media trace\n" +
           " -sip-port: listening port for SIP\n" + " -sips-port: listening port for SIP Secure\n" +
           " -recorder: be a recorder\n" +
           " -recording-dir: path to directory where recordings should be saved\n" + " -streamer: be a streamer\n" +
           " -resolution: one of <1080p|720p|audio> defaults to 720p\n" +
           " -max-calls: override the maximum number of calls supported (0-" + std::to_string(MAX_CALLS_LIMIT) +
           ", ignored if config exists)\n" + " -call-bandwidth: the max bandwidth each call gets in Kbps\n";
}

// Options is not reset here, so the caller's defaults stay, and a later occurrence of an option
// overrides an earlier one. For example, "--SIP-PORT 5060" matches sip-port.
bool parseCommandLine(int argc, const char* const* argv, Options* options, std::string* error, int* status,
                      std::string* out)
{
    Cmgr::Parameters& p = options->parameters;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const char* name = argument;
        // Any number of dashes, including none, is skipped, so "recorder" matches as well as
        // "-recorder".
        while (*name == '-')
            ++name;
        const OptionName* option = nullptr;
        for (const OptionName& candidate : OPTIONS)
            if (strcasecmp(name, candidate.name) == 0) {
                option = &candidate;
                break;
            }
        if (option == nullptr) {
            *error = std::string("unrecognised option \"") + argument + "\"\n";
            *status = 1;
            return false;
        }
        const char* value = nullptr;
        if (option->takesValue) {
            // A value option standing last is ignored.
            if (i + 1 >= argc)
                continue;
            value = argv[++i];
        }
        switch (option->id) {
        case OPT_LOCAL_ADDRESS: {
            IpAddress address{};
            if (!ipAddressFromString(&address, std::string(value))) {
                *error = std::string("invalid local IP address override \"") + value + "\"\n";
                *status = 1;
                return false;
            }
            options->localAddressOverrides.push_back(address);
            break;
        }
        case OPT_SIP_PORT:
            // Not validated: text that is not a number gives 0, and the cast keeps the value
            // modulo 65536, so "70000" gives 4464.
            p.sipPort = uint16_t(std::strtol(value, nullptr, 10));
            break;
        case OPT_SIPS_PORT:
            p.sipsPort = uint16_t(std::strtol(value, nullptr, 10));
            break;
        case OPT_RECORDER:
            p.mode = Cmgr::MODE_RECORDER;
            break;
        case OPT_RESOLUTION:
            if (strcasecmp(value, "1080p") == 0)
                p.resolution = Cmgr::RESOLUTION_1080P;
            else if (strcasecmp(value, "720p") == 0)
                p.resolution = Cmgr::RESOLUTION_720P;
            else if (strcasecmp(value, "audio") == 0)
                p.resolution = Cmgr::RESOLUTION_AUDIO_ONLY;
            else {
                *error = std::string("invalid resolution \"") + value + "\"\n";
                *status = 1;
                return false;
            }
            break;
        case OPT_RECORDING_DIR:
            p.recordingDirectory = value;
            break;
        case OPT_OVERWRITE:
            p.overwrite = true;
            break;
        case OPT_ALLOW_DEFAULT_RECORDING_PATH:
            p.allowDefaultRecordingPath = true;
            break;
        case OPT_STREAMER:
            p.mode = Cmgr::MODE_STREAMER;
            break;
        case OPT_SIP_TRACE:
            options->sipTrace = true;
            break;
        case OPT_ASYNC_TRACE:
            options->asyncTrace = true;
            break;
        case OPT_CALL_TRACE:
            p.callTrace = true;
            break;
        case OPT_MEDIA_TRACE:
            p.mediaTrace = true;
            break;
        case OPT_MAX_CALLS: {
            *out += std::string("got max calls override = ") + value + "\n";
            // strtol gives 0 for non-numeric text. Values above MAX_CALLS_LIMIT are rejected, and
            // any negative value, such as "-5", is stored as -1.
            const long calls = std::strtol(value, nullptr, 10);
            if (calls > MAX_CALLS_LIMIT) {
                *error = std::string("invalid max calls \"") + value + "\": at most " +
                         std::to_string(MAX_CALLS_LIMIT) + " calls are supported\n";
                *status = 1;
                return false;
            }
            p.maxCalls = calls < 0 ? -1 : int32_t(calls);
            break;
        }
        case OPT_CALL_BANDWIDTH:
            p.callBandwidth = Cmgr::Parameters::bandwidthFromKbps(std::strtoul(value, nullptr, 10));
            break;
        case OPT_HELP:
            options->help = true;
            break;
        }
    }
    if (options->help) {
        *out += helpText();
        // "quenda -help" returns false with status 0. "quenda -help -recorder" returns true, so
        // the program runs with the help text in *out.
        options->helpOnly = argc == 2;
        if (options->helpOnly) {
            *status = 0;
            return false;
        }
    }
    return true;
}

}  // namespace Quenda::Entry
