// What the agent may change on this host, asked of the kernel rather than guessed from the
// user ID: root in a container, or under a unit's CapabilityBoundingSet, may lack it.
#pragma once

#include <optional>
#include <string>

namespace wgnode::client {

// Whether CAP_NET_ADMIN is in this process's effective set; no answer when the kernel gives
// none.
std::optional<bool> hasNetAdmin();

// The capability state that decides whether a program this process starts can have
// CAP_NET_ADMIN, as the kernel's rules for exec apply it.
struct NetAdminView {
    bool permitted = false, inheritable = false, ambient = false, bounding = false;
    bool root = false;       // effective user ID 0, without SECBIT_NOROOT
    bool euidZero = false;   // effective user ID 0, whatever the secure bits
    bool noNewPrivs = false;
    // The program: setuid root, or a file capability that grants it (permitted or inheritable).
    bool programSetuidRoot = false, programGrants = false, programInherits = false;
};

// Why no program this process starts can have CAP_NET_ADMIN, when that is certain from
// `view`; nothing when one can, or when it cannot be told. `program` names the program in
// the reason.
std::optional<std::string> netAdminUnreachable(const NetAdminView& view, const std::string& program);

// The view of this process, with `programPath` as the program (empty when it was not found:
// then nothing is known of its file capabilities).
std::optional<NetAdminView> readNetAdminView(const std::string& programPath);

}  // namespace wgnode::client
