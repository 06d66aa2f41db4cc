/*
 * Holds the one process-wide logger the SAML code writes to, and bridges the XML libraries'
 * log4shib output into it. setLogger swaps the shared pointer, and log() falls back to a
 * do-nothing logger while none is set. routeLibraryLogging replaces the root category's appenders
 * with one that maps each event's priority onto LOG_LEVEL and forwards it through log().
 */
#include "clients/backend/saml_manager/saml_logging.h"

#include <log4shib/AppenderSkeleton.hh>
#include <log4shib/Category.hh>
#include <log4shib/LoggingEvent.hh>
#include <log4shib/Priority.hh>

#include "common/logging/logging_interface.h"

namespace Client::Backend::Saml {

namespace {

class NullLogger : public ::LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

std::shared_ptr<::LoggingInterface>& current()
{
    static std::shared_ptr<::LoggingInterface> s_logger;
    return s_logger;
}

class LibraryAppender : public log4shib::AppenderSkeleton
{
public:
    LibraryAppender() : AppenderSkeleton("SamlManager") {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4shib::Layout*) override {}

protected:
    void _append(const log4shib::LoggingEvent& event) override
    {
        LOG_LEVEL level = LOG_LEVEL_TRACE;
        // Lower log4shib values are more severe, so the first bound met wins. For example, ERROR
        // or worse maps to LOG_LEVEL_ERROR, and anything below INFO maps to trace.
        if (event.priority <= log4shib::Priority::ERROR)
            level = LOG_LEVEL_ERROR;
        else if (event.priority <= log4shib::Priority::WARN)
            level = LOG_LEVEL_WARNING;
        else if (event.priority <= log4shib::Priority::INFO)
            level = LOG_LEVEL_INFO;
        log().messageLog(level, "%s: %s", event.categoryName.c_str(), event.message.c_str());
    }
};

} // namespace

::LoggingInterface& log()
{
    static NullLogger s_null;
    return current() ? *current() : s_null;
}

void setLogger(std::shared_ptr<::LoggingInterface> logger)
{
    current() = std::move(logger);
}

void routeLibraryLogging()
{
    log4shib::Category& root = log4shib::Category::getRoot();
    root.removeAllAppenders();
    // Only WARN and worse reach the appender, so the trace and info branches above serve only
    // events logged at those priorities on other categories.
    root.setPriority(log4shib::Priority::WARN);
    root.addAppender(new LibraryAppender());
}

} // namespace Client::Backend::Saml
