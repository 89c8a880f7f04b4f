// Kept files: the atomic replacement, the trusted read, and the directory that holds them.
#include "internal/state/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace wgnode::state {
namespace {

// Replaces small files so that a crash leaves the old or the new content, reads them back under
// ownership and mode checks, and vets the directory that holds them. A write goes to a uniquely
// named temporary beside the target, is synced, and only then renamed over it, after which the
// directory is synced too. Writing, syncing the data and renaming go through FileCalls, so another
// implementation can be passed in. prepareStateDir comes before the first write to a directory,
// because it deletes leftover temporaries by name prefix and cannot tell one still in use.
std::string systemError(int err) { return std::strerror(err); }

// A temporary file's name beside its target: hidden, and marked so that a start after a
// crash can tell it from anything else in the directory.
constexpr std::string_view tempMarker = ".tmp.";

// The process ID and counter keep concurrent writes apart, as in ".private-key.tmp.1234.0" and
// then ".private-key.tmp.1234.1". A reused process ID can still meet a crashed run's leftover,
// which the caller handles by asking for another name.
std::string temporaryName(std::string_view base) {
    static std::atomic<uint64_t> counter{0};
    return fmt::format(".{}{}{}.{}", base, tempMarker, ::getpid(), counter.fetch_add(1));
}

// Matches the prefix temporaryName builds, whatever process made the file. This is best effort: an
// unreadable directory or a failed unlink is passed over.
void removeStaleTemporaries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        for (std::string_view base : {PrivateKeyFile, MachineIDFile, NetworkMapFile}) {
            const std::string prefix = fmt::format(".{}{}", base, tempMarker);
            if (name.starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

}  // namespace

// A negative descriptor means nothing is owned, either because open failed or because release()
// handed it on.
Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

std::string joinPath(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Result<void> syncDirectory(const std::string& dir, FileCalls& calls) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return fail(fmt::format("open {}: {}", dir, systemError(errno)), errno);
    // EINVAL counts as success, since some filesystems do not support fsync on a directory.
    if (calls.fsync(d.fd) != 0 && errno != EINVAL) return fail(fmt::format("fsync {}: {}", dir, systemError(errno)), errno);
    return {};
}

Result<void> writeAll(int fd, std::string_view content, FileCalls& calls) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // A write may take only part: of 100 bytes it may accept 60, and the next round offers the
        // other 40.
        const ssize_t n = calls.write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno), errno);
        }
        p += n;
        left -= std::size_t(n);
    }
    return {};
}

Result<std::optional<std::string>> readFile(const std::string& path, std::size_t limit, Trust trust) {
    // O_NONBLOCK: a FIFO put in the file's place must not hang the start.
    const int noFollow = trust == Trust::Any ? 0 : O_NOFOLLOW;
    Fd fd(::open(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.fd < 0) {
        // A missing file is a success without a value, distinct from an empty file, which gives an
        // empty string.
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP && noFollow) return fail("is a symbolic link, not a regular file", ELOOP);
        return fail(systemError(errno), errno);
    }
    struct stat st{};
    // The checks look at the open descriptor rather than the path, so they describe the very file
    // that is read even if the name is replaced meanwhile.
    if (::fstat(fd.fd, &st) != 0) return fail(systemError(errno), errno);
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    if (trust != Trust::Any && st.st_uid != ::geteuid())
        return fail(fmt::format("is owned by uid {}, not by the agent's uid {}", st.st_uid, ::geteuid()));
    // Mode 0640 fails here, yet passes the Own check below, which objects only to write bits.
    if (trust == Trust::Secret && (st.st_mode & 077) != 0)
        return fail(fmt::format("is open to group or others (mode {:04o}, want 0600)", st.st_mode & 07777));
    if (trust == Trust::Own && (st.st_mode & 022) != 0)
        return fail(fmt::format("is writable by group or others (mode {:04o}, want 0600)", st.st_mode & 07777));
    if (st.st_size < 0 || std::size_t(st.st_size) > limit)
        return fail(fmt::format("is larger than {} bytes", limit));
    std::string content;
    content.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.fd, content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno), errno);
        }
        // The file shrank after fstat; the resize below drops the unread tail. Bytes added after
        // fstat are not read.
        if (n == 0) break;
        got += std::size_t(n);
    }
    content.resize(got);
    return std::optional<std::string>(std::move(content));
}

// The leading :: selects the system call; without it the method would call itself.
ssize_t FileCalls::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }

FileCalls& systemFileCalls() {
    static FileCalls calls;
    return calls;
}

Result<void> writeFileAtomically(const std::string& path, std::string_view content, mode_t mode, FileCalls& calls) {
    const auto slash = path.rfind('/');
    const std::string dir = directoryOf(path);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    std::string temp;
    int fd = -1;
    // Only a name already taken leads to another attempt, with a fresh counter value.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = joinPath(dir, temporaryName(base));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return fail(fmt::format("create {}: {}", temp, systemError(errno)), errno);
    }
    if (fd < 0) return fail(fmt::format("create {}: {}", temp, systemError(EEXIST)), EEXIST);
    Fd file(fd);
    // The error number comes in as an argument because unlink may overwrite errno.
    auto discard = [&](std::string what, int err) {
        ::unlink(temp.c_str());
        return fail(fmt::format("{} {}: {}", what, temp, systemError(err)), err);
    };
    // The umask may have taken bits away; the mode is exactly what was asked for.
    if (::fchmod(file.fd, mode) != 0) return discard("chmod", errno);
    if (auto r = writeAll(file.fd, content, calls); !r) return discard("write", r.error().code);
    if (calls.fsync(file.fd) != 0) return discard("fsync", errno);
    // Closed by hand to see its error; release() first, so that the destructor does not close the
    // same number again.
    if (::close(file.release()) != 0) return discard("close", errno);
    if (calls.rename(temp.c_str(), path.c_str()) != 0) return discard(fmt::format("rename to {}", path), errno);

    // The temporary name no longer exists, so an error here needs no discard.
    return syncDirectory(dir, calls);
}

Result<void> prepareStateDir(const std::string& dir) {
    bool made = false;
    if (::mkdir(dir.c_str(), 0700) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    }
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) {
        // mkdir also reports EEXIST for a plain file; O_DIRECTORY exposes that case here.
        if (errno == ENOTDIR) return fail(fmt::format("state directory {}: is not a directory", dir), ENOTDIR);
        return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    }
    struct stat st{};
    if (::fstat(d.fd, &st) != 0) return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    // The umask also applies to mkdir, so a new directory gets its exact mode here. The mode in st
    // predates this, and the write check below skips new directories.
    if (made && ::fchmod(d.fd, 0700) != 0)
        return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    if (st.st_uid != ::geteuid()) {
        return fail(fmt::format("state directory {}: is owned by uid {}, not by the agent's uid {}", dir, st.st_uid,
                                ::geteuid()));
    }
    // Whoever can write to the directory can put a key or a map of their own in it.
    if (!made && (st.st_mode & 022) != 0) {
        return fail(fmt::format("state directory {}: is writable by group or others (mode {:04o}, want 0700)", dir,
                                st.st_mode & 07777));
    }
    // Last, so that nothing is deleted from a directory that failed a check.
    removeStaleTemporaries(dir);
    return {};
}

}  // namespace wgnode::state
