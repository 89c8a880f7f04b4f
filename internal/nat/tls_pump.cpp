#include "internal/nat/tls_pump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/websocket/netconn.h"
#include "internal/websocket/tls.h"

namespace wgnode::nat {
namespace {

// The dial and the handshake together; the allocation's own request gives up later than this.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr size_t kChunk = 16384;

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= size_t(put);
    }
    return true;
}

}  // namespace

Result<std::unique_ptr<TlsPump>> TlsPump::start(const netip::Endpoint& server, std::string hostname) {
    std::unique_ptr<TlsPump> pump(new TlsPump(server, std::move(hostname)));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        return fail(fmt::format("relay: socketpair: {}", std::strerror(errno)), errno);
    pump->relayEnd_ = pair[0];
    pump->pumpEnd_ = pair[1];
    ::fcntl(pump->relayEnd_, F_SETFL, ::fcntl(pump->relayEnd_, F_GETFL) | O_NONBLOCK);
    pump->reader_ = std::thread([p = pump.get()] { p->dialAndRead(); });
    return pump;
}

TlsPump::~TlsPump() {
    std::shared_ptr<websocket::Socket> socket;
    std::shared_ptr<websocket::Stream> session;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        socket = socket_;
        session = session_;
    }
    // Wakes the dial (it watches the pair), a read or write on the pair, and the handshake or a
    // read or write of the session.
    ::shutdown(pumpEnd_, SHUT_RDWR);
    if (session) session->shutdown();
    else if (socket) socket->shutdown();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();  // started, if at all, by the reader: joined above
    if (relayEnd_ >= 0) ::close(relayEnd_);
    ::close(pumpEnd_);
}

int TlsPump::takeFd() { return std::exchange(relayEnd_, -1); }

std::string TlsPump::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Records why (the first reason only) and closes both directions: the relay reads the end of
// its stream, and the other thread wakes.
void TlsPump::end(std::string why) {
    std::shared_ptr<websocket::Stream> session;
    {
        std::lock_guard lock(mutex_);
        if (error_.empty() && !stopping_) error_ = std::move(why);
        session = session_;
    }
    ::shutdown(pumpEnd_, SHUT_RDWR);
    if (session) session->shutdown();
}

Result<std::shared_ptr<websocket::Socket>> TlsPump::connect() {
    const std::string remote = server_.toString();
    auto failure = [&](std::string_view what, int code) {
        return fail(fmt::format("dial tcp {}: {}", remote, what), code);
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return failure("socket: " + websocket::errnoText(errno), errno);
    // WireGuard's packets are small and each is due at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(server_.port), .sin_addr = {}, .sin_zero = {}};
    std::memcpy(&sa.sin_addr, server_.addr.bytes.data(), 4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        const int code = errno;
        ::close(fd);
        return failure("connect: " + websocket::errnoText(code), code);
    }
    // The relay's requests may wait in the pair already; its end closing (or the pump's being
    // shut down) is what ends the dial.
    pollfd p[2] = {{fd, POLLOUT, 0}, {pumpEnd_, POLLRDHUP, 0}};
    const auto deadline = websocket::Clock::now() + kHandshakeTime;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - websocket::Clock::now()).count();
        const int n = ::poll(p, 2, int(std::max<int64_t>(left, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            ::close(fd);
            return failure("connect: operation was canceled", ECANCELED);
        }
        if (n > 0 && p[0].revents) break;
        if (n > 0) continue;
        ::close(fd);
        if (n == 0) return failure("i/o timeout", ETIMEDOUT);
        return failure("poll: " + websocket::errnoText(errno), errno);
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
        ::close(fd);
        return failure("connect: " + websocket::errnoText(soError), soError);
    }
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    std::string localText;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        localText = fmt::format("{}:{}", text, ntohs(local.sin_port));
    }
    return std::make_shared<websocket::Socket>(fd, std::move(localText), remote);
}

void TlsPump::dialAndRead() {
    auto socket = connect();
    if (!socket) return end(socket.error().text);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        socket_ = *socket;
    }
    auto session = websocket::startTLS(*socket, hostname_, websocket::Clock::now() + kHandshakeTime);
    if (!session) return end(session.error().text);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        session_ = *session;
    }
    writer_ = std::thread([this] { write(); });

    std::vector<char> buffer(kChunk);
    for (;;) {
        auto got = (*session)->readSome(buffer.data(), buffer.size(), websocket::kNoDeadline);
        if (!got) return end(got.error().text);
        if (*got == 0) return end({});  // the server closed the connection
        if (!sendAll(pumpEnd_, buffer.data(), *got)) return end({});  // the relay let go
    }
}

void TlsPump::write() {
    std::shared_ptr<websocket::Stream> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t got = ::recv(pumpEnd_, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return end({});  // the relay let go
        if (auto r = session->writeAll(buffer.data(), size_t(got), websocket::kNoDeadline); !r) return end(r.error().text);
    }
}

}  // namespace wgnode::nat
