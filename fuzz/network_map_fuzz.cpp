// The network map file and its journal on arbitrary text, as the agent reads them at start.
// The input's first line is the map, the rest the journal; each journal line is given the
// checksum the writer would give it, so that what follows the checksum is reached. What must hold:
// - a text that the envelope reader takes as an object is split into its members;
// - a map that parses turns back into text that parses to the same map (the file the agent
//   writes after reading one says what the one it read said), also with the journal applied;
// - a refused text says why, and nothing else happens;
// - the journal is read to the end of a whole line, never further than it goes, and adds no
//   second entry for a peer.
// The key and interface that a map must name are the seed corpus's.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/client/agent.h"
#include "internal/state/network_map.h"
#include "internal/types/json.h"

using namespace wgnode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto firstLine = input.find('\n');
    const std::string_view text = input.substr(0, firstLine == std::string_view::npos ? size : firstLine + 1);
    const std::string_view lines = input.substr(text.size());
    const std::string key(64, 'b');

    const auto first = text.find_first_not_of(" \t\r\n");
    if (types::readEnvelope(text) && first != std::string_view::npos && text[first] == '{')
        check(types::objectMembers(text).has_value());

    auto map = state::parseNetworkMap(text, key, "wg0");
    if (!map) {
        check(!map.error().text.empty());
        return 0;
    }
    const std::string written = state::serialize(*map);
    auto again = state::parseNetworkMap(written, key, "wg0");
    check(again.has_value());
    check(state::serialize(*again) == written);

    // The journal: every line signed as the writer signs it (an unkeyed BLAKE2b of 16 bytes
    // over the line before its checksum), the last one left without its newline as given.
    std::string journal;
    for (size_t at = 0; at < lines.size();) {
        const auto end = lines.find('\n', at);
        const std::string_view body =
            lines.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        uint8_t sum[16];
        check(crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                 nullptr, 0) == 0);
        journal.append(body).append(",\"sum\":\"").append(keys::bytesToHex(sum, sizeof sum)).append("\"}");
        if (end == std::string_view::npos) break;
        journal.push_back('\n');
        at = end + 1;
    }
    // A map may name a peer twice; a key that a journal line names is left once at the most.
    state::applyJournal(*map, journal);
    const size_t read = map->onDisk.journalBytes;
    check(read <= journal.size());
    check(read == 0 || journal[read - 1] == '\n');
    check(map->onDisk.journalLines == size_t(std::count(journal.begin(), journal.begin() + long(read), '\n')));
    std::set<std::string> named, seen;
    for (size_t at = 0, end; at < read; at = end + 1) {
        end = journal.find('\n', at);
        auto members = types::objectMembers(std::string_view(journal).substr(at, end - at));
        check(members.has_value());
        for (const auto& m : *members)
            if (m.key == "peers")
                for (const auto& peer : types::toPeers(m.value)) named.insert(peer.PublicKey);
    }
    for (const auto& peer : map->peers) check(!named.contains(peer.PublicKey) || seen.insert(peer.PublicKey).second);
    const std::string withJournal = state::serialize(*map);
    auto back = state::parseNetworkMap(withJournal, key, "wg0");
    check(back.has_value());
    check(state::serialize(*back) == withJournal);
    return 0;
}
