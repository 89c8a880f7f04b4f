// The service manager's side channel: systemd's notification protocol spoken natively (one
// datagram per notice on the unix socket that $NOTIFY_SOCKET names), without libsystemd.
// READY=1 once the agent has done what a start promises, STATUS= with the connection state,
// and WATCHDOG=1 while the receive worker is not stuck inside a handler (before READY, with
// EXTEND_TIMEOUT_USEC= while a handler moves, so a long first peer list does not time the start out).
//
// Without $NOTIFY_SOCKET every call here does nothing: no socket, no thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wgnode::sdnotify {

// What the service manager asked for, read from the environment.
struct Config {
    std::string socket;                    // $NOTIFY_SOCKET: "/path" or "@abstract"
    std::chrono::microseconds watchdog{0};  // $WATCHDOG_USEC; 0 without a watchdog
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. No config without a usable socket
// name; no watchdog when WATCHDOG_PID names another process or WATCHDOG_USEC is no positive
// number.
std::optional<Config> readConfig(const std::function<const char*(const char*)>& getenv, long pid);

// Once, in main before any other thread: reads the environment, opens the socket and removes
// the three variables, so that the programs the agent runs (ip, sysctl, nft) never see them.
void init();

// Starts the watchdog thread when one was asked for. Call with SIGINT and SIGTERM blocked.
void startWatchdog();

// READY=1 the first time (with STATUS=`status`), later only STATUS=`status`. The one call
// for "the agent is configured as a start promises".
void ready(std::string_view status);
void status(std::string_view text);

// A notice value is one line of the datagram: control characters are written escaped
// (\n, \r, \t, \xNN), so text from the network can never add an assignment of its own.
std::string escapeValue(std::string_view text);

// The receive worker's handler: from construction to destruction it counts as busy, and the
// watchdog stops pinging once it has been busy for a whole watchdog interval with no progress.
class Busy {
public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// A step of a handler's I/O finished (a chunk to or from a WireGuard daemon, a command, a
// name lookup): a slow but moving handler is not a wedged one.
void noteProgress();

// Whether the watchdog would ping now: false only while a handler has been busy for longer
// than `interval` since it began or last made progress.
bool healthy(std::chrono::steady_clock::time_point now, std::chrono::microseconds interval);

}  // namespace wgnode::sdnotify
