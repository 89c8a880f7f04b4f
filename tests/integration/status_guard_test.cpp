// The agent's status socket in a network namespace of this process: one agent per interface
// name, a holder that does not answer and one that is not root, and a caller that is not root.
// Then the real binary, on wireguard-go and a scripted controller: the lock that keeps a
// second agent off an interface whatever the settings, and a user without privileges who
// takes the status socket's name (listening, or with a queue it keeps full) and so can
// neither keep the agent out nor let a second one in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/client/agent.h"
#include "internal/client/client.h"
#include "internal/status/socket.h"
#include "tests/support/client_fakes.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace wgnode::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The initialiser runs during static initialisation, so the environment is registered before the
// first test starts. The googletest framework owns the object from then on, and nothing here may
// delete it.
const auto* privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr uid_t kNobody = 65534;

// A fake backend and a recording runner stand in for WireGuard and for host commands, and both
// share one event log. The interface therefore need not exist; here the name matters for the
// status socket.
std::shared_ptr<client::Agent> makeAgent(const std::string& interfaceName) {
    auto events = std::make_shared<HostEvents>();
    client::Options options;
    options.runner = std::make_shared<RecordingRunner>(events);
    auto keys = client::generateKeyPair();
    return std::make_shared<client::Agent>("127.0.0.1:1", "node", interfaceName, keys->privateKey, keys->publicKey,
                                           std::make_unique<FakeWireGuard>(events), options);
}

// Success does not prove that a socket is being served: with a holder that is not root the call
// also succeeds and leaves `statusServer` null. A test that cares has to check both.
Result<void> serve(client::Agent& agent) {
    flag::Settings settings;
    settings.status = true;
    return agent.serveStatus(settings, false, {});
}

// Runs `body` in a child process as nobody; gives its exit status.
template <typename Body>
int asNobody(Body body) {
    // The child leaves through `_exit`, so it neither runs the parent's exit handlers nor flushes
    // copied stdio buffers, and it never returns into the test runner.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first and the uid last, because after `setuid` the process may no longer
        // change its groups. Code 90 keeps a failed drop apart from the results of `body`.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so it is reported as 99, which no body here
    // returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(StatusGuard, OneAgentPerInterfaceName) {
    auto first = makeAgent("wgs0");
    ASSERT_TRUE(serve(*first).has_value());

    // `ask` blocks this thread, so the agent has to answer from another one after `serveStatus`
    // has returned.
    auto answer = status::ask("wgs0", status::Request::Json, 5s);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    const auto j = nlohmann::json::parse(*answer);
    EXPECT_EQ(j["interface"], "wgs0");
    // Nothing has dialled the controller or received a configuration, so the answer describes an
    // agent that has only its keys and its interface name.
    EXPECT_EQ(j["connected"], false);
    EXPECT_EQ(j["config_source"], "none");
    EXPECT_EQ(j["public_key"], first->publicKey);
    EXPECT_TRUE(j["listen_port"].is_null());
    EXPECT_TRUE(j["interface_error"].is_string()) << "no such interface in this namespace";
    EXPECT_EQ(j["peers"], nlohmann::json::array());

    // `first` must still be alive here, since it is the running holder that causes the refusal.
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
    // This succeeds only if destroying the first agent gave up the name before `reset` returned;
    // there is no retry or pause in between.
    auto third = makeAgent("wgs0");
    EXPECT_TRUE(serve(*third).has_value());
}

// The kernel completes connections to a listening socket without an `accept`, so the agent gets
// through and then waits for an answer. The holder runs as root, which is why its silence leads to
// a refusal and not to a warning.
TEST(StatusGuard, ASilentHolderKeepsTheAgentOut) {
    auto held = status::listen("wgs2");  // listens, never answers
    ASSERT_TRUE(held.has_value());
    auto agent = makeAgent("wgs2");
    const auto started = Clock::now();
    auto refused = serve(*agent);
    // Taken before any assertion, so that only the call itself is measured.
    const auto waited = Clock::now() - started;
    ::close(*held);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, client::AnotherAgent);
    EXPECT_EQ(refused.error().text, "another process holds the status socket for interface wgs2 and does not answer");
    // The lower bound shows that the holder was given time to answer, and the upper bound that the
    // wait ends by itself.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6s);
}

TEST(StatusGuard, ANonRootHolderIsNeitherAskedNorObeyed) {
    // `ready` carries one byte from the child once it has tried to listen; `done` carries none and
    // only keeps the child alive. Each side closes the ends it does not use: if the child kept its
    // copy of `done[1]`, its read would never see the end of the pipe.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        // Privileges go before `listen`, because the kernel reports to a connecting peer the
        // credentials the listener had at that call.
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
    // Blocks until the child has reported. If the child exits early, the read returns 0, since the
    // parent has closed its own write end, and the test stops here instead of hanging.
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
    // The agent runs without a status server, as the name stays with the other process.
    EXPECT_EQ(agent->statusServer, nullptr);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Warning: the status socket for interface wgs3 is held by uid 65534 (pid "))
        << lines[0];

    ::close(done[1]);
    ::close(ready[0]);
    // Closing `done[1]` ended the child's read, so this wait finishes and leaves no zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(StatusGuard, ACallerThatIsNotRootGetsNothing) {
    auto agent = makeAgent("wgs4");
    ASSERT_TRUE(serve(*agent).has_value());
    const int code = asNobody([] {
        // The name lies in the abstract socket namespace, where no file permissions apply. Anyone
        // in the network namespace can connect, so turning the caller away is up to the agent.
        auto a = status::address("wgs4");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->length) != 0) return 2;
        (void)!::send(fd, "json\n", 5, MSG_NOSIGNAL);
        // An agent that neither answers nor closes makes `recv` fail after five seconds with
        // another errno, which gives 3 and not a hang.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Closing a Unix stream socket that still holds unread data, here the request, shows up at
        // the peer as ECONNRESET. Depending on whether the agent read it first, either result
        // means that it closed without answering.
        return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;  // closed without a byte
    });
    EXPECT_EQ(code, 0) << "2: could not connect, 3: got an answer or no close";
    EXPECT_TRUE(status::ask("wgs4", status::Request::Ping, 5s).has_value()) << "root is still answered";
}

// Every test gets its own wireguard-go interface and its own scripted controller. The controller
// is driven by lines: it prints `port`, `open` and `recv` lines, and takes `send` commands on its
// input. Helpers consume its output as they read, so their order matters.
class GuardedBinary : public ::testing::Test {
protected:
    void SetUp() override {
        const char* b = std::getenv("WGNODE_BIN");
        ASSERT_NE(b, nullptr);
        bin = b;
        const char* source = std::getenv("WGNODE_SOURCE_DIR");
        static int serial = 0;
        // At most nine characters, well within the 15 that Linux allows for an interface name. For
        // example, pid 1234567 gives "wgg34567a" for the first test in the process and "wgg34567b"
        // for the next.
        ifname = "wgg" + std::to_string(::getpid() % 100000) + char('a' + serial++ % 26);
        wireguard.emplace(std::vector<std::string>{"wireguard-go", "-f", ifname});
        // The control socket appears only once wireguard-go is up, so its path is polled instead
        // of sleeping for a fixed time.
        const auto deadline = Clock::now() + 5s;
        while (::access(("/run/wireguard/" + ifname + ".sock").c_str(), F_OK) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(::access(("/run/wireguard/" + ifname + ".sock").c_str(), F_OK), 0) << "wireguard-go did not start";
        controller.emplace(std::vector<std::string>{
            "/usr/bin/python3", std::string(source ? source : ".") + "/tests/support/scripted_controller.py"});
        auto port = controller->out().next(10s);
        ASSERT_TRUE(port && port->starts_with("port ")) << "scripted controller did not start";
        address = "127.0.0.1:" + port->substr(5);
    }
    void TearDown() override {
        // Agents go first, while the controller and the interface they use still exist. This also
        // runs after a failed SetUp, when some of the optionals may be empty; resetting those does
        // nothing.
        agents.clear();
        squatter.reset();
        controller.reset();
        wireguard.reset();
    }

    // An agent for the interface, with or without the status socket.
    Process& start(const std::string& name, bool status) {
        // The test's and the test runner's WGNODE_* variables are no settings: the agent would
        // warn about each.
        std::vector<std::string> command = {"env", "-u", "NOTIFY_SOCKET"};
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view variable = *entry;
            if (!variable.starts_with("WGNODE_")) continue;
            command.push_back("-u");
            command.emplace_back(variable.substr(0, variable.find('=')));
        }
        // Has to follow the `-u` options, because `env` stops reading options at the first
        // assignment. It also sets the variable again if the loop has just removed an inherited
        // one.
        if (status) command.push_back("WGNODE_STATUS=true");
        for (const std::string& arg : {bin, std::string("-name"), name, std::string("-controller"), address,
                                       std::string("-interface"), ifname})
            command.push_back(arg);
        // Held by pointer so that the returned reference stays valid when a later agent makes the
        // vector grow; tests still use the first agent after starting a second.
        agents.push_back(std::make_unique<Process>(command));
        return *agents.back();
    }
    // The first agent, registered and with the interface set up.
    Process& startConfigured(bool status, std::vector<std::string>* lines) {
        Process& agent = start("first", status);
        // Also takes the first agent's connection out of the output, so that a later `noDial` sees
        // only new ones.
        expect("open ");
        EXPECT_TRUE(expect("recv ").find(R"("type":"register")") != std::string::npos);
        controller->writeLine(R"(send {"type":"register","payload":{"node_id":"id-1","ip":"10.78.0.5","network":"10.78.0.0/16","peers":[]}})");
        EXPECT_TRUE(agent.err().waitFor("WireGuard interface " + ifname + " configured", 10s, lines))
            << ::testing::PrintToString(*lines);
        return agent;
    }
    // A process of nobody's that binds the status socket's name; with `fill`, with a queue of
    // 0 that it fills itself, so that a blocking connect would wait for room.
    void squat(bool fill) {
        // Python reads `\0` as a NUL byte, which puts the name in the abstract namespace. With a
        // backlog of 0 Linux still queues one connection, so the first connect succeeds and a
        // later one raises BlockingIOError. `held` keeps the queued sockets open, and reading
        // stdin keeps the process alive.
        const std::string script =
            "import socket, sys\n"
            "name = b'\\0wgnode/" + ifname + "'\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.bind(name)\n"
            "s.listen(" + (fill ? "0" : "16") + ")\n"
            "held = []\n"
            "while " + (fill ? "True" : "False") + ":\n"
            "    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "    c.setblocking(False)\n"
            "    try:\n"
            "        c.connect(name)\n"
            "    except BlockingIOError:\n"
            "        break\n"
            "    held.append(c)\n"
            "print('full' if held else 'listening', flush=True)\n"
            "sys.stdin.read()\n";
        // `setpriv` replaces itself with Python, so the pid of this process is also the holder's
        // pid, which the tests look for in the warning.
        squatter.emplace(std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                  "/usr/bin/python3", "-c", script});
        // Waiting for this line makes sure that the name is taken before an agent starts.
        auto said = squatter->out().next(10s);
        ASSERT_TRUE(said.has_value()) << "the squatter did not start";
        ASSERT_EQ(*said, fill ? "full" : "listening");
    }
    // Lines that do not match are dropped for good, so calls must follow the order in which the
    // controller prints. On a timeout the test is marked as failed but goes on, with an empty
    // string.
    std::string expect(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto line = controller->out().next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!line) break;
            if (line->starts_with(prefix)) return *line;
        }
        ADD_FAILURE() << "controller never printed " << prefix;
        return {};
    }
    // No new connection reached the controller within `wait`.
    bool noDial(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            // Each read gets only the time that is left, so unrelated lines cannot stretch the
            // wait.
            auto line = controller->out().next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (line && line->starts_with("open ")) return false;
        }
        return true;
    }
    std::string publicKey() { return runOutput({"wg", "show", ifname, "public-key"}); }

    // A second agent for the interface: one line, exit 1, no dial, the first one's key kept.
    void expectRefused(bool status) {
        // Read before the second agent starts, to compare with the key after it has ended.
        const std::string key = publicKey();
        ASSERT_FALSE(key.empty());
        Process& second = start("second", status);
        ASSERT_TRUE(second.waitExit(10s)) << "a second agent runs on " << ifname;
        EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 1) << second.status();
        std::vector<std::string> lines;
        while (auto line = second.err().next(1s)) lines.push_back(*line);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(lines[0].ends_with(" another wgnode is running for interface " + ifname)) << lines[0];
        // Reliable only because `startConfigured` has already consumed the first agent's `open`
        // line.
        EXPECT_TRUE(noDial(300ms)) << "the second agent dialled the controller";
        EXPECT_EQ(publicKey(), key) << "the second agent replaced the interface's key";
    }

    std::string bin, ifname, address;
    std::optional<Process> wireguard, controller, squatter;
    std::vector<std::unique_ptr<Process>> agents;
};

// The first agent has no status socket here, so the refusal cannot come from asking it. The second
// is tried both without and with the setting.
TEST_F(GuardedBinary, ASecondAgentIsRefusedWithoutAnySetting) {
    std::vector<std::string> lines;
    Process& first = startConfigured(false, &lines);
    expectRefused(false);
    expectRefused(true);
    // A zero timeout only polls: it is true if the agent has already ended.
    EXPECT_FALSE(first.waitExit(0ms)) << "the first agent ended";
}

TEST_F(GuardedBinary, AFullQueueOnTheNameKeepsNoAgentOut) {
    squat(true);
    const auto started = Clock::now();
    Process& agent = start("first", true);
    std::vector<std::string> lines;
    auto warned = agent.err().waitFor("Warning: the status socket for interface " + ifname, 10s, &lines);
    ASSERT_TRUE(warned.has_value()) << ::testing::PrintToString(lines);
    EXPECT_NE(warned->find(" is held by uid 65534 (pid " + std::to_string(squatter->pid())), std::string::npos)
        << *warned;
    EXPECT_TRUE(warned->ends_with("not root; wgnode status cannot reach this agent")) << *warned;
    // The squatter never accepts, so a blocking connect would wait for room in its queue; the
    // limit shows that the agent did not.
    EXPECT_LT(Clock::now() - started, 2s) << "the agent waited on the squatter's queue";
    // The agent goes on to dial the controller although it could not have the name.
    expect("open ");
    EXPECT_FALSE(agent.waitExit(0ms)) << "the agent ended";
}

TEST_F(GuardedBinary, AListenerOnTheNameLetsNoSecondAgentIn) {
    squat(false);
    std::vector<std::string> lines;
    Process& first = startConfigured(true, &lines);
    // Guards the access to `lines[0]`. The warning must come first, before the interface is
    // configured.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Warning: the status socket for interface " + ifname + " is held by uid 65534 (pid " +
                            std::to_string(squatter->pid()) + "), not root"),
              std::string::npos)
        << ::testing::PrintToString(lines);
    // The first agent does not own the status name here, so a second one cannot find it there and
    // must still be refused, with the setting and without it.
    expectRefused(true);
    expectRefused(false);
    EXPECT_FALSE(first.waitExit(0ms)) << "the first agent ended";
}

}  // namespace
}  // namespace wgnode::testing
