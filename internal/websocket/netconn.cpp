#include "internal/websocket/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/netip/netip.h"

namespace wgnode::websocket {

namespace {

constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kClosed = "use of closed network connection";

std::string addrText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return joinHostPort(host, std::to_string(port));
}

// Milliseconds for poll(2): -1 without a deadline, rounded up so that a wait never ends
// before its deadline.
int pollTimeout(Deadline deadline) {
    if (deadline == kNoDeadline) return -1;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<long long>(ms, 1 << 30));
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// The result of one lookup, shared between the dialling thread and the helper thread that
// runs the blocking getaddrinfo(3). Whichever lets go last frees it, so a dial that gave up
// at its deadline leaves nothing behind once the lookup ends.
struct Lookup {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    int savedErrno = 0;
    std::vector<Address> addresses;
};

void runLookup(Lookup& lookup, const std::string& host, const std::string& port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    int savedErrno = errno;
    std::vector<Address> addresses;
    if (rc == 0) {
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            Address a;
            std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
            a.length = ai->ai_addrlen;
            addresses.push_back(a);
        }
        freeaddrinfo(res);
    }
    std::lock_guard lock(lookup.mu);
    lookup.rc = rc;
    lookup.savedErrno = savedErrno;
    lookup.addresses = std::move(addresses);
    lookup.finished = true;
    lookup.done.notify_all();
}

Result<std::vector<Address>> resolve(const std::string& host, uint16_t port, Deadline deadline) {
    std::string service = std::to_string(port);

    // Address literals need no resolver and no helper thread.
    Lookup numeric;
    runLookup(numeric, host, service, AI_NUMERICHOST | AI_NUMERICSERV);
    if (numeric.rc == 0 && !numeric.addresses.empty()) return std::move(numeric.addresses);

    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, service] { runLookup(*lookup, host, service, AI_NUMERICSERV); })
            .detach();
    } catch (const std::system_error&) {
        // No thread to spare: resolve here; the deadline then holds only after the lookup.
        runLookup(*lookup, host, service, AI_NUMERICSERV);
    }

    std::unique_lock lock(lookup->mu);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
        return fail(fmt::format("dial tcp: lookup {}: {}", host, kTimeout), ETIMEDOUT);
    }
    if (lookup->rc != 0) {
        return fail(fmt::format("dial tcp: lookup {}: {}", host, netip::resolverErrorText(lookup->rc, lookup->savedErrno)));
    }
    if (lookup->addresses.empty()) return fail(fmt::format("dial tcp: lookup {}: no such host", host));
    return lookup->addresses;
}

// Go's share of the remaining time for one of several addresses: an equal share, but at
// least two seconds when that much is left.
Deadline partialDeadline(Deadline deadline, size_t remaining) {
    if (deadline == kNoDeadline) return deadline;
    auto now = Clock::now();
    auto left = deadline - now;
    auto share = left / Clock::rep(remaining);
    constexpr auto saneMinimum = std::chrono::seconds(2);
    if (share < saneMinimum) share = left < saneMinimum ? left : Clock::duration(saneMinimum);
    return now + share;
}

Result<int> setOptions(int fd) {
    const int on = 1, idle = 15, interval = 15, count = 9;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return fail("setsockopt: " + errnoText(errno), errno);
    }
    return fd;
}

Result<std::shared_ptr<Socket>> connectOne(const Address& a, Deadline deadline) {
    std::string remote = addrText(reinterpret_cast<const sockaddr*>(&a.storage));
    auto failure = [&](std::string_view what, int code) {
        return fail(fmt::format("dial tcp {}: {}", remote, what), code);
    };
    if (deadline != kNoDeadline && Clock::now() >= deadline) return failure(kTimeout, ETIMEDOUT);

    int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return failure("socket: " + errnoText(errno), errno);
    auto closeFd = [fd] { ::close(fd); };

    if (auto r = setOptions(fd); !r) {
        closeFd();
        return failure(r.error().text, r.error().code);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        if (errno != EINPROGRESS) {
            int code = errno;
            closeFd();
            return failure("connect: " + errnoText(code), code);
        }
        pollfd p{fd, POLLOUT, 0};
        for (;;) {
            int n = ::poll(&p, 1, pollTimeout(deadline));
            if (n > 0) break;
            if (n == 0) {
                closeFd();
                return failure(kTimeout, ETIMEDOUT);
            }
            if (errno != EINTR) {
                int code = errno;
                closeFd();
                return failure("poll: " + errnoText(code), code);
            }
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) {
            closeFd();
            return failure("connect: " + errnoText(soError), soError);
        }
    }
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    std::string localText;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
        localText = addrText(reinterpret_cast<const sockaddr*>(&local));
    }
    return std::make_shared<Socket>(fd, std::move(localText), std::move(remote));
}

}  // namespace

std::string errnoText(int code) {
    std::string text = std::strerror(code);
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Socket::Socket(int fd, std::string local, std::string remote)
    : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), local_(std::move(local)), remote_(std::move(remote)) {}

Socket::~Socket() {
    ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Socket::wakeTimedReads() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void Socket::clearWake() {
    if (wakeFd_ < 0) return;
    uint64_t count;
    (void)!::read(wakeFd_, &count, sizeof count);
}

void Socket::shutdown() {
    shut_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
}

Error Socket::opError(std::string_view op, std::string_view reason, int code) const {
    return Error{fmt::format("{} tcp {}->{}: {}", op, local_, remote_, reason), code};
}

Error Socket::closedError(std::string_view op) const { return opError(op, kClosed, EBADF); }

Result<void> Socket::wait(short events, Deadline deadline, std::string_view op) {
    pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    const nfds_t count = events == POLLIN && deadline != kNoDeadline && wakeFd_ >= 0 ? 2 : 1;
    for (;;) {
        int n = ::poll(p, count, pollTimeout(deadline));
        if (n > 0 && count == 2 && p[1].revents) return std::unexpected(opError(op, kTimeout, ETIMEDOUT));
        if (n > 0) return {};
        if (n == 0) return std::unexpected(opError(op, kTimeout, ETIMEDOUT));
        if (errno != EINTR) return std::unexpected(opError(op, errnoText(errno), errno));
    }
}

Result<size_t> Socket::readSome(char* buf, size_t n, Deadline deadline) {
    for (;;) {
        if (isShutdown()) return std::unexpected(opError("read", kClosed, EBADF));
        ssize_t got = ::recv(fd_, buf, n, 0);
        if (got >= 0) {
            // A shutdown from another thread also reads as the end of the stream.
            if (got == 0 && isShutdown()) return std::unexpected(opError("read", kClosed, EBADF));
            return size_t(got);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(opError("read", errnoText(errno), errno));
        }
        if (auto r = wait(POLLIN, deadline, "read"); !r) return std::unexpected(r.error());
    }
}

Result<void> Socket::writeAll(const char* buf, size_t n, Deadline deadline, size_t* written) {
    size_t done = 0;
    auto report = [&] {
        if (written) *written = done;
    };
    while (done < n) {
        if (isShutdown()) {
            report();
            return std::unexpected(opError("write", kClosed, EBADF));
        }
        ssize_t put = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
        if (put >= 0) {
            done += size_t(put);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int code = errno;
            report();
            if (isShutdown()) return std::unexpected(opError("write", kClosed, EBADF));
            return std::unexpected(opError("write", errnoText(code), code));
        }
        if (auto r = wait(POLLOUT, deadline, "write"); !r) {
            report();
            return std::unexpected(r.error());
        }
    }
    report();
    return {};
}

Result<void> Reader::fill(Deadline deadline) {
    if (pos_ == end_) pos_ = end_ = 0;
    auto got = socket_->readSome(buf_.data() + end_, buf_.size() - end_, deadline);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail(std::string(kEOF));
    end_ += *got;
    return {};
}

Result<void> Reader::readFull(std::string& out, size_t n, Deadline deadline) { return readInto(out, n, deadline); }

Result<void> Reader::readFull(Payload& out, size_t n, Deadline deadline) { return readInto(out, n, deadline); }

template <class Out>
Result<void> Reader::readInto(Out& out, size_t n, Deadline deadline) {
    size_t wanted = n;
    while (n > 0) {
        if (pos_ == end_ && n >= kSize) {
            // A long read goes straight into `out`, not through the buffer, a bounded piece
            // at a time (a length that the bytes never back reserves nothing).
            constexpr size_t kPiece = 256 * 1024;
            const size_t at = out.size(), piece = std::min(n, kPiece);
            Result<size_t> got = 0;
            out.resize_and_overwrite(at + piece, [&](char* p, size_t) {
                got = socket_->readSome(p + at, piece, deadline);
                return at + (got ? *got : 0);
            });
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return fail(std::string(n != wanted ? kUnexpectedEOF : kEOF));
            n -= *got;
            continue;
        }
        if (pos_ == end_) {
            if (auto r = fill(deadline); !r) {
                if (r.error().text == kEOF && n != wanted) return fail(std::string(kUnexpectedEOF));
                return r;
            }
        }
        size_t take = std::min(n, end_ - pos_);
        out.append(buf_.data() + pos_, take);
        pos_ += take;
        n -= take;
    }
    return {};
}

Result<std::string> Reader::readHead(Deadline deadline, size_t limit, std::string* partial) {
    std::string head;
    for (;;) {
        // Take bytes one buffer at a time, but never beyond the blank line: what follows
        // it belongs to the next layer.
        while (pos_ < end_) {
            head.push_back(buf_[pos_++]);
            if (head.ends_with("\r\n\r\n")) {
                head.resize(head.size() - 4);
                return head;
            }
            if (head.size() > limit) return fail("response head too long");
        }
        if (auto r = fill(deadline); !r) {
            if (partial) *partial = head;
            if (r.error().text == kEOF && !head.empty()) return fail(std::string(kUnexpectedEOF));
            return std::unexpected(r.error());
        }
    }
}

Result<std::shared_ptr<Socket>> dialTCP(const std::string& host, uint16_t port, Deadline deadline) {
    auto addresses = resolve(host, port, deadline);
    if (!addresses) return std::unexpected(addresses.error());
    std::optional<Error> first;
    for (size_t i = 0; i < addresses->size(); ++i) {
        auto sock = connectOne((*addresses)[i], partialDeadline(deadline, addresses->size() - i));
        if (sock) return sock;
        if (!first) first = sock.error();
        if (deadline != kNoDeadline && Clock::now() >= deadline) break;
    }
    return std::unexpected(*first);
}

}  // namespace wgnode::websocket
