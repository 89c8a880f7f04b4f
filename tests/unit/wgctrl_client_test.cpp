// The control client's backend order and closing. Order is checked with scripted backends
// (the kernel backend cannot run on this host); closing during a call runs against the real
// userspace backend and a UAPI socket that never answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/wgctrl/backend.h"
#include "internal/wgctrl/wgctrl.h"

namespace {

using namespace wgnode;
using namespace wgnode::wgctrl;

Error noSuchDevice() { return Error{"gone", NoSuchDevice}; }
Error otherError() { return Error{"permission denied", 13}; }

// Answers every call with a fixed result and notes that it was asked.
class Scripted final : public Backend {
public:
    Scripted(std::string id, Result<void> answer, std::vector<std::string>& calls, Result<void> closeAnswer = {})
        : id_(std::move(id)), answer_(std::move(answer)), close_(std::move(closeAnswer)), calls_(calls) {}

    Result<Device> device(std::string_view) override {
        calls_.push_back(id_);
        if (!answer_) return std::unexpected(answer_.error());
        Device d;
        d.name = id_;
        return d;
    }
    Result<void> configure(std::string_view, const Config&) override {
        calls_.push_back(id_);
        return answer_;
    }
    Result<void> close() override {
        calls_.push_back("close " + id_);
        return close_;
    }

private:
    std::string id_;
    Result<void> answer_;
    Result<void> close_;
    std::vector<std::string>& calls_;
};

struct OrderCase {
    const char* what;
    Result<void> kernel, user;
    std::vector<std::string> asked;
    int code;              // 0: success
    const char* answerer;  // which backend's device came back
};

TEST(WgctrlClient, AsksBackendsInOrderAndPassesOnlyNoSuchDevice) {
    const std::vector<OrderCase> cases = {
        {"kernel has it", {}, {}, {"kernel"}, 0, "kernel"},
        {"kernel lacks it", std::unexpected(noSuchDevice()), {}, {"kernel", "user"}, 0, "user"},
        {"kernel error is final", std::unexpected(otherError()), {}, {"kernel"}, 13, nullptr},
        {"user error is final", std::unexpected(noSuchDevice()), std::unexpected(otherError()), {"kernel", "user"}, 13,
         nullptr},
        {"nobody has it", std::unexpected(noSuchDevice()), std::unexpected(noSuchDevice()), {"kernel", "user"},
         NoSuchDevice, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> calls;
        std::vector<std::unique_ptr<Backend>> backends;
        backends.push_back(nullptr);  // an absent kernel family leaves a gap that is skipped
        backends.push_back(std::make_unique<Scripted>("kernel", c.kernel, calls));
        backends.push_back(std::make_unique<Scripted>("user", c.user, calls));
        auto client = makeClient(std::move(backends));

        auto d = client->device("wg0");
        EXPECT_EQ(calls, c.asked);
        EXPECT_EQ(d ? 0 : d.error().code, c.code);
        if (c.answerer) {
            EXPECT_EQ(d->name, c.answerer);
        }
        if (!d && c.code == NoSuchDevice) {
            EXPECT_EQ(d.error().text, "no such device: wg0");
        }

        calls.clear();
        auto r = client->configure("wg0", Config{});
        EXPECT_EQ(calls, c.asked);
        EXPECT_EQ(r ? 0 : r.error().code, c.code);
    }
}

// A streamed list: a backend without the device says so before it takes a peer, so the
// backend that has it gets the whole list.
TEST(WgctrlClient, StreamedListGoesWholeToTheBackendWithTheDevice) {
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<Scripted>("kernel", std::unexpected(noSuchDevice()), calls));
    backends.push_back(std::make_unique<Scripted>("user", Result<void>{}, calls));
    auto client = makeClient(std::move(backends));

    struct Three final : PeerSource {
        std::vector<std::string>& calls;
        PeerConfig peer;
        int left = 3;
        explicit Three(std::vector<std::string>& c) : calls(c) {}
        const PeerConfig* next() override {
            if (left == 0) return nullptr;
            --left;
            calls.push_back("take");
            return &peer;
        }
    } source(calls);
    auto r = client->configureFrom("wg0", Config{}, source);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(calls, (std::vector<std::string>{"kernel", "user", "take", "take", "take", "user"}));
}

TEST(WgctrlClient, CloseStopsAtTheFirstFailureAndEndsUse) {
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<Scripted>("kernel", Result<void>{}, calls, std::unexpected(otherError())));
    backends.push_back(std::make_unique<Scripted>("user", Result<void>{}, calls));
    auto client = makeClient(std::move(backends));

    auto r = client->close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "permission denied");
    EXPECT_EQ(calls, std::vector<std::string>{"close kernel"});

    calls.clear();
    auto d = client->device("wg0");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().code, NoSuchDevice);
    EXPECT_TRUE(calls.empty());
}

// A UAPI socket in a private directory that accepts one connection and never answers nor
// reads, so a get waits for its answer and a big set fills the socket buffers and blocks.
class SilentDaemon {
public:
    SilentDaemon() {
        char tmpl[] = "/tmp/wgctrl-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir_ + "/wgs.sock";
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
        acceptor_ = std::thread([this] {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) peer_ = c;
            accepted_.set_value();
        });
    }
    ~SilentDaemon() {
        shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        if (peer_ >= 0) close(peer_);
        close(fd_);
        std::filesystem::remove_all(dir_);
    }

    bool ok() const { return ok_; }
    // Ends the connection from the daemon's side, so a test that failed does not hang.
    void hangUp() {
        if (peer_ >= 0) shutdown(peer_, SHUT_RDWR);
    }
    const std::string& dir() const { return dir_; }
    std::future<void> accepted() { return accepted_.get_future(); }

private:
    std::string dir_;
    int fd_ = -1;
    int peer_ = -1;
    bool ok_ = false;
    std::promise<void> accepted_;
    std::thread acceptor_;
};

TEST(WgctrlClient, CloseFailsACallInProgressOnAnotherThread) {
    Config big;
    for (int i = 0; i < 20000; ++i) {
        PeerConfig p;
        p.publicKey[0] = static_cast<uint8_t>(i);
        p.publicKey[1] = static_cast<uint8_t>(i >> 8);
        p.persistentKeepaliveSeconds = 25;
        big.peers.push_back(p);
    }
    for (bool isSet : {false, true}) {
        SCOPED_TRACE(isSet ? "set blocked writing" : "get waiting for its answer");
        SilentDaemon daemon;
        ASSERT_TRUE(daemon.ok());
        auto accepted = daemon.accepted();
        std::vector<std::unique_ptr<Backend>> backends;
        backends.push_back(makeUserspaceBackend(daemon.dir()));
        std::shared_ptr<Client> client = makeClient(std::move(backends));

        auto call = std::async(std::launch::async, [&]() -> Result<void> {
            if (isSet) return client->configure("wgs", big);
            auto d = client->device("wgs");
            if (!d) return std::unexpected(d.error());
            return {};
        });
        ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The call is connected and about to block (or blocked); closing must wake it.
        ASSERT_TRUE(client->close());
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            daemon.hangUp();
            FAIL() << "the call was still blocked 10 s after close()";
        }
        auto r = call.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "wireguard control client is closed");
        EXPECT_NE(r.error().code, NoSuchDevice);
    }
}

}  // namespace
