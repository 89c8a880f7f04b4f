// The network map's format: the whole map, the journal's lines, and reading both back.
#include "internal/state/network_map.h"

#include <sodium.h>

#include <iterator>

#include <fmt/format.h>

#include "internal/keys/keys.h"
#include "internal/state/files.h"
#include "internal/types/json.h"

namespace wgnode::state {
namespace {

using keys::bytesToHex;

// Everything of the map's file but the time it is written and the closing brace, so that two
// maps compare by content alone.
// Room for the text when no string needs escaping (the usual case): a list of 50,000 peers is
// some 10 MB, and growing to it by doubling costs more than the writing itself.
std::size_t sizeHint(const NetworkMap& map) {
    auto texts = [](const std::vector<std::string>& list) {
        std::size_t n = 0;
        for (const auto& s : list) n += s.size() + 3;
        return n;
    };
    std::size_t n = 256 + map.publicKey.size() + map.interfaceName.size() + map.nodeID.size() +
                    map.address.size() + map.network.size() + map.peersJson.size();
    for (const auto& p : map.peers)
        n += 110 + p.PublicKey.size() + p.Endpoint.size() + texts(p.AllowedIPs) + texts(p.Subnets);
    for (const auto& r : map.subnetRoutes) n += 64 + r.NodeID.size() + r.NodeName.size() + texts(r.Subnets);
    return n;
}

void appendHead(std::string& out, const NetworkMap& map) {
    fmt::format_to(std::back_inserter(out), "{{\"version\":{}", map.version);
    auto member = [&](std::string_view key, std::string_view value) {
        out.append(",\"").append(key).append("\":");
        types::appendJsonString(out, value);
    };
    member("public_key", map.publicKey);
    member("interface", map.interfaceName);
    member("node_id", map.nodeID);
    member("ip", map.address);
    member("network", map.network);
    out.append(",\"peers\":[");
}

void appendTail(std::string& out, const NetworkMap& map) {
    out.append("],\"subnet_routes\":[");
    for (std::size_t i = 0; i < map.subnetRoutes.size(); ++i) {
        if (i > 0) out.push_back(',');
        types::appendSubnetRoute(out, map.subnetRoutes[i]);
    }
    out.push_back(']');
}

std::string serializeContent(const NetworkMap& map) {
    std::string out;
    out.reserve(sizeHint(map));
    appendHead(out, map);
    out.append(map.peersJson);
    for (std::size_t i = 0; map.peersJson.empty() && i < map.peers.size(); ++i) {
        if (i > 0) out.push_back(',');
        types::appendPeer(out, map.peers[i]);
    }
    appendTail(out, map);
    return out;
}

// A journal line ends in its checksum, an unkeyed BLAKE2b of everything before it.
constexpr std::string_view sumKey = ",\"sum\":\"";
constexpr std::size_t sumDigits = 32;
constexpr std::size_t sumTail = sumKey.size() + sumDigits + 2;  // and the closing `"}`

std::string checksum(std::string_view text) {
    uint8_t sum[sumDigits / 2];
    crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
    return bytesToHex(sum, sizeof sum);
}

// The keys of a journal line's "removed" list, exactly as written (key texts need no
// escaping); none when it is anything else.
std::optional<std::vector<std::string_view>> removedKeys(std::string_view list) {
    std::vector<std::string_view> keys;
    if (list.size() < 2 || list.front() != '[' || list.back() != ']') return std::nullopt;
    list = list.substr(1, list.size() - 2);
    while (!list.empty()) {
        if (list.front() != '"') return std::nullopt;
        const auto end = list.find('"', 1);
        if (end == std::string_view::npos) return std::nullopt;
        keys.push_back(list.substr(1, end - 1));
        list.remove_prefix(end + 1);
        if (!list.empty()) {
            if (list.front() != ',') return std::nullopt;
            list.remove_prefix(1);
        }
    }
    return keys;
}

// Biggest network map read back: far above any mesh's (a 50,000-peer map is about 8 MB).
constexpr std::size_t maxMapBytes = 256u << 20;

}  // namespace

// The same text, made around the rendered peers in their own buffer: a big map's text is
// then written into memory the process already touched, not into a second buffer as big (on
// a virtual machine, first touching 10 MB costs more than writing the text itself).
std::string serializeContent(NetworkMap&& map) {
    if (map.peersJson.empty()) return serializeContent(map);
    std::string head;
    appendHead(head, map);
    std::string out = std::move(map.peersJson);
    out.insert(0, head);
    appendTail(out, map);
    return out;
}

// After the content: what tells one write from another (the journal's lines name the map's
// generation), so that two maps still compare by content alone.
void appendEnd(std::string& out, std::string_view generation, int64_t writtenUnix) {
    if (!generation.empty()) {
        out.append(",\"generation\":");
        types::appendJsonString(out, generation);
    }
    fmt::format_to(std::back_inserter(out), ",\"written_unix\":{}}}\n", writtenUnix);
}

std::string newGeneration() {
    uint8_t bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    return bytesToHex(bytes, sizeof bytes);
}

void applyJournal(NetworkMap& map, std::string_view text) {
    if (map.onDisk.generation.empty()) return;
    // Where each key's entry is. A map that names a key twice (never one this agent wrote)
    // keeps both until a line names the key: then only the line's entry, or none, is left.
    std::unordered_map<std::string, std::size_t> at;
    std::unordered_multimap<std::string, std::size_t> earlier;
    at.reserve(map.peers.size());
    for (std::size_t i = 0; i < map.peers.size(); ++i) {
        auto [it, fresh] = at.try_emplace(map.peers[i].PublicKey, i);
        if (!fresh) {
            earlier.emplace(it->first, it->second);
            it->second = i;
        }
    }
    std::vector<bool> gone(map.peers.size(), false);
    auto dropEarlier = [&](const std::string& key) {
        if (earlier.empty()) return;
        auto [first, last] = earlier.equal_range(key);
        for (auto it = first; it != last; ++it) gone[it->second] = true;
        earlier.erase(first, last);
    };

    std::size_t pos = 0;
    uint64_t lines = 0;
    for (;;) {
        const auto newline = text.find('\n', pos);
        if (newline == std::string_view::npos) break;
        const std::string_view line = text.substr(pos, newline - pos);
        if (line.size() <= sumTail || line.substr(line.size() - sumTail, sumKey.size()) != sumKey ||
            !line.ends_with("\"}") ||
            line.substr(line.size() - sumDigits - 2, sumDigits) != checksum(line.substr(0, line.size() - sumTail)))
            break;
        if (!types::readEnvelope(line)) break;
        auto members = types::objectMembers(line);
        if (!members) break;
        std::optional<std::string> generation;
        std::optional<int64_t> number, writtenUnix;
        std::optional<types::JsonValue> peers;
        std::optional<std::vector<std::string_view>> removed;
        for (const auto& m : *members) {
            if (m.key == "generation") generation = types::stringValue(m.value);
            else if (m.key == "line") number = types::integerValue(m.value);
            else if (m.key == "written_unix") writtenUnix = types::integerValue(m.value);
            else if (m.key == "peers" && m.value.text().starts_with('[')) peers = m.value;
            else if (m.key == "removed") removed = removedKeys(m.value.text());
        }
        if (generation != map.onDisk.generation || number != int64_t(lines + 1) || !writtenUnix || !peers || !removed)
            break;
        for (std::string_view text : *removed) {
            const std::string key(text);
            dropEarlier(key);
            if (auto it = at.find(key); it != at.end()) {
                gone[it->second] = true;
                at.erase(it);
            }
        }
        for (auto& peer : types::toPeers(*peers)) {
            dropEarlier(peer.PublicKey);
            if (auto it = at.find(peer.PublicKey); it != at.end()) {
                map.peers[it->second] = std::move(peer);
            } else {
                at.emplace(peer.PublicKey, map.peers.size());
                map.peers.push_back(std::move(peer));
                gone.push_back(false);
            }
        }
        map.writtenUnix = *writtenUnix;
        ++lines;
        pos = newline + 1;
    }
    if (lines > 0) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < map.peers.size(); ++i) {
            if (gone[i]) continue;
            if (kept != i) map.peers[kept] = std::move(map.peers[i]);
            ++kept;
        }
        map.peers.resize(kept);
    }
    map.onDisk.journalLines = lines;
    map.onDisk.journalBytes = pos;
}

std::string serialize(const NetworkMap& map) {
    std::string out = serializeContent(map);
    appendEnd(out, map.onDisk.generation, map.writtenUnix);
    return out;
}

std::string journalLine(const std::string& generation, uint64_t line, int64_t writtenUnix,
                        const PeerChanges& changes) {
    std::size_t bytes = 160;
    for (const auto& [key, record] : changes) bytes += key.size() + record.size() + 4;
    std::string out;
    out.reserve(bytes);
    fmt::format_to(std::back_inserter(out), "{{\"generation\":\"{}\",\"line\":{},\"written_unix\":{},\"peers\":[",
                   generation, line, writtenUnix);
    bool first = true;
    for (const auto& [key, record] : changes) {
        if (record.empty()) continue;
        if (!first) out.push_back(',');
        first = false;
        out.append(record);
    }
    out.append("],\"removed\":[");
    first = true;
    for (const auto& [key, record] : changes) {
        if (!record.empty()) continue;
        out.append(first ? "\"" : ",\"").append(key).push_back('"');
        first = false;
    }
    out.push_back(']');
    const std::string sum = checksum(out);
    out.append(sumKey).append(sum).append("\"}\n");
    return out;
}

Result<NetworkMap> parseNetworkMap(std::string_view text, std::string_view publicKey,
                                   std::string_view interfaceName) {
    // The project's reader checks the whole text; an object without "type" reads as an
    // envelope with every member skipped.
    if (auto checked = types::readEnvelope(text); !checked) return fail("not a network map: " + checked.error().text);
    auto members = types::objectMembers(text);
    if (!members) return fail("not a network map: not a JSON object");
    auto find = [&](std::string_view key) -> std::optional<types::JsonValue> {
        std::optional<types::JsonValue> found;
        for (const auto& m : *members) {
            if (m.key == key) found = m.value;  // a later member wins, as everywhere
        }
        return found;
    };

    NetworkMap map;
    const auto version = find("version");
    const auto versionNumber = version ? types::integerValue(*version) : std::nullopt;
    if (!versionNumber) return fail("not a network map: no format version");
    if (*versionNumber != NetworkMap::CurrentVersion)
        return fail(fmt::format("format version {}, this agent reads version {}", *versionNumber,
                                NetworkMap::CurrentVersion));
    map.version = int(*versionNumber);

    auto readText = [&](std::string_view key, std::string& field) -> Result<void> {
        const auto value = find(key);
        auto s = value ? types::stringValue(*value) : std::nullopt;
        if (!s) return fail(fmt::format("not a network map: no \"{}\" text", key));
        field = std::move(*s);
        return {};
    };
    for (auto [key, field] : {std::pair{"public_key", &map.publicKey}, std::pair{"interface", &map.interfaceName},
                              std::pair{"node_id", &map.nodeID}, std::pair{"ip", &map.address},
                              std::pair{"network", &map.network}}) {
        if (auto r = readText(key, *field); !r) return std::unexpected(r.error());
    }
    if (const auto generation = find("generation")) {
        auto text = types::stringValue(*generation);
        if (!text) return fail("not a network map: its \"generation\" is not text");
        map.onDisk.generation = std::move(*text);
    }
    const auto written = find("written_unix");
    const auto writtenUnix = written ? types::integerValue(*written) : std::nullopt;
    if (!writtenUnix) return fail("not a network map: no \"written_unix\" time");
    map.writtenUnix = *writtenUnix;
    for (const char* key : {"peers", "subnet_routes"}) {
        const auto list = find(key);
        if (!list || !list->text().starts_with('['))
            return fail(fmt::format("not a network map: no \"{}\" list", key));
    }

    if (map.publicKey != publicKey) return fail("it belongs to another key");
    if (map.interfaceName != interfaceName)
        return fail(fmt::format("it was made for interface \"{}\", not \"{}\"", map.interfaceName, interfaceName));

    // The lists by the protocol's own record reading: their keys are a registration reply's.
    auto lists = types::toRegisterResponse(types::JsonValue(text));
    map.peers = std::move(lists.Peers);
    map.subnetRoutes = std::move(lists.SubnetRoutes);
    return map;
}

Result<std::optional<NetworkMap>> readNetworkMap(const std::string& dir, std::string_view publicKey,
                                                 std::string_view interfaceName) {
    const std::string path = joinPath(dir, NetworkMapFile);
    // Not secret, but what it holds is put on the host at start: only this user may change it.
    auto content = readFile(path, maxMapBytes, Trust::Own);
    if (!content) return fail(path + ": " + content.error().text, content.error().code);
    if (!*content) return std::optional<NetworkMap>();
    auto map = parseNetworkMap(**content, publicKey, interfaceName);
    if (!map) return fail(path + ": " + map.error().text);
    map->onDisk.mapBytes = (*content)->size();
    const std::string journalPath = joinPath(dir, NetworkJournalFile);
    auto journal = readFile(journalPath, maxMapBytes, Trust::Own);
    if (!journal) return fail(journalPath + ": " + journal.error().text, journal.error().code);
    if (*journal) applyJournal(*map, **journal);
    return std::optional<NetworkMap>(std::move(*map));
}

}  // namespace wgnode::state
