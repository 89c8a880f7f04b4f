// The last network map the agent applied, as kept in the state directory: the whole map
// (network.json) and the journal of peers changed since (network.journal). A journal line is
// read back only when it is whole (its checksum), belongs to the map beside it (its
// generation) and follows the line before it (its number), so a crash leaves the map as one
// of the writes before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/result/result.h"
#include "internal/types/types.h"

namespace wgnode::state {

// The last network map the agent applied.
struct NetworkMap {
    static constexpr int CurrentVersion = 1;

    int version = CurrentVersion;
    std::string publicKey;      // the agent's own public key (key text) the map belongs to
    std::string interfaceName;  // the interface the map was applied to
    std::string nodeID;
    std::string address;        // the overlay address as text
    std::string network;        // the overlay network as the registration reply gave it
    std::vector<types::Peer> peers;
    // When not empty, the peers as the members of the "peers" list, already in JSON (and
    // `peers` unused): the agent renders them straight from what it holds, as a big mesh's
    // peers turned into records first cost more than the whole apply of their list.
    std::string peersJson;
    std::vector<types::SubnetRoute> subnetRoutes;
    int64_t writtenUnix = 0;    // when it was written, seconds since 1970 (its last journal line's)

    // Set by readNetworkMap, for a writer that goes on from the files as they are.
    struct OnDisk {
        std::string generation;    // the whole map's, which the journal's lines name
        uint64_t journalLines = 0;  // lines read back from the journal
        std::size_t journalBytes = 0;  // their bytes: anything after them is cut off
        std::size_t mapBytes = 0;      // the whole map's
    };
    OnDisk onDisk;
};

// The changes to the peers of the map last offered, by public key (key text): the peer's
// record as a member of the map's "peers" list, or an empty text when the peer is gone.
using PeerChanges = std::unordered_map<std::string, std::string>;

// One line of JSON and a newline. Peers and subnet routes use the protocol's own keys.
std::string serialize(const NetworkMap& map);
// One journal line: `changes` onto the map of `generation`, its `line`th, with its checksum.
std::string journalLine(const std::string& generation, uint64_t line, int64_t writtenUnix,
                        const PeerChanges& changes);

// The map in `text`, for the agent with `publicKey` on `interfaceName`. Errors are the reason
// for the one warning the agent logs when it ignores the file: not a map, another version,
// another key, another interface.
Result<NetworkMap> parseNetworkMap(std::string_view text, std::string_view publicKey,
                                   std::string_view interfaceName);

// The lines of a journal's `text` that belong to `map` (its generation), applied in order up to
// the first that is torn, damaged (its checksum), of another map or out of order; notes in
// `map.onDisk` how far it read.
void applyJournal(NetworkMap& map, std::string_view text);

// <dir>/network.json through parseNetworkMap, with the lines of <dir>/network.journal that
// belong to it applied in order: none when there is no map; an error when either file is not
// a regular file of this user that only this user can change, or the map does not parse. The
// journal is read up to its first line that is torn, damaged or not the next for this map,
// which a crash can leave: what follows it was never part of a map read back.
Result<std::optional<NetworkMap>> readNetworkMap(const std::string& dir, std::string_view publicKey,
                                                 std::string_view interfaceName);

// For the writer: the map's text without its generation and time (so two maps compare by
// content alone), made around the rendered peers in their own buffer; then its end.
std::string serializeContent(NetworkMap&& map);
void appendEnd(std::string& out, std::string_view generation, int64_t writtenUnix);
// A new map's generation: random, so that no journal line left by an earlier map (or an
// earlier key's) is ever read as this one's.
std::string newGeneration();

}  // namespace wgnode::state
