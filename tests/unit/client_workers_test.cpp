// The two workers with short injected periods: the status worker's fixed schedule and its
// single pending tick, and the receive loop's read-error, wait and reconnect cycle.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_conn.h"
#include "tests/unit/client_agent_fixture.h"

namespace wgnode::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const std::string updateText = R"({"type":"update","payload":{"node_id":"node-1"}})";

class Workers : public AgentTest {
protected:
    void start(std::chrono::milliseconds period, std::chrono::milliseconds reconnectDelay = 5000ms) {
        client::Options options;
        options.updatePeriod = period;
        options.reconnectDelay = reconnectDelay;
        options.dialTimeout = 2000ms;
        makeAgent(options);
        wg->addDevice("wg0");
        conn = std::make_shared<FakeConn>();
        agent->setConn(conn);
    }
    void registerNode() {
        receive(R"({"type":"register","payload":{"node_id":"node-1","ip":"10.0.0.5","peers":[]}})");
        logs.take();
    }
    // Runs the status worker on its own thread, noting when it began.
    void runUpdateRoutine() {
        begun = Clock::now();
        worker = std::thread([agent = agent] { agent->updateRoutine(); });
    }
    void TearDown() override {
        openGate();
        agent->stop();
        if (worker.joinable()) worker.join();
    }
    // A gate that holds the first write until the test opens it.
    void holdFirstWrite() {
        conn->onWrite = [this](const std::string&) -> Result<void> {
            std::unique_lock lock(gateMutex);
            if (++gateCalls == 1) gate.wait(lock, [&] { return gateOpen; });
            return {};
        };
    }
    void openGate() {
        {
            std::lock_guard lock(gateMutex);
            gateOpen = true;
        }
        gate.notify_all();
    }
    double msSinceBegun(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - begun).count(); }

    std::shared_ptr<FakeConn> conn;
    std::thread worker;
    Clock::time_point begun;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool gateOpen = false;
    size_t gateCalls = 0;
};

TEST_F(Workers, StatusUpdatesKeepAFixedSchedule) {
    start(100ms);
    registerNode();
    runUpdateRoutine();
    ASSERT_TRUE(conn->waitForWrites(3, 3000ms));
    auto writes = conn->writes();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].payload, updateText);
        double at = msSinceBegun(writes[i].at);
        // Never early; the slack above only absorbs a busy machine's scheduling delay.
        EXPECT_GE(at, 100.0 * (i + 1));
        EXPECT_LT(at, 100.0 * (i + 1) + 400);
    }
    EXPECT_EQ(logs.take(), Lines{});
}

TEST_F(Workers, AdvertisedEndpointGoesInRegisterAndUpdate) {
    start(50ms);
    agent->settings.endpoint = "[2001:db8::1]:51900";
    ASSERT_TRUE(agent->registerNode(conn).has_value());
    registerNode();
    agent->sendUpdate();
    auto writes = conn->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].payload, R"({"type":"register","payload":{"node_name":"node-1","public_key":")" +
                                     agent->publicKey +
                                     R"(","endpoint":"[2001:db8::1]:51900","is_subnet_router":false}})");
    EXPECT_EQ(writes[1].payload, R"({"type":"update","payload":{"node_id":"node-1","endpoint":"[2001:db8::1]:51900"}})");
}

TEST_F(Workers, SilentWithoutNodeId) {
    start(20ms);
    runUpdateRoutine();
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(conn->writes().empty());
    EXPECT_EQ(logs.take(), Lines{});
    // A reply without a node ID silences them again after they began.
    registerNode();
    ASSERT_TRUE(conn->waitForWrites(1, 2000ms));
    receive(R"({"type":"register","payload":{"ip":"10.0.0.5","peers":[]}})");
    size_t before = conn->writes().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_LE(conn->writes().size(), before + 1);  // at most one send already under way
}

TEST_F(Workers, ASlowSendLeavesOneTickWaitingAndDropsTheRest) {
    start(400ms);
    registerNode();
    // The first send blocks from about 400 ms to 1800 ms; the ticks at 800, 1200 and 1600
    // fall due meanwhile. One is served at once, the others are lost, and the schedule holds.
    holdFirstWrite();
    runUpdateRoutine();
    ASSERT_TRUE(conn->waitForWrites(1, 3000ms));
    std::this_thread::sleep_until(begun + 1800ms);
    auto released = Clock::now();
    openGate();
    ASSERT_TRUE(conn->waitForWrites(4, 4000ms));
    auto writes = conn->writes();
    double servedAfterRelease = std::chrono::duration<double, std::milli>(writes[1].at - released).count();
    // The waiting tick is served at once; the lost ones are not made up (a queue would send
    // three at once); the next send keeps to the 400 ms grid (2000), not release + 400.
    EXPECT_LT(servedAfterRelease, 180.0);
    EXPECT_GE(msSinceBegun(writes[2].at), 2000.0);
    EXPECT_LT(msSinceBegun(writes[2].at), 2180.0);
    EXPECT_GE(msSinceBegun(writes[3].at), 2400.0);
}

TEST_F(Workers, FailedSendIsLoggedAndNotRetriedEarly) {
    start(100ms);
    registerNode();
    conn->onWrite = [](const std::string&) -> Result<void> { return fail("websocket: close sent"); };
    runUpdateRoutine();
    ASSERT_TRUE(conn->waitForWrites(2, 2000ms));
    auto writes = conn->writes();
    EXPECT_GE(msSinceBegun(writes[1].at), 200.0);
    auto lines = logs.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Failed to send update: websocket: close sent");
}

TEST_F(Workers, StopEndsTheStatusWorkerWithoutWaitingForItsPeriod) {
    start(60000ms);
    runUpdateRoutine();
    auto before = Clock::now();
    agent->stop();
    worker.join();
    EXPECT_LT(Clock::now() - before, 1000ms);
    EXPECT_TRUE(conn->closed());
    EXPECT_TRUE(wg->closed);
}

TEST_F(Workers, ReadErrorsWaitThenReconnectWithoutLimit) {
    start(60000ms, 150ms);
    conn->push(R"({"type":"pong"})");
    conn->push(R"({"type":"peers","payload":[]})");
    conn->failReads("websocket: close 1001 (going away): bye");
    // Nothing listens on port 1 of the loopback address, so every reconnection fails.
    auto begunLoop = Clock::now();
    std::thread loop([agent = agent] { agent->handleMessages(); });
    auto deadline = begunLoop + 3000ms;
    Lines lines;
    while (Clock::now() < deadline) {
        auto more = logs.take();
        lines.insert(lines.end(), more.begin(), more.end());
        size_t reconnects = std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.starts_with("Failed to reconnect: "); });
        if (reconnects >= 2) break;
        std::this_thread::sleep_for(10ms);
    }
    agent->stop();
    loop.join();
    EXPECT_GE(Clock::now() - begunLoop, 300ms);  // two full waits
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Updated 0 peers");
    EXPECT_EQ(lines[1], "WebSocket read error: websocket: close 1001 (going away): bye");
    EXPECT_TRUE(lines[2].starts_with("Failed to reconnect: ")) << lines[2];
    // The failed connection is still current: the same error, then the next attempt.
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_TRUE(lines[4].starts_with("Failed to reconnect: ")) << lines[4];
}

TEST_F(Workers, StopDuringTheWaitDoesNotReconnect) {
    // The stop comes once the read error is logged, so well inside the 1 s wait that follows
    // it however slowly the loop got going.
    start(60000ms, 1000ms);
    conn->failReads("websocket: close 1006 (abnormal closure): unexpected EOF");
    std::thread loop([agent = agent] { agent->handleMessages(); });
    for (auto deadline = Clock::now() + 5000ms; logs.lines().empty() && Clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    agent->stop();
    loop.join();
    EXPECT_EQ(logs.take(), Lines{"WebSocket read error: websocket: close 1006 (abnormal closure): unexpected EOF"});
    EXPECT_EQ(agent->currentConn(), conn);
}

}  // namespace
}  // namespace wgnode::testing
