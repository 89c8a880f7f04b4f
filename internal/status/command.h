// `wgnode status [-interface NAME] [-json]`: asks the agent for an interface and prints its
// answer. Exit statuses: 0 answered, 1 no agent (one line on standard error), 2 a malformed
// command line (the message and the usage of `status`), 0 for -h/-help.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace wgnode::status {

struct CommandOptions {
    std::string interfaceName = "wg0";
    bool json = false;
};

struct CommandHelp {};
struct CommandError {
    std::string message;
};
using CommandScan = std::variant<CommandOptions, CommandHelp, CommandError>;

// The arguments after "status", with the agent's option forms (one or two dashes, the value
// after "=" or in the next argument, -json set only with "="). There are no positional
// arguments: one is an error.
CommandScan scanCommand(std::span<const std::string> args);

// "Usage of <progName> status:" and the two options.
std::string commandUsage(std::string_view progName);

// The whole command: scans, asks, prints; returns the exit status.
int runCommand(std::string_view progName, std::span<const std::string> args);

}  // namespace wgnode::status
