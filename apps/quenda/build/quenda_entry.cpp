/*
 * Starts the quenda process and keeps it running. quendaMain parses the command line, brings up
 * the runtime, reads the optional configuration file, and creates logging with standard output and
 * syslog sinks. It then chooses the local addresses, creates the call manager and the SIP
 * listeners, and loops forever watching the tracked mutexes. Two threads run beside it: the config
 * watch re-reads the limit, held media bound and trace time and pushes changes to the call manager
 * and globals, while the shutdown thread waits on a semaphore posted by the SIGINT and SIGTERM
 * handler. The chosen addresses live in file-scope globals that serverMediaGetLocalAddress reads.
 */
#include "apps/quenda/build/quenda_entry.h"

#include "apps/quenda/build/quenda_options.h"
#include "apps/quenda/cmgr/call_manager.h"
#include "apps/quenda/cmgr/process_priority.h"
#include "apps/quenda/cmgr/sip_listening.h"
#include "common/config_reader/config_reader.h"
#include "common/dns_resolver/dns_resolver.h"
#include "common/logging/logging_hub.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_interface/network_interface.h"
#include "common/network_socket/network_socket.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_guid.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_console/zq_console_support.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_timer/zq_timer.h"
#include "media/media_common/held_media_budget/held_media_budget.h"
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

#include <semaphore.h>
#include <signal.h>
#include <srtp2/srtp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// A relative path, so it is resolved against the working directory; when it is absent the config
// watch thread is never started.
const char* const CONFIG_FILE = "quenda_config/live.json";
// Milliseconds the shutdown thread gives the children of torn-down calls to finish, passed first
// to childProcessManager_finishAll.
constexpr uint64_t kShutdownChildWaitMs = 15000;
// The second wait, in milliseconds, passed to childProcessManager_finishAll for the stragglers
// sent SIGTERM.
constexpr uint64_t kShutdownChildTermWaitMs = 5000;

// Both start invalid; chooseLocalAddresses fills them and serverMediaGetLocalAddress reads them,
// so they stay invalid until start-up gets that far.
IpAddress g_local_v4 = {{}, IpAddress::IP_ADDRESS_INVALID};
IpAddress g_local_v6 = {{}, IpAddress::IP_ADDRESS_INVALID};
// Posted by onSignal and waited on by the shutdown thread; sem_post is async-signal-safe, so the
// handler does nothing else.
sem_t g_shutdown_semaphore;
// Stays null until quendaMain sets it just before starting the shutdown thread, which checks it
// for null before each use.
Quenda::Cmgr::Interface* volatile g_cmgr = nullptr;

// Arguments for the config watch thread; quendaMain keeps the instance in a static so the pointer
// given to the thread stays valid.
struct ConfigWatch
{
    Quenda::Cmgr::Interface* cmgr;
    LoggingInterface* logger;
    // 0 selects the recorder's configuration keys, and any other value selects the streamer's.
    int32_t mode;
};

// Shared by SIGINT and SIGTERM; it only wakes the shutdown thread.
void onSignal(int)
{
    sem_post(&g_shutdown_semaphore);
}

// Blocks until a signal arrives; sem_wait is retried only on EINTR, so any other failure falls
// through and shuts down as if signalled.
void shutdownThreadFn(void* arg)
{
    LoggingInterface* logger = static_cast<LoggingInterface*>(arg);
    while (sem_wait(&g_shutdown_semaphore) != 0 && errno == EINTR) {
    }
    // Counted once before cmgr_shutdown so that both messages report the same number.
    uint32_t calls = 0;
    if (g_cmgr != nullptr)
        calls = g_cmgr->cmgr_getNumCalls();
    logger->messageInfo("stopping: %u calls to end", calls);
    if (g_cmgr != nullptr) {
        g_cmgr->cmgr_shutdown();
        // The torn-down calls' children finish their files and their exit
        // handlers rename and announce them; the stragglers get SIGTERM.
        if (auto* children = dynamic_cast<Quenda::Cmgr::ChildProcessManager*>(g_cmgr))
            children->childProcessManager_finishAll(kShutdownChildWaitMs, kShutdownChildTermWaitMs);
        zq_sleep(100);
    }
    logger->messageInfo("stopped: %u calls ended", calls);
    // Threads are still running: the process ends without running static destructors under them.
    fflush(nullptr);
    // _exit runs no atexit handlers or static destructors and does not flush stdio, which is why
    // fflush comes first.
    _exit(0);
}

// Never returns. Each pass reads three keys and applies only what changed, then blocks until the
// configuration changes. While tracing has a deadline it instead polls every second so that
// tracing turns off once the time passes.
void configWatchThreadFn(void* arg)
{
    const ConfigWatch* watch = static_cast<const ConfigWatch*>(arg);
    const char* limitKey = watch->mode == 0 ? "config.recorder.limit" : "config.streamer.limit";
    const char* traceKey = watch->mode == 0 ? "config.recorder.sip.trace_ts" : "config.streamer.sip.trace_ts";
    const char* heldKey = watch->mode == 0 ? "config.recorder.held_media_mb" : "config.streamer.held_media_mb";
    LoggingInterface* logger = watch->logger;
    // bound is either 0 or at most MAX_HELD_MEDIA_MB << 20 (2^40), so it never equals UINT64_MAX
    // and the first pass always applies.
    uint64_t heldBound = UINT64_MAX;  // none said yet
    logger->messageInfo("starting config reader service");
    ConfigReader* reader = getConfigReader();
    for (;;) {
        const std::optional<std::string> limit = reader->readConfigStringValue(limitKey);
        if (limit) {
            const std::optional<int32_t> value = Quenda::Entry::parseLimit(*limit);
            // An invalid text keeps whatever limit the call manager has.
            if (!value)
                logger->messageError("ignoring invalid limit \"%s\" in config", limit->c_str());
            else if (*value != watch->cmgr->cmgr_getMaxCalls())
                watch->cmgr->cmgr_setMaxCalls(*value);
        } else if (watch->cmgr->cmgr_getMaxCalls() != -1) {
            // A removed limit key resets the call manager to -1; the comparison first keeps it
            // from being set again on every pass.
            watch->cmgr->cmgr_setMaxCalls(-1);
        }

        // The bound on media held by all calls together: the configured
        // figure, or a share of the machine's memory without one.
        const std::optional<std::string> held = reader->readConfigStringValue(heldKey);
        // Stays 0 when the key is missing or invalid, which per the comment above selects a share
        // of memory. For example, "512" gives 512 << 20 = 536870912 bytes.
        uint64_t bound = 0;
        if (held) {
            const std::optional<uint64_t> mb = Quenda::Entry::parseHeldMediaMb(*held);
            if (!mb)
                logger->messageError("ignoring invalid held media bound \"%s\" in config", held->c_str());
            else
                bound = *mb << 20;
        }
        if (bound != heldBound) {
            heldBound = bound;
            // The message reads the limit back, so for 0 it shows the share actually computed, in
            // MB.
            held_media_budget_set_limit(bound);
            logger->messageInfo("held media of all calls bounded to %L64u MB%s",
                                held_media_budget_limit() >> 20, bound == 0 ? " (a share of memory)" : "");
        }

        bool deadline = false;
        const std::optional<std::string> trace = reader->readConfigStringValue(traceKey);
        // Starts false, so a missing key turns tracing off even if -sip-trace was given. An
        // invalid text yields empty and leaves the current setting alone.
        std::optional<bool> wanted = false;
        if (trace) {
            // For example, "1700000600" at now 1700000000 gives true with a deadline, and once now
            // reaches 1700000600 it gives false; "0" gives true with no deadline.
            wanted = Quenda::Entry::traceWanted(*trace, uint64_t(time(nullptr)), &deadline);
            if (!wanted)
                logger->messageError("ignoring invalid SIP trace time \"%s\" in config", trace->c_str());
        }
        if (wanted && *wanted != server_sip_traffic_trace_enabled.load()) {
            server_sip_traffic_trace_enabled = *wanted;
            logger->messageInfo("SIP traffic tracing now %s", *wanted ? "enabled" : "disabled");
        }
        // Passing a deadline changes no configuration, so waiting for a change would leave tracing
        // on; polling each second catches it.
        if (wanted && *wanted && deadline)
            zq_sleep(1000);
        else
            reader->waitForConfigurationChange();
    }
}

// Carries the output buffer through zq_string_filter's untyped user pointer.
struct SyslogFilterState
{
    TextBuffer<char>* line;
};

// Appends each kept run of the filtered text to the line being built.
void syslogKeep(void* user, const char* run, uint32_t length)
{
    static_cast<SyslogFilterState*>(user)->line->newText(run, length);
}

// Runs the filter removes are simply discarded.
void syslogDrop(void*, const char*, uint32_t) {}

// With overrides, the first IPv4 and the first IPv6 address in list order win and the rest are
// ignored. Without them, interfaces are scanned and the best usable address of each family is
// kept. Both globals are reset first, so a false return leaves them invalid.
bool chooseLocalAddresses(const std::vector<IpAddress>& overrides, LoggingInterface* logger)
{
    ipAddressMakeInvalid(&g_local_v4);
    ipAddressMakeInvalid(&g_local_v6);
    if (!overrides.empty()) {
        for (const IpAddress& address : overrides) {
            if (address.type == IpAddress::IP_ADDRESS_V4 && !ipAddressIsValid(&g_local_v4))
                g_local_v4 = address;
            if (address.type == IpAddress::IP_ADDRESS_V6 && !ipAddressIsValid(&g_local_v6))
                g_local_v6 = address;
        }
        if (!ipAddressIsValid(&g_local_v4) && !ipAddressIsValid(&g_local_v6)) {
            logger->messageError("no valid local address override specified");
            return false;
        }
        return true;
    }
    // Static, so the 30 entries stay off the stack; they are reset on each call, and the loop
    // bounds i by the table size as well as by count.
    static InterfaceStatus table[30];
    for (InterfaceStatus& status : table)
        status.reset();
    const unsigned count = get_local_addresses(table, 30, nullptr, nullptr, logger);
    const InterfaceStatus* best4 = nullptr;
    const InterfaceStatus* best6 = nullptr;
    for (unsigned i = 0; i < count && i < 30; ++i) {
        const InterfaceStatus* candidate = &table[i];
        // Invalid, loopback and link-local addresses are never chosen.
        if (!ipAddressIsValid(&candidate->address) || ipAddressIsLoopback(&candidate->address) ||
            ipAddressIsLinkLocal(&candidate->address))
            continue;
        if (candidate->address.type == IpAddress::IP_ADDRESS_V4) {
            if (Quenda::Entry::ipAddressBetter(candidate, best4, false))
                best4 = candidate;
        } else if (Quenda::Entry::ipAddressBetter(candidate, best6, true)) {
            best6 = candidate;
        }
    }
    if (best4 == nullptr && best6 == nullptr) {
        logger->messageError("unable to determine a local IP address");
        return false;
    }
    if (best4 != nullptr)
        g_local_v4 = best4->address;
    if (best6 != nullptr)
        g_local_v6 = best6->address;
    return true;
}

// Used where start-up cannot continue: the text goes to stderr and the process ends with status 1
// without running destructors.
[[noreturn]] void fatal(const char* text)
{
    fprintf(stderr, "%s\n", text);
    fflush(nullptr);
    _exit(1);
}

}  // namespace

// Prefers IPv4. out may be null to only test whether an address exists, and the result is false
// before chooseLocalAddresses has succeeded.
bool serverMediaGetLocalAddress(IpAddress* out)
{
    const IpAddress* chosen = ipAddressIsValid(&g_local_v4)   ? &g_local_v4
                              : ipAddressIsValid(&g_local_v6) ? &g_local_v6
                                                              : nullptr;
    if (chosen == nullptr)
        return false;
    if (out != nullptr)
        *out = *chosen;
    return true;
}

namespace Quenda::Entry {

// Called in quendaMain right after the call manager is created, before the config, shutdown and
// SIP threads start.
void (*call_manager_created_hook)(Cmgr::Interface* cmgr) = nullptr;

bool ipAddressBetter(const InterfaceStatus* candidate, const InterfaceStatus* current, bool wantIpv6)
{
    if (current == nullptr)
        return true;
    if (candidate->preferred != current->preferred)
        return candidate->preferred;
    if (candidate->wired != current->wired)
        return candidate->wired;
    if (candidate->wireless != current->wireless)
        return !candidate->wireless;
    if (candidate->point_to_point != current->point_to_point)
        return !candidate->point_to_point;
    const bool candidateV6 = candidate->address.type == IpAddress::IP_ADDRESS_V6;
    const bool currentV6 = current->address.type == IpAddress::IP_ADDRESS_V6;
    if (candidateV6 != currentV6)
        return candidateV6 == wantIpv6;
    // Two IPv6 addresses that tie on the flags keep the current one.
    if (candidateV6)
        return false;
    // Compares the first two address bytes; this is only reached when neither address is IPv6.
    auto inside = [](const IpAddress& a, uint8_t first, uint8_t second) {
        return a.address[0] == first && a.address[1] == second;
    };
    const bool candidatePrivate = inside(candidate->address, 192, 168);
    const bool currentPrivate = inside(current->address, 192, 168);
    if (candidatePrivate != currentPrivate)
        return !candidatePrivate;
    const bool candidateLinkLocal = inside(candidate->address, 169, 254);
    const bool currentLinkLocal = inside(current->address, 169, 254);
    if (candidateLinkLocal != currentLinkLocal)
        return !candidateLinkLocal;
    return false;
}

// Builds the line as the level word, " : ", then the text with its '$'-delimited parts removed, in
// a 512-byte stack buffer. The returned string copies only the used part. A level other than the
// three named gives an empty word, so the line starts with " : ".
std::string syslogLine(LOG_LEVEL level, const char* text)
{
    char buffer[512];
    TextBuffer<char> line(buffer, sizeof(buffer));
    const char* word = level == LOG_LEVEL_ERROR     ? "ERROR"
                       : level == LOG_LEVEL_WARNING ? "WARNING"
                       : level == LOG_LEVEL_INFO    ? "INFO"
                                                    : "";
    line.newText(word, uint32_t(strlen(word)));
    line.newText(" : ", 3);
    SyslogFilterState state{&line};
    zq_string_filter(text, uint32_t(strlen(text)), '$', syslogKeep, syslogDrop, &state);
    return std::string(buffer, line.getUsed());
}

// Audit messages add the LOG_LOCAL0 facility; others keep the facility given to openlog. For
// example, an audited error gives LOG_ERR | LOG_LOCAL0, and any unnamed level maps to LOG_DEBUG.
int syslogPriority(LOG_LEVEL level, bool audit)
{
    const int priority = level == LOG_LEVEL_ERROR     ? LOG_ERR
                         : level == LOG_LEVEL_WARNING ? LOG_WARNING
                         : level == LOG_LEVEL_INFO    ? LOG_INFO
                                                      : LOG_DEBUG;
    return audit ? priority | LOG_LOCAL0 : priority;
}

void syslogLoggingSinkFn(void*, LoggingSinkParametersImplementation* params)
{
    // Messages without text are skipped.
    if (params->text == nullptr)
        return;
    const std::string line = syslogLine(params->level, params->text);
    // Passing the line through "%s" keeps any '%' in the message from being read as a format.
    syslog(syslogPriority(params->level, params->audit), "%s", line.c_str());
}

// strtoll skips leading blanks, takes a sign and stops at the first non-digit. Text with no
// digits, overflow, a negative value or anything above MAX_CALLS_LIMIT gives empty. For example, "
// 7" and "12abc" give 7 and 12, while "-1" gives empty.
std::optional<int32_t> parseLimit(const std::string& text)
{
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    if (value < 0 || value > MAX_CALLS_LIMIT)
        return std::nullopt;
    return int32_t(value);
}

std::optional<uint64_t> parseHeldMediaMb(const std::string& text)
{
    // Requiring a leading digit rules out the blanks and signs strtoull would otherwise accept.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    // *end must be the terminator, so trailing text is rejected: "256" gives 256, while "256MB"
    // and "0" give empty.
    if (errno == ERANGE || *end != '\0' || value == 0 || value > MAX_HELD_MEDIA_MB)
        return std::nullopt;
    return uint64_t(value);
}

// deadline is cleared first, so it is false on every empty return. Trailing text after the digits
// is ignored. 0 means trace with no deadline; any other value is a Unix time, and tracing is
// wanted while now is before it.
std::optional<bool> traceWanted(const std::string& text, uint64_t now, bool* deadline)
{
    *deadline = false;
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    if (value == 0)
        return true;
    *deadline = true;
    return now < value;
}

// Returns only on a failed start or a help-only run. Otherwise it ends in the lock-watch loop and
// the process stops through the shutdown thread or _exit.
int quendaMain(int argc, char** argv, int32_t presetMode)
{
    // 1: the command line. The record lives as long as the process: the call manager keeps it.
    static Options options;
    // Reset because it is static, so every call starts from defaults. The preset mode is applied
    // before parsing, so -recorder or -streamer overrides it.
    options = Options();
    options.parameters.mode = presetMode;
    std::string error;
    std::string out;
    int status = 0;
    const bool go = parseCommandLine(argc, argv, &options, &error, &status, &out);
    // Printed even when parsing fails, for example the max-calls echo, before the error text.
    fputs(out.c_str(), stdout);
    fflush(stdout);
    if (!go) {
        fputs(error.c_str(), stderr);
        return status;
    }
    if (options.asyncTrace)
        server_async_trace_enabled = true;
    Cmgr::Parameters& parameters = options.parameters;

    // 2: the runtime. Its threads, all started from here on, run above the
    // ffmpeg children (which start at the base).
    const bool raised = Cmgr::raiseEndpointPriority();
    // errno is captured now because the warning can only be logged once the hub exists, and the
    // calls in between may overwrite it.
    const int raiseError = raised ? 0 : errno;
    // Every descriptor the system grants: the SIP connection table is sized from it.
    struct rlimit files{};
    // Raises the soft limit to the hard limit; a failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocatorProviderBasic* root = MemoryAllocatorProviderBasic::Create(16);
    if (root == nullptr)
        fatal("failed to create the root allocator");
    zq_environment_initialise_multithreading(root, true);
    zq_environment_initialise_networking();
    zq_environment_initialise_mutex_debug(true, false);
    ZqRandom::initialise();
    zq_timer_init();

    // 3: the configuration file.
    struct stat info{};
    // stat only tests existence; haveConfig also decides later whether the config watch thread
    // starts.
    const bool haveConfig = stat(CONFIG_FILE, &info) == 0;
    if (haveConfig)
        initConfiguration(CONFIG_READER_SINGLE_FILE_CONFIG, {CONFIG_FILE});
    else
        zq_print_plain_console_line("Configuration file does not exist");

    // 4: TLS and SRTP.
    Ssl::initialise(true, nullptr, true);
    srtp_init();

    // 5 to 7: logging, timers and the sinks.
    LoggingHubImpl* hub = LoggingHub::Create(MemoryAllocatorProviderAdvanced::Create(root, "logging"), "logging hub", true);
    if (hub == nullptr)
        fatal("failed to create the logging hub");
    LoggingInterface* system = hub->createLogger("SYSTEM");
    if (!raised)
        system->messageWarning("threads not raised above the recording children: %s", strerror(raiseError));
    ZqTimerSystem* timers = ZqTimerSystem::Create(MemoryAllocatorProviderAdvanced::Create(root, "timer system"));
    if (timers == nullptr)
        fatal("failed to create the timer system");
    // The deleter calls Destroy rather than delete.
    parameters.timerSystem = std::shared_ptr<ZqTimerSystem>(timers, [](ZqTimerSystem* t) { t->Destroy(); });
    hub->registerSink(stdout, ZqConsoleSupport::fileLoggingSinkFn);
    // Static because openlog keeps the identity pointer rather than copying the text.
    static std::string identity;
    const char* ident = getenv("SYSLOG_IDENT");
    // SYSLOG_IDENT takes precedence over the mode-based name.
    identity = ident != nullptr ? ident
               : parameters.mode == Cmgr::MODE_RECORDER ? "recorder"
               : parameters.mode == Cmgr::MODE_STREAMER ? "streamer"
                                                        : "quenda";
    // No LOG_CONS: with no syslog daemon listening, the C library would write
    // every line to the system console from the thread that logs it, a few
    // milliseconds a line on a serial console and under its lock, which held
    // up the call manager and the media threads in a burst of calls. Every
    // line goes to standard output as well.
    openlog(identity.c_str(), 0, LOG_USER);
    hub->registerSink(nullptr, syslogLoggingSinkFn);

    // 8: sockets, DNS and the asynchronous service.
    NetworkSocket::initialise(MemoryAllocatorProviderAdvanced::Create(root, "NetworkSocket"),
                              hub->createLogger("NETWORK"));
    NetworkSocket::setErrorOutput(false);
    NetworkSocket::configureUdpPairTrackedRange(32768, 65535, true, 0);
    Dns::startResolver(hub->createLogger("DNS"));
    MemoryAllocatorProviderAdvanced* asyncAllocator = MemoryAllocatorProviderAdvanced::Create(root, "Async network");
    Cmgr::AsyncServiceContainer* service = Cmgr::AsyncServiceContainer::Create(asyncAllocator, system);
    if (service == nullptr)
        fatal("failed to create the asynchronous service");

    // 9 and 10: the local addresses and the parameters.
    if (!chooseLocalAddresses(options.localAddressOverrides, system))
        return 1;
    if (ipAddressIsValid(&g_local_v4))
        system->messageInfo("local IPv4 address chosen: %#I", &g_local_v4);
    if (ipAddressIsValid(&g_local_v6))
        system->messageInfo("local IPv6 address chosen: %#I", &g_local_v6);
    parameters.localAddressV4 = g_local_v4;
    parameters.localAddressV6 = g_local_v6;
    zq_guid_generate(&parameters.instanceId);
    parameters.allocator = root;
    parameters.logger = hub->createLoggerSharedPtr("QUENDA");
    parameters.asyncService = service->m_service;
    system->messageInfo("Quenda instance id: %G", &parameters.instanceId);

    // 11 to 13: the call manager, tracing and the configuration watch.
    Cmgr::Interface* cmgr = Cmgr::Interface::Create(&parameters);
    if (cmgr == nullptr) {
        system->messageError("failed to create the call manager");
        return 1;
    }
    if (call_manager_created_hook != nullptr)
        call_manager_created_hook(cmgr);
    // When a configuration exists, the watch thread's first pass sets tracing from trace_ts, or
    // turns it off without that key, so this flag lasts only until then.
    server_sip_traffic_trace_enabled = options.sipTrace;
    if (haveConfig) {
        // Static so the pointer handed to the thread stays valid after this scope.
        static ConfigWatch watch;
        watch = ConfigWatch{cmgr, system, parameters.mode};
        if (!zq_thread_start_impl(configWatchThreadFn, &watch, "config watch", __FILE__, __LINE__, __func__))
            system->messageWarning("failed to start config watch thread");
    }

    // 14 and 15: the SIP listeners on every local address.
    const bool certificate = Ssl::hasValidCertificate();
    Cmgr::SipSocketStateFactory* tcpFactory =
        Cmgr::SipSocketStateFactory::Create(asyncAllocator, system, cmgr, service, false);
    Cmgr::SipSocketStateFactory* tlsFactory =
        Cmgr::SipSocketStateFactory::Create(asyncAllocator, system, cmgr, service, true);
    if (tcpFactory == nullptr || tlsFactory == nullptr)
        fatal("failed to create the SIP socket factories");
    // Room for eight descriptors; sipServiceDescriptors returns how many it filled.
    static NetworkServiceTcpImplementation services[8];
    const unsigned serviceCount =
        Cmgr::sipServiceDescriptors(services, parameters.sipPort, parameters.sipsPort, certificate, tcpFactory, tlsFactory);
    if (parameters.sipPort == 0)
        system->messageInfo("SIP TCP service not configured");
    // TLS needs both a port and a valid certificate.
    if (parameters.sipsPort == 0 || !certificate)
        system->messageInfo("SIP TLS service not configured");
    // Its address goes to a NetworkInterface that is never deleted, so static keeps it valid for
    // the process.
    static NetworkInterfaceParametersImplementation interfaceParameters;
    interfaceParameters.memory_allocator = MemoryAllocatorProviderAdvanced::Create(root, "NetworkInterface");
    interfaceParameters.logging_interface = hub->createLogger("Network");
    interfaceParameters.allow_ipv6 = true;
    NetworkInterface* interfaces = new NetworkInterface(&interfaceParameters);
    // The same overrides that chooseLocalAddresses used, so listeners and the chosen addresses
    // agree.
    if (!options.localAddressOverrides.empty())
        interfaces->setLocalAddressesOverride(options.localAddressOverrides);
    interfaces->configureTcpServices(services, serviceCount);
    interfaces->configureAddressLocal();

    // 16: shutdown on SIGINT and SIGTERM.
    if (sem_init(&g_shutdown_semaphore, 0, 0) != 0)
        fatal("failed to create the shutdown semaphore");
    // Set before the shutdown thread starts, so a later signal sees the call manager.
    g_cmgr = cmgr;
    if (!zq_thread_start_impl(shutdownThreadFn, system, "shutdown", __FILE__, __LINE__, __func__))
        system->messageWarning("failed to start shutdown signal thread");
    struct sigaction action{};
    action.sa_handler = onSignal;
    // No SA_RESTART in sa_flags, so system calls interrupted by these signals fail with EINTR, as
    // the shutdown thread expects.
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // 17: wait for a media framework, then watch the locks.
    const uint64_t started = zq_timer_now();
    // Every mode except the streamer waits up to 10 s for a media framework, polling every 50 ms
    // for the first second and then every 500 ms, and exits with status 1 if none appears.
    while (parameters.mode != Cmgr::MODE_STREAMER && cmgr->cmgr_numMediaFrameworkActive() == 0) {
        const uint64_t waited = zq_timer_now() - started;
        if (waited > 10000) {
            system->messageError("given up waiting for media frameworks - aborting");
            fflush(nullptr);
            _exit(1);
        }
        zq_sleep(waited < 1000 ? 50 : 500);
    }
    system->messageInfo("numMediaFrameworkActive = %u", cmgr->cmgr_numMediaFrameworkActive());
    // Every second the current time is given to the mutex debugging, and any mutex held since more
    // than 10 s ago triggers a full lock-state report. The report repeats each second while the
    // lockup lasts.
    for (;;) {
        zq_sleep(1000);
        const uint64_t now = zq_timer_now();
        zq_mutex_supply_current_time(now);
        // The now <= 10000 test keeps now - 10000 from wrapping below zero.
        if (now <= 10000 || !zq_mutex_any_locked_since(now - 10000, now - 10000))
            continue;
        // A fresh 200000-byte buffer is allocated for each report and freed at the end of the
        // pass.
        std::unique_ptr<char[]> buffer(new char[200000]);
        TextBuffer<char> table(buffer.get(), 200000);
        zq_mutex_write_lock_state(&table, true, true);
        const std::string text(buffer.get(), table.getUsed());
        zq_printf("\n");
        zq_printf("lockup detected%s:\n", table.truncated() ? " (information truncated)" : "");
        zq_printf("%s", text.c_str());
        // Standard output may be a file or a pipe: the report must not wait in its buffer.
        fflush(stdout);
    }
}

}  // namespace Quenda::Entry
