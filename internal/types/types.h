// The control protocol's records: plain data, named as on the wire (snake_case keys) and
// in the protocol's own terms. JSON reading and writing live in json.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wgnode::types {

using MessageType = std::string;

inline constexpr const char* TypeRegister = "register";
inline constexpr const char* TypeUpdate = "update";
inline constexpr const char* TypePeers = "peers";
inline constexpr const char* TypeSubnetUpdate = "subnet_update";
inline constexpr const char* TypePong = "pong";

// A received payload stays a generic JSON value until a handler converts it. It is held as
// the text of that value, exactly as it came in the message and already checked by envelope
// reading, so it views the message's bytes and lives no longer than they do. Conversion
// reads the text straight into its record; a large peer list is never held twice.
class JsonValue {
public:
    JsonValue() = default;  // absent: reads as null
    explicit JsonValue(std::string_view text) : text_(text) {}
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

struct Message {
    MessageType Type;
    JsonValue Payload;  // empty when absent
};

struct RegisterRequest {
    std::string NodeName;
    std::string PublicKey;
    std::string Endpoint;  // WGNODE_ENDPOINT when set; left out when empty
    bool IsSubnetRouter = false;
    std::vector<std::string> Subnets;  // left out when empty
};

struct UpdateRequest {
    std::string NodeID;
    std::string Endpoint;  // left out when empty
};

struct Peer {
    std::string PublicKey;
    std::vector<std::string> AllowedIPs;
    std::string Endpoint;
    int64_t KeepAlive = 0;
    bool IsSubnetRouter = false;
    std::vector<std::string> Subnets;
};

struct SubnetRoute {
    std::string NodeID;
    std::string NodeName;
    std::vector<std::string> Subnets;
    bool Active = false;

    friend bool operator==(const SubnetRoute&, const SubnetRoute&) = default;
};

struct RegisterResponse {
    std::string NodeID;
    std::string IP;
    std::string Network;
    std::vector<Peer> Peers;
    std::vector<SubnetRoute> SubnetRoutes;
};

struct SubnetUpdateRequest {
    std::vector<SubnetRoute> SubnetRoutes;
};

}  // namespace wgnode::types
