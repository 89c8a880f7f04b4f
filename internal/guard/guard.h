// One agent per WireGuard interface and network namespace. Two agents on one interface
// would each set their own key on it and cut the node off, so the second must not start.
//
// The guard is an exclusive flock(2) on a file in a directory that only root can write
// (/run/wgnode). An abstract socket name would not do: anyone may bind one, so an
// unprivileged user could take it (and let a second agent run) or fill its queue (and keep
// every agent out). A lock file in a root-only directory can be neither taken nor blocked by
// such a user. The lock goes with the process that holds it, also after SIGKILL.
//
// The file's name carries the network namespace's identity (device and inode of
// /proc/self/ns/net) besides the interface name, so agents for "wg0" in two namespaces
// never meet, as their interfaces never do.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "internal/result/result.h"

namespace wgnode::guard {

inline constexpr std::string_view DefaultDir = "/run/wgnode";

// The error code (Error::code) of take() when another process holds the lock.
inline constexpr int Held = EWOULDBLOCK;

struct Namespace {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The network namespace this process runs in.
Result<Namespace> currentNamespace();

// The lock file's name in the directory for this namespace and interface.
std::string lockName(Namespace ns, std::string_view interfaceName);

// Takes the lock in `dir`, creating the directory (0700) and the file when missing. Gives the
// file descriptor (close-on-exec), to be kept open for the life of the process. A directory
// that is a symbolic link, or is not owned by root, is refused; one that others may write is
// closed to them first, and a lock file that is not root's own plain file is replaced.
// Another holder: code Held. Other failures keep their errno as code (EACCES for a
// caller that may not create or enter the directory).
Result<int> take(std::string_view dir, Namespace ns, std::string_view interfaceName);

// take() in the default directory, for the namespace this process runs in.
Result<int> take(std::string_view interfaceName);

}  // namespace wgnode::guard
