#include "internal/client/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/flag/quote.h"
#include "internal/sdnotify/sdnotify.h"

extern char** environ;

namespace wgnode::client {
namespace {

// Descriptions of the signals that can end a child, as operators know them from
// "signal: killed" and "signal: terminated".
constexpr std::array<const char*, 32> kSignalNames{
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalDescription(int sig) {
    if (sig > 0 && static_cast<size_t>(sig) < kSignalNames.size()) return kSignalNames[static_cast<size_t>(sig)];
    return fmt::format("signal {}", sig);
}

// The system's text for an errno, starting lowercase as it reads inside a chain of causes.
std::string systemError(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Lexical clean of a joined path ("/usr//sbin/./ip" → "/usr/sbin/ip", "./ip" → "ip"), so
// that the path in an error is the one a reader expects.
std::string cleanPath(std::string_view path) {
    bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

bool isExecutableFile(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error execError(std::string_view name, std::string_view why) {
    return Error{fmt::format("exec: {}: {}", flag::quote(name), why), 0};
}

// PATH search. An empty entry is the current directory; a hit in a relative directory is
// refused, so that whoever controls the working directory cannot choose the program.
Result<std::string> lookPath(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "";
    if (!path.empty()) {
        size_t i = 0;
        while (i <= path.size()) {
            size_t j = path.find(':', i);
            if (j == std::string_view::npos) j = path.size();
            std::string dir(path.substr(i, j - i));
            if (dir.empty()) dir = ".";
            std::string candidate = cleanPath(dir + "/" + std::string(name));
            if (isExecutableFile(candidate)) {
                if (candidate[0] != '/')
                    return std::unexpected(execError(name, "cannot run executable found relative to current directory"));
                return candidate;
            }
            i = j + 1;
        }
    }
    return std::unexpected(execError(name, "executable file not found in $PATH"));
}

// posix_spawn's attribute and file-action objects, released on every path out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attrReady = false, actionsReady = false;

    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attrReady) posix_spawnattr_destroy(&attr);
    }

    // stdinFd: the descriptor that becomes the child's standard input; -1 for the null device.
    // stdoutFd: the same for its standard output (its standard error then goes to the null
    // device); -1 sends both to the null device.
    int init(int stdinFd, int stdoutFd = -1) {
        if (int rc = posix_spawnattr_init(&attr)) return rc;
        attrReady = true;
        if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
        actionsReady = true;

        // The caller runs with SIGINT/SIGTERM blocked (only the main thread takes them);
        // the child starts with a clean mask and default dispositions.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
        if (int rc = posix_spawnattr_setsigmask(&attr, &none)) return rc;
        if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults)) return rc;
        if (int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return rc;

        if (stdinFd >= 0) {
            if (int rc = posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO)) return rc;
        } else if (int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
            return rc;
        }
        if (stdoutFd >= 0) {
            if (int rc = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO)) return rc;
            if (int rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) return rc;
        } else {
            if (int rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) return rc;
            if (int rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO)) return rc;
        }
        // Every descriptor opened here carries O_CLOEXEC, but a library or another thread may
        // have opened one without it; nothing beyond the three standard streams may pass.
        return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
};

}  // namespace

namespace {

// Writes all of `input` into the pipe `fd`. A reader that went away gives EPIPE, and the
// SIGPIPE that comes with it is held back and taken here, so that it cannot end the agent.
int writeAll(int fd, std::string_view input) {
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    int err = 0;
    while (!input.empty()) {
        ssize_t n = ::write(fd, input.data(), input.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        input.remove_prefix(static_cast<size_t>(n));
    }
    if (err == EPIPE && !wasPending) {
        const timespec now{};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return err;
}

// Reads `fd` to its end into `out`, keeping at most `limit` bytes (the rest is drained so the
// child never blocks on a full pipe).
void readAll(int fd, std::string& out, size_t limit) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (out.size() < limit) out.append(buffer, std::min(size_t(n), limit - out.size()));
    }
}

Result<void> spawnAndWait(std::string_view program, const std::vector<std::string>& args,
                          std::optional<std::string_view> input, std::string* output = nullptr) {
    auto path = lookPath(program);
    if (!path) return std::unexpected(path.error());

    std::string argv0(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(argv0.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    auto startError = [&](int err) { return fail(fmt::format("fork/exec {}: {}", *path, systemError(err)), err); };

    int pipeFds[2] = {-1, -1};
    if (input && ::pipe2(pipeFds, O_CLOEXEC) != 0) return startError(errno);
    auto closePipe = [&](int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };

    int outFds[2] = {-1, -1};
    if (output && ::pipe2(outFds, O_CLOEXEC) != 0) {
        const int err = errno;
        closePipe(pipeFds[0]);
        closePipe(pipeFds[1]);
        return startError(err);
    }

    pid_t pid = -1;
    {
        SpawnSetup setup;
        int rc = setup.init(pipeFds[0], outFds[1]);
        if (rc == 0) rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        closePipe(pipeFds[0]);
        closePipe(outFds[1]);
        if (rc != 0) {
            closePipe(pipeFds[1]);
            closePipe(outFds[0]);
            return startError(rc);
        }
    }
    if (output) {
        constexpr size_t kOutputLimit = 1 << 20;
        readAll(outFds[0], *output, kOutputLimit);
        closePipe(outFds[0]);
    }
    int writeErr = 0;
    if (input) {
        writeErr = writeAll(pipeFds[1], *input);
        closePipe(pipeFds[1]);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        return fail(fmt::format("wait: {}", systemError(err)), err);
    }
    sdnotify::noteProgress();  // a command that ends, however it ends, is no wedge
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0) return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
        if (writeErr != 0) return fail(fmt::format("write to standard input: {}", systemError(writeErr)), writeErr);
        return {};
    }
    if (WIFSIGNALED(status)) {
        std::string text = "signal: " + signalDescription(WTERMSIG(status));
        if (WCOREDUMP(status)) text += " (core dumped)";
        return fail(std::move(text));
    }
    return fail(fmt::format("unexpected wait status {}", status));
}

}  // namespace

Result<void> runCommand(std::string_view program, const std::vector<std::string>& args) {
    return spawnAndWait(program, args, std::nullopt);
}

Result<void> runCommandWithInput(std::string_view program, const std::vector<std::string>& args,
                                 std::string_view input) {
    return spawnAndWait(program, args, input);
}

Result<std::string> runCommandForOutput(std::string_view program, const std::vector<std::string>& args) {
    std::string output;
    if (auto r = spawnAndWait(program, args, std::nullopt, &output); !r) return std::unexpected(r.error());
    return output;
}

}  // namespace wgnode::client
