// Envelope reading, all three payload conversions and writing back, on arbitrary bytes.
// Beyond "no crash, no leak, no undefined behaviour" it checks what must always hold:
// - whatever is read is valid UTF-8, and a failure has a text;
// - where nlohmann's strict parser accepts a value, reading it as a payload gives the same
//   value (numbers compared as doubles);
// - writing read strings and reading the result back gives them unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/types/json.h"
#include "internal/types/utf8.h"

using namespace wgnode::types;

namespace {

bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Rune r = utf8::decode(p + i, s.size() - i);
        if (r.size == 1 && p[i] >= 0x80) return false;
        i += r.size;
    }
    return true;
}

// Every string (keys included) in a payload; bounded by the reader's depth limit, and
// recursion here is only used on small inputs.
bool allValidUtf8(const JsonValue& v) {
    if (v.is_string()) return validUtf8(v.get_ref<const std::string&>());
    if (v.is_array()) {
        for (const auto& e : v) {
            if (!allValidUtf8(e)) return false;
        }
    }
    if (v.is_object()) {
        for (const auto& [k, e] : v.items()) {
            if (!validUtf8(k) || !allValidUtf8(e)) return false;
        }
    }
    return true;
}

JsonValue describe(const Peer& p) {
    return {p.PublicKey, p.AllowedIPs, p.Endpoint, p.KeepAlive, p.IsSubnetRouter, p.Subnets};
}
JsonValue describe(const SubnetRoute& r) { return {r.NodeID, r.NodeName, r.Subnets, r.Active}; }
template <typename T>
JsonValue describe(const std::vector<T>& list) {
    JsonValue out = JsonValue::array();
    for (const auto& e : list) out.push_back(describe(e));
    return out;
}
JsonValue describe(const RegisterResponse& r) {
    return {r.NodeID, r.IP, r.Network, describe(r.Peers), describe(r.SubnetRoutes)};
}

// Writes `text` as a register message's node name and as an update's node ID, reads both
// back and checks that the text survived.
void roundTrip(const std::string& text, const std::vector<std::string>& subnets) {
    RegisterRequest reg;
    reg.NodeName = text;
    reg.PublicKey = text;
    reg.IsSubnetRouter = !subnets.empty();
    reg.Subnets = subnets;
    auto written = writeEnvelope(text, reg);
    check(written.has_value());
    auto back = readEnvelope(*written);
    check(back.has_value());
    check(back->Type == text);
    const JsonValue& p = back->Payload;
    check(p.is_object() && p.at("node_name") == text && p.at("public_key") == text);
    check(p.contains("subnets") == !subnets.empty());
    if (!subnets.empty()) check(p.at("subnets") == JsonValue(subnets));

    UpdateRequest update;
    update.NodeID = text;
    auto u = writeEnvelope(TypeUpdate, update);
    check(u.has_value());
    auto ub = readEnvelope(*u);
    check(ub.has_value() && ub->Payload.at("node_id") == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto message = readEnvelope(input);
    if (!message) {
        check(!message.error().text.empty());
    } else {
        check(validUtf8(message->Type));
        const auto response = toRegisterResponse(message->Payload);
        const auto peers = toPeers(message->Payload);
        const auto update = toSubnetUpdateRequest(message->Payload);
        check(message->Payload.is_array() || peers.empty());
        // Taking the payload must read exactly what looking at it reads.
        check(describe(toRegisterResponse(JsonValue(message->Payload))) == describe(response));
        check(describe(toPeers(JsonValue(message->Payload))) == describe(peers));
        check(describe(toSubnetUpdateRequest(JsonValue(message->Payload)).SubnetRoutes) ==
              describe(update.SubnetRoutes));

        std::vector<std::string> texts{message->Type, response.NodeID, response.IP};
        for (const auto& peer : peers) {
            texts.push_back(peer.PublicKey);
            texts.push_back(peer.Endpoint);
        }
        for (const auto& route : update.SubnetRoutes) texts.push_back(route.NodeName);
        std::vector<std::string> subnets;
        for (const auto& peer : response.Peers) subnets.insert(subnets.end(), peer.AllowedIPs.begin(), peer.AllowedIPs.end());
        for (const auto& text : texts) check(validUtf8(text));
        roundTrip(message->Type, subnets);
        if (!peers.empty()) roundTrip(peers.front().PublicKey, peers.front().Subnets);
    }

    // The same bytes as a payload, against nlohmann's strict parser. Kept to small inputs
    // (comparing and walking trees recurses) and to inputs without NUL, where nlohmann stops
    // reading as if the input ended.
    if (size <= 2048 && input.find('\0') == std::string_view::npos) {
        const auto reference = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
        if (!reference.is_discarded()) {
            std::string wrapped = "{\"payload\":";
            wrapped.append(input);
            wrapped.append("}");
            auto asPayload = readEnvelope(wrapped);
            check(asPayload.has_value());
            check(asPayload->Payload == reference);
            check(allValidUtf8(asPayload->Payload));
        }
    }
    return 0;
}
