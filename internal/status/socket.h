// The local socket through which `wgnode status` asks a running agent: an abstract UNIX
// stream socket named "wgnode/<interface>". An abstract name lives in the network namespace
// (as the interface name does) and goes with the last process that holds it, so a killed
// agent leaves nothing behind and two namespaces' agents for "wg0" never meet. Abstract names
// carry no file permissions: each side checks the other's credentials (SO_PEERCRED), and
// only root talks to root.
//
// One request per connection, one line: "json\n", "text\n" or "ping\n". The answer is the
// whole rest of the stream; a connection closed without one was refused.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/result/result.h"

namespace wgnode::status {

enum class Request { Json, Text, Ping };

inline constexpr size_t MaxRequest = 64;

std::string_view requestLine(Request request);

struct ParsedRequest {
    enum class Kind { Incomplete, TooLarge, Bad, Complete };
    Kind kind = Kind::Incomplete;
    Request request = Request::Text;
};

// The bytes received so far (from the start of the connection).
ParsedRequest parseRequest(std::string_view received);

// The error codes (Error::code) that tell the outcomes of ask() apart.
inline constexpr int NoAgent = ECONNREFUSED;  // nothing holds the name
inline constexpr int NotRoot = EPERM;         // the holder is not root: not asked
inline constexpr int NoAnswer = ENODATA;      // closed, or the deadline passed, without an answer

struct Address {
    sockaddr_un addr{};
    socklen_t length = 0;
};

// The abstract name for `interfaceName`; fails for a name that does not fit.
Result<Address> address(std::string_view interfaceName);

// Binds and listens on the interface's name. A name in use fails with code EADDRINUSE.
Result<int> listen(std::string_view interfaceName);

// Connects, checks that the holder is root, sends the request and reads the answer until
// the holder closes, all within `deadline`.
Result<std::string> ask(std::string_view interfaceName, Request request, std::chrono::milliseconds deadline);

// The process that listens on the interface's name. Asked without waiting: a holder whose
// queue is full is looked up in /proc instead (known = false when it cannot be seen there).
// Code NoAgent when nothing holds the name.
struct Holder {
    bool known = false;
    uid_t uid = 0;
    pid_t pid = 0;
};
Result<Holder> holder(std::string_view interfaceName);

// Whether the process at the other end of the connected socket `fd` is root.
bool peerIsRoot(int fd);

}  // namespace wgnode::status
