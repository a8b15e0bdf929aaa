#pragma once

#include "platform/error/result.hpp"

namespace velk::proc {

/// Confines the calling worker for good, all its threads included (call it before it starts threads of its own,
/// after its libraries are loaded and set up): from here on it may read, seek, stat and map the descriptors it
/// holds, manage its memory and threads, keep time, set its CPU limit, talk on its job socket and exit. Opening a
/// file, making a socket and probing a path fail with EACCES, anything else not named with EPERM, and what only an
/// attacker asks for (exec, ptrace, a new process, signals to others, mounts, modules, keys, io_uring, BPF) kills it.
error::Result<void> InstallSeccompFilter();

}  // namespace velk::proc
