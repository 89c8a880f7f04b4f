/*
 * Scans the arguments after "status", asks the agent of the chosen interface and prints what comes
 * back. runCommand drives it: scanCommand yields options, help or an error, and only options lead
 * on to ask(). The answer arrives already rendered as text or JSON, so it goes to standard output
 * untouched, while usage and failures go through the log's raw writer.
 */
#include "internal/status/command.h"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "internal/flag/flag.h"
#include "internal/flag/quote.h"
#include "internal/log/log.h"
#include "internal/status/report.h"
#include "internal/status/socket.h"

namespace wgnode::status {

namespace {

// Long enough for the agent to read a device of tens of thousands of peers.
constexpr std::chrono::seconds kAskTimeout{30};

// Loops because write() may take only part of a long text: what was taken is cut from the front
// and the rest is tried again. An interrupted call (EINTR) is repeated; any other error, or a
// write of nothing, ends the output silently.
void writeOut(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

CommandScan scanCommand(std::span<const std::string> args) {
    CommandOptions options;
    size_t i = 0;
    while (i < args.size()) {
        std::string_view arg = args[i];
        if (arg == "--") {
            if (i + 1 < args.size()) return CommandError{fmt::format("unexpected argument: {}", args[i + 1])};
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') return CommandError{fmt::format("unexpected argument: {}", arg)};
        // One or two dashes mean the same. "--json" leaves the name "json", while "---json" leaves
        // "-json", which the next check refuses.
        const size_t dashes = arg[1] == '-' ? 2 : 1;
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return CommandError{fmt::format("bad flag syntax: {}", arg)};
        ++i;
        std::optional<std::string_view> value;
        // The first "=" ends the name, so "-interface=a=b" gives the value "a=b". "-interface="
        // gives an empty value, which still counts as given and takes no further argument.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") return CommandHelp{};
        if (name == "json") {
            options.json = true;
            // A bare -json does not look at the next argument: in "-json false" the "false" is
            // refused as a positional argument.
            if (value) {
                auto parsed = flag::parseBool(*value);
                if (!parsed)
                    return CommandError{
                        fmt::format("invalid boolean value {} for -json: parse error", flag::quote(*value))};
                options.json = *parsed;
            }
            continue;
        }
        if (name != "interface") return CommandError{fmt::format("flag provided but not defined: -{}", name)};
        if (!value) {
            if (i == args.size()) return CommandError{"flag needs an argument: -interface"};
            // i already stands past the flag, so this takes the next argument as it is, even one
            // that starts with a dash, and steps over it.
            value = args[i++];
        }
        options.interfaceName = std::string(*value);
    }
    return options;
}

std::string commandUsage(std::string_view progName) {
    return fmt::format(
        "Usage of {} status:\n"
        "  -interface string\n"
        "    \tWireGuard interface whose agent is asked (default \"wg0\")\n"
        "  -json\n"
        "    \tPrint one JSON object instead of the table\n",
        progName);
}

int runCommand(std::string_view progName, std::span<const std::string> args) {
    const CommandScan scanned = scanCommand(args);
    if (std::holds_alternative<CommandHelp>(scanned)) {
        log::writeRaw(commandUsage(progName));
        return 0;
    }
    if (auto* error = std::get_if<CommandError>(&scanned)) {
        log::writeRaw(error->message + "\n" + commandUsage(progName));
        return 2;
    }
    const CommandOptions& options = std::get<CommandOptions>(scanned);
    // For messages only; ask() gets the name as it was typed.
    const std::string shown = printable(options.interfaceName);
    auto answer = ask(options.interfaceName, options.json ? Request::Json : Request::Text, kAskTimeout);
    if (answer) {
        writeOut(*answer);
        return 0;
    }
    const Error& e = answer.error();
    std::string line;
    if (e.code == NoAgent) {
        // An agent without the setting opens no socket: the line says what was looked for.
        line = fmt::format("no wgnode is running for interface {} with WGNODE_STATUS=true", shown);
    } else if (e.code == NoAnswer && ::geteuid() != 0) {
        // Tested before the plain NoAnswer case, which would otherwise swallow this hint.
        line = fmt::format("the wgnode for interface {} did not answer: only root may ask", shown);
    } else if (e.code == NoAnswer) {
        line = fmt::format("the wgnode for interface {} did not answer", shown);
    } else if (e.code == NotRoot) {
        line = fmt::format("the status socket for interface {} is {}: not asked", shown, e.text);
    } else {
        line = fmt::format("cannot ask the wgnode for interface {}: {}", shown, e.text);
    }
    log::writeRaw(line + "\n");
    return 1;
}

}  // namespace wgnode::status
