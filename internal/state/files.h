// Files the agent keeps and reads back: replaced whole so that a crash leaves the old file or
// the new one, never a mix, and trusted only when nobody else could have written them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/result/result.h"

namespace wgnode::state {

// What the state directory (WGNODE_STATE_DIR) holds:
//
//   <dir>/private-key      0600  the key text (64 lowercase hex digits) and a newline
//   <dir>/machine-id       0600  /etc/machine-id as it was when the key was made
//   <dir>/network.json     0600  the network map as last written whole, one line of JSON
//   <dir>/network.journal  0600  the peers changed since, one checksummed line per write
//
// Every file but the journal is replaced whole (writeFileAtomically). Nothing here logs, and
// no text it returns holds the key.
inline constexpr const char* DefaultMachineIDPath = "/etc/machine-id";
inline constexpr const char* PrivateKeyFile = "private-key";
inline constexpr const char* MachineIDFile = "machine-id";
inline constexpr const char* NetworkMapFile = "network.json";
inline constexpr const char* NetworkJournalFile = "network.journal";

// "<dir>/<name>", with one slash between them.
std::string joinPath(const std::string& dir, std::string_view name);
// The directory `path` is in: "." when it names none.
std::string directoryOf(const std::string& path);

// The calls through which the atomic write reaches the disk. Their order is the whole point
// (the data durable before the rename, the rename durable before success is reported), and
// nothing that reads the files back can tell a wrong order until a power cut: a test puts
// its own in to see the order, and to fail any one of them.
class FileCalls {
public:
    virtual ~FileCalls() = default;
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int rename(const char* from, const char* to);
};
// The system's own calls.
FileCalls& systemFileCalls();

// Replaces `path` with `content`: a temporary file beside it (created exclusively, `mode`),
// all bytes written, fsync, rename over `path`, fsync of the directory. On failure the old
// file is untouched and the temporary file is gone.
Result<void> writeFileAtomically(const std::string& path, std::string_view content, mode_t mode = 0600,
                                 FileCalls& calls = systemFileCalls());

// A rename or a new file in `dir` is only durable once the directory itself is.
Result<void> syncDirectory(const std::string& dir, FileCalls& calls = systemFileCalls());
// Writes all of `content` to `fd`; the error holds errno.
Result<void> writeAll(int fd, std::string_view content, FileCalls& calls = systemFileCalls());

// Makes `dir` (only its last component, mode 0700: the parents are the operator's or systemd's)
// or checks the one there: a directory, owned by this process's user, that nobody else can
// write to (else someone else could swap the files in it). Temporary files that a crash left
// behind are removed.
Result<void> prepareStateDir(const std::string& dir);

// Who may have written a file before the agent trusts what it says.
enum class Trust {
    Any,      // a system file, read as it is (symbolic links followed)
    Own,      // this process's user's regular file that nobody else can change
    Secret,   // as Own, and closed to group and others altogether
};

// What is at `path`: its content, or none when there is no file. The file must be a regular
// one of at most `limit` bytes, and pass `trust` (a symbolic link is refused for Own and
// Secret, not followed). Errors are the bare reason; the caller names the file.
Result<std::optional<std::string>> readFile(const std::string& path, std::size_t limit, Trust trust);

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace wgnode::state
