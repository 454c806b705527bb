// The Unix sockets behind the windows: a window listens at its path, a peer
// connects to it, and both ends must run as the same user.
#pragma once

#include <sys/types.h>

#include <string>

namespace kora::bus {

// A non-blocking listening socket at path, or -errno. A socket file nobody
// listens on any more (left by a dead process) is taken over; asking whether
// someone does waits at most timeoutMs.
int listenAt(const std::string& path, int timeoutMs);

// A connected non-blocking socket to path, or -errno. Blocks at most
// timeoutMs (not at all when 0) while the listener's backlog is full. A
// listener of another uid is refused: -EPERM, its uid in *foreignUid.
int connectTo(const std::string& path, int timeoutMs, uid_t* foreignUid = nullptr);

// The peer of a connected socket runs as our user; its uid in *peerUid.
bool peerHasOurUid(int fd, uid_t* peerUid);

// The peer has closed its end (or the connection failed), whether or not
// its last bytes have been read yet. Never blocks.
bool peerHungUp(int fd);

}  // namespace kora::bus
