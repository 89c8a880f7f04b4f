// The node agent: key pair, controller connection, receive and status workers, and the
// handlers that turn the controller's messages into host state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/host/command.h"
#include "internal/host/interface.h"
#include "internal/host/route_table.h"
#include "internal/state/files.h"
#include "internal/flag/settings.h"
#include "internal/result/result.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::client {

// The host component's seams, as the agent's options name them.
using host::CommandRunner;
using host::HostCommandRunner;
using host::TableRoute;
using host::readMainRoutes;

class Agent;

using host::LinkState;
using host::readLinkState;

// Seams for tests; the defaults are the product's values.
struct Options {
    std::chrono::milliseconds updatePeriod{30000};
    std::chrono::milliseconds reconnectDelay{5000};
    std::chrono::milliseconds dialTimeout{45000};
    std::shared_ptr<CommandRunner> runner;  // default: HostCommandRunner
    std::function<Result<std::unique_ptr<wgctrl::Client>>()> openWireGuard;  // default: wgctrl::open
    std::function<Result<std::vector<TableRoute>>()> readRoutes;            // default: readMainRoutes
    std::function<LinkState(const std::string&)> readLink;                   // default: readLinkState
    // WGNODE_STATE_DIR: when set, New takes the key kept there (making it at the first start).
    std::string stateDir;
    std::string machineIDPath = state::DefaultMachineIDPath;
};

// The error code (Error::code) of ServeStatus when another agent holds the interface.
inline constexpr int AnotherAgent = 17;  // EEXIST

class Client {
public:
    // Makes the key pair and opens the WireGuard control client; touches neither the
    // controller nor the host's network. Errors: "failed to generate keys: %v",
    // "failed to create WireGuard client: %v"; with a state directory,
    // "failed to load the kept key: %v".
    static Result<std::unique_ptr<Client>> New(std::string controllerAddr, std::string nodeName,
                                               std::string interfaceName, Options options = {});

    // Set by the caller between New and Start, never changed afterwards.
    bool isSubnetRouter = false;
    std::vector<std::string> subnets;
    flag::Settings settings;  // the opt-in WGNODE_* settings; all unset by default

    // With WGNODE_STATUS: takes the interface's status socket and answers `wgnode status` on
    // a thread of its own; a holder of the name that is not root is logged and left alone.
    // Call after the fields above are set and before Start. Errors: "another wgnode is
    // running for interface %s" or "... does not answer" for a holder that is root (code
    // AnotherAgent), "failed to start status listener: %v".
    Result<void> ServeStatus();

    // Dials, registers and starts both workers. Error: "failed to connect to controller: %v".
    // The workers must be created with SIGINT and SIGTERM blocked: only main takes them.
    Result<void> Start();
    // False after a Start that went on from the kept network map because the controller
    // could not be reached: the agent runs, but is not connected yet.
    bool ConnectedAtStart() const { return connectedAtStart_; }
    // Sets the stop signal, closes the connection (with WGNODE_CLOSE_ON_STOP after a close
    // frame 1001, else without one) and the control client, and returns without waiting for
    // the workers. The control client is closed between two passes of the self-heal watch,
    // never under a repair; one that takes more than a second leaves it open for the
    // process's end.
    void Stop();

    ~Client();

private:
    explicit Client(std::shared_ptr<Agent> agent);
    // Shared with the workers, which outlive Stop (the process ends without joining them).
    std::shared_ptr<Agent> agent_;
    bool connectedAtStart_ = false;
};

}  // namespace wgnode::client
