/*
 * Starts and stops the backend gateway process. backendMain initialises the platform layers and a
 * root memory allocator, reads ports, paths and TLS file names through the config reader loaded
 * from the listed files, and starts logging. It then creates each module into the shared modules
 * object and starts the FastCGI, websocket and Hollowgate servers on one async service, skipping
 * later servers once one fails. On SIGTERM, stopAllServices is posted onto that service; it stops
 * every module, shuts down the network layers, releases the modules and ends the process through
 * finishShutdown. The logger child, when there is one, is killed whenever the run loop returns or
 * throws.
 */
#include "clients/backend/entry/backend_main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <syslog.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/backend/authentication/authentication_handler_impl.h"
#include "clients/backend/configuration/configuration_impl.h"
#include "clients/backend/fastcgi/fastcgi_impl.h"
#include "clients/backend/file_store/file_store_impl.h"
#include "clients/backend/hollowgate_connection/hollowgate_connection_impl.h"
#include "clients/backend/logging/logging_impl.h"
#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/pubsub/pubsub_impl.h"
#include "clients/backend/saml_manager/saml_manager_impl.h"
#include "clients/backend/websocket/websocket_impl.h"
#include "common/archive/zq_archive.h"
#include "common/async_comm/client.h"
#include "common/config_reader/config_reader.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket_async/async_service.h"
#include "common/text_utils/zq_random.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"

namespace Client::Backend {

namespace {

// This is the root allocator handed to logging and to the archive layer; finishShutdown releases
// it after logging has stopped.
std::shared_ptr<MemoryAllocator> s_rootAllocator;
AsyncServicePtr s_asyncService;
// Holds the pid of the logger child when syslog is used; 0 means none was started.
int s_loggerChild = 0;

// These paths go to the config reader in static-file mode; both absolute system paths and paths
// relative to the working directory appear.
const std::vector<std::string> CONFIGURATION_FILES = {
    "/etc/container/container.json",
    "/etc/yrk/qrvconfig.json",
    "clients/configuration/host_configs/qrvconfig.json",
    "qrvconfig.json",
    "/etc/backend/backend.json",
    "clients/configuration/host_configs/backend.json",
    "backend.json",
};

// The paths are tried in order, and the first one that opens and parses is used.
const char* const BRANDING_CONFIGURATION_FILES[] = {
    "/etc/backend/branding_configuration.json",
    "clients/configuration/backend/branding_configuration.json",
};

const char* const SSO_DIRECTORY = "/etc/yrk/custom/";
const char* const LOCAL_BRANDING_NAME = "web_branding.zip";

// Pairs a port's config key with its value, so the range check can name the key in its error.
struct PortSetting
{
    const char* key;
    int32_t value;
};

// Only a positive pid is signalled, because kill with 0 or a negative pid targets a process group
// rather than the child.
void killLoggerChild()
{
    if (s_loggerChild > 0)
        kill(s_loggerChild, SIGKILL);
}

// Returns null JSON when no file opens or parses. A file that opens but fails to parse logs an
// error, and the next path is then tried.
nlohmann::json loadBrandingConfiguration()
{
    nlohmann::json branding;
    for (const char* path : BRANDING_CONFIGURATION_FILES) {
        std::ifstream file(path);
        if (!file.is_open())
            continue;
        try {
            branding = nlohmann::json::parse(file);
            logger->messageLog(LOG_LEVEL_INFO, "Loaded branding configuration from %s", path);
            break;
        } catch (const nlohmann::json::exception&) {
            logger->messageLog(LOG_LEVEL_ERROR, "JSON parse error");
        }
    }
    return branding;
}

// Reads the whole branding file into memory and saves it in the file store as web_branding.zip.
// The size comes from seeking to the end: if that seek, ftell or the seek back fails, nothing is
// saved. An empty file reads zero bytes and is still handed to saveFile.
void loadLocalBranding(const std::string& brandingFile)
{
    FILE* file = fopen(brandingFile.c_str(), "rb");
    if (file == nullptr) {
        logger->messageLog(LOG_LEVEL_INFO, "No locally hosted branding file");
        return;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    std::vector<uint8_t> bytes;
    size_t read = 0;
    if (size >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        bytes.resize(size_t(size));
        read = size > 0 ? fread(bytes.data(), 1, bytes.size(), file) : 0;
    }
    fclose(file);
    // Success needs every byte read and the store's save to succeed; a short read is logged as an
    // error.
    if (size >= 0 && read == size_t(size) && modules.fileStore->saveFile(LOCAL_BRANDING_NAME, bytes))
        logger->messageLog(LOG_LEVEL_INFO, "Successfully read locally hosted branding file");
    else
        logger->messageLog(LOG_LEVEL_INFO, "Error reading locally hosted branding file");
}

} // namespace

// Releases the GENERAL logger before stopping and resetting the logging module that created it,
// and the allocator only after that; exit means this never returns.
void finishShutdown(int status)
{
    if (logger)
        logger->messageLog(LOG_LEVEL_INFO, "All services stopped");
    logger.reset();
    if (modules.logging) {
        modules.logging->stop();
        modules.logging.reset();
    }
    s_rootAllocator.reset();
    exit(status);
}

// Every module is stopped before the async layers shut down, and only then are the modules reset.
// This runs either from the run loop after SIGTERM or directly after a failed start.
// authenticationHandler has no stop call and is only reset. Every module pointer must be set
// before this is called.
void stopAllServices()
{
    modules.hollowgateConnection->stop();
    modules.fastCgi->stop();
    modules.websocket->stop();
    modules.pubsub->stop();
    modules.configuration->stop();
    modules.fileStore->stop();
    modules.samlManager->stop();

    async_comm::shutdown();
    async_network::shutdown(s_asyncService);

    modules.authenticationHandler.reset();
    modules.fastCgi.reset();
    modules.websocket.reset();
    modules.hollowgateConnection.reset();
    modules.pubsub.reset();
    modules.configuration.reset();
    modules.fileStore.reset();
    modules.samlManager.reset();

    finishShutdown(0);
}

// The handler only posts the shutdown onto the async service, so the stopping itself runs inside
// the run loop, not inside the signal handler.
void handleSigterm(int /*signal*/)
{
    logger->messageLog(LOG_LEVEL_INFO, "Caught a SIGTERM event, stopping lanthorne3");
    async_network::post(s_asyncService, [] { stopAllServices(); });
}

int backendMain()
{
    zq_environment_initialise_multithreading(nullptr, true);
    zq_environment_initialise_networking();
    zq_timer_init();
    ZqRandom::initialise();
    MemoryAllocatorProvider::initialise();
    // The deleter casts back to MemoryAllocatorProviderBasic to call destroy, matching how the
    // allocator was created.
    s_rootAllocator = std::shared_ptr<MemoryAllocator>(MemoryAllocatorProviderBasic::Create(16),
                                                       [](MemoryAllocator* allocator) {
                                                           if (allocator != nullptr)
                                                               static_cast<MemoryAllocatorProviderBasic*>(allocator)
                                                                   ->destroy();
                                                       });

    initConfiguration(CONFIG_READER_MODE_STATIC_FILES, CONFIGURATION_FILES);
    ConfigReader* config = getConfigReader();

    // When a key is absent, 9000, 9001 and 9002 apply; the range check waits until a logger exists
    // to report errors.
    PortSetting ports[] = {{"backend.fastCgiPort", config->readConfigIntValue("backend.fastCgiPort").value_or(9000)},
                           {"backend.websocketPort",
                            config->readConfigIntValue("backend.websocketPort").value_or(9001)},
                           {"backend.hollowgatePort",
                            config->readConfigIntValue("backend.hollowgatePort").value_or(9002)}};
    const bool useSyslog = config->readConfigBoolValue("backend.useSyslog").value_or(true);
    const std::string uploadPath = config->readConfigStringValue("backend.uploadPath").value_or("/www");
    const std::string brandingFile =
        config->readConfigStringValue("backend.brandingFile").value_or("/etc/yrk/custom/web_branding.zip");

    // Until the GENERAL logger exists, failures can only go to syslog directly.
    modules.logging = createLogging();
    if (!modules.logging) {
        syslog(LOG_ERR, "Lanthorne3 has failed to create the main logging module! Shutting down...");
        return 1;
    }
    // With syslog, a logger child process is started, and a negative pid means the start failed.
    // Without syslog, start's second argument turns on console output.
    if (useSyslog) {
        s_loggerChild = Logging::startLoggerChild();
        if (s_loggerChild < 0)
            return 1;
    } else {
        // Console lines show up as they are logged, also through a pipe or file.
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    modules.logging->start(s_rootAllocator, !useSyslog);

    logger = modules.logging->createLogger("GENERAL");
    if (!logger) {
        syslog(LOG_ERR, "Lanthorne3 has failed to create the GENERAL logger! Shutting down...");
        return 1;
    }

    logger->messageLog(LOG_LEVEL_INFO, "Lanthorne3 reading config and preparing...");
    // A port is never cut to 16 bits: 65536 would otherwise listen on 0.
    for (const PortSetting& port : ports) {
        // finishShutdown never returns, so every value that reaches the uint16_t casts below lies
        // in 1..65535.
        if (port.value < 1 || port.value > 65535) {
            logger->messageLog(LOG_LEVEL_ERROR, "Invalid port %d in %s: must be 1 to 65535", port.value, port.key);
            finishShutdown(1);
        }
    }
    // The identifier is new on each start; it goes to the FastCGI and Hollowgate servers and is
    // logged once all have started.
    ZqGuid gatewayId;
    zq_guid_generate(&gatewayId);

    HollowgateConnection::SslConfig sslConfig;
    sslConfig.keyFile = config->readConfigStringValue("qrvconfig.backend.h2l_key").value_or("");
    sslConfig.certificateFile = config->readConfigStringValue("qrvconfig.backend.h2l_crt").value_or("");
    sslConfig.trustBundle = config->readConfigStringValue("qrvconfig.backend.h2l_trust_bundle").value_or("");
    // The trust bundle may be empty, but the key and the certificate must both be given.
    if (sslConfig.keyFile.empty() || sslConfig.certificateFile.empty()) {
        logger->messageLog(LOG_LEVEL_ERROR, "Couldn't start lanthorne backend; unable to find key or certificate");
        finishShutdown(1);
    }

    s_asyncService = async_network::create_async_service(false);

    nlohmann::json branding = loadBrandingConfiguration();

    const ZqArchive::InitialisationParameters archiveParameters = {s_rootAllocator.get(), logger.get()};
    ZqArchive::initialise(&archiveParameters);

    logger->messageLog(LOG_LEVEL_INFO, "Lanthorne3 is starting services...");
    modules.samlManager = createSamlManager();
    modules.samlManager->configure(SSO_DIRECTORY);
    modules.configuration = createConfiguration();
    // The branding JSON is moved into the file store.
    modules.fileStore = createFileStore(uploadPath, std::move(branding));
    modules.authenticationHandler = createAuthenticationHandler();
    modules.fastCgi = createFastCgi();
    // Each later server starts only if every earlier one did, yet every module is still created.
    // That matters because stopAllServices calls stop on all of them.
    bool started = modules.fastCgi->startServer(s_asyncService, uint16_t(ports[0].value), gatewayId);
    modules.pubsub = createPubsub();
    modules.pubsub->start();
    modules.websocket = createWebsocket();
    if (started)
        started = modules.websocket->startServer(s_asyncService, uint16_t(ports[1].value));
    modules.hollowgateConnection = createHollowgateConnection();
    if (started)
        started = modules.hollowgateConnection->startServer(s_asyncService, uint16_t(ports[2].value), gatewayId,
                                                            sslConfig);

    // This comes after createFileStore, since the branding is saved through modules.fileStore.
    loadLocalBranding(brandingFile);

    // The handler is installed only once every module exists, so a shutdown it posts finds all of
    // them.
    struct sigaction action = {};
    action.sa_handler = handleSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);

    // stopAllServices exits, so the start messages below are logged only when all three servers
    // started.
    if (!started) {
        logger->messageLog(LOG_LEVEL_ERROR, "Not starting because not all services started");
        stopAllServices();
    }

    logger->messageLog(LOG_LEVEL_INFO, "All services started");
    logger->messageLog(LOG_LEVEL_INFO, "H2L identifier for this lanthorne: %G", &gatewayId);
    // On any exception the logger child is killed before the exception is rethrown.
    try {
        async_network::run(s_asyncService);
    } catch (const std::exception& error) {
        logger->messageLog(LOG_LEVEL_WARNING, "Caught exception in asyncService::run : %s", error.what());
        killLoggerChild();
        throw;
    } catch (...) {
        logger->messageLog(LOG_LEVEL_WARNING, "Caught unhandled exception in asyncService::run");
        killLoggerChild();
        throw;
    }
    killLoggerChild();
    return 0;
}

} // namespace Client::Backend
