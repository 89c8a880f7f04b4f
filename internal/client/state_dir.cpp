// The state directory: the kept key, the machine it was made on, and the last network map.
#include "internal/client/state_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/types/json.h"

namespace wgnode::client {
namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

std::string systemError(int err) { return std::strerror(err); }

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A temporary file's name beside its target: hidden, and marked so that a start after a
// crash can tell it from anything else in the directory.
constexpr std::string_view tempMarker = ".tmp.";

std::string temporaryName(std::string_view base) {
    static std::atomic<uint64_t> counter{0};
    return fmt::format(".{}{}{}.{}", base, tempMarker, ::getpid(), counter.fetch_add(1));
}

Result<void> writeAll(int fd, std::string_view content, FileCalls& calls = systemFileCalls()) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = calls.write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno), errno);
        }
        p += n;
        left -= std::size_t(n);
    }
    return {};
}

// The directory `path` is in: "." when it names none.
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or a new file in `dir` is only durable once the directory itself is.
Result<void> syncDirectory(const std::string& dir, FileCalls& calls = systemFileCalls()) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return fail(fmt::format("open {}: {}", dir, systemError(errno)), errno);
    if (calls.fsync(d.fd) != 0 && errno != EINVAL) return fail(fmt::format("fsync {}: {}", dir, systemError(errno)), errno);
    return {};
}

// Who may have written a file before the agent trusts what it says.
enum class Trust {
    Any,      // a system file, read as it is (symbolic links followed)
    Own,      // this process's user's regular file that nobody else can change
    Secret,   // as Own, and closed to group and others altogether
};

// What is at `path`: its content, or none when there is no file. The file must be a regular
// one of at most `limit` bytes, and pass `trust` (a symbolic link is refused for Own and
// Secret, not followed). Errors are the bare reason; the caller names the file.
Result<std::optional<std::string>> readFile(const std::string& path, std::size_t limit, Trust trust) {
    // O_NONBLOCK: a FIFO put in the file's place must not hang the start.
    const int noFollow = trust == Trust::Any ? 0 : O_NOFOLLOW;
    Fd fd(::open(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP && noFollow) return fail("is a symbolic link, not a regular file", ELOOP);
        return fail(systemError(errno), errno);
    }
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return fail(systemError(errno), errno);
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    if (trust != Trust::Any && st.st_uid != ::geteuid())
        return fail(fmt::format("is owned by uid {}, not by the agent's uid {}", st.st_uid, ::geteuid()));
    if (trust == Trust::Secret && (st.st_mode & 077) != 0)
        return fail(fmt::format("is open to group or others (mode {:04o}, want 0600)", st.st_mode & 07777));
    if (trust == Trust::Own && (st.st_mode & 022) != 0)
        return fail(fmt::format("is writable by group or others (mode {:04o}, want 0600)", st.st_mode & 07777));
    if (st.st_size < 0 || std::size_t(st.st_size) > limit)
        return fail(fmt::format("is larger than {} bytes", limit));
    std::string content;
    content.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.fd, content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno), errno);
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    content.resize(got);
    return std::optional<std::string>(std::move(content));
}

// A machine ID as kept: the text without surrounding white space; none when empty.
std::optional<std::string> machineIDText(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The key text in a key file's content: 64 hex digits, then at most one newline. Given back
// in lowercase, the form the agent sends.
Result<std::string> keyFromFile(std::string_view content) {
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    auto bytes = hexToBytes(content);
    if (!bytes || bytes->size() != crypto_scalarmult_curve25519_SCALARBYTES)
        return fail("does not hold a key (want 64 hexadecimal digits and a newline)");
    std::string text = bytesToHex(bytes->data(), bytes->size());
    sodium_memzero(bytes->data(), bytes->size());
    return text;
}

Result<std::string> publicKeyOf(const std::string& privateKey) {
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    auto secret = hexToBytes(privateKey);
    if (!secret || secret->size() != crypto_scalarmult_curve25519_SCALARBYTES) return fail("not a key");
    std::array<uint8_t, crypto_scalarmult_curve25519_BYTES> pub{};
    const int rc = crypto_scalarmult_curve25519_base(pub.data(), secret->data());
    sodium_memzero(secret->data(), secret->size());
    if (rc != 0) return fail("X25519 base point multiplication failed");
    return bytesToHex(pub.data(), pub.size());
}

void removeStaleTemporaries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        for (std::string_view base : {PrivateKeyFile, MachineIDFile, NetworkMapFile}) {
            const std::string prefix = fmt::format(".{}{}", base, tempMarker);
            if (name.starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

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

// A new map's generation: random, so that no journal line left by an earlier map (or an
// earlier key's) is ever read as this one's.
std::string newGeneration() {
    uint8_t bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    return bytesToHex(bytes, sizeof bytes);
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

ssize_t FileCalls::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }

FileCalls& systemFileCalls() {
    static FileCalls calls;
    return calls;
}

Result<void> writeFileAtomically(const std::string& path, std::string_view content, mode_t mode, FileCalls& calls) {
    const auto slash = path.rfind('/');
    const std::string dir = directoryOf(path);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = joinPath(dir, temporaryName(base));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return fail(fmt::format("create {}: {}", temp, systemError(errno)), errno);
    }
    if (fd < 0) return fail(fmt::format("create {}: {}", temp, systemError(EEXIST)), EEXIST);
    Fd file(fd);
    auto discard = [&](std::string what, int err) {
        ::unlink(temp.c_str());
        return fail(fmt::format("{} {}: {}", what, temp, systemError(err)), err);
    };
    // The umask may have taken bits away; the mode is exactly what was asked for.
    if (::fchmod(file.fd, mode) != 0) return discard("chmod", errno);
    if (auto r = writeAll(file.fd, content, calls); !r) return discard("write", r.error().code);
    if (calls.fsync(file.fd) != 0) return discard("fsync", errno);
    if (::close(file.release()) != 0) return discard("close", errno);
    if (calls.rename(temp.c_str(), path.c_str()) != 0) return discard(fmt::format("rename to {}", path), errno);

    return syncDirectory(dir, calls);
}

Result<void> prepareStateDir(const std::string& dir) {
    bool made = false;
    if (::mkdir(dir.c_str(), 0700) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    }
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) {
        if (errno == ENOTDIR) return fail(fmt::format("state directory {}: is not a directory", dir), ENOTDIR);
        return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    }
    struct stat st{};
    if (::fstat(d.fd, &st) != 0) return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    if (made && ::fchmod(d.fd, 0700) != 0)
        return fail(fmt::format("state directory {}: {}", dir, systemError(errno)), errno);
    if (st.st_uid != ::geteuid()) {
        return fail(fmt::format("state directory {}: is owned by uid {}, not by the agent's uid {}", dir, st.st_uid,
                                ::geteuid()));
    }
    // Whoever can write to the directory can put a key or a map of their own in it.
    if (!made && (st.st_mode & 022) != 0) {
        return fail(fmt::format("state directory {}: is writable by group or others (mode {:04o}, want 0700)", dir,
                                st.st_mode & 07777));
    }
    removeStaleTemporaries(dir);
    return {};
}

Result<KeptKey> loadOrCreateKey(const std::string& dir, const std::string& machineIDPath) {
    if (auto r = prepareStateDir(dir); !r) return std::unexpected(r.error());

    // Hosts without a machine ID (some containers) keep their key without the clone check.
    std::optional<std::string> hostID;
    if (auto read = readFile(machineIDPath, 4096, Trust::Any); read && *read) hostID = machineIDText(**read);

    const std::string keyPath = joinPath(dir, PrivateKeyFile);
    const std::string idPath = joinPath(dir, MachineIDFile);
    auto named = [](const std::string& path, const Error& e) { return fail(path + ": " + e.text, e.code); };

    KeptKey kept;
    auto existing = readFile(keyPath, 4096, Trust::Secret);
    if (!existing) return named(keyPath, existing.error());
    if (*existing) {
        auto key = keyFromFile(**existing);
        sodium_memzero((*existing)->data(), (*existing)->size());
        if (!key) return named(keyPath, key.error());

        auto keptID = readFile(idPath, 4096, Trust::Own);
        if (!keptID) return named(idPath, keptID.error());
        const std::optional<std::string> madeOn = *keptID ? machineIDText(**keptID) : std::nullopt;
        if (hostID && madeOn && *hostID != *madeOn) {
            sodium_memzero(key->data(), key->size());
            kept.warning = fmt::format(
                "the key in {} was made on another machine (its {} is not this host's {}); making a new key, "
                "so that a cloned host never shares another's identity",
                dir, MachineIDFile, machineIDPath);
        } else {
            auto pub = publicKeyOf(*key);
            if (!pub) return named(keyPath, pub.error());
            kept.privateKey = std::move(*key);
            kept.publicKey = std::move(*pub);
            // A key from before the machine was known (or a host that had none) is adopted.
            if (hostID && !madeOn) {
                if (auto w = writeFileAtomically(idPath, *hostID + "\n"); !w) return std::unexpected(w.error());
            }
            return kept;
        }
    }

    auto pair = generateKeyPair();
    if (!pair) return std::unexpected(pair.error());
    // The key before the machine ID: a crash in between leaves the new key without an ID (the
    // next start adopts it) or under the old machine's (the next start replaces it once more),
    // never a cloned key under this machine's ID.
    std::string text = pair->privateKey + "\n";
    auto written = writeFileAtomically(keyPath, text);
    sodium_memzero(text.data(), text.size());
    if (!written) return std::unexpected(written.error());
    if (hostID) {
        if (auto w = writeFileAtomically(idPath, *hostID + "\n"); !w) return std::unexpected(w.error());
    } else {
        ::unlink(idPath.c_str());
    }
    // A map kept for an earlier key can never be used again.
    ::unlink(joinPath(dir, NetworkJournalFile).c_str());
    ::unlink(joinPath(dir, NetworkMapFile).c_str());
    kept.privateKey = std::move(pair->privateKey);
    kept.publicKey = std::move(pair->publicKey);
    kept.created = true;
    return kept;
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

MapWriter::MapWriter(std::string dir, std::chrono::milliseconds interval, Clock clock, WallClock wallClock)
    : path_(joinPath(dir, NetworkMapFile)),
      journalPath_(joinPath(dir, NetworkJournalFile)),
      interval_(interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      wallClock_(wallClock ? std::move(wallClock) : WallClock([] { return int64_t(::time(nullptr)); })) {}

bool MapWriter::dueLocked() const { return !lastWrite_ || clock_() - *lastWrite_ >= interval_; }

Result<bool> MapWriter::offer(NetworkMap map) {
    std::lock_guard lock(mutex_);
    held_ = std::move(map);  // a newer map replaces one still held: only the latest counts
    retryText_.clear();
    heldChanges_.clear();  // the whole map has them
    if (!dueLocked()) return false;
    return writeHeldLocked();
}

Result<bool> MapWriter::offerChanges(PeerChanges changes) {
    std::lock_guard lock(mutex_);
    if (changes.empty()) return false;
    if (heldChanges_.empty()) {
        heldChanges_ = std::move(changes);
    } else {
        for (auto& [key, record] : changes) heldChanges_.insert_or_assign(key, std::move(record));
    }
    if (!dueLocked()) return false;
    return writeHeldLocked();
}

bool MapWriter::wantsWhole() const {
    std::lock_guard lock(mutex_);
    return !held_ && (!journal_ || journal_->journalBytes > journal_->mapBytes);
}

void MapWriter::goOnFrom(const NetworkMap& map) {
    std::lock_guard lock(mutex_);
    // A map written before journals were kept names no generation: the next one is whole.
    if (map.onDisk.generation.empty()) return;
    journal_ = map.onDisk;
}

Result<bool> MapWriter::flushDue() {
    std::lock_guard lock(mutex_);
    if (!dueLocked()) return false;
    return writeHeldLocked();
}

Result<bool> MapWriter::flush() {
    std::lock_guard lock(mutex_);
    return writeHeldLocked();
}

std::optional<std::chrono::steady_clock::time_point> MapWriter::dueAt() const {
    std::lock_guard lock(mutex_);
    // Changes with no journal to go to wait for a whole map, which wantsWhole() asks for.
    if (!held_ && (heldChanges_.empty() || !journal_)) return std::nullopt;
    if (!lastWrite_) return clock_();
    return *lastWrite_ + interval_;
}

uint64_t MapWriter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

Result<bool> MapWriter::writeHeldLocked() {
    bool wrote = false;
    if (held_) {
        auto whole = writeWholeLocked();
        if (!whole) return whole;
        wrote = *whole;
    }
    if (heldChanges_.empty() || !journal_) return wrote;
    // A failed append is tried again a whole interval later, as a failed map.
    lastWrite_ = clock_();
    if (auto r = appendLocked(heldChanges_); !r)
        return fail("failed to write the network map: " + r.error().text, r.error().code);
    heldChanges_.clear();
    ++writes_;
    return true;
}

Result<bool> MapWriter::writeWholeLocked() {
    // The held map gives its rendered peers to the text, so after a failed write the text
    // itself is what is held.
    std::string text = retryText_.empty() ? serializeContent(std::move(*held_)) : std::move(retryText_);
    retryText_.clear();
    const std::size_t hash = std::hash<std::string_view>{}(text);
    if (writtenHash_ && hash == *writtenHash_) {
        held_.reset();  // the files already say this
        return false;
    }
    const std::size_t contentSize = text.size();
    const std::string generation = newGeneration();
    appendEnd(text, generation, wallClock_());
    // A failed write is tried again a whole interval later (the map stays held), not at
    // every message.
    lastWrite_ = clock_();
    auto written = writeFileAtomically(path_, text);
    if (!written) {
        text.resize(contentSize);
        retryText_ = std::move(text);
        return fail("failed to write the network map: " + written.error().text, written.error().code);
    }
    writtenHash_ = hash;
    held_.reset();
    ++writes_;
    // The new map's journal starts empty. Lines of the map before are never read as this
    // one's (another generation), but new lines behind them would never be read either;
    // an empty journal that could not be made is cut to size by the first append.
    journal_ = NetworkMap::OnDisk{.generation = generation, .mapBytes = text.size()};
    Fd fd(::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 0600));
    if (fd.fd >= 0) {
        (void)::fchmod(fd.fd, 0600);
        (void)syncDirectory(directoryOf(journalPath_));
    }
    return true;
}

Result<void> MapWriter::appendLocked(const PeerChanges& changes) {
    const std::string line = journalLine(journal_->generation, journal_->journalLines + 1, wallClock_(), changes);
    // Any failure leaves the journal to the next whole map, which starts it anew: the map is
    // then kept as it was before there was a journal, not held back until the journal heals.
    auto failed = [&](std::string_view what, int err, std::string_view why = {}) {
        journal_.reset();
        return fail(fmt::format("{} {}: {}", what, journalPath_, why.empty() ? systemError(err) : why), err);
    };
    Fd fd(::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 0600));
    if (fd.fd < 0) return failed("open", errno);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return failed("stat", errno);
    if (!S_ISREG(st.st_mode)) return failed("open", EINVAL, "not a regular file");
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.fd, 0600);
    // Lines this writer wrote are gone (cut by someone else).
    if (std::size_t(st.st_size) < journal_->journalBytes) return failed("append to", EINVAL, "shorter than written");
    // Anything after the lines read back or written (a torn line, an older map's lines) would
    // hide the new ones; so would a line that failed half-way.
    const auto good = off_t(journal_->journalBytes);
    if (std::size_t(st.st_size) > journal_->journalBytes && ::ftruncate(fd.fd, good) != 0)
        return failed("truncate", errno);
    if (auto r = writeAll(fd.fd, line); !r) {
        (void)!::ftruncate(fd.fd, good);
        return failed("write", r.error().code);
    }
    if (::fdatasync(fd.fd) != 0) {
        const int err = errno;
        (void)!::ftruncate(fd.fd, good);
        return failed("fsync", err);
    }
    ++journal_->journalLines;
    journal_->journalBytes += line.size();
    writtenHash_.reset();  // the files no longer say what the whole map said
    return {};
}

}  // namespace wgnode::client
