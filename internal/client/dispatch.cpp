// Received messages: the envelope, the choice of handler by exact type, and the three
// handlers. Every outcome is a log line, a stored field or a change of the host.
#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/types/json.h"

namespace wgnode::client {

void Agent::handleMessage(std::string_view message) {
    auto envelope = types::readEnvelope(message);
    metrics->messageReceived(envelope ? metrics::messageType(envelope->Type) : metrics::MessageType::Other);
    if (!envelope) {
        log::printf("Failed to unmarshal message: {}", envelope.error().text);
        metrics->messageFailed();
        return;
    }
    const std::string& type = envelope->Type;
    // The watch's repairs wait while a handler changes the host, and the other way round.
    std::lock_guard hostLock(hostMutex);
    // Read before a stop, handled after it: the stop may have closed the WireGuard client,
    // and the process is ending; the host is left as it is.
    if (stopSignal.isSet()) return;
    statusSource.messageReceived(type);
    // The handlers that change the host may take minutes (a big list on wireguard-go):
    // the controller's pings are answered meanwhile, and the next message waits its turn.
    if (type == types::TypeRegister || type == types::TypePeers || type == types::TypeSubnetUpdate)
        answerControlFramesMeanwhile();
    if (type == types::TypeRegister) {
        handleRegisterResponse(envelope->Payload);
    } else if (type == types::TypePeers) {
        handlePeersUpdate(envelope->Payload);
    } else if (type == types::TypeSubnetUpdate) {
        handleSubnetUpdate(envelope->Payload);
    } else if (type == types::TypePong) {
        // Liveness only; nothing to do or to log.
    } else {
        log::printf("Unknown message type: {}", type);
    }
}

void Agent::handleRegisterResponse(types::JsonValue payload) {
    // The reply's peer list stays text until it is streamed onto the interface.
    types::RegisterReply whole = types::toRegisterReply(payload);
    types::RegisterResponse& reply = whole.response;
    {
        std::lock_guard lock(connMutex_);
        nodeID_ = reply.NodeID;
    }
    metrics->registered();
    auto parsed = netip::parseAddr(reply.IP);
    ip = parsed ? parsed->to16() : netip::Addr{};
    desired.interfaceWanted = true;
    desired.address = ip;
    desired.network = reply.Network;
    types::ActiveRoutes routes = types::toActiveRoutes(whole.subnetRoutes);
    subnetRoutes = routes.active;

    statusSource.registered(reply.NodeID, ip.valid() ? ip.toString() : std::string());
    log::printf("Registered with controller: {} at {}", reply.NodeID, ip.toString());
    if (isSubnetRouter) log::printf("Subnet router advertising: {}", formatList(subnets));

    if (auto r = setupWireGuard(reply.Network, whole.peers); !r) {
        log::printf("Failed to setup WireGuard: {}", r.error().text);
        log::printDetail(r.error());
        metrics->messageFailed();
        // The interface is not ready; a list that came with the reply waits for it.
        if (routes.count != 0) routes_.waitForInterface(std::move(routes.active));
    } else {
        metrics->interfaceSetUp();
        // A list of inactive entries still carries routes: it withdraws them all.
        applyRoutesAfterSetup(routes.count != 0 ? std::optional(std::move(routes.active)) : std::nullopt);
        if (mapWriter) metrics->setConfigSource(metrics::ConfigSource::Controller);
        keepNetworkMap();
    }

    if (isSubnetRouter) (void)setupSubnetRouting();
    sdnotify::ready("Registered with controller as " + reply.NodeID);
}

void Agent::handlePeersUpdate(types::JsonValue payload) {
    // Peers on an interface that does not listen on its port would be told of a node that
    // is not there: the list waits for a setup (or a repair) that sets the port.
    if (const auto& unset = interface_.unset()) {
        log::printf("Failed to update WireGuard peers: interface {} is not set up: {}", interfaceName, *unset);
        metrics->messageFailed();
        return;
    }
    if (auto r = streamWireGuardPeers(payload); !r) {
        log::printf("Failed to update WireGuard peers: {}", r.error().text);
        metrics->messageFailed();
        return;
    }
    keepNetworkMap();
}

void Agent::handleSubnetUpdate(types::JsonValue payload) {
    types::ActiveRoutes routes = types::toActiveRoutes(types::subnetUpdateRoutes(payload));
    subnetRoutes = std::move(routes.active);
    log::printf("Received subnet update: {} routes", routes.count);
    (void)updateSubnetRouting();
    keepNetworkMap();
}

}  // namespace wgnode::client
