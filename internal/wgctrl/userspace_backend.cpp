// The userspace backend: the UAPI text protocol of userspace WireGuard implementations
// (wireguard-go) on "<dir>/<name>.sock". A set request for a big mesh runs to megabytes,
// so it is streamed through a fixed buffer and the answer of a get is parsed as it arrives.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/sdnotify/sdnotify.h"
#include <sodium.h>

#include "internal/wgctrl/backend.h"

namespace wgnode::wgctrl {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
// Longer than any line either side writes: "allowed_ip=" + an IPv6 text + "/128\n".
constexpr size_t kMaxLine = 256;

std::unexpected<Error> sysError(std::string_view what, int err) {
    return fail(fmt::format("{}: {}", what, std::strerror(err)), err);
}

// ---- writing ---------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

char* putHex(char* out, const Key& key) {
    for (uint8_t b : key) {
        *out++ = kHexDigits[b >> 4];
        *out++ = kHexDigits[b & 15];
    }
    return out;
}

char* putText(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

char* putNumber(char* out, uint64_t n) {
    return std::to_chars(out, out + 20, n).ptr;
}

char* putAddr(char* out, const netip::Addr& a) {
    if (a.is4()) {
        for (int i = 0; i < 4; ++i) {
            if (i) *out++ = '.';
            out = putNumber(out, a.bytes[i]);
        }
        return out;
    }
    // inet_ntop's RFC 5952 text; wireguard-go parses any valid form.
    inet_ntop(AF_INET6, a.bytes.data(), out, INET6_ADDRSTRLEN);
    return out + std::strlen(out);
}

// Fills a fixed buffer and sends it whenever it nears full, so memory stays flat whatever
// the number of peers. The first send failure sticks; later writes are dropped.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

    // Room for one line; the caller writes at most kMaxLine bytes and then calls commit.
    char* line() {
        if (kBufferSize - len_ < kMaxLine) flush();
        return buf_.get() + len_;
    }
    void commit(char* end) { len_ = static_cast<size_t>(end - buf_.get()); }

    void flush() {
        size_t off = 0;
        while (off < len_ && err_ == 0) {
            ssize_t n = ::send(fd_, buf_.get() + off, len_ - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                err_ = errno;
            } else {
                off += static_cast<size_t>(n);
                sdnotify::noteProgress();  // a daemon that reads a long list is not stuck
            }
        }
        len_ = 0;
    }

    int error() const { return err_; }

private:
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
    int err_ = 0;
};

void writeHeader(Writer& w, const Config& config) {
    char* p = w.line();
    p = putText(p, "set=1\n");
    if (config.privateKey) {
        p = putHex(putText(p, "private_key="), *config.privateKey);
        *p++ = '\n';
    }
    if (config.listenPort) {
        p = putNumber(putText(p, "listen_port="), *config.listenPort);
        *p++ = '\n';
    }
    if (config.firewallMark) {
        p = putNumber(putText(p, "fwmark="), *config.firewallMark);
        *p++ = '\n';
    }
    if (config.replacePeers) p = putText(p, "replace_peers=true\n");
    w.commit(p);
}

void writePeer(Writer& w, const PeerConfig& peer) {
    char* p = w.line();
    p = putHex(putText(p, "public_key="), peer.publicKey);
    *p++ = '\n';
    if (peer.remove) {
        w.commit(putText(p, "remove=true\n"));
        return;
    }
    if (peer.updateOnly) p = putText(p, "update_only=true\n");
    w.commit(p);
    if (peer.endpoint) {
        p = w.line();
        p = putText(p, "endpoint=");
        if (peer.endpoint->addr.is6()) {
            *p++ = '[';
            p = putAddr(p, peer.endpoint->addr);
            *p++ = ']';
        } else {
            p = putAddr(p, peer.endpoint->addr);
        }
        *p++ = ':';
        p = putNumber(p, peer.endpoint->port);
        *p++ = '\n';
        w.commit(p);
    }
    p = w.line();
    if (peer.persistentKeepaliveSeconds) {
        p = putNumber(putText(p, "persistent_keepalive_interval="), *peer.persistentKeepaliveSeconds);
        *p++ = '\n';
    }
    if (peer.replaceAllowedIps) p = putText(p, "replace_allowed_ips=true\n");
    w.commit(p);
    for (const netip::Prefix& prefix : peer.allowedIps) {
        p = putAddr(putText(w.line(), "allowed_ip="), prefix.addr);
        *p++ = '/';
        p = putNumber(p, static_cast<unsigned>(prefix.bits));
        *p++ = '\n';
        w.commit(p);
    }
}

void writeEnd(Writer& w) {
    w.commit(putText(w.line(), "\n"));
    w.flush();
}

// A set that reaches the daemon half-written would leave the interface half-configured,
// so what cannot be written is refused before a byte goes out.
Result<void> checkPeer(const PeerConfig& peer) {
    if (peer.endpoint && !peer.endpoint->addr.valid()) return fail("invalid peer endpoint: no address", EINVAL);
    for (const netip::Prefix& prefix : peer.allowedIps) {
        int max = prefix.addr.is4() ? 32 : 128;
        if (!prefix.addr.valid() || prefix.bits < 0 || prefix.bits > max)
            return fail("invalid allowed IP: bad address or prefix length", EINVAL);
    }
    return {};
}

Result<void> checkConfig(const Config& config) {
    for (const PeerConfig& peer : config.peers) {
        if (auto r = checkPeer(peer); !r) return r;
    }
    return {};
}

// ---- reading ---------------------------------------------------------------------------

// Hands out the lines of an answer up to its terminating empty line.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

    // The next line without its newline; an empty line ends the answer.
    Result<std::string_view> next() {
        for (;;) {
            if (auto* nl = static_cast<char*>(std::memchr(buf_.get() + start_, '\n', end_ - start_))) {
                std::string_view line(buf_.get() + start_, static_cast<size_t>(nl - (buf_.get() + start_)));
                start_ = static_cast<size_t>(nl - buf_.get()) + 1;
                return line;
            }
            if (start_ > 0) {
                std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            if (end_ == kBufferSize) return fail("invalid UAPI answer: line too long", EPROTO);
            ssize_t n = ::recv(fd_, buf_.get() + end_, kBufferSize - end_, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return sysError("failed to read UAPI answer", errno);
            }
            if (n == 0) return fail("failed to read UAPI answer: connection closed early", EPIPE);
            end_ += static_cast<size_t>(n);
            sdnotify::noteProgress();
        }
    }

private:
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseKey(std::string_view s, Key& key) {
    if (s.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool parseAddr(std::string_view s, netip::Addr& addr) {
    char text[INET6_ADDRSTRLEN + 1];
    if (s.empty() || s.size() >= sizeof text) return false;
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    if (inet_pton(AF_INET, text, addr.bytes.data()) == 1) {
        addr.family = netip::Addr::Family::V4;
        return true;
    }
    if (inet_pton(AF_INET6, text, addr.bytes.data()) == 1) {
        addr.family = netip::Addr::Family::V6;
        return true;
    }
    return false;
}

// "a.b.c.d:port" or "[v6]:port"; a zone ("%eth0") is dropped.
bool parseEndpoint(std::string_view s, netip::Endpoint& ep) {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || !parseNumber(s.substr(colon + 1), ep.port)) return false;
    std::string_view host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        host = host.substr(0, host.find('%'));
        return parseAddr(host, ep.addr) && ep.addr.is6();
    }
    return parseAddr(host, ep.addr) && ep.addr.is4();
}

bool parsePrefix(std::string_view s, netip::Prefix& prefix) {
    size_t slash = s.find('/');
    if (slash == std::string_view::npos || !parseAddr(s.substr(0, slash), prefix.addr)) return false;
    return parseNumber(s.substr(slash + 1), prefix.bits) && prefix.bits >= 0 &&
           prefix.bits <= (prefix.addr.is4() ? 32 : 128);
}

Result<void> errnoAnswer(std::string_view value, std::string_view what) {
    int64_t n = 0;
    if (!parseNumber(value, n)) return fail(fmt::format("invalid UAPI answer: errno={}", value), EPROTO);
    if (n == 0) return {};
    // wireguard-go answers with negative errno values, other implementations positive ones.
    // The magnitude is taken unsigned: -INT64_MIN has no int64_t, and a value no errno can
    // be is a protocol fault.
    const uint64_t magnitude = n < 0 ? uint64_t{0} - uint64_t(n) : uint64_t(n);
    const int err = magnitude <= uint64_t(std::numeric_limits<int>::max()) ? int(magnitude) : EPROTO;
    return fail(fmt::format("{} failed: errno={} ({})", what, n, std::strerror(err)), err);
}

// Reads "key=value" lines up to the empty line; errno= comes last.
Result<Device> readDevice(LineReader& reader, std::string_view name) {
    Device dev;
    dev.name = std::string(name);
    Peer* peer = nullptr;
    std::optional<Result<void>> status;
    for (;;) {
        auto line = reader.next();
        if (!line) return std::unexpected(line.error());
        if (line->empty()) break;
        size_t eq = line->find('=');
        if (eq == std::string_view::npos) return fail(fmt::format("invalid UAPI answer line: {}", *line), EPROTO);
        std::string_view key = line->substr(0, eq), value = line->substr(eq + 1);
        bool ok = true;
        if (key == "errno") {
            status = errnoAnswer(value, "get device");
        } else if (key == "public_key") {
            peer = &dev.peers.emplace_back();
            ok = parseKey(value, peer->publicKey);
        } else if (peer) {
            if (key == "endpoint") {
                ok = parseEndpoint(value, peer->endpoint.emplace());
            } else if (key == "allowed_ip") {
                ok = parsePrefix(value, peer->allowedIps.emplace_back());
            } else if (key == "persistent_keepalive_interval") {
                ok = parseNumber(value, peer->persistentKeepaliveSeconds);
            } else if (key == "last_handshake_time_sec") {
                ok = parseNumber(value, peer->lastHandshakeSeconds);
            } else if (key == "rx_bytes") {
                ok = parseNumber(value, peer->rxBytes);
            } else if (key == "tx_bytes") {
                ok = parseNumber(value, peer->txBytes);
            } else if (key == "preshared_key") {
                ok = parseKey(value, peer->presharedKey);
            }
        } else if (key == "private_key") {
            ok = parseKey(value, dev.privateKey);
        } else if (key == "listen_port") {
            ok = parseNumber(value, dev.listenPort);
        } else if (key == "fwmark") {
            ok = parseNumber(value, dev.firewallMark);
        }
        // Other keys (protocol_version, last_handshake_time_nsec, newer additions) carry
        // nothing the Device holds.
        if (!ok) return fail(fmt::format("invalid UAPI answer line: {}", *line), EPROTO);
    }
    if (!status) return fail("invalid UAPI answer: no errno", EPROTO);
    if (!*status) return std::unexpected(status->error());
    if (dev.privateKey != Key{}) {
        static const bool ready = sodium_init() >= 0;
        if (!ready || crypto_scalarmult_curve25519_base(dev.publicKey.data(), dev.privateKey.data()) != 0)
            dev.publicKey = Key{};
    }
    return dev;
}

Result<void> readStatus(LineReader& reader) {
    std::optional<Result<void>> status;
    for (;;) {
        auto line = reader.next();
        if (!line) return std::unexpected(line.error());
        if (line->empty()) break;
        if (line->starts_with("errno=")) status = errnoAnswer(line->substr(6), "set device");
    }
    if (!status) return fail("invalid UAPI answer: no errno", EPROTO);
    return *status;
}

// A name that could not be an interface (or would leave the socket directory) has no socket.
bool plausibleName(std::string_view name) {
    return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
           name.find_first_of("/\0", 0, 2) == std::string_view::npos;
}

// ---- the backend -----------------------------------------------------------------------

class UserspaceBackend final : public Backend {
public:
    explicit UserspaceBackend(std::string dir) : dir_(std::move(dir)) {}

    Result<Device> device(std::string_view name) override {
        auto conn = dial(name);
        if (!conn) return std::unexpected(conn.error());
        static constexpr std::string_view kGet = "get=1\n\n";
        if (auto r = sendAll((*conn)->fd, kGet); !r) return failed(r.error());
        LineReader reader((*conn)->fd);
        auto dev = readDevice(reader, name);
        if (!dev) return failed(dev.error());
        return dev;
    }

    Result<void> configure(std::string_view name, const Config& config) override {
        if (auto r = checkConfig(config); !r) return r;
        auto conn = dial(name);
        if (!conn) return std::unexpected(conn.error());
        Writer writer((*conn)->fd);
        writeHeader(writer, config);
        for (const PeerConfig& peer : config.peers) writePeer(writer, peer);
        writeEnd(writer);
        return answer(**conn, writer);
    }

    // The request goes out as the settings come, through the fixed buffer. A setting that
    // could not be written ends the request unfinished (no closing empty line), so the
    // daemon applies nothing more of it.
    Result<void> configureFrom(std::string_view name, const Config& config, PeerSource& more) override {
        if (auto r = checkConfig(config); !r) return r;
        auto conn = dial(name);
        if (!conn) return std::unexpected(conn.error());
        Writer writer((*conn)->fd);
        writeHeader(writer, config);
        for (const PeerConfig& peer : config.peers) writePeer(writer, peer);
        while (const PeerConfig* peer = more.next()) {
            if (auto r = checkPeer(*peer); !r) return r;
            writePeer(writer, *peer);
            if (writer.error() != 0) break;  // the daemon's answer tells why
        }
        writeEnd(writer);
        return answer(**conn, writer);
    }

    Result<void> close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        return {};
    }

private:
    // An open UAPI connection, known to close() for as long as it lives.
    struct Conn {
        UserspaceBackend* owner;
        int fd;
        Conn(UserspaceBackend* o, int f) : owner(o), fd(f) {}
        Conn(const Conn&) = delete;
        Conn& operator=(const Conn&) = delete;
        ~Conn() { owner->release(fd); }
    };

    Result<std::unique_ptr<Conn>> dial(std::string_view name) {
        std::string path = fmt::format("{}/{}.sock", dir_, name);
        if (!plausibleName(name)) return fail(fmt::format("{}: no such device", path), NoSuchDevice);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return sysError(path, ENAMETOOLONG);
        std::memcpy(addr.sun_path, path.data(), path.size());

        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return sysError("failed to open UAPI socket", errno);
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                ::close(fd);
                return closedError();
            }
            open_.push_back(fd);
        }
        auto conn = std::make_unique<Conn>(this, fd);
        int rc;
        do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            int err = errno;
            // No socket, or one whose daemon has gone: no such interface here.
            if (err == ENOENT || err == ECONNREFUSED) return fail(fmt::format("{}: no such device", path), NoSuchDevice);
            return sysError(fmt::format("failed to connect to {}", path), err);
        }
        // A close() that came between registering and connecting found nothing to shut down.
        if (isClosed()) return closedError();
        return conn;
    }

    void release(int fd) {
        // Closed under the lock, so close() never shuts down a number already reused.
        std::lock_guard lock(mu_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
    }

    Result<void> sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return sysError("failed to write UAPI request", errno);
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

    bool isClosed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    Result<void> answer(Conn& conn, const Writer& writer) {
        LineReader reader(conn.fd);
        auto status = readStatus(reader);
        // The daemon may have answered (and stopped reading) before the whole request went
        // out; its answer says more than our broken pipe.
        if (writer.error() != 0 && !status)
            return failed(sysError("failed to write UAPI request", writer.error()).error());
        if (!status) return failed(status.error());
        return status;
    }

    // An I/O failure caused by close() reads as such.
    std::unexpected<Error> failed(const Error& e) {
        if (isClosed()) return closedError();
        return std::unexpected(e);
    }

    static std::unexpected<Error> closedError() {
        return fail("wireguard control client is closed", EBADF);
    }

    std::string dir_;
    std::mutex mu_;
    bool closed_ = false;
    std::vector<int> open_;
};

}  // namespace

std::unique_ptr<Backend> makeUserspaceBackend(std::string socketDir) {
    return std::make_unique<UserspaceBackend>(std::move(socketDir));
}

}  // namespace wgnode::wgctrl
