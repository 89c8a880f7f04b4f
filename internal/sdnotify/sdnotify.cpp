#include "internal/sdnotify/sdnotify.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

namespace wgnode::sdnotify {

namespace {

using Clock = std::chrono::steady_clock;

// Written by init() before any other thread exists, only read afterwards.
struct Channel {
    bool on = false;
    int fd = -1;
    sockaddr_un addr{};
    socklen_t addrLen = 0;
    std::chrono::microseconds watchdog{0};
};
Channel channel;

std::atomic<bool> readySent{false};
// Steady-clock nanoseconds; busySince is 0 while no handler runs.
std::atomic<int64_t> busySince{0};
std::atomic<int64_t> lastProgress{0};

int64_t ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One datagram; a manager that has gone or a full queue loses the notice, as with libsystemd.
void send(const std::string& text) {
    if (!channel.on) return;
    (void)::sendto(channel.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&channel.addr), channel.addrLen);
}

void watchdogLoop(std::chrono::microseconds interval) {
    // Twice per interval, as the manager expects; a ping that is held back is the message.
    const auto period = interval / 2;
    const std::string extend = fmt::format("EXTEND_TIMEOUT_USEC={}", interval.count());
    for (;;) {
        if (healthy(Clock::now(), interval)) {
            send("WATCHDOG=1");
            // Until READY the manager counts its start timeout instead (90 s by default), and the
            // first reply's peer list may take minutes on a userspace daemon: while a handler
            // moves, the start gets another interval; a stuck one still times out.
            if (!readySent.load() && busySince.load(std::memory_order_relaxed) != 0) send(extend);
        }
        std::this_thread::sleep_for(period);
    }
}

}  // namespace

std::optional<Config> readConfig(const std::function<const char*(const char*)>& getenv, long pid) {
    const char* socket = getenv("NOTIFY_SOCKET");
    if (!socket || (socket[0] != '/' && socket[0] != '@')) return std::nullopt;
    if (std::strlen(socket) >= sizeof(sockaddr_un::sun_path) || socket[1] == '\0') return std::nullopt;
    Config config{.socket = socket};

    const char* usec = getenv("WATCHDOG_USEC");
    const char* owner = getenv("WATCHDOG_PID");
    if (owner && *owner) {
        long wanted = 0;
        std::string_view text(owner);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wanted);
        if (ec != std::errc() || end != text.data() + text.size() || wanted != pid) return config;
    }
    if (usec && *usec) {
        uint64_t value = 0;
        std::string_view text(usec);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && value > 0)
            config.watchdog = std::chrono::microseconds(value);
    }
    return config;
}

void init() {
    if (!::getenv("NOTIFY_SOCKET")) return;  // not under a manager that listens: nothing changes
    auto config = readConfig([](const char* name) { return ::getenv(name); }, ::getpid());
    // The variables are for this process alone: a child that spoke to the socket would be
    // taken for the agent (or refused), and a child must not ping the watchdog for it.
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    if (!config) return;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    channel.fd = fd;
    channel.addr.sun_family = AF_UNIX;
    std::memcpy(channel.addr.sun_path, config->socket.data(), config->socket.size());
    if (config->socket[0] == '@') channel.addr.sun_path[0] = '\0';  // the abstract namespace
    channel.addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + config->socket.size());
    channel.watchdog = config->watchdog;
    channel.on = true;
}

void startWatchdog() {
    if (!channel.on || channel.watchdog.count() == 0) return;
    try {
        std::thread(watchdogLoop, channel.watchdog).detach();
    } catch (const std::system_error&) {
        // Without the thread no ping goes out and the manager restarts the agent: the same
        // outcome as any other agent that cannot keep its promises.
    }
}

void ready(std::string_view statusText) {
    if (!channel.on) return;
    std::string text = "STATUS=" + escapeValue(statusText);
    if (!readySent.exchange(true)) text = "READY=1\n" + text;
    send(text);
}

void status(std::string_view text) {
    if (!channel.on) return;
    send("STATUS=" + escapeValue(text));
}

std::string escapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

Busy::Busy() {
    if (channel.on) busySince.store(ticks(Clock::now()), std::memory_order_relaxed);
}

Busy::~Busy() {
    if (channel.on) busySince.store(0, std::memory_order_relaxed);
}

void noteProgress() {
    if (channel.on) lastProgress.store(ticks(Clock::now()), std::memory_order_relaxed);
}

bool healthy(Clock::time_point now, std::chrono::microseconds interval) {
    int64_t since = busySince.load(std::memory_order_relaxed);
    if (since == 0) return true;  // waiting for a message, reconnecting or dialling: not a wedge
    since = std::max(since, lastProgress.load(std::memory_order_relaxed));
    return ticks(now) - since <= std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
}

}  // namespace wgnode::sdnotify
