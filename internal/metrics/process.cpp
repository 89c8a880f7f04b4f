#include "internal/metrics/process.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace wgnode::metrics {

namespace {

// The time the host booted, Unix seconds ("btime" of /proc/stat).
long long bootTime() {
    std::ifstream stat("/proc/stat");
    std::string key;
    long long value = 0;
    while (stat >> key) {
        if (key == "btime" && stat >> value) return value;
        stat.ignore(1 << 20, '\n');
    }
    return -1;
}

}  // namespace

double processStartTime() {
    // Field 22 of /proc/self/stat: clock ticks from boot to this process's start. The command
    // name (field 2) may hold blanks and parentheses, so counting starts after its last ')'.
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long long boot = bootTime();
    if (close != std::string::npos && hz > 0 && boot >= 0) {
        std::istringstream fields(text.substr(close + 1));
        std::string field;
        // After the name: state is field 3, so starttime is the 20th word from here.
        for (int i = 3; i <= 22 && fields >> field; ++i) {
            if (i == 22) return double(boot) + std::stod(field) / double(hz);
        }
    }
    // Without /proc: the first call comes while the agent starts, which is near enough.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace wgnode::metrics
