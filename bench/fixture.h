// What the peer-list benchmarks set up alike: a network of their own, the agent in-process
// (no host commands, its log read for the counts it reports), wireguard-go interfaces, the
// reference tool `wg`, and a device read back in a form two devices compare by.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/wgctrl/backend.h"
#include "internal/wgctrl/wgctrl.h"
#include "report.h"
#include "support/wireguard_go.h"

namespace benchkit {

// Runs argv with its output and its diagnostics dropped, for tools whose own lines would mix
// into the tables (valgrind's notes, `ip`'s warnings): the exit status, -1 when it did not
// exit normally.
inline int runQuiet(const std::vector<std::string>& argv) { return wgtest::run(argv, "/dev/null", "/dev/null").status; }

// `wg ...` (or any tool) that must succeed.
inline void runWg(const std::vector<std::string>& argv) {
    check(wgtest::run(argv).status == 0, fmt::format("{} {} failed", argv[0], argv.size() > 1 ? argv[1] : ""));
}

// Moves the whole process into a network namespace of its own, loopback up: every interface
// it makes (and every child it starts) stays away from the host's, and goes with the process.
// Call before any thread starts.
inline void enterOwnNetwork() {
    check(unshare(CLONE_NEWNET) == 0, fmt::format("cannot make a network namespace: {}", std::strerror(errno)));
    check(runQuiet({"ip", "link", "set", "lo", "up"}) == 0, "lo up");
}

// A wireguard-go interface in `ns` that takes requests, in place of the one `device` held.
inline void freshDevice(std::unique_ptr<wgtest::WireguardGo>& device, const wgtest::Netns& ns, const std::string& name,
                        const std::string& stderrPath = "/dev/null") {
    device.reset();
    device = std::make_unique<wgtest::WireguardGo>(ns, name, stderrPath);
    check(device->waitReady(), fmt::format("wireguard-go did not start for {}", name));
}

// Runs nothing: a "peers" message makes the agent run no host command.
class NoCommands final : public wgnode::host::CommandRunner {
public:
    wgnode::Result<void> run(std::string_view program, const std::vector<std::string>&) override {
        return wgnode::fail(fmt::format("bench: unexpected command {}", program));
    }
    wgnode::Result<void> runWithInput(std::string_view program, const std::vector<std::string>&,
                                      std::string_view) override {
        return wgnode::fail(fmt::format("bench: unexpected command {}", program));
    }
};

// The agent in-process on `ifname`, with a key pair of its own and no host commands.
inline std::shared_ptr<wgnode::client::Agent> makeAgent(const std::string& ifname,
                                                        std::unique_ptr<wgnode::wgctrl::Client> wg) {
    wgnode::client::Options options;
    options.runner = std::make_shared<NoCommands>();
    auto keys = wgnode::client::generateKeyPair();
    check(keys.has_value(), "key pair");
    return std::make_shared<wgnode::client::Agent>("127.0.0.1:1", "bench", ifname, keys->privateKey, keys->publicKey,
                                                   std::move(wg), options);
}

// The same, its control client reaching only userspace sockets, as on a host without
// WireGuard in its kernel.
inline std::shared_ptr<wgnode::client::Agent> makeAgent(const std::string& ifname) {
    std::vector<std::unique_ptr<wgnode::wgctrl::Backend>> backends;
    backends.push_back(wgnode::wgctrl::makeUserspaceBackend(wgtest::kSocketDir));
    return makeAgent(ifname, wgnode::wgctrl::makeClient(std::move(backends)));
}

// The agent's log goes here during the runs: the counts of the last "Updated N peers" and
// "Removed N peers", and the last record for a failure's message.
class AgentLog {
public:
    AgentLog() {
        wgnode::log::setSink([this](std::string_view record) {
            int n = -1;
            if (auto at = record.find("Updated "); at != std::string_view::npos &&
                                                   std::sscanf(record.data() + at, "Updated %d peers", &n) == 1)
                updated = n;
            if (auto at = record.find("Removed "); at != std::string_view::npos &&
                                                   std::sscanf(record.data() + at, "Removed %d peers", &n) == 1)
                removed = n;
            std::lock_guard lock(mutex_);
            last_ = record;
        });
    }
    ~AgentLog() { wgnode::log::setSink({}); }
    AgentLog(const AgentLog&) = delete;
    AgentLog& operator=(const AgentLog&) = delete;

    void reset() {
        updated = -1;
        removed = 0;
    }
    std::string last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

    std::atomic<int> updated{-1}, removed{0};

private:
    std::mutex mutex_;
    std::string last_;
};

// Hands the agent one "peers" message of `n` peers and checks that all of them went out.
inline void applyMessage(wgnode::client::Agent& agent, AgentLog& log, const std::string& message, int n) {
    log.reset();
    agent.handleMessage(message);
    check(log.updated == n, fmt::format("the agent did not update {} peers (last log: {})", n, log.last()));
}

// A device's peers as sorted text (key, endpoint, keepalive, sorted allowed IPs), so that two
// devices given the same peers read back alike.
inline std::vector<std::string> peerLines(const wgnode::wgctrl::Device& device) {
    std::vector<std::string> lines;
    lines.reserve(device.peers.size());
    for (const wgnode::wgctrl::Peer& p : device.peers) {
        std::vector<std::string> allowed;
        for (const auto& prefix : p.allowedIps) allowed.push_back(prefix.toString());
        std::sort(allowed.begin(), allowed.end());
        std::string line =
            fmt::format("{} {} {}", wgnode::client::bytesToHex(p.publicKey.data(), p.publicKey.size()),
                        p.endpoint ? p.endpoint->toString() : "-", p.persistentKeepaliveSeconds);
        for (const auto& a : allowed) line += " " + a;
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline std::vector<std::string> peerLines(wgnode::wgctrl::Backend& backend, const std::string& name) {
    auto device = backend.device(name);
    check(device.has_value(), fmt::format("cannot read {} back: {}", name, device ? "" : device.error().text));
    return peerLines(*device);
}

}  // namespace benchkit
