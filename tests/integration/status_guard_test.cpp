// The agent's status socket in a network namespace of this process: one agent per interface
// name, a holder that does not answer and one that is not root, and a caller that is not root.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "internal/client/agent.h"
#include "internal/client/client.h"
#include "internal/status/socket.h"
#include "tests/support/client_fakes.h"
#include "tests/support/netns.h"

namespace wgnode::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr uid_t kNobody = 65534;

std::shared_ptr<client::Agent> makeAgent(const std::string& interfaceName) {
    auto events = std::make_shared<HostEvents>();
    client::Options options;
    options.runner = std::make_shared<RecordingRunner>(events);
    auto keys = client::generateKeyPair();
    return std::make_shared<client::Agent>("127.0.0.1:1", "node", interfaceName, keys->privateKey, keys->publicKey,
                                           std::make_unique<FakeWireGuard>(events), options);
}

Result<void> serve(client::Agent& agent) {
    flag::Settings settings;
    settings.status = true;
    return agent.serveStatus(settings, false, {});
}

// Runs `body` in a child process as nobody; gives its exit status.
template <typename Body>
int asNobody(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(StatusGuard, OneAgentPerInterfaceName) {
    auto first = makeAgent("wgs0");
    ASSERT_TRUE(serve(*first).has_value());

    auto answer = status::ask("wgs0", status::Request::Json, 5s);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    const auto j = nlohmann::json::parse(*answer);
    EXPECT_EQ(j["interface"], "wgs0");
    EXPECT_EQ(j["connected"], false);
    EXPECT_EQ(j["config_source"], "none");
    EXPECT_EQ(j["public_key"], first->publicKey);
    EXPECT_TRUE(j["listen_port"].is_null());
    EXPECT_TRUE(j["interface_error"].is_string()) << "no such interface in this namespace";
    EXPECT_EQ(j["peers"], nlohmann::json::array());

    auto second = makeAgent("wgs0");
    auto refused = serve(*second);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, client::AnotherAgent);
    EXPECT_EQ(refused.error().text, "another wgnode is running for interface wgs0");
    EXPECT_TRUE(status::ask("wgs0", status::Request::Ping, 5s).has_value()) << "the first stopped answering";

    // Another name is another interface.
    auto other = makeAgent("wgs1");
    EXPECT_TRUE(serve(*other).has_value());

    // The name goes with its holder.
    first.reset();
    auto third = makeAgent("wgs0");
    EXPECT_TRUE(serve(*third).has_value());
}

TEST(StatusGuard, ASilentHolderKeepsTheAgentOut) {
    auto held = status::listen("wgs2");  // listens, never answers
    ASSERT_TRUE(held.has_value());
    auto agent = makeAgent("wgs2");
    const auto started = Clock::now();
    auto refused = serve(*agent);
    const auto waited = Clock::now() - started;
    ::close(*held);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, client::AnotherAgent);
    EXPECT_EQ(refused.error().text, "another process holds the status socket for interface wgs2 and does not answer");
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6s);
}

TEST(StatusGuard, ANonRootHolderIsNeitherAskedNorObeyed) {
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
        auto fd = status::listen("wgs3");
        char c = fd ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    auto asked = status::ask("wgs3", status::Request::Ping, 5s);
    EXPECT_FALSE(asked.has_value());
    if (!asked) {
        EXPECT_EQ(asked.error().code, status::NotRoot) << asked.error().text;
    }

    LogCapture logs;
    auto agent = makeAgent("wgs3");
    EXPECT_TRUE(serve(*agent).has_value()) << "a squatter kept the agent out";
    EXPECT_EQ(agent->statusServer, nullptr);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Warning: the status socket for interface wgs3 is held by uid 65534 (pid "))
        << lines[0];

    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(StatusGuard, ACallerThatIsNotRootGetsNothing) {
    auto agent = makeAgent("wgs4");
    ASSERT_TRUE(serve(*agent).has_value());
    const int code = asNobody([] {
        auto a = status::address("wgs4");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->length) != 0) return 2;
        (void)!::send(fd, "json\n", 5, MSG_NOSIGNAL);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;  // closed without a byte
    });
    EXPECT_EQ(code, 0) << "2: could not connect, 3: got an answer or no close";
    EXPECT_TRUE(status::ask("wgs4", status::Request::Ping, 5s).has_value()) << "root is still answered";
}

}  // namespace
}  // namespace wgnode::testing
