// The main table as the kernel gives it, in a network namespace of the test's own: routes of
// both families and of other tables side by side, and a table too big for one read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "internal/host/route_table.h"
#include "tests/support/netns.h"

namespace wgnode::testing {
namespace {

const auto* privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(runQuiet(argv), 0) << "ip " << ::testing::PrintToString(args);
}

std::set<std::string> onDevice(const std::vector<host::TableRoute>& routes, const std::string& device) {
    std::set<std::string> out;
    for (const auto& r : routes) {
        const std::string destination = r.destination.toString();
        // The link-local prefix comes and goes with the kernel's address configuration.
        if (r.device == device && !destination.starts_with("fe80:"))
            out.insert(destination + " proto " + std::to_string(r.protocol));
    }
    return out;
}

TEST(MainRouteTable, OnlyTheMainTableOfBothFamilies) {
    ip({"link", "add", "rt0", "type", "veth", "peer", "name", "rt0p"});
    ip({"link", "set", "rt0p", "up"});
    ip({"link", "set", "rt0", "up"});
    ip({"addr", "add", "fd10::1/64", "dev", "rt0", "nodad"});
    ip({"route", "add", "10.20.0.0/16", "dev", "rt0", "proto", "87"});
    ip({"route", "add", "fd20::/48", "dev", "rt0", "proto", "87"});
    // The same prefixes and others in other tables: a policy-routing host's everyday state.
    ip({"route", "add", "10.20.0.0/16", "dev", "rt0", "table", "100"});
    ip({"route", "add", "10.30.0.0/16", "dev", "rt0", "table", "100"});
    ip({"route", "add", "default", "dev", "rt0", "table", "51820"});
    ip({"-6", "route", "add", "fd30::/48", "dev", "rt0", "table", "100"});

    auto routes = host::readMainRoutes();
    ASSERT_TRUE(routes) << routes.error().text;
    EXPECT_EQ(onDevice(*routes, "rt0"), (std::set<std::string>{"10.20.0.0/16 proto 87", "fd10::/64 proto 2",
                                                              "fd20::/48 proto 87"}));
    ip({"link", "del", "rt0"});
}

TEST(MainRouteTable, ATableOfManyReadsComesWhole) {
    ip({"link", "add", "rt1", "type", "veth", "peer", "name", "rt1p"});
    ip({"link", "set", "rt1p", "up"});
    ip({"link", "set", "rt1", "up"});
    // Some 5,000 routes: many reads of 32 kB, each an own part of the dump.
    std::string batch;
    for (int i = 0; i < 5000; ++i)
        batch += "route add 10.40." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 dev rt1 proto 87\n";
    char path[] = "/tmp/wgnode-routes-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, batch.data(), batch.size()), ssize_t(batch.size()));
    ::close(fd);
    const int rc = runQuiet({"ip", "-batch", path});
    ::unlink(path);
    ASSERT_EQ(rc, 0);
    auto routes = host::readMainRoutes();
    ASSERT_TRUE(routes) << routes.error().text;
    EXPECT_EQ(onDevice(*routes, "rt1").size(), 5000u);
    ip({"link", "del", "rt1"});
}

}  // namespace
}  // namespace wgnode::testing
