// Payload conversion. A payload is read field by field and whatever cannot be read is left
// empty, so one odd member never costs the rest of the message. The rules are those of the
// controller's peers: members in byte order of their keys, keys matched exactly or up to
// ASCII letter case (a later match wins), a value of the wrong JSON type leaves its field as
// it was, null empties a list and leaves anything else alone, and a number fills an integer
// field only when it is integral and within the 64-bit range.
#include <cmath>
#include <exception>
#include <string_view>

#include "internal/types/json.h"
#include "internal/types/keys.h"

namespace wgnode::types {
namespace {

void readString(const JsonValue& v, std::string& field) {
    if (v.is_string()) field = v.get_ref<const std::string&>();
}

void readBool(const JsonValue& v, bool& field) {
    if (v.is_boolean()) field = v.get<bool>();
}

void readInt64(const JsonValue& v, int64_t& field) {
    if (!v.is_number()) return;
    // A received number is a 64-bit float; it names an integer only when it is one.
    const double d = v.get<double>();
    if (std::trunc(d) != d) return;  // fractional (NaN cannot be received)
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return;
    field = int64_t(d);
}

// Lists are replaced as a whole by a later array; each element is read into a fresh one, so
// an element of the wrong type stays empty in its place.
template <typename T, typename ReadElement>
void readList(const JsonValue& v, std::vector<T>& field, ReadElement readElement) {
    if (v.is_null()) {
        field.clear();
        return;
    }
    if (!v.is_array()) return;
    const auto& elements = v.get_ref<const JsonValue::array_t&>();
    std::vector<T> list(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) readElement(elements[i], list[i]);
    field = std::move(list);
}

void readStringList(const JsonValue& v, std::vector<std::string>& field) { readList(v, field, readString); }

// Calls read(index, value) for every member whose key names one of `keys`, in key order.
template <std::size_t N, typename Read>
void readObject(const JsonValue& v, const std::string_view (&keys)[N], Read read) {
    if (!v.is_object()) return;
    for (const auto& [key, value] : v.get_ref<const JsonValue::object_t&>()) {
        const int index = fieldIndex(key, keys);
        if (index >= 0) read(index, value);
    }
}

constexpr std::string_view peerKeys[] = {"public_key", "allowed_ips", "endpoint",
                                         "keep_alive", "is_subnet_router", "subnets"};

void readPeer(const JsonValue& v, Peer& peer) {
    readObject(v, peerKeys, [&](int index, const JsonValue& value) {
        switch (index) {
            case 0: readString(value, peer.PublicKey); break;
            case 1: readStringList(value, peer.AllowedIPs); break;
            case 2: readString(value, peer.Endpoint); break;
            case 3: readInt64(value, peer.KeepAlive); break;
            case 4: readBool(value, peer.IsSubnetRouter); break;
            case 5: readStringList(value, peer.Subnets); break;
        }
    });
}

constexpr std::string_view subnetRouteKeys[] = {"node_id", "node_name", "subnets", "active"};

void readSubnetRoute(const JsonValue& v, SubnetRoute& route) {
    readObject(v, subnetRouteKeys, [&](int index, const JsonValue& value) {
        switch (index) {
            case 0: readString(value, route.NodeID); break;
            case 1: readString(value, route.NodeName); break;
            case 2: readStringList(value, route.Subnets); break;
            case 3: readBool(value, route.Active); break;
        }
    });
}

constexpr std::string_view registerResponseKeys[] = {"node_id", "ip", "network", "peers", "subnet_routes"};

constexpr std::string_view subnetUpdateKeys[] = {"subnet_routes"};

}  // namespace

// Running out of memory is the one way these can stop early; they then give an empty result
// rather than a half-read one.

RegisterResponse toRegisterResponse(const JsonValue& payload) {
    try {
        RegisterResponse response;
        readObject(payload, registerResponseKeys, [&](int index, const JsonValue& value) {
            switch (index) {
                case 0: readString(value, response.NodeID); break;
                case 1: readString(value, response.IP); break;
                case 2: readString(value, response.Network); break;
                case 3: readList(value, response.Peers, readPeer); break;
                case 4: readList(value, response.SubnetRoutes, readSubnetRoute); break;
            }
        });
        return response;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<Peer> toPeers(const JsonValue& payload) {
    try {
        std::vector<Peer> peers;
        if (payload.is_array()) readList(payload, peers, readPeer);
        return peers;
    } catch (const std::exception&) {
        return {};
    }
}

SubnetUpdateRequest toSubnetUpdateRequest(const JsonValue& payload) {
    try {
        SubnetUpdateRequest request;
        readObject(payload, subnetUpdateKeys, [&](int index, const JsonValue& value) {
            if (index == 0) readList(value, request.SubnetRoutes, readSubnetRoute);
        });
        return request;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace wgnode::types
