// The state directory: the setting, the kept key and its refusals, the network map file, the
// atomic writer (also under kill -9) and the map writer's pacing.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/client/agent.h"
#include "internal/state/files.h"
#include "internal/state/key_file.h"
#include "internal/state/map_writer.h"
#include "internal/state/network_map.h"
#include "internal/flag/settings.h"
#include "internal/types/json.h"
#include "support/client_fakes.h"

namespace wgnode::client {
namespace {

using namespace state;

class StateDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wgnode-state-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
        root_ = tmpl;
        dir_ = root_ + "/state";
        machineID_ = root_ + "/machine-id";
        put(machineID_, "0123456789abcdef0123456789abcdef\n", 0444);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    static void put(const std::string& path, const std::string& content, mode_t mode = 0600) {
        ::unlink(path.c_str());
        std::ofstream(path, std::ios::binary) << content;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st{};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string keyPath() const { return dir_ + "/private-key"; }

    std::string root_, dir_, machineID_;
};

std::string publicOf(const std::string& privateHex) {
    auto bytes = hexToBytes(privateHex);
    EXPECT_TRUE(bytes && bytes->size() == 32);
    std::array<uint8_t, 32> pub{};
    EXPECT_EQ(crypto_scalarmult_curve25519_base(pub.data(), bytes->data()), 0);
    return bytesToHex(pub.data(), pub.size());
}

TEST(StateDirSetting, Table) {
    struct Case {
        const char* value;  // null: unset
        std::string stateDir;
        std::string error;
    };
    const std::vector<Case> cases = {
        {nullptr, "", ""},
        {"", "", ""},
        {"/var/lib/wgnode", "/var/lib/wgnode", ""},
        {" /var/lib/wgnode \n", "/var/lib/wgnode", ""},
        {"var/lib/wgnode", "", R"(invalid value "var/lib/wgnode" for WGNODE_STATE_DIR: must be an absolute path)"},
        {"./state", "", R"(invalid value "./state" for WGNODE_STATE_DIR: must be an absolute path)"},
        {" \t", "", R"(invalid value " \t" for WGNODE_STATE_DIR: must be an absolute path)"},
    };
    for (const auto& c : cases) {
        flag::Settings settings;
        auto error = flag::readSettings(settings, [&](const char* name) -> const char* {
            return std::string_view(name) == "WGNODE_STATE_DIR" ? c.value : nullptr;
        });
        const std::string shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(error.value_or(""), c.error) << shown;
        EXPECT_EQ(settings.stateDir, c.stateDir) << shown;
    }
}

TEST_F(StateDirTest, FirstStartMakesTheKeyLaterStartsReadIt) {
    auto first = loadOrCreateKey(dir_, machineID_);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->created);
    EXPECT_FALSE(first->warning);
    EXPECT_EQ(first->publicKey, publicOf(first->privateKey));

    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    EXPECT_EQ(slurp(keyPath()), first->privateKey + "\n");
    EXPECT_EQ(first->privateKey.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first->privateKey.size(), 64u);
    EXPECT_EQ(slurp(dir_ + "/machine-id"), "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"machine-id", "private-key"}));

    auto second = loadOrCreateKey(dir_, machineID_);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(second->created);
    EXPECT_EQ(second->privateKey, first->privateKey);
    EXPECT_EQ(second->publicKey, first->publicKey);

    // A key written by hand in capitals and without a newline is the same key.
    std::string upper = first->privateKey;
    for (char& c : upper) c = char(std::toupper(c));
    put(keyPath(), upper);
    auto third = loadOrCreateKey(dir_, machineID_);
    ASSERT_TRUE(third) << third.error().text;
    EXPECT_EQ(third->privateKey, first->privateKey);
}

TEST_F(StateDirTest, OnlyTheLastComponentIsMade) {
    auto r = loadOrCreateKey(root_ + "/missing/state", machineID_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "state directory " + root_ + "/missing/state: No such file or directory");
}

// Every refusal names the file and leaves the kept key where it was: never a new identity.
TEST_F(StateDirTest, BadKeyFilesStopTheStart) {
    const std::string good = std::string(64, 'a') + "\n";
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string error;  // after "<key path>: ", or the whole text when it starts with "state"
    };
    const std::vector<Case> cases = {
        {"group-readable", [&] { put(keyPath(), good, 0640); }, "is open to group or others (mode 0640, want 0600)"},
        {"world-readable", [&] { put(keyPath(), good, 0604); }, "is open to group or others (mode 0604, want 0600)"},
        {"corrupt", [&] { put(keyPath(), std::string(63, 'a') + "g\n"); },
         "does not hold a key (want 64 hexadecimal digits and a newline)"},
        {"short", [&] { put(keyPath(), std::string(62, 'a') + "\n"); },
         "does not hold a key (want 64 hexadecimal digits and a newline)"},
        {"empty", [&] { put(keyPath(), ""); }, "does not hold a key (want 64 hexadecimal digits and a newline)"},
        {"two lines", [&] { put(keyPath(), good + "\n"); },
         "does not hold a key (want 64 hexadecimal digits and a newline)"},
        {"a directory", [&] { ASSERT_EQ(::mkdir(keyPath().c_str(), 0700), 0); }, "is not a regular file"},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(keyPath().c_str(), 0600), 0); }, "is not a regular file"},
        {"a symbolic link", [&] {
             put(root_ + "/elsewhere", good);
             ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), keyPath().c_str()), 0);
         }, "is a symbolic link, not a regular file"},
        {"directory open to others", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0); },
         "state directory " + std::string() + "DIR: is writable by group or others (mode 0777, want 0700)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        c.setUp();
        const auto before = entries();
        auto r = loadOrCreateKey(dir_, machineID_);
        ASSERT_FALSE(r) << "accepted";
        std::string want = c.error;
        if (want.starts_with("state directory ")) want.replace(want.find("DIR"), 3, dir_);
        else want = keyPath() + ": " + want;
        EXPECT_EQ(r.error().text, want);
        EXPECT_EQ(entries(), before) << "the directory was changed";
    }
}

TEST_F(StateDirTest, KeyOwnedBySomeoneElse) {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to give a file away (run as root)";
    auto made = loadOrCreateKey(dir_, machineID_);
    ASSERT_TRUE(made);
    ASSERT_EQ(::chown(keyPath().c_str(), 65534, 65534), 0);
    auto r = loadOrCreateKey(dir_, machineID_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, keyPath() + ": is owned by uid 65534, not by the agent's uid 0");
}

TEST_F(StateDirTest, AnotherMachineGetsANewKeyWithOneWarning) {
    auto original = loadOrCreateKey(dir_, machineID_);
    ASSERT_TRUE(original);
    put(dir_ + "/network.json", "{}\n");

    // The image is cloned onto another host.
    const std::string otherID = root_ + "/other-machine-id";
    put(otherID, "fedcba9876543210fedcba9876543210\n", 0444);
    auto cloned = loadOrCreateKey(dir_, otherID);
    ASSERT_TRUE(cloned) << cloned.error().text;
    EXPECT_TRUE(cloned->created);
    EXPECT_NE(cloned->privateKey, original->privateKey);
    EXPECT_EQ(cloned->publicKey, publicOf(cloned->privateKey));
    ASSERT_TRUE(cloned->warning);
    EXPECT_EQ(*cloned->warning, "the key in " + dir_ + " was made on another machine (its machine-id is not this "
                                "host's " + otherID + "); making a new key, so that a cloned host never shares "
                                "another's identity");
    EXPECT_EQ(cloned->warning->find(original->privateKey), std::string::npos);
    EXPECT_EQ(slurp(dir_ + "/machine-id"), "fedcba9876543210fedcba9876543210\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"machine-id", "private-key"})) << "the old key's map stayed";

    // From then on the new host keeps its own key, without a warning.
    auto again = loadOrCreateKey(dir_, otherID);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->warning);
    EXPECT_EQ(again->privateKey, cloned->privateKey);
}

TEST_F(StateDirTest, MachineIDMissingOnEitherSide) {
    auto made = loadOrCreateKey(dir_, machineID_);
    ASSERT_TRUE(made);
    // A key kept without its machine ID is adopted, and the ID written beside it.
    ASSERT_EQ(::unlink((dir_ + "/machine-id").c_str()), 0);
    auto adopted = loadOrCreateKey(dir_, machineID_);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->privateKey, made->privateKey);
    EXPECT_EQ(slurp(dir_ + "/machine-id"), "0123456789abcdef0123456789abcdef\n");
    // A host without a machine ID keeps its key; there is nothing to compare.
    auto noID = loadOrCreateKey(dir_, root_ + "/no-such-file");
    ASSERT_TRUE(noID);
    EXPECT_EQ(noID->privateKey, made->privateKey);
    EXPECT_FALSE(noID->warning);
}

// New takes the kept key: the same key at each start, one warning for a clone, and a refusal
// that names the file in New's own error.
TEST_F(StateDirTest, NewUsesTheKeptKey) {
    auto events = std::make_shared<testing::HostEvents>();
    auto options = [&](const std::string& machineID) {
        Options o;
        o.stateDir = dir_;
        o.machineIDPath = machineID;
        o.openWireGuard = [events]() -> Result<std::unique_ptr<wgctrl::Client>> {
            return std::make_unique<testing::FakeWireGuard>(events);
        };
        return o;
    };
    testing::LogCapture log;
    auto first = Client::New("127.0.0.1:1", "n1", "wg0", options(machineID_));
    ASSERT_TRUE(first) << first.error().text;
    const std::string kept = slurp(keyPath());
    EXPECT_EQ(kept.size(), 65u);
    auto second = Client::New("127.0.0.1:1", "n1", "wg0", options(machineID_));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(slurp(keyPath()), kept);
    EXPECT_EQ(log.take(), std::vector<std::string>{});

    const std::string otherID = root_ + "/other-machine-id";
    put(otherID, "fedcba9876543210fedcba9876543210\n", 0444);
    auto cloned = Client::New("127.0.0.1:1", "n1", "wg0", options(otherID));
    ASSERT_TRUE(cloned) << cloned.error().text;
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Warning: the key in " + dir_ + " was made on another machine")) << lines[0];
    EXPECT_NE(slurp(keyPath()), kept);

    ASSERT_EQ(::chmod(keyPath().c_str(), 0640), 0);
    auto refused = Client::New("127.0.0.1:1", "n1", "wg0", options(otherID));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "failed to load the kept key: " + keyPath() + ": is open to group or others (mode 0640, want 0600)");
    EXPECT_EQ(log.take(), std::vector<std::string>{});
}

types::Peer peer(int i) {
    types::Peer p;
    p.PublicKey = fmt::format("{:064x}", i + 1);
    p.AllowedIPs = {fmt::format("10.{}.{}.{}/32", (i >> 16) & 255, (i >> 8) & 255, i & 255)};
    if (i % 3 == 0) p.Endpoint = fmt::format("192.0.2.{}:{}", i % 250 + 1, 51820 + i % 100);
    if (i % 2 == 0) p.KeepAlive = 25;
    if (i % 5 == 0) {
        p.IsSubnetRouter = true;
        p.Subnets = {fmt::format("192.168.{}.0/24", i % 250)};
        p.AllowedIPs.push_back(p.Subnets[0]);
    }
    return p;
}

NetworkMap sampleMap(int peers, int tag = 7) {
    NetworkMap map;
    map.publicKey = std::string(64, 'b');
    map.interfaceName = "wg0";
    map.nodeID = fmt::format("node-{}", tag);
    map.address = "10.100.0.7";
    map.network = "10.100.0.0/24";
    for (int i = 0; i < peers; ++i) map.peers.push_back(peer(i + tag));
    map.subnetRoutes = {{"r1", "router \"one\" <&>", {"192.168.1.0/24", "10.0.1.0/24"}, true},
                        {"r2", "caf\xc3\xa9", {}, false}};
    map.writtenUnix = 1700000000 + tag;
    return map;
}

void expectSame(const NetworkMap& a, const NetworkMap& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.publicKey, b.publicKey);
    EXPECT_EQ(a.interfaceName, b.interfaceName);
    EXPECT_EQ(a.nodeID, b.nodeID);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.network, b.network);
    EXPECT_EQ(a.writtenUnix, b.writtenUnix);
    ASSERT_EQ(a.peers.size(), b.peers.size());
    for (std::size_t i = 0; i < a.peers.size(); ++i) {
        EXPECT_EQ(a.peers[i].PublicKey, b.peers[i].PublicKey);
        EXPECT_EQ(a.peers[i].AllowedIPs, b.peers[i].AllowedIPs);
        EXPECT_EQ(a.peers[i].Endpoint, b.peers[i].Endpoint);
        EXPECT_EQ(a.peers[i].KeepAlive, b.peers[i].KeepAlive);
        EXPECT_EQ(a.peers[i].IsSubnetRouter, b.peers[i].IsSubnetRouter);
        EXPECT_EQ(a.peers[i].Subnets, b.peers[i].Subnets);
    }
    ASSERT_EQ(a.subnetRoutes.size(), b.subnetRoutes.size());
    for (std::size_t i = 0; i < a.subnetRoutes.size(); ++i) {
        EXPECT_EQ(a.subnetRoutes[i].NodeID, b.subnetRoutes[i].NodeID);
        EXPECT_EQ(a.subnetRoutes[i].NodeName, b.subnetRoutes[i].NodeName);
        EXPECT_EQ(a.subnetRoutes[i].Subnets, b.subnetRoutes[i].Subnets);
        EXPECT_EQ(a.subnetRoutes[i].Active, b.subnetRoutes[i].Active);
    }
}

TEST(NetworkMapFile, RoundTripAndForm) {
    const NetworkMap map = sampleMap(12);
    const std::string text = serialize(map);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_TRUE(text.starts_with(R"({"version":1,"public_key":")" + map.publicKey + R"(","interface":"wg0",)"
                                 R"("node_id":"node-7","ip":"10.100.0.7","network":"10.100.0.0/24","peers":[)"))
        << text.substr(0, 200);
    // The protocol's keys and forms, as the controller writes a peer.
    EXPECT_NE(text.find(R"({"public_key":")" + map.peers[0].PublicKey +
                        R"(","allowed_ips":["10.0.0.7/32"],"is_subnet_router":false})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("subnet_routes":[{"node_id":"r1","node_name":"router \"one\" \u003c\u0026\u003e",)"
                        R"("subnets":["192.168.1.0/24","10.0.1.0/24"],"active":true},)"
                        R"({"node_id":"r2","node_name":"café","subnets":[],"active":false}],"written_unix":1700000007})"),
              std::string::npos);
    auto back = parseNetworkMap(text, map.publicKey, "wg0");
    ASSERT_TRUE(back) << back.error().text;
    expectSame(*back, map);
}

TEST(NetworkMapFile, RefusedMaps) {
    const std::string key = std::string(64, 'b');
    const std::string good = serialize(sampleMap(2));
    auto replaced = [&](std::string from, std::string to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a network map: unexpected end of JSON input"},
        {good.substr(0, good.size() / 2), "not a network map: unexpected end of JSON input"},
        {good + "x", "not a network map: invalid character 'x' after top-level value"},
        {"[]", "not a network map: cannot unmarshal array into a message envelope"},
        {"null", "not a network map: not a JSON object"},
        {"{}", "not a network map: no format version"},
        {replaced(R"("version":1)", R"("version":"1")"), "not a network map: no format version"},
        {replaced(R"("version":1)", R"("version":2)"), "format version 2, this agent reads version 1"},
        {replaced(R"("public_key":"bbbb)", R"("public_key":"cbbb)"), "it belongs to another key"},
        {replaced(R"("interface":"wg0")", R"("interface":"wg1")"), R"(it was made for interface "wg1", not "wg0")"},
        {replaced(R"("node_id":"node-7")", R"("node_id":7)"), R"(not a network map: no "node_id" text)"},
        {replaced(R"("peers":[)", R"("peers":"none","unused":[)"), R"(not a network map: no "peers" list)"},
        {replaced(R"(,"written_unix":1700000007)", ""), R"(not a network map: no "written_unix" time)"},
    };
    for (const auto& [text, error] : cases) {
        auto r = parseNetworkMap(text, key, "wg0");
        EXPECT_FALSE(r) << text;
        if (!r) {
            EXPECT_EQ(r.error().text, error) << text;
        }
    }
}

TEST_F(StateDirTest, ReadingTheMapFile) {
    ASSERT_TRUE(prepareStateDir(dir_));
    const std::string key = std::string(64, 'b');
    auto none = readNetworkMap(dir_, key, "wg0");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const NetworkMap map = sampleMap(3);
    ASSERT_TRUE(writeFileAtomically(dir_ + "/network.json", serialize(map)));
    auto read = readNetworkMap(dir_, key, "wg0");
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text);
    expectSame(**read, map);

    auto otherKey = readNetworkMap(dir_, std::string(64, 'c'), "wg0");
    ASSERT_FALSE(otherKey);
    EXPECT_EQ(otherKey.error().text, dir_ + "/network.json: it belongs to another key");

    // What it holds goes onto the host: a file that others can change is not used.
    ASSERT_EQ(::chmod((dir_ + "/network.json").c_str(), 0622), 0);
    auto writable = readNetworkMap(dir_, key, "wg0");
    ASSERT_FALSE(writable);
    EXPECT_EQ(writable.error().text, dir_ + "/network.json: is writable by group or others (mode 0622, want 0600)");
}

TEST_F(StateDirTest, AtomicWriteLeavesOnlyTheFileWithItsMode) {
    ASSERT_TRUE(prepareStateDir(dir_));
    const mode_t old = ::umask(0);
    auto first = writeFileAtomically(dir_ + "/network.json", "one\n");
    auto second = writeFileAtomically(dir_ + "/network.json", "two\n");
    ::umask(old);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(slurp(dir_ + "/network.json"), "two\n");
    EXPECT_EQ(modeOf(dir_ + "/network.json"), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"network.json"});

    // A directory that is gone: an error, nothing written elsewhere.
    auto missing = writeFileAtomically(root_ + "/gone/network.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("create " + root_ + "/gone/.network.json.tmp.")) << missing.error().text;
}

// The calls of an atomic write as they reach the file system, each with the path it acts on;
// the one named `failing` fails with EIO instead.
class TracedCalls final : public FileCalls {
public:
    std::vector<std::string> trace;
    std::string failing;

    ssize_t write(int fd, const void* data, std::size_t size) override {
        if (step("write", fd)) return -1;
        return FileCalls::write(fd, data, size);
    }
    int fsync(int fd) override { return step("fsync", fd) ? -1 : FileCalls::fsync(fd); }
    int rename(const char* from, const char* to) override {
        trace.push_back(fmt::format("rename {} {}", from, to));
        if (failing == "rename") {
            errno = EIO;
            return -1;
        }
        return FileCalls::rename(from, to);
    }

private:
    // True when this step is to fail.
    bool step(const std::string& name, int fd) {
        std::error_code ec;
        trace.push_back(name + " " + std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
        // The directory's fsync is told apart from the file's by what it acts on.
        const std::string which = trace.back().find(".tmp.") == std::string::npos && name == "fsync" ? "fsync dir" : name;
        if (which != failing) return false;
        errno = EIO;
        return true;
    }
};

// Durable in this order or not at all: the data reaches the disk before the rename makes it
// the file, and the rename before the write counts as done. A write that fails at any step
// leaves the file it was to replace and no temporary file.
TEST_F(StateDirTest, AtomicWriteSyncsTheDataBeforeTheRenameAndTheDirectoryAfter) {
    ASSERT_TRUE(prepareStateDir(dir_));
    const std::string dir = std::filesystem::canonical(dir_).string();
    const std::string path = dir + "/network.json";
    struct Case {
        std::string failing;   // the step that fails; empty: none
        size_t steps;          // how many steps are taken
        std::string error;     // how the error begins, with TEMP for the temporary file's path
    };
    const std::vector<Case> cases = {
        {"", 4, ""},
        {"write", 1, "write TEMP: Input/output error"},
        {"fsync", 2, "fsync TEMP: Input/output error"},
        {"rename", 3, "rename to " + path + " TEMP: Input/output error"},
        {"fsync dir", 4, "fsync " + dir + ": Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing.empty() ? "no failure" : c.failing);
        ASSERT_TRUE(writeFileAtomically(path, "one\n"));
        TracedCalls calls;
        calls.failing = c.failing;
        auto written = writeFileAtomically(path, "two\n", 0600, calls);
        ASSERT_GE(calls.trace.size(), 1u);
        const std::string first = calls.trace[0];
        ASSERT_TRUE(first.starts_with("write " + dir + "/.network.json.tmp.")) << first;
        const std::string temp = first.substr(6);
        const std::vector<std::string> order = {"write " + temp, "fsync " + temp, "rename " + temp + " " + path,
                                                "fsync " + dir};
        EXPECT_EQ(calls.trace, std::vector<std::string>(order.begin(), order.begin() + long(c.steps)));
        EXPECT_EQ(entries(), std::vector<std::string>{"network.json"}) << "no temporary file is left";
        if (c.error.empty()) {
            EXPECT_TRUE(written) << written.error().text;
            EXPECT_EQ(slurp(path), "two\n");
            continue;
        }
        ASSERT_FALSE(written);
        std::string want = c.error;
        if (auto at = want.find("TEMP"); at != std::string::npos) want.replace(at, 4, temp);
        EXPECT_EQ(written.error().text, want);
        EXPECT_EQ(written.error().code, EIO);
        // Failed before the rename: the old file. After it: the new one, not yet known durable.
        EXPECT_EQ(slurp(path), c.failing == "fsync dir" ? "two\n" : "one\n");
    }
}

// Forks `writers` children, each taking the steps that `start(w)` gives it (a step that fails
// ends the child with status 3) until it is killed; once every child has taken its first step,
// kills them one after the other, `pause()` apart, and checks that each was killed.
void killMidWrite(int writers, const std::function<std::function<bool()>(int)>& start,
                  const std::function<void()>& pause) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const std::function<bool()> step = start(w);
            for (bool first = true;; first = false) {
                if (!step()) ::_exit(3);
                // After its first step the parent picks its moment; the writer goes on.
                if (first && ::write(ready[1], "x", 1) != 1) ::_exit(4);
            }
        }
        children.push_back(child);
    }
    ::close(ready[1]);
    for (int w = 0; w < writers; ++w) {
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "a writer never wrote a map";
    }
    ::close(ready[0]);
    for (pid_t child : children) {
        pause();
        ASSERT_EQ(::kill(child, SIGKILL), 0);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "a writer failed before it was killed, status " << status;
    }
}

// A writer killed at any moment leaves a whole file: one of the maps it was writing, or the
// one before. The maps differ in size, so a torn write would show. Four writers at a time,
// killed one after the other at random moments, 200 kills in all: the writes of the others
// go on around each kill, and the test waits on the scheduler four times less.
TEST_F(StateDirTest, KilledWritersLeaveAWholeMap) {
    ASSERT_TRUE(prepareStateDir(dir_));
    const std::string key = std::string(64, 'b');
    const std::string path = dir_ + "/network.json";
    auto mapFor = [](int tag) { return sampleMap(1 + (tag * 37) % 120, tag); };
    ASSERT_TRUE(writeFileAtomically(path, serialize(mapFor(0))));

    constexpr int writers = 4, rounds = 50;
    std::mt19937 random(12345);
    auto pause = [&] { ::usleep(std::uniform_int_distribution<useconds_t>(0, 2000)(random)); };
    for (int round = 1; round <= rounds; ++round) {
        killMidWrite(
            writers,
            [&](int w) -> std::function<bool()> {
                return [path, &mapFor, tag = (round * writers + w) * 10000]() mutable {
                    return writeFileAtomically(path, serialize(mapFor(tag++))).has_value();
                };
            },
            pause);
        ASSERT_FALSE(HasFatalFailure());

        const std::string text = slurp(path);
        auto map = parseNetworkMap(text, key, "wg0");
        ASSERT_TRUE(map) << "round " << round << ": " << map.error().text;
        const int tag = std::stoi(map->nodeID.substr(5));
        ASSERT_EQ(text, serialize(mapFor(tag))) << "round " << round << ": not a map that was written";
        ASSERT_EQ(tag / 10000 / writers, round) << "round " << round << " shows map " << tag;
    }

    // The temporaries of killed writers are cleared at the next start.
    ASSERT_TRUE(prepareStateDir(dir_));
    EXPECT_EQ(entries(), std::vector<std::string>{"network.json"});
}

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    int64_t wall = 1700000000;
};

TEST_F(StateDirTest, MapWriterWritesChangesAtMostOncePerInterval) {
    ASSERT_TRUE(prepareStateDir(dir_));
    const std::string key = std::string(64, 'b');
    FakeClock clock;
    MapWriter writer(dir_, std::chrono::seconds(1), [&] { return clock.now; }, [&] { return clock.wall; });
    auto onDisk = [&] {
        auto m = readNetworkMap(dir_, key, "wg0");
        return m && *m ? (*m)->nodeID : std::string("(none)");
    };

    EXPECT_FALSE(writer.dueAt());
    auto r = writer.offer(sampleMap(5, 1));
    ASSERT_TRUE(r && *r) << "the first map is written at once";
    EXPECT_EQ(onDisk(), "node-1");
    EXPECT_EQ(modeOf(dir_ + "/network.json"), 0600u);

    // The same content again, even seconds later and with another time: nothing to write.
    clock.now += std::chrono::seconds(5);
    NetworkMap same = sampleMap(5, 1);
    same.writtenUnix = 1;
    r = writer.offer(same);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(writer.writes(), 1u);

    // A burst: the first change goes out, the rest are held; only the latest is kept.
    r = writer.offer(sampleMap(5, 2));
    ASSERT_TRUE(r && *r);
    for (int tag = 3; tag <= 50; ++tag) {
        clock.now += std::chrono::milliseconds(10);
        r = writer.offer(sampleMap(5, tag));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << tag;
    }
    EXPECT_EQ(onDisk(), "node-2");
    ASSERT_TRUE(writer.dueAt());
    EXPECT_EQ(*writer.dueAt(), clock.now - std::chrono::milliseconds(480) + std::chrono::seconds(1));
    r = writer.flushDue();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "written before the second was over";

    clock.now = *writer.dueAt();
    clock.wall += 1;
    r = writer.flushDue();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(onDisk(), "node-50") << "the last map of the burst";
    EXPECT_EQ(writer.writes(), 3u);
    EXPECT_FALSE(writer.dueAt());
    r = writer.flushDue();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);

    // A change that is taken back before it was written writes nothing.
    clock.now += std::chrono::milliseconds(100);
    ASSERT_TRUE(writer.offer(sampleMap(5, 51)));
    ASSERT_TRUE(writer.offer(sampleMap(5, 50)));
    clock.now += std::chrono::seconds(2);
    r = writer.flushDue();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(writer.dueAt());
    EXPECT_EQ(writer.writes(), 3u);

    // At stop, a held map is written whatever the interval.
    r = writer.offer(sampleMap(5, 52));
    ASSERT_TRUE(r && *r);
    ASSERT_TRUE(writer.offer(sampleMap(5, 53)));
    r = writer.flush();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(onDisk(), "node-53");
    EXPECT_EQ(writer.writes(), 5u);
}

TEST_F(StateDirTest, MapWriterReportsAFailedWriteAndTriesAgain) {
    FakeClock clock;
    MapWriter writer(dir_, std::chrono::seconds(1), [&] { return clock.now; }, [&] { return clock.wall; });
    // Peers already rendered, as the agent hands them over: the retry must still have them.
    NetworkMap rendered = sampleMap(3, 1);
    for (size_t i = 0; i < rendered.peers.size(); ++i) {
        if (i) rendered.peersJson.push_back(',');
        types::appendPeer(rendered.peersJson, rendered.peers[i]);
    }
    const NetworkMap expected = rendered;
    rendered.peers.clear();
    auto r = writer.offer(rendered);  // the directory does not exist yet
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("failed to write the network map: create ")) << r.error().text;
    ASSERT_TRUE(prepareStateDir(dir_));
    r = writer.flushDue();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "retried before the interval";
    clock.now += std::chrono::seconds(1);
    r = writer.flushDue();
    ASSERT_TRUE(r && *r);
    auto back = readNetworkMap(dir_, expected.publicKey, expected.interfaceName);
    ASSERT_TRUE(back && *back) << (back ? "no file" : back.error().text);
    ASSERT_EQ((*back)->peers.size(), 3u);
    EXPECT_EQ((*back)->peers[2].PublicKey, expected.peers[2].PublicKey);
    EXPECT_EQ((*back)->peers[2].AllowedIPs, expected.peers[2].AllowedIPs);
}

// The peers of a map as a comparable value: key text to record text.
std::map<std::string, std::string> peersOf(const std::vector<types::Peer>& peers) {
    std::map<std::string, std::string> out;
    for (const auto& p : peers) {
        std::string record;
        types::appendPeer(record, p);
        EXPECT_TRUE(out.emplace(p.PublicKey, record).second) << "peer " << p.PublicKey << " twice";
    }
    return out;
}

// A model of a map's peers and the changes a writer is given for it, in the record form.
struct PeerModel {
    std::map<std::string, std::string> peers;
    void set(const types::Peer& p, PeerChanges& changes) {
        std::string record;
        types::appendPeer(record, p);
        peers[p.PublicKey] = record;
        changes[p.PublicKey] = record;
    }
    void remove(std::string key, PeerChanges& changes) {
        peers.erase(key);
        changes[std::move(key)] = "";
    }
};

NetworkMap wholeMap(const PeerModel& model, int tag) {
    NetworkMap map = sampleMap(0, tag);
    for (const auto& [key, record] : model.peers) {
        auto back = types::toPeers(types::JsonValue("[" + record + "]"));
        EXPECT_EQ(back.size(), 1u);
        map.peers.push_back(back.at(0));
    }
    return map;
}

// The journal: a line per write of changes, read back onto the whole map up to its first
// line that a crash or damage spoiled; what follows that line is cut by the next append.
TEST_F(StateDirTest, JournalLinesAreReadBackUpToTheFirstSpoiledOne) {
    ASSERT_TRUE(prepareStateDir(dir_));
    const std::string key = std::string(64, 'b');
    const std::string journal = dir_ + "/network.journal", mapFile = dir_ + "/network.json";
    FakeClock clock;
    MapWriter writer(dir_, std::chrono::seconds(0), [&] { return clock.now; }, [&] { return clock.wall; });

    PeerModel model;
    PeerChanges ignored;
    for (int i = 0; i < 6; ++i) model.set(peer(i), ignored);
    ASSERT_TRUE(writer.offer(wholeMap(model, 1)).value_or(false));
    const std::string mapText = slurp(mapFile);
    EXPECT_EQ(slurp(journal), "");
    EXPECT_EQ(modeOf(journal), 0600u);
    EXPECT_FALSE(writer.wantsWhole());

    // Three writes of changes: a peer changed, one gone, one new; then one moved back.
    std::vector<std::map<std::string, std::string>> states = {model.peers};
    std::vector<PeerChanges> writes(3);
    types::Peer changed = peer(0);
    changed.Endpoint = "198.51.100.9:4000";
    model.set(changed, writes[0]);
    model.remove(peer(1).PublicKey, writes[0]);
    model.set(peer(40), writes[0]);
    model.set(peer(41), writes[1]);
    model.remove(peer(40).PublicKey, writes[2]);
    model.set(peer(0), writes[2]);
    for (size_t i = 0; i < writes.size(); ++i) {
        PeerChanges copy = writes[i];
        ++clock.wall;
        ASSERT_TRUE(writer.offerChanges(std::move(copy)).value_or(false)) << i;
        std::map<std::string, std::string> state = states.back();
        for (const auto& [k, record] : writes[i]) {
            if (record.empty()) state.erase(k);
            else state[k] = record;
        }
        states.push_back(state);
    }
    ASSERT_EQ(states.back(), model.peers);
    EXPECT_EQ(slurp(mapFile), mapText) << "changes rewrote the whole map";
    const std::string lines = slurp(journal);
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    EXPECT_TRUE(lines.starts_with(R"({"generation":")")) << lines;
    const size_t end1 = lines.find('\n') + 1, end2 = lines.find('\n', end1) + 1;

    auto readBack = [&]() -> std::optional<NetworkMap> {
        auto m = readNetworkMap(dir_, key, "wg0");
        EXPECT_TRUE(m && *m) << (m ? "no map" : m.error().text);
        if (!m || !*m) return std::nullopt;
        return **m;
    };
    auto whole = readBack();
    ASSERT_TRUE(whole);
    EXPECT_EQ(peersOf(whole->peers), states[3]);
    EXPECT_EQ(whole->writtenUnix, clock.wall) << "the age is the last line's";
    EXPECT_EQ(whole->nodeID, "node-1");

    std::string flipped = lines;
    flipped[end2 + 100] = flipped[end2 + 100] == 'a' ? 'b' : 'a';  // inside the third line
    std::string damagedSum = lines;
    damagedSum[lines.size() - 4] = damagedSum[lines.size() - 4] == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string journal;
        size_t lines;
    } cases[] = {
        {"whole", lines, 3},
        {"torn last line", lines.substr(0, lines.size() - 30), 2},
        {"last line without its newline", lines.substr(0, lines.size() - 1), 2},
        {"a changed byte", flipped, 2},
        {"a damaged checksum", damagedSum, 2},
        {"a line left out", lines.substr(0, end1) + lines.substr(end2), 1},
        {"zeros after the lines", lines + std::string(4096, '\0'), 3},
    };
    for (const auto& c : cases) {
        put(journal, c.journal);
        auto back = readBack();
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(peersOf(back->peers), states[c.lines]) << c.what;
        EXPECT_EQ(back->onDisk.journalLines, c.lines) << c.what;
        EXPECT_EQ(back->nodeID, "node-1") << c.what;
    }

    // A writer that goes on from a torn journal cuts the torn part, so its line is read back.
    put(journal, lines.substr(0, lines.size() - 30));
    auto torn = readBack();
    ASSERT_TRUE(torn);
    MapWriter next(dir_, std::chrono::seconds(0), [&] { return clock.now; }, [&] { return clock.wall; });
    next.goOnFrom(*torn);
    PeerChanges more;
    PeerModel after;
    after.peers = states[2];
    after.set(peer(50), more);
    ASSERT_TRUE(next.offerChanges(std::move(more)).value_or(false));
    auto goneOn = readBack();
    ASSERT_TRUE(goneOn);
    EXPECT_EQ(peersOf(goneOn->peers), after.peers);
    EXPECT_EQ(goneOn->onDisk.journalLines, 3u);

    // Lines of another map (a crash between a whole map and its empty journal) are not its.
    ASSERT_TRUE(next.offer(wholeMap(after, 2)).value_or(false));
    put(journal, lines);
    auto other = readBack();
    ASSERT_TRUE(other);
    EXPECT_EQ(peersOf(other->peers), after.peers);
    EXPECT_EQ(other->onDisk.journalLines, 0u);
    EXPECT_EQ(other->nodeID, "node-2");

    // What it holds goes onto the host, as the map's does.
    ASSERT_EQ(::chmod(journal.c_str(), 0622), 0);
    auto writable = readNetworkMap(dir_, key, "wg0");
    ASSERT_FALSE(writable);
    EXPECT_EQ(writable.error().text, journal + ": is writable by group or others (mode 0622, want 0600)");
}

// Changes held inside the interval are merged (a peer's last change wins) into one line; a
// journal that outgrew the map asks for the map whole, which starts the journal anew.
TEST_F(StateDirTest, JournalIsPacedMergedAndFoldedIntoTheMap) {
    ASSERT_TRUE(prepareStateDir(dir_));
    const std::string key = std::string(64, 'b');
    const std::string journal = dir_ + "/network.journal";
    FakeClock clock;
    MapWriter writer(dir_, std::chrono::seconds(1), [&] { return clock.now; }, [&] { return clock.wall; });
    auto onDisk = [&] {
        auto m = readNetworkMap(dir_, key, "wg0");
        EXPECT_TRUE(m && *m);
        return m && *m ? peersOf((*m)->peers) : std::map<std::string, std::string>();
    };

    // Changes before any map was written have nowhere to go: they wait for a whole map.
    PeerModel model;
    PeerChanges early;
    model.set(peer(1), early);
    EXPECT_TRUE(writer.wantsWhole());
    ASSERT_FALSE(writer.offerChanges(std::move(early)).value_or(true));
    EXPECT_FALSE(writer.dueAt());
    ASSERT_TRUE(writer.offer(wholeMap(model, 1)).value_or(false));

    clock.now += std::chrono::seconds(1);
    PeerChanges a, b, c;
    model.set(peer(2), a);
    ASSERT_TRUE(writer.offerChanges(std::move(a)).value_or(false)) << "its turn had come";
    clock.now += std::chrono::milliseconds(300);
    model.set(peer(3), b);
    types::Peer moved = peer(2);
    moved.Endpoint = "203.0.113.1:1";
    model.set(moved, b);
    ASSERT_FALSE(writer.offerChanges(std::move(b)).value_or(true)) << "inside the second";
    model.remove(peer(3).PublicKey, c);
    ASSERT_FALSE(writer.offerChanges(std::move(c)).value_or(true));
    ASSERT_TRUE(writer.dueAt());
    clock.now = *writer.dueAt();
    ASSERT_TRUE(writer.flushDue().value_or(false));
    EXPECT_EQ(onDisk(), model.peers);
    const std::string lines = slurp(journal);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << "the held changes went out as one line";
    EXPECT_NE(lines.find(R"("removed":[")" + peer(3).PublicKey), std::string::npos) << lines;
    EXPECT_EQ(lines.find(R"({"public_key":")" + peer(3).PublicKey), std::string::npos) << "a peer added and removed";

    // Lines until the journal is bigger than the map; then the map is wanted whole.
    const size_t mapBytes = slurp(dir_ + "/network.json").size();
    int i = 10;
    while (!writer.wantsWhole()) {
        ASSERT_LE(slurp(journal).size(), mapBytes) << "the map was not wanted whole in time";
        clock.now += std::chrono::seconds(1);
        PeerChanges more;
        model.set(peer(i++), more);
        ASSERT_TRUE(writer.offerChanges(std::move(more)).value_or(false));
    }
    EXPECT_GT(slurp(journal).size(), mapBytes);
    EXPECT_EQ(onDisk(), model.peers);
    const uint64_t writes = writer.writes();
    clock.now += std::chrono::seconds(1);
    ASSERT_TRUE(writer.offer(wholeMap(model, 2)).value_or(false));
    EXPECT_EQ(writer.writes(), writes + 1);
    EXPECT_EQ(slurp(journal), "");
    EXPECT_FALSE(writer.wantsWhole());
    EXPECT_EQ(onDisk(), model.peers);

    // A journal that cannot be appended to: the error is reported and the map is wanted whole,
    // which makes the journal anew.
    ASSERT_EQ(::unlink(journal.c_str()), 0);
    ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
    clock.now += std::chrono::seconds(1);
    PeerChanges refused;
    model.set(peer(90), refused);
    auto r = writer.offerChanges(std::move(refused));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "failed to write the network map: open " + journal + ": Is a directory");
    EXPECT_TRUE(writer.wantsWhole());
    ASSERT_EQ(::rmdir(journal.c_str()), 0);
    clock.now += std::chrono::seconds(1);
    ASSERT_TRUE(writer.offer(wholeMap(model, 3)).value_or(false));
    EXPECT_EQ(onDisk(), model.peers);
    PeerChanges after;
    model.set(peer(91), after);
    clock.now += std::chrono::seconds(1);
    ASSERT_TRUE(writer.offerChanges(std::move(after)).value_or(false));
    EXPECT_EQ(onDisk(), model.peers);
    EXPECT_EQ(modeOf(journal), 0600u);
}

// The writer killed at any moment while it writes maps whole and changes to them: what is read
// back is always a map it was given, whole or with some of its changes. Each step's map is
// told by its time (the step's number), and the test plays the same steps again to know what
// that map held. Each round's writer goes on from what the last one left, torn lines and all.
// Four writers at a time (each on a directory of its own), 200 kills in all.
struct JournalScript {
    // Goes on from `from` (the peers read back, as of step `step`); a whole map first when none.
    JournalScript(unsigned seed, std::map<std::string, std::string> from, int fromStep, int firstPeer)
        : random(seed), step(fromStep), next(firstPeer) {
        model.peers = std::move(from);
    }
    std::mt19937 random;
    PeerModel model;
    int step;
    int next;

    // The next step's write: a whole map now and then, else changes to a few peers.
    std::variant<NetworkMap, PeerChanges> nextWrite() {
        ++step;
        if (step == 1 || random() % 25 == 0) {
            for (int i = 0; i < 3; ++i) {
                PeerChanges ignored;
                model.set(peer(next++), ignored);
            }
            return wholeMap(model, step);
        }
        PeerChanges changes;
        const int n = 1 + int(random() % 4);
        for (int i = 0; i < n; ++i) {
            const unsigned what = random() % 3;
            if (what == 0 || model.peers.size() < 4) {
                model.set(peer(next++), changes);
                continue;
            }
            auto it = model.peers.begin();
            std::advance(it, random() % model.peers.size());
            if (what == 1) {
                model.remove(it->first, changes);
            } else {
                types::Peer p = types::toPeers(types::JsonValue("[" + it->second + "]")).at(0);
                p.Endpoint = fmt::format("192.0.2.{}:{}", step % 250 + 1, 1000 + step % 60000);
                model.set(p, changes);
            }
        }
        return changes;
    }
    Result<bool> write(MapWriter& writer) {
        auto next = nextWrite();
        if (auto* whole = std::get_if<NetworkMap>(&next)) return writer.offer(std::move(*whole));
        return writer.offerChanges(std::move(std::get<PeerChanges>(next)));
    }
};

TEST_F(StateDirTest, KilledJournalWritersLeaveAMapTheyWereGiven) {
    const std::string key = std::string(64, 'b');
    constexpr int writers = 4, rounds = 50;
    std::mt19937 random(54321);
    auto pause = [&] { ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random)); };
    std::vector<std::string> dirs;
    std::vector<std::optional<NetworkMap>> left(writers);  // what each writer's last round left
    for (int w = 0; w < writers; ++w) {
        dirs.push_back(fmt::format("{}/w{}", root_, w));
        ASSERT_TRUE(prepareStateDir(dirs.back()));
    }
    auto scriptFor = [&](int round, int w) {
        const auto& from = left[size_t(w)];
        return JournalScript(unsigned(round * writers + w), from ? peersOf(from->peers) : PeerModel().peers,
                             from ? int(from->writtenUnix) : 0, 1000 + round * 100000);
    };
    size_t linesReadBack = 0, tornTails = 0;
    for (int round = 1; round <= rounds; ++round) {
        killMidWrite(
            writers,
            [&](int w) -> std::function<bool()> {
                auto script = std::make_shared<JournalScript>(scriptFor(round, w));
                auto writer = std::make_shared<MapWriter>(dirs[size_t(w)], std::chrono::milliseconds(0),
                                                          MapWriter::Clock{},
                                                          [script] { return int64_t(script->step); });
                if (left[size_t(w)]) writer->goOnFrom(*left[size_t(w)]);
                return [script, writer] { return script->write(*writer).has_value(); };
            },
            pause);
        ASSERT_FALSE(HasFatalFailure());
        for (int w = 0; w < writers; ++w) {
            auto back = readNetworkMap(dirs[size_t(w)], key, "wg0");
            ASSERT_TRUE(back && *back) << "round " << round << ": " << (back ? "no map" : back.error().text);
            const NetworkMap& map = **back;
            // The same steps without files, to the one the map read back names: one this
            // round's writer took (it wrote at least one).
            JournalScript replay = scriptFor(round, w);
            ASSERT_GT(map.writtenUnix, replay.step) << "round " << round << ", writer " << w;
            while (replay.step < map.writtenUnix) (void)replay.nextWrite();
            ASSERT_EQ(peersOf(map.peers), replay.model.peers)
                << "round " << round << ", writer " << w << ": not the map of step " << map.writtenUnix;
            linesReadBack += map.onDisk.journalLines;
            struct stat st{};
            ASSERT_EQ(::stat((dirs[size_t(w)] + "/network.journal").c_str(), &st), 0);
            if (size_t(st.st_size) > map.onDisk.journalBytes) ++tornTails;
            left[size_t(w)] = map;
        }
    }
    // The rounds did what they are for: lines were read back, and some were left torn.
    EXPECT_GT(linesReadBack, 0u);
    RecordProperty("lines_read_back", int(linesReadBack));
    RecordProperty("torn_tails", int(tornTails));
}

// An agent for wg0 on the in-memory WireGuard client and the recording runner (where `ip link
// add` makes the device), keeping its state in `dir`.
std::shared_ptr<Agent> keptAgent(const KeyPair& keys, const std::shared_ptr<testing::HostEvents>& events,
                                 const std::string& dir) {
    auto fake = std::make_unique<testing::FakeWireGuard>(events);
    auto* wg = fake.get();
    auto runner = std::make_shared<testing::RecordingRunner>(events);
    runner->respond = [wg](const std::string& line) -> Result<void> {
        if (line == "ip link add wg0 type wireguard") wg->addDevice("wg0");
        return {};
    };
    Options options;
    options.runner = runner;
    options.readRoutes = [runner] { return runner->readTable(); };
    auto agent = std::make_shared<Agent>("127.0.0.1:1", "node-1", "wg0", keys.privateKey, keys.publicKey,
                                         std::move(fake), options);
    agent->settings.stateDir = dir;
    return agent;
}

// A start from the kept map sets the interface up as a registration does: with WGNODE_MTU, the
// MTU too, after the key and before the address (without self-heal nothing puts it back later).
TEST_F(StateDirTest, AStartFromTheMapSetsTheMtu) {
    ASSERT_TRUE(prepareStateDir(dir_));
    auto keys = generateKeyPair();
    ASSERT_TRUE(keys);
    NetworkMap map = sampleMap(2);
    map.publicKey = keys->publicKey;
    ASSERT_TRUE(writeFileAtomically(joinPath(dir_, NetworkMapFile), serialize(map)));

    auto events = std::make_shared<testing::HostEvents>();
    testing::LogCapture logs;
    auto agent = keptAgent(*keys, events, dir_);
    agent->settings.mtu = 1380;
    ASSERT_TRUE(agent->openStateDir());

    const auto lines = events->take();
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    const auto mtu = at("ip link set dev wg0 mtu 1380");
    ASSERT_LT(size_t(mtu), lines.size()) << ::testing::PrintToString(lines);
    EXPECT_LT(at("ip addr replace 10.100.0.7/24 dev wg0"), lines.end() - lines.begin());
    EXPECT_GT(at("ip addr replace 10.100.0.7/24 dev wg0"), mtu);
}

// The agent keeps the map as its lists change it: what is read back after each list is the
// desired peers, whether the list went out as a journal line or whole, across restarts from the
// map, through additions, removals (pruning), new endpoints and keepalives, and allowed IPs that
// move from one peer to another (which changes a peer the list entry does not name).
TEST_F(StateDirTest, TheAgentsMapFollowsItsDesiredPeers) {
    ASSERT_TRUE(prepareStateDir(dir_));
    auto keys = generateKeyPair();
    ASSERT_TRUE(keys);
    auto events = std::make_shared<testing::HostEvents>();
    testing::LogCapture logs;
    std::shared_ptr<Agent> agent;
    auto start = [&] {
        agent = keptAgent(*keys, events, dir_);
        agent->settings.prunePeers = true;
        agent->settings.pruneDelay = std::chrono::seconds(0);
        agent->desired.keepPeers = true;
        return agent->openStateDir();
    };
    // The desired peers in the map's record form.
    auto desiredRecords = [&] {
        std::vector<types::Peer> peers;
        for (const auto& [key, want] : agent->desired.peers.peers()) {
            types::Peer p;
            p.PublicKey = bytesToHex(key.data(), key.size());
            for (const auto& prefix : want.allowedIps) p.AllowedIPs.push_back(prefix.toString());
            if (want.endpoint) p.Endpoint = want.endpoint->toString();
            p.KeepAlive = want.keepalive.value_or(0);
            peers.push_back(p);
        }
        return peersOf(peers);
    };
    auto onDisk = [&]() -> std::optional<NetworkMap> {
        auto m = readNetworkMap(dir_, keys->publicKey, "wg0");
        EXPECT_TRUE(m && *m) << (m ? "no map" : m.error().text);
        if (!m || !*m) return std::nullopt;
        return **m;
    };

    // The controller's view: peer number to its entry.
    struct Entry {
        std::vector<std::string> ips;
        std::string endpoint;
        int keepalive = 0;
    };
    std::map<int, Entry> mesh;
    int nextPeer = 1;
    auto addPeer = [&] {
        const int n = nextPeer++;
        mesh[n] = {{fmt::format("10.9.{}.{}/32", n / 250, n % 250 + 1)}, "", 0};
    };
    auto list = [&] {
        std::string text = R"({"type":"peers","payload":[)";
        bool first = true;
        for (const auto& [n, e] : mesh) {
            text += first ? "" : ",";
            first = false;
            text += fmt::format(R"({{"public_key":"{:064x}","allowed_ips":[)", n);
            for (size_t i = 0; i < e.ips.size(); ++i) text += (i ? ",\"" : "\"") + e.ips[i] + "\"";
            text += "]";
            if (!e.endpoint.empty()) text += R"(,"endpoint":")" + e.endpoint + "\"";
            if (e.keepalive) text += fmt::format(R"(,"keep_alive":{})", e.keepalive);
            text += "}";
        }
        return text + "]}";
    };

    ASSERT_FALSE(start());
    for (int i = 0; i < 40; ++i) addPeer();
    agent->handleMessage(
        R"({"type":"register","payload":{"node_id":"node-1","ip":"10.9.0.200","network":"10.9.0.0/16"}})");
    std::mt19937 random(777);
    std::set<std::string> generations;
    uint64_t linesSeen = 0;
    for (int round = 1; round <= 60; ++round) {
        if (round % 15 == 0) {
            ASSERT_TRUE(start()) << "round " << round << ": the kept map was not applied";
            ASSERT_EQ(desiredRecords(), peersOf(onDisk()->peers)) << "round " << round << ": restart";
        }
        const int changes = round % 10 == 0 ? 15 : 1 + int(random() % 3);
        for (int c = 0; c < changes; ++c) {
            auto pick = [&]() -> Entry& {
                auto it = mesh.begin();
                std::advance(it, random() % mesh.size());
                return it->second;
            };
            switch (random() % 5) {
                case 0: addPeer(); break;
                case 1:
                    if (mesh.size() > 5) {
                        auto it = mesh.begin();
                        std::advance(it, random() % mesh.size());
                        mesh.erase(it);
                    }
                    break;
                case 2: pick().endpoint = fmt::format("192.0.2.{}:{}", random() % 250 + 1, 1000 + round); break;
                case 3: pick().keepalive = int(random() % 30); break;
                case 4: {
                    // An allowed IP the controller gives to another peer: when the new holder
                    // comes first in the list, it takes the IP from a peer not yet read.
                    Entry& from = pick();
                    Entry& to = pick();
                    if (from.ips.size() > 1 || (!from.ips.empty() && &from != &to && random() % 2)) {
                        to.ips.push_back(from.ips.back());
                        from.ips.pop_back();
                    }
                    break;
                }
            }
        }
        agent->handleMessage(list());
        ASSERT_TRUE(agent->mapWriter->flush()) << "round " << round;
        auto map = onDisk();
        ASSERT_TRUE(map) << "round " << round;
        ASSERT_EQ(peersOf(map->peers), desiredRecords()) << "round " << round;
        EXPECT_EQ(map->nodeID, "node-1");
        generations.insert(map->onDisk.generation);
        linesSeen += map->onDisk.journalLines;
        // A journal that outgrew the map is folded into it, as the watch does at once.
        if (agent->mapWriter->wantsWhole()) {
            agent->keepNetworkMap();
            ASSERT_TRUE(agent->mapWriter->flush());
            EXPECT_EQ(slurp(dir_ + "/network.journal"), "");
            ASSERT_EQ(peersOf(onDisk()->peers), desiredRecords()) << "round " << round << ": folded";
        }

        // The same list again writes nothing.
        const uint64_t writes = agent->mapWriter->writes();
        agent->handleMessage(list());
        ASSERT_TRUE(agent->mapWriter->flush());
        EXPECT_EQ(agent->mapWriter->writes(), writes) << "round " << round << ": an unchanged list wrote";
    }
    EXPECT_GT(linesSeen, 0u) << "no list went out as a journal line";
    EXPECT_GT(generations.size(), 2u) << "the journal was never folded into a whole map";
}

}  // namespace
}  // namespace wgnode::client
