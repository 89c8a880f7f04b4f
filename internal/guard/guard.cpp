#include "internal/guard/guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace wgnode::guard {

namespace {

std::string errnoText(int err) {
    std::string text = std::error_code(err, std::system_category()).message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Opens the directory without following a link in its last component; creates it when
// missing. The parents (/run) are root's alone.
Result<int> openDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(fmt::format("mkdir {}: {}", dir, errnoText(errno)), errno);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        struct stat st {};
        if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(fmt::format("{} is a symbolic link, not a directory", dir), ELOOP);
        return fail(fmt::format("open {}: {}", dir, errnoText(err)), err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("stat {}: {}", dir, errnoText(errno)), errno);
    // Whoever owns it could swap the lock file for one of their own.
    if (st.st_uid != 0) return fail(fmt::format("{} is owned by uid {}, not root", dir, st.st_uid), EPERM);
    // Root's, but open to others: close it; a file planted meanwhile is checked below.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return fail(fmt::format("chmod {}: {}", dir, errnoText(errno)), errno);
    return fd.release();
}

// Root's own plain file with no other name: anything else was not made here.
bool isOurs(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

// Opens (or makes) the lock file; O_NONBLOCK so that a planted FIFO cannot hold the open.
Result<int> openLockFile(int dirFd, const std::string& dir, const std::string& name) {
    constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    Fd fd(::openat(dirFd, name.c_str(), flags, 0600));
    if (fd.get() >= 0 && isOurs(fd.get())) return fd.release();
    const int err = errno;
    // ELOOP: a link; ENXIO: a socket; EISDIR: a directory; EACCES: another user's file that
    // root without CAP_DAC_OVERRIDE (as in the unit) may not open.
    if (fd.get() < 0 && err != ELOOP && err != ENXIO && err != EISDIR && err != EACCES && err != EPERM)
        return fail(fmt::format("open {}/{}: {}", dir, name, errnoText(err)), err);
    // Something else under the name (a link, a device, another user's file): replaced. The
    // directory is root's alone by now, so nobody can plant it again in between.
    fd.reset(-1);
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT &&
        (errno != EISDIR || ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0))
        return fail(fmt::format("remove {}/{}: {}", dir, name, errnoText(errno)), errno);
    fd.reset(::openat(dirFd, name.c_str(), flags | O_EXCL, 0600));
    if (fd.get() < 0) return fail(fmt::format("create {}/{}: {}", dir, name, errnoText(errno)), errno);
    if (!isOurs(fd.get())) return fail(fmt::format("{}/{} is not a plain file of root's", dir, name), EPERM);
    return fd.release();
}

}  // namespace

Result<Namespace> currentNamespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return fail("stat /proc/self/ns/net: " + errnoText(errno), errno);
    return Namespace{st.st_dev, st.st_ino};
}

std::string lockName(Namespace ns, std::string_view interfaceName) {
    // Interface names are short and rarely odd; anything but letters, digits, '_', '-' and
    // '.' is written as %XX, so no name can reach outside the directory.
    std::string name = fmt::format("net-{}-{}.", static_cast<unsigned long long>(ns.dev),
                                   static_cast<unsigned long long>(ns.ino));
    for (unsigned char c : interfaceName) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (plain) name += static_cast<char>(c);
        else name += fmt::format("%{:02X}", c);
    }
    return name + ".lock";
}

Result<int> take(std::string_view dirName, Namespace ns, std::string_view interfaceName) {
    const std::string dir(dirName);
    auto dirFd = openDir(dir);
    if (!dirFd) return std::unexpected(dirFd.error());
    Fd dirHolder(*dirFd);
    auto file = openLockFile(dirHolder.get(), dir, lockName(ns, interfaceName));
    if (!file) return std::unexpected(file.error());
    Fd fd(*file);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd.release();
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail("held by another process", Held);
        return fail(fmt::format("flock {}/{}: {}", dir, lockName(ns, interfaceName), errnoText(errno)), errno);
    }
}

Result<int> take(std::string_view interfaceName) {
    auto ns = currentNamespace();
    if (!ns) return std::unexpected(ns.error());
    return take(DefaultDir, *ns, interfaceName);
}

}  // namespace wgnode::guard
