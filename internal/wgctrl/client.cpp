// The control client: asks its backends in order, passes "no such device" on to the next,
// and can be closed from any thread while another one is inside a call.
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/wgctrl/backend.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::wgctrl {
namespace {

using Backends = std::vector<std::shared_ptr<Backend>>;

class ControlClient final : public Client {
public:
    explicit ControlClient(Backends backends) : backends_(std::move(backends)) {}

    Result<Device> device(std::string_view name) override {
        return ask(name, [&](Backend& b) { return b.device(name); });
    }

    Result<void> configure(std::string_view name, const Config& config) override {
        return ask(name, [&](Backend& b) { return b.configure(name, config); });
    }

    // A backend answers "no such device" before it takes a peer, so the next one still
    // finds the whole list in `more`.
    Result<void> configureFrom(std::string_view name, const Config& config, PeerSource& more) override {
        return ask(name, [&](Backend& b) { return b.configureFrom(name, config, more); });
    }

    Result<void> close() override {
        Backends backends;
        {
            std::lock_guard lock(mu_);
            if (closed_) return {};
            closed_ = true;
            backends.swap(backends_);
        }
        // A call in progress holds its own references, so nothing is freed under it; each
        // backend's close makes such a call fail.
        for (const auto& b : backends) {
            if (auto r = b->close(); !r) return r;
        }
        return {};
    }

private:
    // The backends are copied out under the lock and used without it: a backend's answer
    // may take seconds (a big peer list on wireguard-go), and close() must not wait for it.
    template <typename Call>
    auto ask(std::string_view name, Call call) -> decltype(call(std::declval<Backend&>())) {
        Backends backends;
        {
            std::lock_guard lock(mu_);
            if (closed_) return closedError();
            backends = backends_;
        }
        for (const auto& b : backends) {
            auto r = call(*b);
            if (r || r.error().code != NoSuchDevice) return r;
            if (isClosed()) return closedError();
        }
        return fail(fmt::format("no such device: {}", name), NoSuchDevice);
    }

    bool isClosed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    static std::unexpected<Error> closedError() {
        return fail("wireguard control client is closed", EBADF);
    }

    std::mutex mu_;
    bool closed_ = false;
    Backends backends_;
};

Config takeAll(const Config& config, PeerSource& more) {
    Config all = config;
    while (const PeerConfig* peer = more.next()) all.peers.push_back(*peer);
    return all;
}

}  // namespace

Result<void> Client::configureFrom(std::string_view name, const Config& config, PeerSource& more) {
    return configure(name, takeAll(config, more));
}

Result<void> Backend::configureFrom(std::string_view name, const Config& config, PeerSource& more) {
    if (auto r = configure(name, config); !r) return r;
    Config rest = takeAll(Config{}, more);
    if (rest.peers.empty()) return {};
    return configure(name, rest);
}

std::unique_ptr<Client> makeClient(std::vector<std::unique_ptr<Backend>> backends) {
    Backends shared;
    for (auto& b : backends) {
        if (b) shared.push_back(std::move(b));
    }
    return std::make_unique<ControlClient>(std::move(shared));
}

Result<std::unique_ptr<Client>> open() {
    auto kernel = openKernelBackend();
    if (!kernel) return std::unexpected(kernel.error());
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::move(*kernel));  // null when the kernel has no WireGuard
    backends.push_back(makeUserspaceBackend());
    return makeClient(std::move(backends));
}

}  // namespace wgnode::wgctrl
