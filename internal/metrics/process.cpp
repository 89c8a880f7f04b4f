#include "internal/metrics/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wgnode::metrics {

namespace {

// The whole of a /proc file (its size is unknown until read). Read with plain calls, not
// iostreams: these two files are all the agent reads that way, and a stream would link
// libstdc++'s whole locale machinery into the static binary (some 0.4 MB) for them.
std::optional<std::string> readProcFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<long long> number(std::string_view word) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The blank-separated words of text, one at a time.
struct Words {
    std::string_view rest;
    std::optional<std::string_view> next() {
        const auto start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        return word;
    }
};

// The time the host booted, Unix seconds ("btime" of /proc/stat).
long long bootTime() {
    const auto stat = readProcFile("/proc/stat");
    if (!stat) return -1;
    std::string_view text = *stat;
    while (!text.empty()) {
        const auto eol = std::min(text.find('\n'), text.size());
        Words line{text.substr(0, eol)};
        text.remove_prefix(std::min(eol + 1, text.size()));
        if (line.next() != "btime") continue;
        if (const auto word = line.next())
            if (const auto value = number(*word)) return *value;
        return -1;
    }
    return -1;
}

}  // namespace

double processStartTime() {
    // Field 22 of /proc/self/stat: clock ticks from boot to this process's start. The command
    // name (field 2) may hold blanks and parentheses, so counting starts after its last ')'.
    const auto text = readProcFile("/proc/self/stat");
    const auto close = text ? text->rfind(')') : std::string::npos;
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long long boot = bootTime();
    if (close != std::string::npos && hz > 0 && boot >= 0) {
        Words fields{std::string_view(*text).substr(close + 1)};
        // After the name: state is field 3, so starttime is the 20th word from here.
        for (int i = 3; i <= 22; ++i) {
            const auto field = fields.next();
            if (!field) break;
            if (i == 22) {
                if (const auto ticks = number(*field)) return double(boot) + double(*ticks) / double(hz);
                break;
            }
        }
    }
    // Without /proc: the first call comes while the agent starts, which is near enough.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace wgnode::metrics
