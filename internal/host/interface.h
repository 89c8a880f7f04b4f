// The WireGuard interface itself: made to exist, keyed (private key, listen port), sized (MTU),
// up, and holding the overlay address with the kernel's route for it; and the repairs that put
// each of these back. Owns only why the key and port could not be set; the rest is read from
// the kernel at each look.
//
// Not locked: its owner calls it under the lock that serialises host changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/flag/settings.h"
#include "internal/host/command.h"
#include "internal/host/desired.h"
#include "internal/host/route_table.h"
#include "internal/result/result.h"
#include "internal/status/snapshot.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::host {

// A network interface as the kernel has it now.
struct LinkState {
    bool present = false;
    bool up = false;
    int mtu = 0;  // 0 when absent or not read
};
// Reads `name` with the device ioctls.
LinkState readLinkState(const std::string& name);

// The key as WireGuard stores it: both implementations clamp a private key when it is set,
// and the agent's keys are made unclamped.
wgctrl::Key clamped(wgctrl::Key key);

class Interface {
public:
    using ReadLink = std::function<LinkState(const std::string&)>;
    using ReadTable = std::function<Result<std::vector<TableRoute>>()>;

    // `settings` is read at each call: the listen port and the MTU.
    Interface(std::string name, wgctrl::Client& wg, std::shared_ptr<CommandRunner> runner, DesiredState& desired,
              const flag::Settings& settings, status::DeviceSnapshotHolder& snapshot, ReadLink readLink,
              ReadTable readTable);

    // Makes the interface unless it exists; `found` gets the device when it does.
    Result<void> create(std::optional<wgctrl::Device>* found = nullptr);
    // The key, listen port and MTU, as every setup gives them. Of the key and port only what
    // differs from `current` (the device as just read) is written; a port that cannot be
    // taken is remembered (unset()) until a setup or a repair takes it.
    Result<void> key(const wgctrl::Key& key, const std::optional<wgctrl::Device>& current = std::nullopt);
    // The overlay address with its /24.
    Result<void> address(const netip::Addr& address);
    // With WGNODE_LISTEN_PORT: why the key and port could not be set, while they are not. No
    // list is written meanwhile: the interface does not listen where the node is reached.
    const std::optional<std::string>& unset() const { return unset_; }
    LinkState link() const { return readLink_(name_); }

    // Self-heal. `permit` is asked before the first change. `recreated` tells that what lived
    // on the interface (peers, routes) went with it: a link made again, a device that lost its
    // key, a link brought up.
    Result<std::optional<std::string>> repair(const std::function<bool()>& permit, bool& recreated);
    Result<std::optional<std::string>> repairAddress(const std::function<bool()>& permit);

private:
    Result<void> run(std::vector<std::string> args) { return runner_->run("ip", args); }

    const std::string name_;
    wgctrl::Client& wg_;
    const std::shared_ptr<CommandRunner> runner_;
    DesiredState& desired_;
    const flag::Settings& settings_;
    status::DeviceSnapshotHolder& snapshot_;
    const ReadLink readLink_;
    const ReadTable readTable_;
    std::optional<std::string> unset_;
};

}  // namespace wgnode::host
