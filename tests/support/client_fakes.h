// In-memory stand-ins for the agent's two host channels, sharing one event list so tests can
// pin the exact order of commands and WireGuard calls, plus a log capture.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/agent.h"
#include "internal/host/command.h"
#include "internal/log/log.h"
#include "internal/result/result.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::testing {

// Everything the agent did to the host, in order: "ip link add wg0 type wireguard",
// "wg device wg0", "wg configure wg0 key", "wg configure wg0 peers 2".
struct HostEvents {
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// A WireGuard control client over a map of devices. configure applies settings the way the
// real backends do (additive unless a peer's flags say replace or remove) and records each
// call; a call of removals only reads "wg configure wg0 remove 2".
class FakeWireGuard final : public wgctrl::Client {
public:
    explicit FakeWireGuard(std::shared_ptr<HostEvents> events) : events_(std::move(events)) {}

    std::map<std::string, wgctrl::Device, std::less<>> devices;
    std::vector<wgctrl::Config> configured;  // every configure call's settings
    std::optional<Error> configureError;     // when set, configure fails with it
    std::optional<Error> deviceError;        // when set, device fails with it
    bool closed = false;

    void addDevice(const std::string& name) { devices[name].name = name; }

    Result<wgctrl::Device> device(std::string_view name) override {
        events_->add("wg device " + std::string(name));
        if (deviceError) return std::unexpected(*deviceError);
        auto it = devices.find(name);
        if (it == devices.end()) return fail("no such device", wgctrl::NoSuchDevice);
        return it->second;
    }

    Result<void> configure(std::string_view name, const wgctrl::Config& config) override {
        std::string line = "wg configure " + std::string(name);
        if (config.privateKey) line += " key";
        if (config.listenPort) line += " port " + std::to_string(*config.listenPort);
        const auto removals = std::count_if(config.peers.begin(), config.peers.end(), [](const auto& p) { return p.remove; });
        if (removals > 0 && size_t(removals) == config.peers.size()) {
            line += " remove " + std::to_string(removals);
        } else if (!config.privateKey || !config.peers.empty()) {
            line += " peers " + std::to_string(config.peers.size());
        }
        events_->add(line);
        configured.push_back(config);
        if (configureError) return std::unexpected(*configureError);
        auto it = devices.find(name);
        if (it == devices.end()) return fail("no such device", wgctrl::NoSuchDevice);
        wgctrl::Device& dev = it->second;
        if (config.privateKey) dev.privateKey = *config.privateKey;
        if (config.listenPort) dev.listenPort = *config.listenPort;
        for (const auto& pc : config.peers) {
            auto peer = std::find_if(dev.peers.begin(), dev.peers.end(),
                                     [&](const wgctrl::Peer& p) { return p.publicKey == pc.publicKey; });
            if (pc.remove) {
                if (peer != dev.peers.end()) dev.peers.erase(peer);
                continue;
            }
            if (peer == dev.peers.end()) {
                dev.peers.push_back(wgctrl::Peer{});
                peer = std::prev(dev.peers.end());
                peer->publicKey = pc.publicKey;
            }
            if (pc.endpoint) peer->endpoint = pc.endpoint;
            if (pc.persistentKeepaliveSeconds) peer->persistentKeepaliveSeconds = *pc.persistentKeepaliveSeconds;
            if (pc.replaceAllowedIps) peer->allowedIps.clear();
            for (const auto& prefix : pc.allowedIps)
                if (std::find(peer->allowedIps.begin(), peer->allowedIps.end(), prefix) == peer->allowedIps.end())
                    peer->allowedIps.push_back(prefix);
        }
        return {};
    }

    Result<void> close() override {
        closed = true;
        return {};
    }

private:
    std::shared_ptr<HostEvents> events_;
};

// A command that ran and failed, as the real runner reports it: "exit status N", with what
// the command wrote to its standard error turned into the detail line the same way.
inline std::unexpected<Error> commandFailed(int status, std::string_view program, std::string_view standardError) {
    return std::unexpected(Error{"exit status " + std::to_string(status), 0, host::stderrDetail(program, standardError)});
}

// Records each command line ("ip addr replace 10.0.0.5/24 dev wg0") and answers through
// `respond` (success when unset; commandFailed gives a failure with a standard error).
class RecordingRunner final : public host::CommandRunner {
public:
    explicit RecordingRunner(std::shared_ptr<HostEvents> events) : events_(std::move(events)) {}

    std::function<Result<void>(const std::string& line)> respond;

    // The main routing table as the successful `ip route` commands leave it; tests add the
    // host's own routes here and take routes away as a link bounce would.
    std::vector<host::TableRoute> table;
    std::optional<Error> tableError;  // when set, reading the table fails with it

    Result<std::vector<host::TableRoute>> readTable() const {
        if (tableError) return std::unexpected(*tableError);
        return table;
    }

    void addRoute(const std::string& prefix, const std::string& device, int protocol = 3) {
        auto parsed = netip::parsePrefix(prefix);
        table.push_back({.destination = parsed->masked(), .protocol = protocol, .type = 1, .outputIndex = 7,
                         .device = device});
    }

    Result<void> run(std::string_view program, const std::vector<std::string>& args) override {
        std::string line(program);
        for (const auto& a : args) line += " " + a;
        events_->add(line);
        Result<void> result = respond ? respond(line) : Result<void>{};
        if (result && program == "ip") applyToTable(args);
        return result;
    }

    // Recorded like run; the input is kept, in order, in `inputs`.
    Result<void> runWithInput(std::string_view program, const std::vector<std::string>& args,
                              std::string_view input) override {
        {
            std::lock_guard lock(inputsMutex_);
            inputs.emplace_back(input);
            lastInput_ = input;
        }
        return run(program, args);
    }
    // Recorded like run; `nft list` answers with the last input written, as if the table held it.
    Result<std::string> runForOutput(std::string_view program, const std::vector<std::string>& args) override {
        std::string line(program);
        for (const auto& a : args) line += " " + a;
        events_->add(line);
        if (respond) {
            if (auto r = respond(line); !r) return std::unexpected(r.error());
        }
        std::lock_guard lock(inputsMutex_);
        return lastInput_;
    }
    std::vector<std::string> takeInputs() {
        std::lock_guard lock(inputsMutex_);
        return std::exchange(inputs, {});
    }
    std::vector<std::string> inputs;

private:
    void applyToTable(const std::vector<std::string>& a) {
        auto isOurs = [](const host::TableRoute& r, const std::string& device) {
            return r.protocol == client::RouteProtocol && r.device == device;
        };
        if (a.size() == 7 && a[0] == "route" && a[1] == "add") {
            addRoute(a[2], a[4], client::RouteProtocol);
        } else if (a.size() == 7 && a[0] == "route" && a[1] == "del") {
            std::erase_if(table, [&](const host::TableRoute& r) {
                return isOurs(r, a[4]) && r.destination.toString() == a[2];
            });
        } else if (a.size() == 9 && a[1] == "route" && a[2] == "flush") {
            const bool v4 = a[0] == "-4";
            std::erase_if(table, [&](const host::TableRoute& r) {
                return isOurs(r, a[8]) && r.destination.addr.is4() == v4;
            });
        }
    }

    std::shared_ptr<HostEvents> events_;
    std::mutex inputsMutex_;
    std::string lastInput_;
};

// Captures log records as bare messages (no date, no newline) while alive.
class LogCapture {
public:
    LogCapture() {
        log::setSink([this](std::string_view record) {
            std::string message(record.substr(std::min<size_t>(20, record.size())));
            if (!message.empty() && message.back() == '\n') message.pop_back();
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(message));
        });
    }
    ~LogCapture() { log::setSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace wgnode::testing
