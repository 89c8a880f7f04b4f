// The public handle: New builds the Agent, Start connects and launches the two workers,
// Stop ends it without waiting for them.
#include "internal/client/client.h"

#include <fmt/format.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "internal/client/agent.h"
#include "internal/state/key_file.h"
#include "internal/state/map_writer.h"
#include "internal/log/log.h"
#include "internal/sdnotify/sdnotify.h"

namespace wgnode::client {

namespace {

Options withDefaults(Options options) {
    if (!options.runner) options.runner = std::make_shared<HostCommandRunner>();
    if (!options.readRoutes) options.readRoutes = readMainRoutes;
    if (!options.readLink) options.readLink = readLinkState;
    return options;
}

}  // namespace

Client::Client(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(std::string controllerAddr, std::string nodeName,
                                            std::string interfaceName, Options options) {
    Result<KeyPair> keys;
    if (options.stateDir.empty()) {
        keys = generateKeyPair();
        if (!keys) return wrap("failed to generate keys", keys.error());
    } else {
        auto kept = state::loadOrCreateKey(options.stateDir, options.machineIDPath);
        if (!kept) return wrap("failed to load the kept key", kept.error());
        if (kept->warning) log::print("Warning: " + *kept->warning);
        keys = KeyPair{std::move(kept->privateKey), std::move(kept->publicKey)};
    }

    auto opened = options.openWireGuard ? options.openWireGuard() : wgctrl::open();
    if (!opened) return wrap("failed to create WireGuard client", opened.error());

    auto agent = std::make_shared<Agent>(std::move(controllerAddr), std::move(nodeName),
                                         std::move(interfaceName), std::move(keys->privateKey),
                                         std::move(keys->publicKey), std::move(*opened),
                                         std::move(options));
    return std::unique_ptr<Client>(new Client(std::move(agent)));
}

Result<void> Client::Start() {
    // The router settings are fixed from here on; the workers read the Agent's copy.
    agent_->isSubnetRouter = isSubnetRouter;
    agent_->subnets = subnets;
    agent_->settings = settings;
    // The kept map holds the peers, so they are kept whole with a state directory too.
    agent_->desired.keepPeers = settings.selfHeal || !settings.stateDir.empty();
    agent_->desired.listenPort = settings.listenPort;
    agent_->desired.mtu = settings.mtu;

    // Before the metrics listener, which shows it.
    if (!settings.relayServer.empty()) {
        if (auto r = agent_->startRelay(); !r) return r;
    }
    if (auto r = agent_->startMetrics(); !r) return r;
    const bool watching = agent_->wantsWatch();
    if (watching) {
        // A host that cannot be watched is said at start, not found out an outage later.
        if (auto r = agent_->openWatch(); !r) return wrap("failed to watch the host", r.error());
    }
    // Before the dial: register carries the endpoint, and WireGuard does not hold the port
    // yet (nor does the kept map's interface, set up just below).
    agent_->discoverEndpoint(false);
    const bool fromMap = agent_->openStateDir();
    // The node is in the mesh from its kept map: ready, whatever the controller does.
    if (fromMap) sdnotify::ready("Running from the kept network map");
    if (auto r = agent_->connect(); !r) {
        // With the kept map applied the node is in the mesh already: a controller that is
        // away is an ordinary reconnection, not a reason to end (and be restarted, and
        // apply the map again, every few seconds).
        if (!fromMap) return wrap("failed to connect to controller", r.error());
        // The first dial, not a reconnection: the log says what happened and what goes on.
        log::printf("Failed to connect to controller: {}", r.error().text);
        log::printDetail(r.error());
        agent_->metrics->reconnectFailed();
        sdnotify::status("Reconnecting: " + r.error().text);
    } else {
        connectedAtStart_ = true;
    }

    // The workers inherit this thread's signal mask: with SIGINT and SIGTERM blocked there,
    // a stop signal can only be delivered to the main thread, which waits for it.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    Result<void> started;
    try {
        std::thread([agent = agent_] { agent->handleMessages(); }).detach();
        std::thread([agent = agent_] { agent->updateRoutine(); }).detach();
        if (watching) std::thread([agent = agent_] { agent->watchRoutine(); }).detach();
        sdnotify::startWatchdog();
        if (agent_->discoversEndpoint()) std::thread([agent = agent_] { agent->refreshEndpoint(); }).detach();
    } catch (const std::system_error& e) {
        started = fail(fmt::format("failed to start workers: {}", e.what()));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

Result<void> Client::ServeStatus() { return agent_->serveStatus(settings, isSubnetRouter, subnets); }

void Client::Stop() { agent_->stop(); }

Agent::Agent(std::string controllerAddr, std::string nodeName, std::string interfaceName,
             std::string privateKey, std::string publicKey, std::unique_ptr<wgctrl::Client> wgClient,
             Options options)
    : controllerAddr(std::move(controllerAddr)),
      nodeName(std::move(nodeName)),
      interfaceName(std::move(interfaceName)),
      privateKey(std::move(privateKey)),
      publicKey(std::move(publicKey)),
      options(withDefaults(std::move(options))),
      wgClient(std::move(wgClient)),
      routes_(this->interfaceName, this->options.runner, this->options.readRoutes, [this] { wakeWatch(); }),
      interface_(this->interfaceName, *this->wgClient, this->options.runner, desired, settings, *deviceSnapshot,
                 this->options.readLink, this->options.readRoutes),
      peers_(this->interfaceName, *this->wgClient, desired, settings, *metrics, *deviceSnapshot,
             {.paths = [this]() -> host::PeerPaths* { return relay.get(); },
              .wake = [this] { wakeWatch(); },
              .applied = [this](auto started, auto peersNow) { notePeersApplied(started, peersNow); }}),
      masquerade_(this->interfaceName, this->options.runner),
      selfHeal_(this->interfaceName, *this->wgClient, desired, settings, metrics, *deviceSnapshot,
                {.interface = interface_, .peers = peers_, .routes = [this]() -> host::Routes& { return routes(); },
                 .masquerade = masquerade_}) {
    // The key the interface should hold, from the start: a repair never sets any other.
    if (auto bytes = hexToBytes(this->privateKey); bytes && bytes->size() == desired.privateKey.size())
        std::copy(bytes->begin(), bytes->end(), desired.privateKey.begin());
}

Result<void> Agent::run(std::string_view program, std::vector<std::string> args) {
    return options.runner->run(program, args);
}

void StopSignal::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cond_.notify_all();
}

bool StopSignal::isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return !cond_.wait_until(lock, deadline, [this] { return set_; });
}

}  // namespace wgnode::client
