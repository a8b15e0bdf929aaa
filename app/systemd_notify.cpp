/*
 * Hands the state to sd_notify, leaving NOTIFY_SOCKET set for later calls.
 */
#include "app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

namespace velk::app {

void NotifyServiceManager(const std::string& state) { ::sd_notify(0, state.c_str()); }

}  // namespace velk::app
