// Child processes for tests: started without a shell, stdin writable, stdout and stderr
// read line by line with deadlines; ended by PID (SIGTERM, then SIGKILL) when dropped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Starts programs with posix_spawnp and collects what they print and how they end. The two free
// functions block until the command is done and hand back its exit code or its output. Process
// instead keeps a child running beside the test: it makes three pipes, keeps the parent ends and
// gives the two output ends to LineReader objects, which buffer bytes and cut them into lines. Its
// destructor and its callers share one exit record, filled in by waitExit, so a child is reaped
// once.
extern char** environ;

namespace wgnode::testing {

using Clock = std::chrono::steady_clock;

// Runs argv to completion, stdio on the null device; the exit status, or -1.
inline int runQuiet(const std::vector<std::string>& argv) {
    // posix_spawnp wants char pointers closed by a null one; these borrow from argv, which must
    // stay unchanged until the call returns.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, and on failure there is no child to wait for.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit code 3 gives 3; death by a signal gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv to completion and gives its standard output (stderr to the null device).
inline std::string runOutput(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copy on descriptor 1
    // stays open. The read loop ends only when no write end is left, which is why the parent
    // closes its own right after the spawn.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
        int status;
        // Reaped after the output is drained: a child with more output than the pipe holds would
        // block in write and never exit if the wait came first.
        waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    // Also empty when the pipe or the spawn failed; the exit status is dropped.
    return out;
}

// Reads whole lines from a descriptor with a deadline.
class LineReader {
public:
    // Takes ownership of the descriptor and closes it on destruction, hence no copying.
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, or nullopt on timeout or end of stream.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Buffered lines are served before time or end of stream is looked at. If one read
            // brings "a\nb\nc", this call returns "a" and the next "b" without polling; "c" waits
            // in the buffer for its newline.
            if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || eof_) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time is
            // worked out afresh.
            if (poll(&p, 1, int(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buf_.append(chunk, size_t(n));
        }
    }

    // Skips lines until one contains `needle`; that line, or nullopt when the time runs out.
    std::optional<std::string> waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                                       std::vector<std::string>* seen = nullptr) {
        // One deadline covers the whole search: with 1000 ms, a non-matching line after 300 ms
        // leaves 700 ms for the rest.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = next(left);
            if (!line) return std::nullopt;
            // Lines are consumed as they are passed over, so a later call cannot find them; `seen`
            // keeps them, the matching one included.
            if (seen) seen->push_back(*line);
            if (line->find(needle) != std::string::npos) return line;
        }
    }

private:
    int fd_;
    // Bytes read but not yet returned; a partial line survives a timed-out call.
    std::string buf_;
    bool eof_ = false;
};

class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The child starts with default signal handling and an empty mask whatever the test did.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        // Without these flags the mask and the default signal set above would be ignored.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // With the child's ends closed here, the readers see end of stream once the last holder of
        // the write ends is gone.
        in_ = in[1];
        out_.emplace(out[0]);
        err_.emplace(err[0]);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    ~Process() {
        // A reaped PID may already belong to another process, so it must not be signalled.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            if (!waitExit(std::chrono::seconds(3))) {
                ::kill(pid_, SIGKILL);
                // SIGKILL only ends the child; this second wait reaps it, so no zombie stays
                // behind.
                waitExit(std::chrono::seconds(3));
            }
        }
        if (in_ >= 0) ::close(in_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // True only when a single write took the whole line and its newline.
    bool writeLine(const std::string& line) {
        std::string data = line + "\n";
        return ::write(in_, data.data(), data.size()) == ssize_t(data.size());
    }
    LineReader& out() { return *out_; }
    LineReader& err() { return *err_; }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Waits for the exit; true when it came in time. status() then holds the wait status.
    bool waitExit(std::chrono::milliseconds timeout) {
        // A reaped child cannot be waited for again, so the first result is remembered.
        if (exited_) return true;
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // WNOHANG makes waitpid return 0 while the child still runs, and the loop then tries
            // again after 5 ms.
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The raw wait status, to be unpacked with WIFEXITED and WEXITSTATUS. It is 0 until waitExit
    // has returned true, which looks the same as a clean exit.
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::optional<LineReader> out_;
    std::optional<LineReader> err_;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace wgnode::testing
