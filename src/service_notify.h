// Start-up and shutdown told to the service manager: a unit of Type=notify
// counts as started only once the monitor says READY=1.
#pragma once

#include <string_view>

#include "error.h"

namespace fam {

// Sends one state ("READY=1", "STOPPING=1") as a datagram to the socket that
// $NOTIFY_SOCKET names, as sd_notify(3) describes: a path, or an abstract
// socket when it starts with '@'. Without the variable (not run by a
// service manager) it does nothing and succeeds.
Status notifyServiceManager(std::string_view state);

}  // namespace fam
