// Payload conversion. A payload is read field by field and whatever cannot be read is left
// empty, so one odd member never costs the rest of the message. The rules are those of the
// controller's peers: members in byte order of their keys, keys matched exactly or up to
// ASCII letter case (a later match wins), a value of the wrong JSON type leaves its field as
// it was, null empties a list and leaves anything else alone, and a number fills an integer
// field only when it is integral and within the 64-bit range.
#include <cmath>
#include <exception>
#include <string_view>
#include <type_traits>

#include "internal/types/json.h"
#include "internal/types/keys.h"

namespace wgnode::types {
namespace {

// Every reader comes in two forms: one that only looks at the payload, and one that takes
// its strings and frees each list element once read, so that converting a large payload
// that is no longer needed holds little more than the payload at any time.
template <bool Take>
using Source = std::conditional_t<Take, JsonValue&, const JsonValue&>;

template <bool Take>
void readString(Source<Take> v, std::string& field) {
    if (!v.is_string()) return;
    if constexpr (Take) field = std::move(v.template get_ref<std::string&>());
    else field = v.template get_ref<const std::string&>();
}

template <bool Take>
void readBool(Source<Take> v, bool& field) {
    if (v.is_boolean()) field = v.template get<bool>();
}

template <bool Take>
void readInt64(Source<Take> v, int64_t& field) {
    if (!v.is_number()) return;
    // A received number is a 64-bit float; it names an integer only when it is one.
    const double d = v.template get<double>();
    if (std::trunc(d) != d) return;  // fractional (NaN cannot be received)
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return;
    field = int64_t(d);
}

// Lists are replaced as a whole by a later array; each element is read into a fresh one, so
// an element of the wrong type stays empty in its place.
template <bool Take, typename T, typename ReadElement>
void readList(Source<Take> v, std::vector<T>& field, ReadElement readElement) {
    if (v.is_null()) {
        field.clear();
        return;
    }
    if (!v.is_array()) return;
    auto& elements = v.template get_ref<std::conditional_t<Take, JsonValue::array_t&, const JsonValue::array_t&>>();
    std::vector<T> list;
    if constexpr (Take) {
        // Grown as the payload shrinks, so that a long list and its whole payload are not
        // held at once; trimmed once the payload is gone.
        for (auto& element : elements) {
            readElement(element, list.emplace_back());
            element = nullptr;
        }
        list.shrink_to_fit();
    } else {
        list.resize(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) readElement(elements[i], list[i]);
    }
    field = std::move(list);
}

template <bool Take>
void readStringList(Source<Take> v, std::vector<std::string>& field) {
    readList<Take>(v, field, readString<Take>);
}

// Calls read(index, value) for every member whose key names one of `keys`, in key order.
template <bool Take, std::size_t N, typename Read>
void readObject(Source<Take> v, const std::string_view (&keys)[N], Read read) {
    if (!v.is_object()) return;
    for (auto& [key, value] :
         v.template get_ref<std::conditional_t<Take, JsonValue::object_t&, const JsonValue::object_t&>>()) {
        const int index = fieldIndex(key, keys);
        if (index >= 0) read(index, value);
    }
}

constexpr std::string_view peerKeys[] = {"public_key", "allowed_ips", "endpoint",
                                         "keep_alive", "is_subnet_router", "subnets"};

template <bool Take>
void readPeer(Source<Take> v, Peer& peer) {
    readObject<Take>(v, peerKeys, [&](int index, Source<Take> value) {
        switch (index) {
            case 0: readString<Take>(value, peer.PublicKey); break;
            case 1: readStringList<Take>(value, peer.AllowedIPs); break;
            case 2: readString<Take>(value, peer.Endpoint); break;
            case 3: readInt64<Take>(value, peer.KeepAlive); break;
            case 4: readBool<Take>(value, peer.IsSubnetRouter); break;
            case 5: readStringList<Take>(value, peer.Subnets); break;
        }
    });
}

constexpr std::string_view subnetRouteKeys[] = {"node_id", "node_name", "subnets", "active"};

template <bool Take>
void readSubnetRoute(Source<Take> v, SubnetRoute& route) {
    readObject<Take>(v, subnetRouteKeys, [&](int index, Source<Take> value) {
        switch (index) {
            case 0: readString<Take>(value, route.NodeID); break;
            case 1: readString<Take>(value, route.NodeName); break;
            case 2: readStringList<Take>(value, route.Subnets); break;
            case 3: readBool<Take>(value, route.Active); break;
        }
    });
}

constexpr std::string_view registerResponseKeys[] = {"node_id", "ip", "network", "peers", "subnet_routes"};

constexpr std::string_view subnetUpdateKeys[] = {"subnet_routes"};

// Running out of memory is the one way these can stop early; they then give an empty result
// rather than a half-read one.

template <bool Take>
RegisterResponse registerResponse(Source<Take> payload) {
    try {
        RegisterResponse response;
        readObject<Take>(payload, registerResponseKeys, [&](int index, Source<Take> value) {
            switch (index) {
                case 0: readString<Take>(value, response.NodeID); break;
                case 1: readString<Take>(value, response.IP); break;
                case 2: readString<Take>(value, response.Network); break;
                case 3: readList<Take>(value, response.Peers, readPeer<Take>); break;
                case 4: readList<Take>(value, response.SubnetRoutes, readSubnetRoute<Take>); break;
            }
        });
        return response;
    } catch (const std::exception&) {
        return {};
    }
}

template <bool Take>
std::vector<Peer> peers(Source<Take> payload) {
    try {
        std::vector<Peer> list;
        if (payload.is_array()) readList<Take>(payload, list, readPeer<Take>);
        return list;
    } catch (const std::exception&) {
        return {};
    }
}

template <bool Take>
SubnetUpdateRequest subnetUpdateRequest(Source<Take> payload) {
    try {
        SubnetUpdateRequest request;
        readObject<Take>(payload, subnetUpdateKeys, [&](int index, Source<Take> value) {
            if (index == 0) readList<Take>(value, request.SubnetRoutes, readSubnetRoute<Take>);
        });
        return request;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

RegisterResponse toRegisterResponse(const JsonValue& payload) { return registerResponse<false>(payload); }
RegisterResponse toRegisterResponse(JsonValue&& payload) { return registerResponse<true>(payload); }
std::vector<Peer> toPeers(const JsonValue& payload) { return peers<false>(payload); }
std::vector<Peer> toPeers(JsonValue&& payload) { return peers<true>(payload); }
SubnetUpdateRequest toSubnetUpdateRequest(const JsonValue& payload) { return subnetUpdateRequest<false>(payload); }
SubnetUpdateRequest toSubnetUpdateRequest(JsonValue&& payload) { return subnetUpdateRequest<true>(payload); }

}  // namespace wgnode::types
