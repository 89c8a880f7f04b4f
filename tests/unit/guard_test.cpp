// The one-agent-per-interface lock, in a scratch directory: who gets it, who is refused,
// and what is done with a directory or lock file that someone else could have shaped.
// Owner checks need root (the lock's directory must be root's); without it they are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/guard/guard.h"

namespace wgnode::guard {
namespace {

namespace fs = std::filesystem;

// An owner that is not root. The number also appears in the refusal text checked below, so the two
// must change together.
constexpr uid_t kNobody = 65534;
// A fixed device and inode pair, passed in instead of asking the system, so the lock names do not
// depend on the namespace the tests run in.
constexpr Namespace kNs{4, 4026531840};

// Gives each test its own scratch directory and closes the locks it took. dir is only a path at
// first: take has to create it, unless the test puts something there beforehand.
class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves out the test body, but TearDown still runs. scratch is then empty,
        // which is why TearDown checks it before removing anything.
        if (::geteuid() != 0) GTEST_SKIP() << "the lock's directory must be root's: needs root";
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/wgnode-guard.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        scratch = tmpl;
        dir = scratch + "/run";
    }
    void TearDown() override {
        for (int fd : held) ::close(fd);
        if (!scratch.empty()) fs::remove_all(scratch);
    }
    // Takes the lock and keeps it for the test's life.
    Result<int> take(Namespace ns = kNs, const std::string& interfaceName = "wg0") {
        // The qualifier is needed because this method has the same name and hides the function.
        auto r = guard::take(dir, ns, interfaceName);
        // A refused attempt adds nothing, so held lists just the descriptors that were obtained,
        // in that order.
        if (r) held.push_back(*r);
        return r;
    }
    std::string lockPath(Namespace ns = kNs, const std::string& interfaceName = "wg0") {
        return dir + "/" + lockName(ns, interfaceName);
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        // lstat looks at a link itself, not its target. A missing path gives 0, which would pass a
        // check for absent permission bits, so the file type is checked as well.
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    }

    std::string scratch, dir;
    std::vector<int> held;
};

TEST_F(Guard, OneHolderPerNamespaceAndInterface) {
    auto first = take();
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(modeOf(dir) & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(modeOf(lockPath())));
    EXPECT_EQ(modeOf(lockPath()) & 077, 0u);
    EXPECT_NE(::fcntl(*first, F_GETFD) & FD_CLOEXEC, 0) << "the lock must not pass to the commands the agent runs";

    // A second taker, in this process (another open of the file) and in another one.
    auto second = take();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, Held) << second.error().text;
    pid_t pid = ::fork();
    // The child leaves through _exit, so it does not run the test framework's own ending. Its exit
    // status carries the verdict.
    if (pid == 0) {
        auto r = guard::take(dir, kNs, "wg0");
        ::_exit(!r && r.error().code == Held ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took a held lock";

    // Another interface, or the same name in another namespace, is another lock.
    EXPECT_TRUE(take(kNs, "wg1").has_value());
    // Either half of the pair is enough to make a different namespace: first the inode changes,
    // then the device.
    EXPECT_TRUE(take(Namespace{kNs.dev, kNs.ino + 1}, "wg0").has_value());
    EXPECT_TRUE(take(Namespace{kNs.dev + 1, kNs.ino}, "wg0").has_value());

    // The lock goes with its holder's descriptor.
    ::close(*first);
    // The first descriptor is the front entry, as the refused attempt added none. Left in the
    // list, its number would be closed again in TearDown, by when it may belong to another file.
    held.erase(held.begin());
    EXPECT_TRUE(take().has_value());
}

TEST_F(Guard, AHolderKilledWithSigkillLeavesNothingBehind) {
    // The child reports over this pipe once it has tried the lock. Without it the parent could ask
    // first and get the lock itself.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto r = guard::take(dir, kNs, "wg0");
        char c = r ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child answers. The parent has closed its own write end, so a child that
    // dies early gives end of file instead of a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    auto refused = take();
    EXPECT_FALSE(refused.has_value());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Comes after waitpid, when the child is gone and its descriptors are closed.
    EXPECT_TRUE(take().has_value());
}

TEST_F(Guard, NamesStayInsideTheDirectory) {
    // One name contains a NUL, so its length is given; otherwise the string would end at "wg".
    const std::vector<std::string> odd_names = {"../../etc/x", "a/b", "..", "wg 0", std::string("wg\0x", 4), "wgø"};
    for (const std::string& odd : odd_names) {
        const std::string name = lockName(kNs, odd);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find(' '), std::string::npos) << name;
        EXPECT_EQ(name.find('\0'), std::string::npos) << name;
        EXPECT_TRUE(name.starts_with("net-")) << name;
        auto r = take(kNs, odd);
        EXPECT_TRUE(r.has_value()) << odd << ": " << r.error().text;
    }
    // If "/" were written as %2F but "%" left alone, both names would become the same file. The
    // escape character has to be escaped too.
    EXPECT_NE(lockName(kNs, "a/b"), lockName(kNs, "a%2Fb")) << "two names, one lock";
    EXPECT_EQ(fs::path(lockPath(kNs, "../../etc/x")).parent_path(), fs::path(dir));
}

TEST_F(Guard, ADirectoryOthersCouldShapeIsRefusedOrClosed) {
    // Root's but open to everyone: closed to them, then used.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Open to everyone with the sticky bit set; the 07777 mask below shows that this bit is
    // cleared along with the others.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    ASSERT_TRUE(take().has_value());
    EXPECT_EQ(modeOf(dir) & 07777, 0700u);
    // The locks are given up before the directory changes hands, and the list is cleared so that
    // TearDown does not close the numbers twice.
    for (int fd : held) ::close(fd);
    held.clear();

    // Someone else's: refused, and left as it is.
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    auto r = take();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, dir + " is owned by uid 65534, not root");
    // A refusal for this reason must not look like another agent holding the lock.
    EXPECT_NE(r.error().code, Held);
    fs::remove_all(dir);

    // A symbolic link, even to a directory of root's: refused, and the target left alone.
    const std::string target = scratch + "/elsewhere";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
    r = take();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, dir + " is a symbolic link, not a directory");
    // Nothing was created through the link.
    EXPECT_TRUE(fs::is_empty(target));
    ::unlink(dir.c_str());

    // A plain file in its place.
    std::ofstream(dir) << "x";
    r = take();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().code, Held);
}

TEST_F(Guard, APlantedLockFileIsReplaced) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Stands for a file that a planted link points to. Its content, mode and link count are
    // checked at the end, after all the plants.
    const std::string victim = scratch + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);

    struct Plant {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    // An ASSERT inside one of these lambdas returns from the lambda only, so the loop goes on
    // after a failed plant and the later checks report it.
    const std::vector<Plant> plants = {
        {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
        {"a dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent", p.c_str()), 0); }},
        {"a hard link", [&](const std::string& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); }},
        {"a FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
        {"a directory", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }},
        {"another user's file",
         [&](const std::string& p) {
             std::ofstream(p) << "";
             ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         }},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.what);
        plant.make(lockPath());
        // Someone who opened the planted file and locked it holds nothing that counts.
        int planted = ::open(lockPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The open can fail, as it does for the dangling link; there is then nothing to lock.
        // O_NONBLOCK keeps the FIFO from waiting for a writer.
        if (planted >= 0) {
            ASSERT_EQ(::flock(planted, LOCK_EX | LOCK_NB), 0);
        }
        auto r = take();
        EXPECT_TRUE(r.has_value()) << r.error().text;
        struct stat st {};
        ASSERT_EQ(::lstat(lockPath().c_str(), &st), 0);
        // The link count tells a new file from the planted hard link, which shares its inode with
        // the victim and has a count of two.
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1);
        if (planted >= 0) ::close(planted);
        for (int fd : held) ::close(fd);
        held.clear();
        // The next plant needs the name free, since symlink, link, mkfifo and mkdir fail on an
        // existing path.
        fs::remove_all(lockPath());
    }
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(Guard, AnotherUsersFileIsReplacedByRootWithoutDacOverride) {
    // As in the unit: root, but without the capabilities that open any file.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    {
        std::ofstream(lockPath()) << "";
    }
    ASSERT_EQ(::chown(lockPath().c_str(), kNobody, kNobody), 0);
    // With mode 0600 and another owner, root can open the file only through a capability. The
    // directory is still root's, so the entry can be replaced.
    ASSERT_EQ(::chmod(lockPath().c_str(), 0600), 0);
    pid_t pid = ::fork();
    // Done in a child so that the test process keeps its capabilities for the remaining tests.
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface splits the capability sets over two 32-bit words, so the call
        // needs an array of two.
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
        auto r = guard::take(dir, kNs, "wg0");
        ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 9x: could not drop the capabilities";
    struct stat st {};
    ASSERT_EQ(::lstat(lockPath().c_str(), &st), 0);
    // Root as owner shows that the file was replaced and not merely opened.
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Guard, AUserWithoutRootGetsPermissionDenied) {
    // The code the start-up tells apart: such a caller may not make or enter the directory.
    ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
    // mkdtemp makes scratch with mode 0700, so it is opened up above; otherwise the caller would
    // be stopped there and never reach dir. The second round lets root create dir first, so
    // entering is tested as well as making.
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "directory exists" : "no directory yet");
        if (exists) {
            ASSERT_TRUE(take().has_value());
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            // The user is changed last, because after setuid the process may no longer change its
            // groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
            auto r = guard::take(dir, kNs, "wg0");
            ::_exit(r ? 1 : r.error().code == EACCES ? 0 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    }
}

// Uses no fixture, so it also runs without root. stat follows the /proc link to the namespace,
// whose device and inode identify it.
TEST(GuardNamespace, IsThisProcesssNetworkNamespace) {
    auto ns = currentNamespace();
    ASSERT_TRUE(ns.has_value()) << ns.error().text;
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
    EXPECT_EQ(ns->dev, st.st_dev);
    EXPECT_EQ(ns->ino, st.st_ino);
    EXPECT_NE(ns->ino, 0u);
}

}  // namespace
}  // namespace wgnode::guard
