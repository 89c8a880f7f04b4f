#include "internal/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace wgnode::log {
namespace {

std::mutex seamMutex;
std::function<void(std::string_view)> sinkOverride;
std::function<std::time_t()> clockOverride;

void writeAll(int fd, std::string_view data) {
    // A pipe may take a long record in pieces; a record is still one write whenever the
    // kernel allows it, which is what keeps concurrent records apart.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void writeRaw(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string formatRecord(std::time_t when, std::string_view message) {
    std::tm local{};
    localtime_r(&when, &local);
    std::string record = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                     local.tm_sec);
    // Every control character is written escaped, so that text from the network (a subnet,
    // an error that quotes a reply) can never start a line that reads like a record of its
    // own. That includes a final newline: none of the agent's own messages ends in one, so
    // one there came with a value (a key, a subnet) and would otherwise vanish into the
    // record's end, leaving the operator "invalid hex character: " with nothing after it.
    record.reserve(record.size() + message.size() + 1);
    for (char c : message) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) {
            record.push_back(c);
        } else if (c == '\n') {
            record += "\\n";
        } else if (c == '\r') {
            record += "\\r";
        } else if (c == '\t') {
            record += "\\t";
        } else {
            record += fmt::format("\\x{:02x}", b);
        }
    }
    record.push_back('\n');
    return record;
}

namespace {
std::atomic<uint64_t> recordCount{0};
}  // namespace

uint64_t records() { return recordCount.load(std::memory_order_relaxed); }

void print(std::string_view message) {
    recordCount.fetch_add(1, std::memory_order_relaxed);
    std::function<void(std::string_view)> sink;
    std::time_t now;
    {
        std::lock_guard lock(seamMutex);
        sink = sinkOverride;
        now = clockOverride ? clockOverride() : std::time(nullptr);
    }
    std::string record = formatRecord(now, message);
    if (sink) {
        sink(record);
        return;
    }
    // Serialise writers too: a record longer than PIPE_BUF may be split by the kernel, and
    // no other record may land between its pieces.
    static std::mutex writeMutex;
    std::lock_guard lock(writeMutex);
    writeAll(STDERR_FILENO, record);
}

void printDetail(const Error& error) {
    if (!error.detail.empty()) print(error.detail);
}

std::string formatList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(items[i]);
    }
    out.push_back(']');
    return out;
}

void setSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(seamMutex);
    sinkOverride = std::move(sink);
}

void setClock(std::function<std::time_t()> clock) {
    std::lock_guard lock(seamMutex);
    clockOverride = std::move(clock);
}

}  // namespace wgnode::log
