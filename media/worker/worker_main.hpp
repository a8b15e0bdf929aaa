#pragma once

namespace velk::media {

/// The decoder worker (`velk media-worker`): prepares the decoders, confines itself, then serves facts and
/// thumbnail jobs on `socket_fd` until the service closes it. Returns the process's exit status.
int RunMediaWorker(int socket_fd);

}  // namespace velk::media
