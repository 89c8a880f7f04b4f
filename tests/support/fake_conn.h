// A scripted controller connection: reads come from a queue (then a sticky error), writes are
// recorded with their start time and can be held at a gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/websocket/websocket.h"

namespace wgnode::testing {

class FakeConn final : public websocket::Conn {
public:
    using Clock = std::chrono::steady_clock;

    struct Write {
        Clock::time_point at;
        std::string payload;
    };

    // Called inside writeText (with the message lock held by the caller); may block or fail.
    std::function<Result<void>(const std::string& payload)> onWrite;

    void push(std::string message) {
        std::lock_guard lock(mutex_);
        inbox_.push_back(std::move(message));
        cond_.notify_all();
    }
    // Every read from now on (once the queue is empty) fails with this text.
    void failReads(std::string text) {
        std::lock_guard lock(mutex_);
        readError_ = std::move(text);
        cond_.notify_all();
    }

    Result<websocket::Message> readMessage() override {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return !inbox_.empty() || readError_ || closed_; });
        if (!inbox_.empty()) {
            websocket::Message m{.binary = false, .data = websocket::Payload(std::string_view(inbox_.front()))};
            inbox_.pop_front();
            return m;
        }
        if (!readError_) readError_ = "use of closed network connection";
        return fail(*readError_);
    }

    Result<void> writeText(std::string_view payload) override {
        {
            std::lock_guard lock(mutex_);
            writes_.push_back({Clock::now(), std::string(payload)});
            cond_.notify_all();
        }
        return onWrite ? onWrite(std::string(payload)) : Result<void>{};
    }

    std::mutex& messageLock() override { return messageLock_; }

    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cond_.notify_all();
    }

    std::vector<Write> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // Waits until at least `n` writes have started or the deadline passes.
    bool waitForWrites(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::mutex messageLock_;
    std::deque<std::string> inbox_;
    std::optional<std::string> readError_;
    bool closed_ = false;
    std::vector<Write> writes_;
};

}  // namespace wgnode::testing
