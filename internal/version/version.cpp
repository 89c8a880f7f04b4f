#include "internal/version/version.h"

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/websocket/libssl.h"

// The main build writes this at every build (cmake/commit.cmake); a tree compiled without it
// (the fuzz targets) says "unknown".
#if __has_include("wgnode_commit.h")
#include "wgnode_commit.h"
#endif

#ifndef WGNODE_COMMIT
#define WGNODE_COMMIT "unknown"
#endif
#ifndef AGENT_VERSION
#define AGENT_VERSION "unknown"
#endif
#ifndef WGNODE_BUILD_TYPE
#define WGNODE_BUILD_TYPE "unknown"
#endif
#ifndef WGNODE_BUILD_LINKAGE
#define WGNODE_BUILD_LINKAGE "unknown linkage"
#endif

namespace wgnode::version {

namespace {

void writeOut(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string usage(std::string_view progName) { return fmt::format("Usage of {} version:\n", progName); }

}  // namespace

std::string_view number() { return AGENT_VERSION; }

std::string_view commit() { return WGNODE_COMMIT; }

// Every one of them is compiled into every build and stays idle until its setting (or, for the
// two WireGuard backends, the interface) asks for it; README, "wgnode version", says which.
std::string_view parts() {
    return "wireguard-kernel wireguard-userspace wss proxy sd-notify metrics status self-heal state-dir "
           "prune masquerade stun";
}

std::string report(std::string_view tlsProbe) {
    std::string tls = tlsProbe.empty() ? std::string("libssl.so.3 loads here: wss:// controllers can be dialled")
                                       : fmt::format("{}: a wss:// controller cannot be dialled", tlsProbe);
    return fmt::format("wgnode {}\n"
                       "commit  {}\n"
                       "build   {}, {}\n"
                       "parts   {}\n"
                       "tls     {}\n",
                       number(), commit(), WGNODE_BUILD_TYPE, WGNODE_BUILD_LINKAGE, parts(), tls);
}

int runCommand(std::string_view progName, std::span<const std::string> args) {
    // The option forms of the agent and of `wgnode status`; there are no options but help.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string message;
        if (arg == "--") {
            if (i + 1 == args.size()) break;
            message = fmt::format("unexpected argument: {}", args[i + 1]);
        } else if (arg.size() < 2 || arg[0] != '-') {
            message = fmt::format("unexpected argument: {}", arg);
        } else {
            std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
            if (name.empty() || name[0] == '-' || name[0] == '=') {
                message = fmt::format("bad flag syntax: {}", arg);
            } else {
                name = name.substr(0, name.find('=', 1));
                if (name == "h" || name == "help") {
                    log::writeRaw(usage(progName));
                    return 0;
                }
                message = fmt::format("flag provided but not defined: -{}", name);
            }
        }
        log::writeRaw(message + "\n" + usage(progName));
        return 2;
    }
    // Loading is what a wss:// dial does first; a host without OpenSSL 3 learns it here, not
    // from its first failed dial.
    std::string probe;
    if (auto loaded = websocket::loadOpenSsl(); !loaded) {
        probe = loaded.error().text;
        if (probe.starts_with("tls: ")) probe.erase(0, 5);
    }
    writeOut(report(probe));
    return 0;
}

}  // namespace wgnode::version
