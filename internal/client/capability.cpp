#include "internal/client/capability.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace wgnode::client {

std::optional<bool> hasNetAdmin() {
    // capget(2) directly: libcap would be a library for one bit.
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return std::nullopt;
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::optional<std::string> netAdminUnreachable(const NetAdminView& v, const std::string& program) {
    // An ambient capability goes to every program; and without it in this process's own
    // permitted set, no new privileges cap what a program may gain at nothing.
    if (v.ambient) return std::nullopt;
    if (v.noNewPrivs && !v.permitted)
        return std::string("CAP_NET_ADMIN is not in its permitted set and no new privileges may be gained");
    // Whatever else a program gains at exec passes the bounding set; the inherited part
    // needs it in this process's inheritable set.
    if (!v.bounding && !v.inheritable)
        return std::string("CAP_NET_ADMIN is in neither its inheritable nor its bounding set, so no program it "
                           "runs can have it");
    // Root, or a setuid-root program, gets the bounding set; anyone else only what the
    // program's file capabilities grant.
    if (v.root || v.programSetuidRoot) return std::nullopt;
    if ((v.programGrants && v.bounding) || (v.programInherits && v.inheritable)) return std::nullopt;
    if (v.euidZero)
        return fmt::format("root's privileges are off for the programs it runs (SECBIT_NOROOT) and {} has no file "
                           "capability that grants it",
                           program);
    return fmt::format("the agent does not run as root and {} has no file capability that grants it", program);
}

std::optional<NetAdminView> readNetAdminView(const std::string& programPath) {
    NetAdminView v;
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return std::nullopt;
    const auto& word = data[CAP_TO_INDEX(CAP_NET_ADMIN)];
    v.permitted = (word.permitted & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
    v.inheritable = (word.inheritable & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;

    const int bounding = ::prctl(PR_CAPBSET_READ, CAP_NET_ADMIN, 0, 0, 0);
    const int ambient = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_ADMIN, 0, 0);
    const int securebits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    const int noNewPrivs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    if (bounding < 0 || securebits < 0 || noNewPrivs < 0) return std::nullopt;
    v.bounding = bounding == 1;
    v.ambient = ambient == 1;  // a kernel without ambient capabilities has none
    v.noNewPrivs = noNewPrivs == 1;
    v.euidZero = ::geteuid() == 0;
    v.root = v.euidZero && (securebits & SECBIT_NOROOT) == 0;

    if (programPath.empty()) {
        // Nothing known of the program: take it that it could.
        v.programSetuidRoot = true;
        return v;
    }
    struct stat st{};
    if (::stat(programPath.c_str(), &st) == 0)
        v.programSetuidRoot = (st.st_mode & S_ISUID) != 0 && st.st_uid == 0 && !v.noNewPrivs;
    vfs_cap_data caps{};
    const ssize_t n = ::getxattr(programPath.c_str(), "security.capability", &caps, sizeof caps);
    if (n >= ssize_t(XATTR_CAPS_SZ_2) || n == ssize_t(XATTR_CAPS_SZ_1)) {
        const uint32_t index = CAP_TO_INDEX(CAP_NET_ADMIN), mask = CAP_TO_MASK(CAP_NET_ADMIN);
        v.programGrants = (caps.data[index].permitted & mask) != 0;
        v.programInherits = (caps.data[index].inheritable & mask) != 0;
    } else if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != ENOENT) {
        // Cannot be told: take it that it could.
        v.programGrants = v.programInherits = true;
    }
    return v;
}

}  // namespace wgnode::client
