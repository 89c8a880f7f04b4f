// The agent's side of `wgnode status`: the record the workers keep, what to do when the
// socket's name is already held, and the listener that answers on its own thread. (The guard
// against a second agent is the lock in internal/guard, taken before any of this.)
#include "internal/client/status_source.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/client/controller_url.h"
#include "internal/log/log.h"
#include "internal/metrics/metrics.h"
#include "internal/status/socket.h"

namespace wgnode::client {

namespace {

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// How long a second agent waits for the first one's answer.
constexpr std::chrono::seconds kGuardTimeout{3};

}  // namespace

void StatusSource::setFixed(status::AgentState fixed) {
    std::lock_guard lock(mutex_);
    fixed.connected = state_.connected;
    fixed.connectionSince = state_.connectionSince ? state_.connectionSince : unixNow();
    fixed.nodeID = std::move(state_.nodeID);
    fixed.address = std::move(state_.address);
    fixed.configSource = std::move(state_.configSource);
    fixed.lastMessageType = std::move(state_.lastMessageType);
    fixed.lastMessageTime = state_.lastMessageTime;
    fixed.selfHeal = std::move(state_.selfHeal);
    state_ = std::move(fixed);
}

void StatusSource::connected(bool up) {
    const int64_t now = unixNow();
    std::lock_guard lock(mutex_);
    if (state_.connected == up && state_.connectionSince != 0) return;
    state_.connected = up;
    state_.connectionSince = now;
}

void StatusSource::registered(std::string nodeID, std::string address) {
    const int64_t now = unixNow();
    std::lock_guard lock(mutex_);
    // Connected means registered, as wgnode_connected has it: the controller answered.
    if (!state_.connected) {
        state_.connected = true;
        state_.connectionSince = now;
    }
    state_.nodeID = std::move(nodeID);
    state_.address = std::move(address);
    state_.configSource = "controller";
}

void StatusSource::fromKeptMap(std::string nodeID, std::string address) {
    std::lock_guard lock(mutex_);
    state_.nodeID = std::move(nodeID);
    state_.address = std::move(address);
    state_.configSource = "cache";
}

void StatusSource::messageReceived(std::string_view type) {
    const int64_t now = unixNow();
    std::lock_guard lock(mutex_);
    state_.lastMessageType.assign(type);
    state_.lastMessageTime = now;
}

void StatusSource::setSelfHeal(status::SelfHeal selfHeal) {
    std::lock_guard lock(mutex_);
    state_.selfHeal = std::move(selfHeal);
}

status::AgentState StatusSource::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Result<void> Agent::serveStatus(const flag::Settings& given, bool router, const std::vector<std::string>& advertised) {
    status::AgentState fixed;
    fixed.version = std::string(metrics::version());
    fixed.interfaceName = interfaceName;
    fixed.controller = controllerURL(controllerAddr);
    if (auto decoded = hexToBytes(publicKey); decoded && decoded->size() == fixed.publicKey.size())
        std::copy(decoded->begin(), decoded->end(), fixed.publicKey.begin());
    fixed.endpoint = given.endpoint;
    if (router) fixed.subnets = advertised;
    fixed.settings = flag::inForce(given);
    statusSource.setFixed(std::move(fixed));

    const std::string shown = status::printable(interfaceName);
    auto listening = status::listen(interfaceName);
    if (!listening && listening.error().code == EADDRINUSE) {
        // The lock taken at start is the guard against a second agent; the name only says
        // where to ask. Anyone may take an abstract name, so its holder is looked at without
        // waiting on it: a full queue must not hold the agent up.
        auto held = status::holder(interfaceName);
        if (!held && held.error().code == status::NoAgent) {
            listening = status::listen(interfaceName);  // its holder ended in between
        } else if (held && held->known && held->uid == 0) {
            // Root's: an agent that took no lock (an older one) or one being stopped.
            auto answered = status::ask(interfaceName, status::Request::Ping, kGuardTimeout);
            if (answered) return fail(fmt::format("another wgnode is running for interface {}", shown), AnotherAgent);
            if (answered.error().code != status::NoAgent)
                return fail(fmt::format("another process holds the status socket for interface {} and does not answer",
                                        shown),
                            AnotherAgent);
            listening = status::listen(interfaceName);  // it ended in between
        } else {
            // Not an agent (agents run as root): such a squatter must neither keep the node out
            // of the mesh nor stand for an agent. `wgnode status` refuses it too.
            const std::string who = held && held->known
                                        ? fmt::format("held by uid {} (pid {}), not root", held->uid, held->pid)
                                        : std::string("held by a process that cannot be identified");
            log::printf("Warning: the status socket for interface {} is {}; wgnode status cannot reach this agent",
                        shown, who);
            return {};
        }
    }
    if (!listening) return wrap("failed to start status listener", listening.error());

    metrics::Protocol protocol;
    protocol.maxRequest = status::MaxRequest;
    // Only root asks: anyone else is closed on without a word.
    protocol.admit = status::peerIsRoot;
    const int64_t skew = given.testStatusClockSkew;
    protocol.respond = [this, skew](std::string_view received) -> metrics::Reply {
        const status::ParsedRequest parsed = status::parseRequest(received);
        switch (parsed.kind) {
        case status::ParsedRequest::Kind::Incomplete: return {metrics::Reply::Kind::Incomplete, {}};
        case status::ParsedRequest::Kind::TooLarge: return {metrics::Reply::Kind::TooLarge, {}};
        case status::ParsedRequest::Kind::Bad: return {metrics::Reply::Kind::Answer, "unknown request\n"};
        case status::ParsedRequest::Kind::Complete: break;
        }
        if (parsed.request == status::Request::Ping)
            return {metrics::Reply::Kind::Answer, fmt::format("wgnode {}\n", metrics::version())};
        return {metrics::Reply::Kind::Answer, statusAnswer(parsed.request == status::Request::Json, skew)};
    };
    auto server = metrics::Server::serve(*listening, std::move(protocol));
    if (!server) return wrap("failed to start status listener", server.error());
    statusServer = std::move(*server);
    return {};
}

std::string Agent::statusAnswer(bool json, int64_t clockSkew) {
    status::Report report;
    report.agent = statusSource.snapshot();
    // What the agent's own counters say, read here rather than copied at every change.
    if (metrics->configSource() == metrics::ConfigSource::Cache) report.agent.configSource = "cache";
    if (settings.selfHeal) {
        status::SelfHeal heal;
        heal.repairs = metrics->repairsTotal();
        if (auto paused = metrics->pausedResource()) {
            heal.paused = true;
            heal.pausedReason = std::string(metrics::ResourceLabels[*paused]) + " keeps changing under the agent";
        }
        report.agent.selfHeal = std::move(heal);
    }
    if (relay) {
        const RelayView v = relay->view();
        report.agent.relay = status::RelayStatus{.server = v.server, .mode = v.mode, .relaying = v.relaying,
                                                 .state = v.state, .relayed = v.relayed,
                                                 .allocatedSince = v.allocatedSince, .lastFault = v.lastFault,
                                                 .loopbacks = v.loopbacks};
        report.agent.endpoint = advertisedEndpoint();
    }
    // The device as last read; when that is too old, read again with a control client of
    // this thread's own (the receive worker's is never shared).
    const auto snapshot = deviceSnapshot->current(readerRead());
    report.device = snapshot->device;
    report.deviceError = snapshot->error;
    report.deviceAsOf = snapshot->readAtUnix + clockSkew;
    report.now = unixNow() + clockSkew;
    return json ? status::renderJson(std::move(report)) : status::renderText(std::move(report));
}

}  // namespace wgnode::client
