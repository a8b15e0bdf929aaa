#pragma once

#include <string>

namespace velk::app {

/// Tells the service manager about a change of state ("READY=1", "STOPPING=1"); does nothing when the process
/// was not started by one (no NOTIFY_SOCKET).
void NotifyServiceManager(const std::string& state);

}  // namespace velk::app
