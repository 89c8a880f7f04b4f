// Envelope reading, all three payload conversions and writing back, on arbitrary bytes.
// Beyond "no crash, no leak, no undefined behaviour" (conversion included on text that never
// went through envelope reading) it checks what must always hold:
// - every string read is valid UTF-8, and a failure has a text;
// - where nlohmann's strict parser accepts a value, reading it as a payload keeps its text,
//   and converting it gives what a plain conversion of nlohmann's tree gives (members in
//   byte order of their keys, the later of a key given twice) — the conversion reads text
//   directly, this checks it against a second, simple reading;
// - writing read strings and reading the result back gives them unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/types/json.h"
#include "internal/types/keys.h"
#include "internal/types/utf8.h"

using namespace wgnode::types;
using Tree = nlohmann::json;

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

Tree describe(const Peer& p) { return {p.PublicKey, p.AllowedIPs, p.Endpoint, p.KeepAlive, p.IsSubnetRouter, p.Subnets}; }
Tree describe(const SubnetRoute& r) { return {r.NodeID, r.NodeName, r.Subnets, r.Active}; }
template <typename T>
Tree describe(const std::vector<T>& list) {
    Tree out = Tree::array();
    for (const auto& e : list) out.push_back(describe(e));
    return out;
}
Tree describe(const RegisterResponse& r) { return {r.NodeID, r.IP, r.Network, describe(r.Peers), describe(r.SubnetRoutes)}; }

// The reference: conversion of a parsed tree, field by field over std::map's key order.
namespace reference {

void string(const Tree& v, std::string& field) {
    if (v.is_string()) field = v.get<std::string>();
}
void boolean(const Tree& v, bool& field) {
    if (v.is_boolean()) field = v.get<bool>();
}
void int64(const Tree& v, int64_t& field) {
    if (!v.is_number()) return;
    const double d = v.get<double>();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) field = int64_t(d);
}
template <typename T, typename Read>
void list(const Tree& v, std::vector<T>& field, Read read) {
    if (v.is_null()) field.clear();
    if (!v.is_array()) return;
    std::vector<T> items(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) read(v[i], items[i]);
    field = std::move(items);
}
void strings(const Tree& v, std::vector<std::string>& field) { list(v, field, string); }
template <std::size_t N, typename Read>
void object(const Tree& v, const std::string_view (&keys)[N], Read read) {
    if (!v.is_object()) return;
    for (const auto& [key, value] : v.items()) {
        if (const int i = fieldIndex(key, keys); i >= 0) read(i, value);
    }
}

constexpr std::string_view peerKeys[] = {"public_key", "allowed_ips", "endpoint", "keep_alive", "is_subnet_router", "subnets"};
constexpr std::string_view routeKeys[] = {"node_id", "node_name", "subnets", "active"};
constexpr std::string_view responseKeys[] = {"node_id", "ip", "network", "peers", "subnet_routes"};
constexpr std::string_view updateKeys[] = {"subnet_routes"};

void peer(const Tree& v, Peer& p) {
    object(v, peerKeys, [&](int i, const Tree& e) {
        switch (i) {
            case 0: string(e, p.PublicKey); break;
            case 1: strings(e, p.AllowedIPs); break;
            case 2: string(e, p.Endpoint); break;
            case 3: int64(e, p.KeepAlive); break;
            case 4: boolean(e, p.IsSubnetRouter); break;
            case 5: strings(e, p.Subnets); break;
        }
    });
}
void route(const Tree& v, SubnetRoute& r) {
    object(v, routeKeys, [&](int i, const Tree& e) {
        switch (i) {
            case 0: string(e, r.NodeID); break;
            case 1: string(e, r.NodeName); break;
            case 2: strings(e, r.Subnets); break;
            case 3: boolean(e, r.Active); break;
        }
    });
}
RegisterResponse registerResponse(const Tree& v) {
    RegisterResponse r;
    object(v, responseKeys, [&](int i, const Tree& e) {
        switch (i) {
            case 0: string(e, r.NodeID); break;
            case 1: string(e, r.IP); break;
            case 2: string(e, r.Network); break;
            case 3: list(e, r.Peers, peer); break;
            case 4: list(e, r.SubnetRoutes, route); break;
        }
    });
    return r;
}
std::vector<Peer> peers(const Tree& v) {
    std::vector<Peer> list;
    if (v.is_array()) reference::list(v, list, peer);
    return list;
}
std::vector<SubnetRoute> routes(const Tree& v) {
    std::vector<SubnetRoute> list;
    object(v, updateKeys, [&](int, const Tree& e) { reference::list(e, list, route); });
    return list;
}

}  // namespace reference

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
    const auto parsed = Tree::parse(back->Payload.text(), nullptr, false);
    check(parsed.is_object() && parsed.at("node_name") == text && parsed.at("public_key") == text);
    check(parsed.contains("subnets") == !subnets.empty());
    if (!subnets.empty()) check(parsed.at("subnets") == Tree(subnets));

    UpdateRequest update;
    update.NodeID = text;
    auto u = writeEnvelope(TypeUpdate, update);
    check(u.has_value());
    auto ub = readEnvelope(*u);
    check(ub.has_value() && Tree::parse(ub->Payload.text(), nullptr, false) == Tree{{"node_id", text}});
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
        check(message->Payload.text().starts_with('[') || peers.empty());

        std::vector<std::string> texts{message->Type, response.NodeID, response.IP};
        for (const auto& peer : peers) {
            texts.push_back(peer.PublicKey);
            texts.push_back(peer.Endpoint);
            for (const auto& ip : peer.AllowedIPs) texts.push_back(ip);
        }
        for (const auto& route : update.SubnetRoutes) texts.push_back(route.NodeName);
        std::vector<std::string> subnets;
        for (const auto& peer : response.Peers) subnets.insert(subnets.end(), peer.AllowedIPs.begin(), peer.AllowedIPs.end());
        for (const auto& text : texts) check(validUtf8(text));
        roundTrip(message->Type, subnets);
        if (!peers.empty()) roundTrip(peers.front().PublicKey, peers.front().Subnets);

        // A strict envelope whose payload nlohmann can tell apart (one "payload" key, no
        // case variant of it) converts as the reference converts nlohmann's payload.
        if (size <= 4096 && input.find('\0') == std::string_view::npos) {
            const auto tree = Tree::parse(input.begin(), input.end(), nullptr, false);
            if (tree.is_object() && tree.contains("payload")) {
                int named = 0;
                for (const auto& [key, value] : tree.items()) named += foldEquals(key, "payload");
                if (named == 1) {
                    const Tree& payload = tree.at("payload");
                    check(describe(response) == describe(reference::registerResponse(payload)));
                    check(describe(peers) == describe(reference::peers(payload)));
                    check(describe(update.SubnetRoutes) == describe(reference::routes(payload)));
                }
            }
        }
    }

    // Conversion trusts envelope reading for the syntax, yet must stay safe on any text.
    {
        const JsonValue raw(input);
        for (const auto& peer : toPeers(raw)) check(validUtf8(peer.PublicKey));
        check(validUtf8(toRegisterResponse(raw).NodeID));
        (void)toSubnetUpdateRequest(raw);
    }

    // The same bytes as a payload, against nlohmann's strict parser. Kept to small inputs
    // (comparing and walking trees recurses) and to inputs without NUL, where nlohmann stops
    // reading as if the input ended.
    if (size <= 2048 && input.find('\0') == std::string_view::npos) {
        const auto tree = Tree::parse(input.begin(), input.end(), nullptr, false);
        if (!tree.is_discarded()) {
            const std::string wrapped = "{\"payload\":" + std::string(input) + "}";
            auto asPayload = readEnvelope(wrapped);
            check(asPayload.has_value());
            const std::string_view trimmed =
                input.substr(input.find_first_not_of(" \t\r\n"), input.find_last_not_of(" \t\r\n") + 1 -
                                                                     input.find_first_not_of(" \t\r\n"));
            check(asPayload->Payload.text() == trimmed);
            const JsonValue payload = asPayload->Payload;
            check(describe(toRegisterResponse(payload)) == describe(reference::registerResponse(tree)));
            check(describe(toPeers(payload)) == describe(reference::peers(tree)));
            check(describe(toSubnetUpdateRequest(payload).SubnetRoutes) == describe(reference::routes(tree)));
        }
    }
    return 0;
}
