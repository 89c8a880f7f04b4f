// A private network for a whole test process: fresh network and mount namespaces (so every
// interface, address and route a test makes vanishes with the process, also on a crash), a
// private /run/wireguard for userspace WireGuard sockets, and a resolv.conf that points at
// loopback so name lookups fail fast instead of leaving the machine.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace wgnode::testing {

// Must run before the process starts any thread (unshare affects only the caller).
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            FAIL() << "unshare(CLONE_NEWNET|CLONE_NEWNS): " << std::strerror(errno) << " (these tests need root)";
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ::mkdir("/run/wireguard", 0755);
        ASSERT_EQ(mount("wgtest", "/run/wireguard", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        // The replacement resolv.conf is written to a scratch directory, bound over the real
        // one, and unlinked at once (the bind keeps it). No tmpfs over /tmp: that would hide a
        // source or build tree that lies under /tmp.
        char dir[] = "/tmp/wgnode-resolv.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr) << std::strerror(errno);
        const std::string file = std::string(dir) + "/resolv.conf";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const char text[] = "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
        ASSERT_EQ(::write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
        ::close(fd);
        int bound = mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
        int bindErrno = errno;
        ::unlink(file.c_str());
        ::rmdir(dir);
        ASSERT_EQ(bound, 0) << std::strerror(bindErrno);
        ASSERT_EQ(runQuiet({"ip", "link", "set", "lo", "up"}), 0);
    }
};

}  // namespace wgnode::testing
