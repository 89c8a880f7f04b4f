// What the agent records of itself for `wgnode status`: one small value behind a mutex of
// its own. The workers write a field at a time (a connection made or lost, a registration, a
// message); the status listener copies the whole value for each request. Nobody holds the
// mutex for more than a copy, so the workers never wait on a status request.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/status/report.h"

namespace wgnode::client {

class StatusSource {
public:
    // The fields fixed for the agent's life, set once before the workers start.
    void setFixed(status::AgentState fixed);
    void connected(bool up);
    // A registration reply was handled: also connected from now on (until a read fails).
    void registered(std::string nodeID, std::string address);
    // The kept network map was applied at start: its node ID and address, config source
    // "cache", until a registration reply says otherwise. Not connected.
    void fromKeptMap(std::string nodeID, std::string address);
    void messageReceived(std::string_view type);
    void setSelfHeal(status::SelfHeal selfHeal);

    status::AgentState snapshot() const;

private:
    mutable std::mutex mutex_;
    status::AgentState state_;
};

}  // namespace wgnode::client
