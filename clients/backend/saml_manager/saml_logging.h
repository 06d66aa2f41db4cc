// The "SamlManager" logger shared by the SAML code, and the bridge that sends
// the XML libraries' own log lines to it.
#pragma once

#include <memory>

class LoggingInterface;

namespace Client::Backend::Saml {

// Never null: without a logger (before start, after stop) lines go nowhere.
::LoggingInterface& log();
void setLogger(std::shared_ptr<::LoggingInterface> logger);

// Routes XMLTooling's and OpenSAML's logging (warnings and worse) to log().
void routeLibraryLogging();

} // namespace Client::Backend::Saml
