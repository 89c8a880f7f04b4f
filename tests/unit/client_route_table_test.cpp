// Reading the main table whole: a dump that a change of the table interrupted is made again
// a bounded number of times; any other failure is not.
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/host/route_table.h"

namespace wgnode::host {
namespace {

TEST(RouteDump, AnInterruptedDumpIsRetriedThreeTimes) {
    const Error interrupted{"read routes: netlink dump: Interrupted system call", EINTR};
    struct Case {
        int interruptions;  // dumps that fail as interrupted before one succeeds
        Error other;        // then this failure, when it has a text
        int calls;
        std::string error;  // empty: the table
    };
    const std::vector<Case> cases = {
        {0, {}, 1, ""},
        {1, {}, 2, ""},
        {3, {}, 4, ""},
        {4, {}, 4, interrupted.text},
        {9, {}, 4, interrupted.text},
        {0, Error{"read routes: netlink socket: Permission denied", EACCES}, 1,
         "read routes: netlink socket: Permission denied"},
        {2, Error{"read routes: netlink receive: No buffer space available", ENOBUFS}, 3,
         "read routes: netlink receive: No buffer space available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interruptions << " interruptions, then " << c.other.text);
        int calls = 0;
        auto got = readWholeTable([&]() -> Result<std::vector<TableRoute>> {
            if (calls++ < c.interruptions) return std::unexpected(interrupted);
            if (!c.other.text.empty()) return std::unexpected(c.other);
            return std::vector<TableRoute>(2);
        });
        EXPECT_EQ(calls, c.calls);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->size(), 2u);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.error);
        }
    }
}

}  // namespace
}  // namespace wgnode::host
