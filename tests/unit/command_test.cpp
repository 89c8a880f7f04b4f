#include "internal/host/command.h"
#include "internal/log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace wgnode::host {
namespace {

namespace fs = std::filesystem;

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wgnode-command-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        savedCwd_ = fs::current_path();
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        fs::current_path(savedCwd_);
        fs::remove_all(dir_);
    }

    // An executable shell script in the temporary directory.
    fs::path script(const std::string& relative, const std::string& body) {
        fs::path p = dir_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::string run(std::string_view program, const std::vector<std::string>& args) {
        auto r = runCommand(program, args);
        return r ? "ok" : r.error().text;
    }

    fs::path dir_;
    std::string savedPath_;
    fs::path savedCwd_;
};

TEST_F(CommandTest, ExitStatusesAndSignals) {
    struct Case {
        const char* script;
        const char* result;
    } cases[] = {
        {"exit 0", "ok"},
        {"exit 3", "exit status 3"},
        {"exit 255", "exit status 255"},
        {"kill -KILL $$", "signal: killed"},
        {"kill -TERM $$", "signal: terminated"},
        {"kill -INT $$", "signal: interrupt"},
        {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
        {"kill -USR1 $$", "signal: user defined signal 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run("sh", {"-c", c.script}), c.result) << c.script;
}

TEST_F(CommandTest, ChildStartsWithSignalsUnblockedEvenFromAWorker) {
    // Workers run with SIGINT and SIGTERM blocked; a child must not inherit that.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    std::string r = run("sh", {"-c", "kill -TERM $$; exit 0"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r, "signal: terminated");
}

TEST_F(CommandTest, ArgumentsReachTheChildAsWordsUnchanged) {
    fs::path out = dir_ / "args";
    std::vector<std::string> args = {"-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0\"",
                                     out.string(), "a b", "", "  lead", "*", "$HOME", "x;y", "'q'"};
    ASSERT_EQ(run("sh", args), "ok");
    EXPECT_EQ(slurp(out), "[a b]\n[]\n[  lead]\n[*]\n[$HOME]\n[x;y]\n['q']\n");
}

TEST_F(CommandTest, ChildSeesTheNullDeviceAndAPipeForItsErrorAndNothingElse) {
    // Descriptors opened without close-on-exec, as a careless library might.
    int leaky = ::open("/dev/null", O_RDONLY);
    int pipeFds[2];
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::pipe(pipeFds), 0);

    // Shell built-ins only, so the shell opens nothing but the directory handle of the
    // glob itself, which is closed (or a directory) by the time it is tested. Standard error
    // is the runner's pipe, read for the failure's detail line.
    // Exit status: the number of other entries.
    std::string body = R"(n=0
for f in /proc/$$/fd/*; do
  case ${f##*/} in
    0|1) [ "$f" -ef /dev/null ] || exit 99 ;;
    2) [ -p "$f" ] || exit 98 ;;
    *) [ ! -e "$f" ] || [ -d "$f" ] || n=$((n+1)) ;;
  esac
done
exit $n)";
    std::string r = run("sh", {"-c", body});
    ::close(leaky);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(r, "ok");
}

TEST_F(CommandTest, InputArrivesWholeOnStandardInputAndNothingElseChanges) {
    fs::path out = dir_ / "stdin";
    std::string input;
    for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + "\n";
    // Larger than a pipe holds: the child reads while the agent writes.
    auto r = runCommandWithInput("sh", {"-c", "cat > \"$0\"; [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]", out.string()}, input);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(slurp(out), input);

    // A program that does not read its input: its exit status decides, and the broken pipe
    // neither kills the caller nor leaves a signal pending for it.
    struct Case {
        std::string body;
        std::string result;
    };
    for (const auto& c : {Case{"exit 3", "exit status 3"}, Case{"exit 0", "write to standard input: broken pipe"}}) {
        SCOPED_TRACE(c.body);
        auto failed = runCommandWithInput("sh", {"-c", c.body}, input);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text, c.result);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    }
    EXPECT_EQ(runCommandWithInput("no-such-program-here", {}, "x").error().text,
              R"(exec: "no-such-program-here": executable file not found in $PATH)");
}

// What a failed command wrote to its standard error becomes the detail line: the first
// non-blank line, trimmed and bounded. The error's text stays the bare status.
TEST_F(CommandTest, StandardErrorBecomesTheDetailOfAFailure) {
    struct Case {
        std::string body;
        std::string text;    // "ok" for success
        std::string detail;
    };
    const std::string long300(300, 'x');
    // 199 ASCII bytes, then a two-byte character across the 200-byte mark.
    const std::string accent = std::string(199, 'a') + "\xc3\xa9" + "tail";
    const std::vector<Case> cases = {
        {"echo 'Error: Unknown device type.' >&2; exit 2", "exit status 2", "sh said: Error: Unknown device type."},
        {"printf '\\n   \\n\\t RTNETLINK answers: File exists \\r\\nsecond\\n' >&2; exit 2", "exit status 2",
         "sh said: RTNETLINK answers: File exists"},
        {"printf 'no newline at the end' >&2; exit 1", "exit status 1", "sh said: no newline at the end"},
        {"exit 1", "exit status 1", ""},
        {"printf '\\n\\n' >&2; exit 1", "exit status 1", ""},
        {"echo ignored >&2; exit 0", "ok", ""},
        {"echo " + long300 + " >&2; exit 1", "exit status 1", "sh said: " + std::string(200, 'x') + "..."},
        {"printf '%s\\n' '" + accent + "' >&2; exit 1", "exit status 1", "sh said: " + std::string(199, 'a') + "..."},
        {"printf 'a\\033[31mb\\n' >&2; kill -TERM $$", "signal: terminated", "sh said: a\x1b[31mb"},
        // Far more than is kept, and more than a pipe holds: read to its end, never a hang.
        {"echo first >&2; head -c 1000000 /dev/zero | tr '\\0' e >&2; exit 3", "exit status 3", "sh said: first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = runCommand("sh", {"-c", c.body});
        EXPECT_EQ(r ? "ok" : r.error().text, c.text);
        EXPECT_EQ(r ? "" : r.error().detail, c.detail);
    }
    // The logger writes it as every record: one line, control characters escaped.
    auto coloured = runCommand("sh", {"-c", "printf 'a\\033[31mb\\n' >&2; exit 1"});
    ASSERT_FALSE(coloured);
    EXPECT_EQ(log::formatRecord(0, coloured.error().detail).substr(20), "sh said: a\\x1b[31mb\n");
}

// Standard error is read while the input is written and the output read: a command that
// fills one pipe while the agent fills another must not stall either side.
TEST_F(CommandTest, ErrorIsReadBesideInputAndOutput) {
    std::string input;
    for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + "\n";
    auto r = runCommandWithInput(
        "sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; wc -c >/dev/null; echo 'nft: bad rule' >&2; exit 1"},
        input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "exit status 1");
    EXPECT_EQ(r.error().detail, "sh said: " + std::string(200, 'x') + "...");

    auto out = runCommandForOutput("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero"});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->size(), 200000u);
    auto failed = runCommandForOutput("sh", {"-c", "echo table >&1; echo 'Error: No such file' >&2; exit 1"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail, "sh said: Error: No such file");
}

// Something the command left running in the background may hold its standard error open:
// the command's own end is what counts.
TEST_F(CommandTest, ABackgroundChildHoldingTheErrorPipeDoesNotHoldTheCaller) {
    fs::path pidFile = dir_ / "background";
    auto start = std::chrono::steady_clock::now();
    auto r = runCommand("sh", {"-c", "sleep 60 & echo $! > \"$0\"; echo 'went wrong' >&2; exit 4", pidFile.string()});
    auto took = std::chrono::steady_clock::now() - start;
    const pid_t background = pid_t(std::stol(slurp(pidFile)));
    ::kill(background, SIGKILL);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "exit status 4");
    EXPECT_EQ(r.error().detail, "sh said: went wrong");
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(CommandTest, PathSearch) {
    fs::path marker = dir_ / "ran";
    script("bin/tool", "echo tool > " + marker.string());
    script("rel/tool", "echo relative > " + marker.string());
    fs::current_path(dir_);

    struct Case {
        std::string path;
        std::string result;
        bool runs;
    } cases[] = {
        {dir_.string() + "/bin", "ok", true},
        {"/nonexistent:" + dir_.string() + "//bin/", "ok", true},
        // The first hit decides: an absolute hit before a relative one is fine ...
        {dir_.string() + "/bin:rel", "ok", true},
        // ... a relative one first is refused, and nothing runs.
        {"rel:" + dir_.string() + "/bin", R"(exec: "tool": cannot run executable found relative to current directory)", false},
        {"./rel", R"(exec: "tool": cannot run executable found relative to current directory)", false},
        {"/nonexistent", R"(exec: "tool": executable file not found in $PATH)", false},
        {"", R"(exec: "tool": executable file not found in $PATH)", false},
    };
    for (const auto& c : cases) {
        fs::remove(marker);
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(run("tool", {}), c.result) << "PATH=" << c.path;
        EXPECT_EQ(fs::exists(marker), c.runs) << "PATH=" << c.path;
    }

    // An empty entry is the current directory, hence relative.
    fs::current_path(dir_ / "bin");
    for (std::string path : {":", "/nonexistent::/usr/bin", "/nonexistent:"}) {
        ::setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(run("tool", {}), R"(exec: "tool": cannot run executable found relative to current directory)")
            << "PATH=" << path;
    }
}

TEST_F(CommandTest, MissingOrUnrunnablePrograms) {
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    // Neither a directory nor a file without execute permission counts as a hit.
    fs::create_directories(dir_ / "bin" / "ip");
    std::ofstream(dir_ / "bin" / "sysctl") << "#!/bin/sh\n";
    EXPECT_EQ(run("ip", {}), R"(exec: "ip": executable file not found in $PATH)");
    EXPECT_EQ(run("sysctl", {}), R"(exec: "sysctl": executable file not found in $PATH)");
    EXPECT_EQ(run("", {}), R"(exec: "": executable file not found in $PATH)");
    EXPECT_EQ(run("a\"b", {}), R"(exec: "a\"b": executable file not found in $PATH)");

    // Found but the kernel will not run it.
    fs::path junk = dir_ / "bin" / "junk";
    std::ofstream(junk) << "\x7f" "ELF garbage";
    fs::permissions(junk, fs::perms::owner_all);
    EXPECT_EQ(run("junk", {}), "fork/exec " + junk.string() + ": exec format error");
    EXPECT_EQ(runCommand("junk", {}).error().code, ENOEXEC);

    // A name with a slash is not searched; a failure to start names it.
    EXPECT_EQ(run((dir_ / "none").string(), {}), "fork/exec " + (dir_ / "none").string() + ": no such file or directory");
}

}  // namespace
}  // namespace wgnode::host
