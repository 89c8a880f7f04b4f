/*
 * Carries status requests over a Unix stream socket with an abstract name built from the interface
 * name, and finds out who holds that name. On the serving side listen() binds the name,
 * parseRequest() decodes the one-line request and peerIsRoot() checks who connected. On the asking
 * side ask() connects, checks that root holds the name, sends the line and reads until the other
 * end closes. holder() asks the kernel for the listener's credentials, and searches /proc when the
 * listener's queue is full.
 */
#include "internal/status/socket.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace wgnode::status {

namespace {

using Clock = std::chrono::steady_clock;

// The largest answer read: the JSON of some 100,000 peers.
constexpr size_t kMaxAnswer = 64 * 1024 * 1024;

// Lowers the first letter because the text follows a prefix, as in "bind: address already in use".
std::string errnoText(int err) {
    std::string text = std::error_code(err, std::system_category()).message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Closes the descriptor on every early return; release() hands it to the caller and leaves -1,
// which the destructor skips.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Waits for `events` on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.3 ms left still polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // The cap keeps the value within an int; after a capped wait, or one cut short by a
        // signal, the loop works out the remaining time again.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        // Also true for a hangup or an error on the descriptor, which the caller's next read then
        // reports.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A file of /proc, read to its end (their sizes say 0): at most `limit` bytes, none when it
// cannot be opened. Plain reads, no streams: the agent links no locale machinery.
std::string readProc(const std::string& path, size_t limit) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Calls `each` with every line of `text` after the first `skip` lines.
template <typename Each>
void forEachLine(std::string_view text, size_t skip, Each each) {
    // `each` returns true to stop early. A last line without a newline is still passed on, while a
    // final newline adds no empty line: "a\nb\n" gives "a" and "b".
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (skip > 0) --skip;
        else if (each(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// The inode of the listening socket bound to the abstract name, from /proc/net/unix (which
// lists this network namespace's sockets); 0 when there is none.
unsigned long listenerInode(const std::string& name) {
    const std::string table = readProc("/proc/net/unix", 64u << 20);
    const std::string wanted = "@" + name;
    unsigned long found = 0;
    forEachLine(table, 1, [&](std::string_view line) {
        // Num RefCount Protocol Flags Type St Inode Path; abstract paths start with '@'.
        const std::string text(line);
        unsigned long flags = 0, inode = 0;
        int pathAt = -1;
        // sscanf does not count %n, so 2 means flags and inode were both read. The space before %n
        // skips the padding, which leaves pathAt at the first byte of the path.
        if (std::sscanf(text.c_str(), "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &pathAt) != 2 || pathAt < 0)
            return false;
        // Connections accepted from a listener are listed under the same name, so the name alone
        // would not single out the listening socket.
        const bool listening = (flags & 0x10000) != 0;  // __SO_ACCEPTCON
        std::string_view path = line.substr(static_cast<size_t>(pathAt));
        while (!path.empty() && (path.back() == ' ' || path.back() == '\r')) path.remove_suffix(1);
        if (listening && path == wanted) {
            found = inode;
            return true;
        }
        return false;
    });
    return found;
}

// The process with `inode` among its open files, and its effective uid; only processes this
// one may look into are seen.
std::optional<Holder> processWithSocket(unsigned long inode) {
    // The link text of a socket in /proc/<pid>/fd: inode 12345 reads "socket:[12345]".
    const std::string target = fmt::format("socket:[{}]", inode);
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<Holder> found;
    while (dirent* entry = ::readdir(proc)) {
        // Process directories are named by their number; the other entries of /proc are skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string fdDir = fmt::format("/proc/{}/fd", entry->d_name);
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* fd = ::readdir(fds)) {
            char link[64];
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link);
            // "." and ".." are not links, so readlinkat fails on them and they are passed over. A
            // link cut off at 64 bytes is longer than any target and cannot match.
            if (n <= 0 || std::string_view(link, static_cast<size_t>(n)) != target) continue;
            const std::string status = readProc(fmt::format("/proc/{}/status", entry->d_name), 64u << 10);
            forEachLine(status, 0, [&](std::string_view line) {
                if (!line.starts_with("Uid:")) return false;
                unsigned long real = 0, effective = 0;
                // The line lists the real uid first and the effective one second: "Uid: 1000 0 0
                // 0" yields 0.
                if (std::sscanf(std::string(line).c_str(), "Uid: %lu %lu", &real, &effective) != 2) return false;
                found = Holder{true, static_cast<uid_t>(effective), static_cast<pid_t>(std::atol(entry->d_name))};
                return true;
            });
            break;
        }
        ::closedir(fds);
        // When the status file gave no uid, the search goes on, since another process may have the
        // same socket open.
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::string_view requestLine(Request request) {
    switch (request) {
    case Request::Json: return "json\n";
    case Request::Text: return "text\n";
    case Request::Ping: return "ping\n";
    }
    return "";
}

// A request ends at its first newline, and whatever follows is ignored. The match includes the
// newline and is exact: "json" alone is Incomplete or, once MaxRequest bytes are in, TooLarge,
// while "json\r\n" is Bad.
ParsedRequest parseRequest(std::string_view received) {
    const size_t end = received.find('\n');
    if (end == std::string_view::npos)
        return {received.size() >= MaxRequest ? ParsedRequest::Kind::TooLarge : ParsedRequest::Kind::Incomplete};
    const std::string_view line = received.substr(0, end + 1);
    for (Request r : {Request::Json, Request::Text, Request::Ping})
        if (line == requestLine(r)) return {ParsedRequest::Kind::Complete, r};
    return {ParsedRequest::Kind::Bad};
}

Result<Address> address(std::string_view interfaceName) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    // For "wg0" the name is "wgnode/wg0", 10 bytes, and takes 11 in sun_path with the leading
    // zero.
    const std::string name = fmt::format("wgnode/{}", interfaceName);
    // The first byte of sun_path stays 0: that makes the name abstract.
    if (name.size() + 1 > sizeof a.addr.sun_path) return fail("interface name too long for a socket name");
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // The length must cover exactly the bytes used: an abstract name is delimited by it, not by a
    // terminator, so trailing zeros would make a different name.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// On success the caller owns the descriptor and must close it. It is non-blocking, so accept
// returns EAGAIN when no connection is waiting. An abstract name leaves no file behind and
// disappears with its socket, so there is nothing to unlink before binding. The errno goes along
// as the error's code, which tells a taken name (EADDRINUSE) from other failures.
Result<int> listen(std::string_view interfaceName) {
    auto a = address(interfaceName);
    if (!a) return std::unexpected(a.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail("socket: " + errnoText(errno), errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->length) != 0)
        return fail("bind: " + errnoText(errno), errno);
    if (::listen(fd.get(), 64) != 0) return fail("listen: " + errnoText(errno), errno);
    return fd.release();
}

// Fails with NoAgent when nobody listens on the name. A default Holder is a success: the queue was
// full, so someone has the name, but /proc did not reveal the process.
Result<Holder> holder(std::string_view interfaceName) {
    auto a = address(interfaceName);
    if (!a) return std::unexpected(a.error());
    // Non-blocking: a connect to a full queue fails at once (EAGAIN) instead of waiting for
    // room that a hostile holder never makes.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail("socket: " + errnoText(errno), errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->length) == 0) {
        // For the connecting side these are the listener's credentials as the kernel recorded them
        // at its listen call, not what the process reports about itself.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return fail("SO_PEERCRED: " + errnoText(errno), errno);
        return Holder{true, cred.uid, cred.pid};
    }
    const int err = errno;
    if (err == ECONNREFUSED) return fail("nothing listens", NoAgent);
    if (err != EAGAIN) return fail("connect: " + errnoText(err), err);
    // Undoes address(): drops the leading zero byte and takes the length from the address, since
    // the name has no terminator.
    const std::string name(a->addr.sun_path + 1, a->length - offsetof(sockaddr_un, sun_path) - 1);
    const unsigned long inode = listenerInode(name);
    if (inode == 0) return Holder{};
    return processWithSocket(inode).value_or(Holder{});
}

// A failed lookup counts as not root. The kernel recorded the credentials when the peer connected,
// so a later change of its uid does not show here.
bool peerIsRoot(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == 0;
}

// One deadline covers the whole exchange. The codes keep the outcomes apart: NoAgent when nothing
// listens, NotRoot when another user holds the name, NoAnswer when a root holder does not deliver,
// else the errno.
Result<std::string> ask(std::string_view interfaceName, Request request, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto a = address(interfaceName);
    if (!a) return std::unexpected(a.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("socket: " + errnoText(errno), errno);
    // A connect to a full backlog waits for room: bounded like the rest.
    const auto ms = timeout.count() > 0 ? timeout.count() : 1;
    // 1500 ms becomes 1 s and 500000 µs. The minimum of 1 ms above matters because a zero timeval
    // means no limit at all.
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->length) != 0) {
        const int err = errno;
        if (err == ECONNREFUSED) return fail("nothing listens", NoAgent);
        return fail("connect: " + errnoText(err), err);
    }
    // The name is anyone's to take: an answer counts only from root.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail("SO_PEERCRED: " + errnoText(errno), errno);
    if (cred.uid != 0)
        return fail(fmt::format("held by uid {} (pid {}), not root", cred.uid, cred.pid), NotRoot);

    const std::string_view line = requestLine(request);
    // MSG_NOSIGNAL turns a connection already closed by the other end into an error return instead
    // of a SIGPIPE that would end the process.
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return fail("no answer", NoAnswer);
    std::string answer;
    std::array<char, 65536> buf;
    for (;;) {
        if (!waitFor(fd.get(), POLLIN, deadline)) return fail("no answer in time", NoAnswer);
        // The socket itself is blocking; MSG_DONTWAIT makes a wakeup without data return EAGAIN,
        // so the waiting stays in waitFor, under the deadline.
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0 && errno != ECONNRESET) return fail("read: " + errnoText(errno), errno);
        // The answer carries no length: the other end closing marks its end, and a reset is taken
        // the same way.
        if (n <= 0) break;
        answer.append(buf.data(), static_cast<size_t>(n));
        if (answer.size() > kMaxAnswer) return fail("answer too large", NoAnswer);
    }
    if (answer.empty()) return fail("no answer", NoAnswer);
    return answer;
}

}  // namespace wgnode::status
