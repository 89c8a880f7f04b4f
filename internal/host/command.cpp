#include "internal/host/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/flag/quote.h"
#include "internal/sdnotify/sdnotify.h"

extern char** environ;

namespace wgnode::host {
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
    // stdoutFd and stderrFd: the same for its standard output and error.
    int init(int stdinFd, int stdoutFd, int stderrFd) {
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

        const struct {
            int fd, target, nullFlags;
        } streams[] = {{stdinFd, STDIN_FILENO, O_RDONLY}, {stdoutFd, STDOUT_FILENO, O_WRONLY},
                       {stderrFd, STDERR_FILENO, O_WRONLY}};
        for (const auto& s : streams) {
            int rc = s.fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, s.fd, s.target)
                               : posix_spawn_file_actions_addopen(&actions, s.target, "/dev/null", s.nullFlags, 0);
            if (rc) return rc;
        }
        // Every descriptor opened here carries O_CLOEXEC, but a library or another thread may
        // have opened one without it; nothing beyond the three standard streams may pass.
        return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
};

}  // namespace

namespace {

// What is kept of a command's standard error: enough for its first lines; the rest is read
// and dropped so that the command never blocks on a full pipe.
constexpr size_t kErrorLimit = 4096;
// The standard output of runCommandForOutput.
constexpr size_t kOutputLimit = 1 << 20;

// A pipe that the child writes and this process reads, kept up to `limit` bytes.
struct Drain {
    int fd = -1;
    std::string* into = nullptr;
    size_t limit = 0;
};

// Feeds `input` to the child's standard input and reads its standard output and error, all
// at once (a command may write its error while its input is still being written, and each
// pipe holds only so much). Returns the errno of a failed write to standard input, 0 when all
// of it went in. A reader that went away gives EPIPE, and the SIGPIPE that comes with it is
// held back and taken here, so that it cannot end the agent.
int exchange(pid_t pid, int inFd, std::string_view input, Drain out, Drain err) {
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

    int writeErr = 0;
    if (inFd >= 0 && input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    for (int fd : {inFd, out.fd, err.fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The child's end, seen directly: something it started in the background may hold its
    // output pipes open long after it has gone, and that must not hold up the agent.
    int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    char buffer[4096];
    auto drain = [&](Drain& d) {
        for (;;) {
            ssize_t r = ::read(d.fd, buffer, sizeof buffer);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) return;
            if (r <= 0) {
                ::close(d.fd);
                d.fd = -1;
                return;
            }
            if (d.into && d.into->size() < d.limit)
                d.into->append(buffer, std::min(size_t(r), d.limit - d.into->size()));
        }
    };
    while (inFd >= 0 || out.fd >= 0 || err.fd >= 0) {
        pollfd fds[4];
        nfds_t n = 0;
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
        if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
        if (exited >= 0) fds[n++] = {exited, POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // cannot happen with valid descriptors; the wait below still ends it
        }
        bool gone = false;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == exited) {
                gone = true;
            } else if (fds[i].fd == inFd) {
                ssize_t w = ::write(inFd, input.data(), input.size());
                if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (w < 0) writeErr = errno;
                else input.remove_prefix(size_t(w));
                if (w < 0 || input.empty()) {
                    ::close(inFd);
                    inFd = -1;
                }
            } else {
                drain(fds[i].fd == out.fd ? out : err);
            }
        }
        if (gone) {
            // Input it left unread can no longer be read by anyone that matters.
            if (inFd >= 0 && !input.empty() && writeErr == 0) writeErr = EPIPE;
            // All that the child itself wrote is in the pipes now.
            for (Drain* d : {&out, &err})
                if (d->fd >= 0) drain(*d);
            break;
        }
    }
    for (int fd : {inFd, out.fd, err.fd, exited})
        if (fd >= 0) ::close(fd);

    if (writeErr == EPIPE && !wasPending) {
        const timespec now{};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return writeErr;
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

    // Each pipe: [0] read end, [1] write end, both close-on-exec (the child gets its end by dup2).
    int inFds[2] = {-1, -1}, outFds[2] = {-1, -1}, errFds[2] = {-1, -1};
    auto closeFd = [](int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    auto closeAll = [&] {
        for (int* fd : {&inFds[0], &inFds[1], &outFds[0], &outFds[1], &errFds[0], &errFds[1]}) closeFd(*fd);
    };
    if ((input && ::pipe2(inFds, O_CLOEXEC) != 0) || (output && ::pipe2(outFds, O_CLOEXEC) != 0) ||
        ::pipe2(errFds, O_CLOEXEC) != 0) {
        const int err = errno;
        closeAll();
        return startError(err);
    }

    pid_t pid = -1;
    {
        SpawnSetup setup;
        int rc = setup.init(inFds[0], outFds[1], errFds[1]);
        if (rc == 0) rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        closeFd(inFds[0]);
        closeFd(outFds[1]);
        closeFd(errFds[1]);
        if (rc != 0) {
            closeAll();
            return startError(rc);
        }
    }
    std::string errorText;
    const int writeErr = exchange(pid, std::exchange(inFds[1], -1), input.value_or(std::string_view()),
                                  Drain{std::exchange(outFds[0], -1), output, kOutputLimit},
                                  Drain{std::exchange(errFds[0], -1), &errorText, kErrorLimit});

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        return fail(fmt::format("wait: {}", systemError(err)), err);
    }
    sdnotify::noteProgress();  // a command that ends, however it ends, is no wedge
    auto failed = [&](std::string text, int code = 0) {
        return std::unexpected(Error{std::move(text), code, stderrDetail(program, errorText)});
    };
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0) return failed(fmt::format("exit status {}", WEXITSTATUS(status)));
        if (writeErr != 0) return failed(fmt::format("write to standard input: {}", systemError(writeErr)), writeErr);
        return {};
    }
    if (WIFSIGNALED(status)) {
        std::string text = "signal: " + signalDescription(WTERMSIG(status));
        if (WCOREDUMP(status)) text += " (core dumped)";
        return failed(std::move(text));
    }
    return failed(fmt::format("unexpected wait status {}", status));
}

}  // namespace

Result<std::string> findProgram(std::string_view program) { return lookPath(program); }

std::string stderrDetail(std::string_view program, std::string_view errorText) {
    constexpr size_t kLineLimit = 200;
    constexpr std::string_view blanks = " \t\r\v\f";
    while (!errorText.empty()) {
        const size_t eol = errorText.find('\n');
        std::string_view line = errorText.substr(0, eol);
        errorText = eol == std::string_view::npos ? std::string_view() : errorText.substr(eol + 1);
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(blanks)));
        line = line.substr(0, line.find_last_not_of(blanks) + 1);
        if (line.empty()) continue;
        std::string out = fmt::format("{} said: ", program);
        if (line.size() <= kLineLimit) {
            out.append(line);
        } else {
            // Cut on a character boundary: never half of a UTF-8 sequence.
            size_t cut = kLineLimit;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            out.append(line.substr(0, cut)).append("...");
        }
        return out;
    }
    return {};
}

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

}  // namespace wgnode::host
