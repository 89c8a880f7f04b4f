#include "internal/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wgnode::log {
namespace {

class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

constexpr std::time_t kMarch9 = 1709967902;  // 2024-03-09 07:05:02 UTC

TEST(Log, RecordFormat) {
    ZoneGuard utc("UTC0");
    struct Case {
        std::string message;
        std::string record;
    } cases[] = {
        {"Node name: n1", "2024/03/09 07:05:02 Node name: n1\n"},
        {"", "2024/03/09 07:05:02 \n"},
        // Control characters are escaped so that a record stays one line. A final newline
        // too: it came with a value, and the record must still show the value's last character.
        {"invalid hex character: \n", "2024/03/09 07:05:02 invalid hex character: \\n\n"},
        {"\n", "2024/03/09 07:05:02 \\n\n"},
        {"ends with newline\n", "2024/03/09 07:05:02 ends with newline\\n\n"},
        {"two\n\n", "2024/03/09 07:05:02 two\\n\\n\n"},
        {"inner\nline", "2024/03/09 07:05:02 inner\\nline\n"},
        {"a\rb\tc\x1b[31md\x7f\\n", "2024/03/09 07:05:02 a\\rb\\tc\\x1b[31md\\x7f\\n\n"},
        {"utf-8 \xc3\xa9 and \xff stay", "2024/03/09 07:05:02 utf-8 \xc3\xa9 and \xff stay\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatRecord(kMarch9, c.message), c.record);
    // Every control character, each on its own and all in one message: one line each time.
    std::string all;
    for (int c = 0; c < 0x20; ++c) all.push_back(char(c));
    all.push_back('\x7f');
    std::string record = formatRecord(kMarch9, all + "end");
    EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
    EXPECT_EQ(record, "2024/03/09 07:05:02 \\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r"
                      "\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f\\x7fend\n");
    for (int c = 0; c < 0x20; ++c) {
        std::string one = formatRecord(kMarch9, std::string("a") + char(c) + "b");
        EXPECT_EQ(one.find('\n'), one.size() - 1) << c;
        for (char b : one.substr(0, one.size() - 1)) EXPECT_GE(static_cast<unsigned char>(b), 0x20) << c;
    }
    // Single-digit fields get their leading zero; the year keeps four digits.
    EXPECT_EQ(formatRecord(0, "x"), "1970/01/01 00:00:00 x\n");
}

TEST(Log, LocalTimeZone) {
    ZoneGuard zone("XYZ-9");  // nine hours east of UTC
    EXPECT_EQ(formatRecord(kMarch9, "x"), "2024/03/09 16:05:02 x\n");
}

TEST(Log, PrintUsesTheClockAndSink) {
    ZoneGuard utc("UTC0");
    std::vector<std::string> records;
    setClock([] { return kMarch9 + 3600; });
    setSink([&](std::string_view r) { records.emplace_back(r); });
    printf("Received subnet update: {} routes", 3);
    print("Shutting down client...");
    setSink({});
    setClock({});
    EXPECT_EQ(records, (std::vector<std::string>{"2024/03/09 08:05:02 Received subnet update: 3 routes\n",
                                                 "2024/03/09 08:05:02 Shutting down client...\n"}));
}

// Long records from many threads into a pipe (where the kernel splits writes beyond
// PIPE_BUF): every line read back must be one whole record.
TEST(Log, ConcurrentRecordsNeverInterleave) {
    constexpr int kThreads = 8, kRecords = 40;
    constexpr size_t kLength = 70000;  // beyond PIPE_BUF and a default pipe's capacity

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    ::close(fds[1]);

    std::string captured;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
            if (n > 0) captured.append(buf, static_cast<size_t>(n));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            char fill = static_cast<char>('a' + t);
            for (int i = 0; i < kRecords; ++i) print(fmt::format("T{} {} {}", t, i, std::string(kLength, fill)));
        });
    }
    for (auto& w : writers) w.join();
    ::dup2(savedStderr, STDERR_FILENO);  // closes the last write end: the reader sees EOF
    ::close(savedStderr);
    reader.join();
    ::close(fds[0]);

    // Each line: "2024/03/09 07:05:02 T<t> <i> " and then the fill, all the thread's own
    // letter. Anything from another record inside it breaks one of these checks.
    auto datePrefix = [](std::string_view line) {
        constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
        if (line.size() < shape.size()) return false;
        for (size_t i = 0; i < shape.size(); ++i) {
            bool digit = line[i] >= '0' && line[i] <= '9';
            if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
        }
        return true;
    };
    std::map<int, int> next;  // per thread, the records come in order
    std::istringstream lines(captured);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(datePrefix(line)) << "mixed record: " << line.substr(0, 80);
        int t = -1, i = -1, fillAt = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + 20, "T%d %d %n", &t, &i, &fillAt), 2) << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        EXPECT_EQ(i, next[t]++);
        size_t fill = 20 + static_cast<size_t>(fillAt);
        EXPECT_EQ(line.size() - fill, kLength);
        EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + t), fill), std::string::npos);
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace wgnode::log
