// The relay's cost against the direct path, side by side in a private network namespace
// (root): coturn with a long-term credential, the relay with one peer, and a peer socket that
// echoes what it gets. "direct" is WireGuard's socket talking to the peer's; "relayed" goes
// through the peer's loopback socket, the relay, coturn, and back. Printed: median round trip
// of 128-byte datagrams, and echoed throughput of 1420-byte datagrams with 32 in flight.
//
//   sudo build/bench/bench_relay [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "bench/report.h"
#include "internal/nat/relay.h"
#include "support/process.h"

using namespace wgnode;
using namespace std::chrono_literals;
using benchkit::Clock;

namespace {

int udp(const char* addr, sockaddr_in& bound) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound = {};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &bound.sin_addr);
    benchkit::check(::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0, "bind");
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

sockaddr_in toSa(const netip::Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    std::memcpy(&sa.sin_addr, e.addr.bytes.data(), 4);
    return sa;
}

bool receive(int fd, uint8_t* buf, size_t size, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && ::recv(fd, buf, size, 0) > 0;
}

// Median round trip in ms over `n` ping-pongs to `to`.
double rtt(int fd, const sockaddr_in& to, int n) {
    std::vector<double> samples;
    uint8_t buf[2048], out[128] = {1};
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        ::sendto(fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (receive(fd, buf, sizeof buf, 200)) samples.push_back(benchkit::millis(Clock::now() - t0));
    }
    benchkit::check(samples.size() > size_t(n) * 9 / 10, "too many round trips lost");
    return benchkit::median(samples);
}

// Echoed MB/s with 32 datagrams of 1420 bytes in flight, for `time`.
double throughput(int fd, const sockaddr_in& to, Clock::duration time) {
    uint8_t buf[2048], out[1420] = {2};
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < time) {
        for (int i = 0; i < 32; ++i) ::sendto(fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        for (int i = 0; i < 32 && receive(fd, buf, sizeof buf, 50); ++i) bytes += sizeof out;
    }
    return double(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    benchkit::check(::unshare(CLONE_NEWNET) == 0, "unshare(CLONE_NEWNET) (run as root)");
    using wgnode::testing::runQuiet;
    benchkit::check(runQuiet({"ip", "link", "set", "lo", "up"}) == 0, "lo up");
    for (const char* a : {"10.77.0.1/32", "10.77.0.2/32"})
        benchkit::check(runQuiet({"ip", "addr", "add", a, "dev", "lo"}) == 0, "ip addr add");

    char dir[] = "/tmp/wgnode-relay-bench.XXXXXX";
    benchkit::check(::mkdtemp(dir) != nullptr, "mkdtemp");
    const std::string conf = std::string(dir) + "/turnserver.conf";
    {
        const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string text = fmt::format(
            "listening-ip=10.77.0.1\nrelay-ip=10.77.0.1\nlistening-port=3478\nmin-port=49152\nmax-port=49200\n"
            "lt-cred-mech\nuser=bench:bench-password\nrealm=bench\nallowed-peer-ip=10.77.0.0-10.77.0.255\n"
            "userdb={0}/turndb\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-stdout-log\nlog-file={0}/turn.log\n"
            "pidfile={0}/turn.pid\n",
            dir);
        benchkit::check(::write(fd, text.data(), text.size()) == ssize_t(text.size()), "write config");
        ::close(fd);
    }
    std::optional<wgnode::testing::Process> coturn;
    coturn.emplace(std::vector<std::string>{"turnserver", "-c", conf});
    std::this_thread::sleep_for(1500ms);

    sockaddr_in wgAddr, peerAddr;
    const int wg = udp("127.0.0.1", wgAddr);
    const int peer = udp("10.77.0.2", peerAddr);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[2048];
        while (!stop) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) ::sendto(peer, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });

    netip::Endpoint peerEndpoint{netip::Addr::v4(10, 77, 0, 2), ntohs(peerAddr.sin_port)};
    auto relay = nat::Relay::start({.serverName = "turn:10.77.0.1:3478",
                                    .server = {netip::Addr::v4(10, 77, 0, 1), 3478},
                                    .credentials = {"bench", "bench-password"},
                                    .wireguardPort = ntohs(wgAddr.sin_port),
                                    .tcp = false,
                                    .timing = {}});
    benchkit::check(relay.has_value(), "relay start");
    auto loopbacks = (*relay)->setPeers({{"peer", peerEndpoint}});
    benchkit::check(loopbacks.has_value(), "setPeers");
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !(*relay)->snapshot().peers.at(0).bound;)
        std::this_thread::sleep_for(10ms);
    benchkit::check((*relay)->snapshot().peers.at(0).bound, "channel bound");

    const sockaddr_in direct = peerAddr, relayed = toSa((*loopbacks)[0]);
    benchkit::Timings rtts, rates;
    for (int r = 0; r < rounds; ++r) {
        benchkit::alternate(r, [&] { rtts.ours.push_back(rtt(wg, relayed, 1000)); }, [&] { rtts.ref.push_back(rtt(wg, direct, 1000)); });
        benchkit::alternate(
            r, [&] { rates.ours.push_back(throughput(wg, relayed, 500ms)); }, [&] { rates.ref.push_back(throughput(wg, direct, 500ms)); });
    }
    const double rRelayed = benchkit::median(rtts.ours), rDirect = benchkit::median(rtts.ref);
    const double tRelayed = benchkit::median(rates.ours), tDirect = benchkit::median(rates.ref);
    fmt::print("\n| measurement | relayed | direct | relayed/direct | relayed-direct |\n|---|---:|---:|---:|---:|\n");
    fmt::print("| round trip, 128 B, median ms | {:.3f} | {:.3f} | {:.2f} | {:+.3f} ms |\n", rRelayed, rDirect, rRelayed / rDirect,
               rRelayed - rDirect);
    fmt::print("| echoed MB/s, 1420 B, 32 in flight | {:.1f} | {:.1f} | {:.2f} | |\n", tRelayed, tDirect, tRelayed / tDirect);
    const auto s = (*relay)->snapshot();
    fmt::print("relay: {} packets out, {} in\n", s.packetsOut, s.packetsIn);

    (*relay)->stop();
    stop = true;
    echo.join();
    coturn.reset();
    std::filesystem::remove_all(dir);
    return 0;
} catch (const std::exception& e) {
    fmt::print(stderr, "bench_relay: {}\n", e.what());
    return 1;
}
