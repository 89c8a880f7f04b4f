// What the agent keeps between starts when WGNODE_STATE_DIR names a directory: its private key
// (so a restart keeps its identity and the mesh does not churn), the machine ID the key was
// made on (so a cloned image does not share it), and the last network map it applied (so a
// node that reboots while the controller is away can bring its tunnels back).
//
//   <dir>/private-key      0600  the key text (64 lowercase hex digits) and a newline
//   <dir>/machine-id       0600  /etc/machine-id as it was when the key was made
//   <dir>/network.json     0600  the network map as last written whole, one line of JSON
//   <dir>/network.journal  0600  the peers changed since, one checksummed line per write
//
// Every file but the journal is replaced whole (writeFileAtomically), so a crash or a power
// cut leaves the old file or the new one, never a mix. The journal is only appended to: a
// line is read back only when it is whole (its checksum), belongs to the map beside it (its
// generation) and follows the line before it (its number), so a crash leaves the map as one
// of the writes before it. Nothing here logs, and no text it returns holds the key.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/result/result.h"
#include "internal/types/types.h"

namespace wgnode::client {

inline constexpr const char* DefaultMachineIDPath = "/etc/machine-id";
inline constexpr const char* PrivateKeyFile = "private-key";
inline constexpr const char* MachineIDFile = "machine-id";
inline constexpr const char* NetworkMapFile = "network.json";
inline constexpr const char* NetworkJournalFile = "network.journal";

// The calls through which the atomic write reaches the disk. Their order is the whole point
// (the data durable before the rename, the rename durable before success is reported), and
// nothing that reads the files back can tell a wrong order until a power cut: a test puts
// its own in to see the order, and to fail any one of them.
class FileCalls {
public:
    virtual ~FileCalls() = default;
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int rename(const char* from, const char* to);
};
// The system's own calls.
FileCalls& systemFileCalls();

// Replaces `path` with `content`: a temporary file beside it (created exclusively, `mode`),
// all bytes written, fsync, rename over `path`, fsync of the directory. On failure the old
// file is untouched and the temporary file is gone.
Result<void> writeFileAtomically(const std::string& path, std::string_view content, mode_t mode = 0600,
                                 FileCalls& calls = systemFileCalls());

// Makes `dir` (only its last component, mode 0700: the parents are the operator's or systemd's)
// or checks the one there: a directory, owned by this process's user, that nobody else can
// write to (else someone else could swap the files in it). Temporary files that a crash left
// behind are removed.
Result<void> prepareStateDir(const std::string& dir);

struct KeptKey {
    std::string privateKey;  // key text
    std::string publicKey;   // key text
    bool created = false;    // made at this start
    // Set when the directory's key was made on another machine and a new one replaced it:
    // the text of the one warning the agent logs (without "Warning: ").
    std::optional<std::string> warning;
};

// The key of `dir`: read when it is there, made (generateKeyPair) and written when not, or
// when the machine ID kept beside it is not this machine's (`machineIDPath`; when that cannot
// be read, the check is skipped). A key file that is not a regular file, belongs to another
// user, can be read by group or others, or does not hold a key is an error naming the file
// and the reason: the agent never takes a new identity silently.
Result<KeptKey> loadOrCreateKey(const std::string& dir, const std::string& machineIDPath = DefaultMachineIDPath);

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

// Writes the network map after each successful apply, but only when its content changed and
// never more often than once per `interval`. A map offered inside the interval is held (only
// the latest, as given: it is turned into text only when its turn comes, so a burst of lists
// costs one serialization per interval, not one per list) and written by the first offer()
// or flushDue() after the interval is over. So the last map of a burst is on disk at most one
// interval after it arrived, provided the caller calls flushDue() at dueAt() (or any time
// later); flush() writes it at once (at stop). Starts no thread; safe to call from any.
//
// A map is offered whole (offer) or as the peers changed since the last one offered
// (offerChanges), which are appended to the journal: a list that changes a few peers of a big
// mesh then costs a line, not the whole map. Changes held inside the interval are merged, a
// peer's last change winning. Once the journal outgrows the whole map, or cannot be appended
// to, wantsWhole() asks for the map whole, which starts the journal anew.
class MapWriter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<int64_t()>;

    explicit MapWriter(std::string dir, std::chrono::milliseconds interval = std::chrono::seconds(1),
                       Clock clock = {}, WallClock wallClock = {});

    // True when the map was written now; false when it was unchanged or is held for later.
    // An error leaves the map held, to be tried again an interval later.
    Result<bool> offer(NetworkMap map);
    // The same for changes to the map offered before (or read back: goOnFrom). Changes offered
    // while nothing was ever written are kept until a map is offered whole.
    Result<bool> offerChanges(PeerChanges changes);
    // True when the next map should be offered whole.
    bool wantsWhole() const;
    // The files hold `map` (as readNetworkMap gave it, and as the caller applied it): changes
    // to it go to its journal, after the lines read back.
    void goOnFrom(const NetworkMap& map);
    // Writes a held map whose time has come; true when it wrote one (false also when the
    // held map turned out to say what the file says).
    Result<bool> flushDue();
    // Writes a held map at once, whatever the interval (at stop).
    Result<bool> flush();
    // When the held map is due; none when nothing is held.
    std::optional<std::chrono::steady_clock::time_point> dueAt() const;

    uint64_t writes() const;  // files written so far

private:
    Result<bool> writeHeldLocked();
    Result<bool> writeWholeLocked();
    Result<void> appendLocked(const PeerChanges& changes);
    bool dueLocked() const;

    const std::string path_;
    const std::string journalPath_;
    const std::chrono::milliseconds interval_;
    const Clock clock_;
    const WallClock wallClock_;

    mutable std::mutex mutex_;
    // A hash of the content (without the time) this writer last put on disk: a big map is
    // not held twice just to tell that nothing changed.
    std::optional<std::size_t> writtenHash_;
    std::optional<NetworkMap> held_;  // offered but not yet written
    std::string retryText_;           // when not empty, the held map's text (its write failed)
    PeerChanges heldChanges_;         // offered after held_ (or after the files) and not yet written
    // The files this writer goes on from: none until a map was written whole or read back.
    std::optional<NetworkMap::OnDisk> journal_;
    std::optional<std::chrono::steady_clock::time_point> lastWrite_;
    uint64_t writes_ = 0;
};

}  // namespace wgnode::client
