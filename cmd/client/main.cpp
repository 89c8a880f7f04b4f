// wgnode: scan the command line, build and start the client, wait for SIGINT or SIGTERM,
// stop the client and end. This file alone decides the exit status: 0 after a stop by
// signal or a help request, 1 after a fatal start-up failure, 2 after a command-line error.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/client/capability.h"
#include "internal/client/client.h"
#include "internal/flag/flag.h"
#include "internal/flag/settings.h"
#include "internal/guard/guard.h"
#include "internal/log/log.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/status/command.h"
#include "internal/status/report.h"
#include "internal/version/version.h"

extern char** environ;

namespace {

using namespace wgnode;

// A fatal start-up failure: one log record, then the process ends at once. Nothing is
// stopped or closed; the workers, if any, are not running yet.
[[noreturn]] void fatal(std::string_view message) {
    log::print(message);
    ::_exit(1);
}

// The same for a failure whose cause carries a detail line: that line follows it.
[[noreturn]] void fatal(std::string_view message, const Error& cause) {
    log::print(message);
    log::printDetail(cause);
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Fixed allocator thresholds: blocks of 128 kB and more are mapped and unmapped one by
    // one, and a worker's arena gives back free memory above 128 kB at its top. By default
    // glibc raises both thresholds after a large block is freed (up to 32 and 64 MB), so one
    // 64 MB message or one huge peer list left the agent that much larger for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // One arena for all threads: every extra arena keeps free memory of its own (up to the trim
    // threshold and whatever sits below a live block), and the few threads here rarely allocate
    // at the same time. After a 10,000-peer list the agent kept ~80 kB more with one per thread.
    mallopt(M_ARENA_MAX, 1);
    // Before any thread exists: the service manager's variables are taken out of the
    // environment here.
    sdnotify::init();

    std::string progName = argc > 0 && argv[0] ? argv[0] : "";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    // A first argument "status" could only fail before (no -name): it asks a running agent.
    if (!args.empty() && args[0] == "status")
        return status::runCommand(progName, std::span<const std::string>(args).subspan(1));
    // Likewise "version": the option set has no -version, and its listing stays as it is.
    if (!args.empty() && args[0] == "version")
        return version::runCommand(progName, std::span<const std::string>(args).subspan(1));

    flag::ScanResult scanned = flag::scan(args);
    if (std::holds_alternative<flag::Help>(scanned)) {
        // Command-line messages and the listing bypass the logger: no date.
        log::writeRaw(flag::usage(progName));
        return 0;
    }
    if (auto* error = std::get_if<flag::UsageError>(&scanned)) {
        log::writeRaw(error->message + "\n" + flag::usage(progName));
        return 2;
    }
    const flag::Options& options = std::get<flag::Options>(scanned);

    // The opt-in settings, after the command line and with the same exit status for a
    // malformed value, so the unit's RestartPreventExitStatus=2 stops a restart loop.
    flag::Settings settings;
    if (auto error = flag::readSettings(settings, [](const char* name) { return ::getenv(name); })) {
        log::writeRaw(*error + "\n");
        return 2;
    }

    // Slips that would otherwise pass in silence, said before anything can fail on them: a
    // switch given its value in the next argument ends the scan there, and a misspelt
    // setting is just another variable.
    if (auto warning = flag::leftoverWarning(options)) log::print(*warning);
    {
        std::vector<std::string_view> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        for (const std::string& warning : flag::unknownVariableWarnings(environment)) log::print(warning);
    }

    if (options.name.empty()) fatal("Node name is required (use -name flag)");

    // One agent per interface and network namespace, whatever the settings: a second one
    // ends here, before it makes or loads a key, dials the controller or touches the
    // interface. The lock is held (its descriptor open) until the process ends.
    if (auto guarded = guard::take(options.interfaceName); !guarded) {
        const int why = guarded.error().code;
        if (why == guard::Held)
            fatal("another wgnode is running for interface " + status::printable(options.interfaceName));
        // Only root may make or enter the lock's directory. An agent that is neither root
        // nor holds CAP_NET_ADMIN cannot change any interface, so there is nothing to guard;
        // one that can change them must not run unguarded.
        if (!((why == EACCES || why == EPERM) && ::geteuid() != 0 && client::hasNetAdmin() == false))
            fatal("Failed to start client: failed to take the interface lock: " + guarded.error().text);
    }

    client::Options clientOptions;
    clientOptions.stateDir = settings.stateDir;
    auto created = client::Client::New(options.controller, options.name, options.interfaceName,
                                       std::move(clientOptions));
    if (!created) fatal("Failed to create client: " + created.error().text);
    client::Client& agent = **created;

    if (options.subnetRouter) {
        // Checked after New on purpose: a failure to build the client is reported first.
        if (options.subnets.empty())
            fatal("Subnets are required when subnet router mode is enabled (use -subnets flag)");
        agent.isSubnetRouter = true;
        agent.subnets = flag::splitSubnets(options.subnets);
        log::print("Subnet router mode enabled, advertising: " + flag::listText(agent.subnets));
        // Sent as they are all the same: the controller decides what it accepts.
        for (const std::string& warning : flag::subnetWarnings(agent.subnets)) log::print(warning);
    }
    agent.settings = std::move(settings);

    // Without it the dial and registration still work, and then every host change fails on
    // its own. When not even the commands it runs can have it, every setup would fail (the
    // overlay address is one), and a node that registered anyway would be a peer on every
    // other node that never answers: it ends here. Otherwise one line says what it lacks.
    if (client::hasNetAdmin() == false) {
        auto ip = host::findProgram("ip");
        const std::string program = ip ? *ip : std::string("ip");
        if (auto view = client::readNetAdminView(ip ? *ip : std::string())) {
            if (auto why = client::netAdminUnreachable(*view, program))
                fatal("Failed to start client: the WireGuard interface cannot be set up without CAP_NET_ADMIN: " + *why);
        }
        log::print("Warning: running without CAP_NET_ADMIN: the WireGuard interface, its addresses, "
                   "peers and routes cannot be changed");
    }
    // Before Start: a root process that answers on the status socket's name (an agent that
    // took no lock) ends the start here, before the dial.
    if (agent.settings.status) {
        if (auto r = agent.ServeStatus(); !r)
            fatal(r.error().code == client::AnotherAgent ? r.error().text
                                                         : "Failed to start client: " + r.error().text);
    }

    // Until the wait below, SIGINT and SIGTERM keep their default action, so a signal during
    // the dial ends the process. Start launches its workers with both blocked.
    if (auto started = agent.Start(); !started)
        fatal("Failed to start client: " + started.error().text, started.error());

    // Blocked, each signal stays pending until taken; one is taken, and any later ones stay
    // pending for good, so nothing after this point can be ended by them. Blocked before the
    // start is logged: whoever has seen "Client started" gets a clean stop for a signal.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (agent.ConnectedAtStart())
        log::print("Client started, connected to " + options.controller);
    else
        log::print("Client started from the kept network map, not connected to " + options.controller +
                   " yet: reconnecting");
    log::print("Node name: " + options.name);
    if (options.subnetRouter) log::print("Subnet router mode: enabled");

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }

    log::print("Shutting down client...");
    agent.Stop();
    // The workers are not waited for; the logger holds nothing unwritten.
    ::_exit(0);
}
