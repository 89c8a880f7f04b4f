// The readers' snapshot of the device: when a reader reads the device itself, and when it
// takes what the writers published.
#include "internal/status/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace wgnode::status {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceSnapshotHolder::Clock;

wgctrl::Device deviceWith(size_t peers, uint8_t secret = 0) {
    wgctrl::Device d;
    d.name = "wg0";
    d.listenPort = 51820;
    d.privateKey.fill(secret);
    for (size_t i = 0; i < peers; ++i) {
        wgctrl::Peer p;
        p.publicKey.fill(uint8_t(i + 1));
        p.presharedKey.fill(secret);
        p.lastHandshakeSeconds = 1000 + int64_t(i);
        d.peers.push_back(p);
    }
    return d;
}

// A clock the test moves, and a read that counts itself and gives `peers` peers.
struct Fixture {
    std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
    DeviceSnapshotHolder holder{[this] { return Clock::time_point(Clock::duration(ticks.load())); }};
    std::atomic<int> reads{0};
    std::atomic<size_t> peers{1};
    DeviceSnapshotHolder::Read read = [this]() -> Result<wgctrl::Device> {
        ++reads;
        return deviceWith(peers);
    };

    void advance(Clock::duration d) { ticks += d.count(); }
    size_t shownPeers() { return holder.current(read)->device->peers.size(); }
};

TEST(DeviceSnapshot, AReaderReadsOnlyWhatIsTooOldOrOutdated) {
    struct Step {
        const char* what;
        std::function<void(Fixture&)> before;
        int reads;  // the device reads the next request makes
    };
    const std::vector<Step> steps = {
        {"the first request reads", [](Fixture&) {}, 1},
        {"at once: the snapshot", [](Fixture&) {}, 0},
        {"just under the age limit: the snapshot", [](Fixture& f) { f.advance(DeviceSnapshotHolder::MaxAge - 1ms); }, 0},
        {"at the limit: a read", [](Fixture& f) { f.advance(1ms); }, 1},
        {"a change the agent did not read back: a read", [](Fixture& f) { f.holder.outdate(); }, 1},
        {"then the snapshot again", [](Fixture& f) { f.advance(1s); }, 0},
        {"a writer's read: taken as it is", [](Fixture& f) { f.advance(4s); f.holder.publish(deviceWith(3)); }, 0},
        {"and it is as fresh as its publication", [](Fixture& f) { f.advance(DeviceSnapshotHolder::MaxAge - 1ms); }, 0},
        {"a writer's read, then a change: a read", [](Fixture& f) { f.holder.publish(deviceWith(3)); f.holder.outdate(); }, 1},
    };
    Fixture f;
    for (const auto& step : steps) {
        step.before(f);
        const int before = f.reads;
        (void)f.holder.current(f.read);
        EXPECT_EQ(f.reads - before, step.reads) << step.what;
    }
}

TEST(DeviceSnapshot, HoldsNoSecretAndTellsItsAge) {
    Fixture f;
    (void)f.holder.current(f.read);  // a reader came: what is published is kept
    f.advance(2s);
    const auto published = Clock::time_point(Clock::duration(f.ticks.load()));
    f.holder.publish(deviceWith(2, 0xAA));
    f.advance(3s);
    const auto shown = f.holder.current(f.read);
    ASSERT_TRUE(shown->device);
    EXPECT_EQ(f.reads, 1);
    EXPECT_EQ(shown->readAt, published);
    EXPECT_EQ(shown->device->peers.size(), 2u);
    EXPECT_EQ(shown->device->privateKey, wgctrl::Key{});
    for (const auto& p : shown->device->peers) EXPECT_EQ(p.presharedKey, wgctrl::Key{});
    EXPECT_EQ(shown->device->listenPort, 51820);

    // A read that fails is shown as such, and is as old as any other.
    f.advance(DeviceSnapshotHolder::MaxAge);
    const auto failed = f.holder.current([] () -> Result<wgctrl::Device> { return fail("no such device", 19); });
    EXPECT_FALSE(failed->device);
    EXPECT_EQ(failed->error, "no such device");
    EXPECT_FALSE(f.holder.current(f.read)->device) << "a failed read is the snapshot for its time too";
}

// Nobody reads: a writer's read is not kept (a big mesh's rows would stay in memory for
// nothing), and the next reader reads the device itself.
TEST(DeviceSnapshot, NotKeptWithoutReaders) {
    Fixture f;
    f.holder.publish(deviceWith(4));
    EXPECT_EQ(f.shownPeers(), 1u);
    EXPECT_EQ(f.reads, 1) << "published before any reader came";
    f.advance(DeviceSnapshotHolder::KeepUnread);
    f.holder.publish(deviceWith(4));
    f.advance(1s);
    EXPECT_EQ(f.shownPeers(), 1u);
    EXPECT_EQ(f.reads, 2) << "published after the readers went away";
    f.advance(DeviceSnapshotHolder::KeepUnread - 1s);
    f.holder.publish(deviceWith(4));
    EXPECT_EQ(f.shownPeers(), 4u);
    EXPECT_EQ(f.reads, 2) << "a reader came within the time";
}

// A reader's read that began before a writer published does not replace the writer's.
TEST(DeviceSnapshot, AnOlderReadDoesNotReplaceANewerPublication) {
    Fixture f;
    (void)f.holder.current(f.read);
    f.advance(DeviceSnapshotHolder::MaxAge);
    f.peers = 7;
    const auto shown = f.holder.current([&]() -> Result<wgctrl::Device> {
        f.advance(1s);
        f.holder.publish(deviceWith(2));  // a list applied while the reader read
        return deviceWith(f.peers);
    });
    EXPECT_EQ(shown->device->peers.size(), 2u);
    EXPECT_EQ(f.shownPeers(), 2u);
    EXPECT_EQ(f.reads, 1);
}

// Many readers at once on a snapshot that is too old, or with none yet: one device read.
TEST(DeviceSnapshot, ConcurrentReadersShareOneRead) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "a stale snapshot held" : "none held yet");
        Fixture f;
        if (held) {
            (void)f.holder.current(f.read);
            f.advance(DeviceSnapshotHolder::MaxAge + 1s);
            f.peers = 5;
        }
        const int readsBefore = f.reads;
        std::mutex mutex;
        std::condition_variable cond;
        bool reading = false, release = false;
        // The read in progress waits until the test lets it go: every other reader asks meanwhile.
        DeviceSnapshotHolder::Read slow = [&]() -> Result<wgctrl::Device> {
            std::unique_lock lock(mutex);
            reading = true;
            cond.notify_all();
            cond.wait(lock, [&] { return release; });
            return f.read();
        };
        constexpr int kReaders = 8;
        std::vector<size_t> shown(kReaders);
        std::vector<std::thread> threads;
        threads.emplace_back([&] { shown[0] = f.holder.current(slow)->device->peers.size(); });
        {
            std::unique_lock lock(mutex);
            cond.wait(lock, [&] { return reading; });
        }
        std::atomic<int> answered{0};
        for (int i = 1; i < kReaders; ++i)
            threads.emplace_back([&, i] {
                shown[size_t(i)] = f.holder.current(slow)->device->peers.size();
                ++answered;
            });
        if (held) {
            // They are answered from the held snapshot while the read goes on.
            while (answered < kReaders - 1) std::this_thread::sleep_for(1ms);
        } else {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(answered, 0) << "with nothing held, the others wait for the read";
        }
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        cond.notify_all();
        for (auto& t : threads) t.join();
        EXPECT_EQ(f.reads - readsBefore, 1);
        EXPECT_EQ(shown[0], held ? 5u : 1u);
        for (int i = 1; i < kReaders; ++i) EXPECT_EQ(shown[size_t(i)], 1u) << i;
        EXPECT_EQ(f.shownPeers(), held ? 5u : 1u);
        EXPECT_EQ(f.reads - readsBefore, 1);
    }
}

}  // namespace
}  // namespace wgnode::status
