// Whether a program the agent starts could have CAP_NET_ADMIN, from the capability state the
// kernel's exec rules look at: only the cases where it certainly cannot give a reason.
#include "internal/client/capability.h"

#include <gtest/gtest.h>

#include <string>

namespace wgnode::client {
namespace {

TEST(Capability, ProgramsThatCanNeverHaveNetAdmin) {
    const std::string none = "CAP_NET_ADMIN is in neither its inheritable nor its bounding set, so no program it runs can have it";
    const std::string plainUser = "the agent does not run as root and /usr/sbin/ip has no file capability that grants it";
    const std::string noRoot = "root's privileges are off for the programs it runs (SECBIT_NOROOT) and /usr/sbin/ip has no "
                               "file capability that grants it";
    const std::string noNewPrivs = "CAP_NET_ADMIN is not in its permitted set and no new privileges may be gained";
    struct Case {
        std::string name;
        NetAdminView view;
        std::string reason;  // "" when a program could have it
    };
    const Case cases[] = {
        // A unit or container that dropped it from the bounding set: root gains nothing at exec.
        {"root, bounding set without it", {.root = true, .euidZero = true}, none},
        {"root, bounding set without it, but inheritable", {.inheritable = true, .root = true, .euidZero = true}, ""},
        {"root, bounding set without it, but ambient", {.ambient = true, .root = true, .euidZero = true}, ""},
        {"root whose own effective set lacks it", {.bounding = true, .root = true, .euidZero = true}, ""},
        {"root, setuid program, bounding without it", {.root = true, .euidZero = true, .programSetuidRoot = true}, none},
        // A plain user: only a file capability of the program, within the bounding set.
        {"plain user", {.bounding = true}, plainUser},
        {"plain user, ip with cap_net_admin+ep", {.bounding = true, .programGrants = true}, ""},
        {"plain user, ip with it, bounding without", {.programGrants = true}, none},
        {"plain user, ip inherits it but the agent has none to pass", {.bounding = true, .programInherits = true}, plainUser},
        {"plain user, ip inherits and the agent passes it", {.inheritable = true, .bounding = true, .programInherits = true}, ""},
        {"plain user, setuid-root ip", {.bounding = true, .programSetuidRoot = true}, ""},
        {"SECBIT_NOROOT", {.bounding = true, .euidZero = true}, noRoot},
        // No new privileges: nothing beyond what the agent itself holds.
        {"no new privileges, not permitted", {.bounding = true, .root = true, .euidZero = true, .noNewPrivs = true}, noNewPrivs},
        {"no new privileges, permitted", {.permitted = true, .bounding = true, .root = true, .euidZero = true, .noNewPrivs = true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(netAdminUnreachable(c.view, "/usr/sbin/ip").value_or(""), c.reason);
    }
}

TEST(Capability, ThisProcessIsReadAsTheKernelHasIt) {
    auto view = readNetAdminView("/nonexistent/ip");
    ASSERT_TRUE(view.has_value());
    auto effective = hasNetAdmin();
    ASSERT_TRUE(effective.has_value());
    // Whoever holds it in effect holds it permitted.
    if (*effective) {
        EXPECT_TRUE(view->permitted);
    }
    // A program that is not there has no file capability.
    EXPECT_FALSE(view->programGrants);
    EXPECT_FALSE(view->programSetuidRoot);
}

}  // namespace
}  // namespace wgnode::client
