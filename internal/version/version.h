// `wgnode version`: what this build is. The version, the commit it was built from, how it was
// built and the parts it carries, on standard output; for a bug report or a fleet inventory.
// The agent's options have no -version, and their listing must stay as it is, so this is a
// command beside `wgnode status` rather than an option.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace wgnode::version {

// The project's version ("0.1.0").
std::string_view number();

// The commit the sources were at when this was built: 40 hex digits, followed by "-dirty" when
// tracked files had changed, or "unknown" for a tree without git.
std::string_view commit();

// The optional parts every build carries, each named by one word, in the order printed.
std::string_view parts();

// What `wgnode version` prints. `tlsProbe` is the outcome of loading libssl.so.3 on this
// host: empty when it loaded, else the reason it did not.
std::string report(std::string_view tlsProbe);

// The whole command: the arguments after "version" (none; -h prints the usage), then the
// report; returns the exit status (0, or 2 for a malformed command line).
int runCommand(std::string_view progName, std::span<const std::string> args);

}  // namespace wgnode::version
