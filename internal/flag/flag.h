// The agent's command line: scanning with the accepted forms, the error messages and the
// usage listing. Pure functions; the caller writes to standard error and exits.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wgnode::flag {

struct Options {
    std::string controller = "localhost:8080";
    std::string name;
    std::string interfaceName = "wg0";
    bool subnetRouter = false;
    std::string subnets;
    // The arguments the scan did not read (the agent has no positional arguments), and the
    // switch written without "=" right before them, if any: `-subnet-router true` ends the
    // scan at "true".
    std::vector<std::string> leftover;
    std::string switchBeforeLeftover;
};

// -h, -help or --help: print the listing, exit 0.
struct Help {};

// A malformed command line: print `message`, a newline and the listing, exit 2.
struct UsageError {
    std::string message;
};

using ScanResult = std::variant<Options, Help, UsageError>;

// Scans the arguments after the program name.
ScanResult scan(std::span<const std::string> args);

// "Usage of <progName>:\n" and two lines per option, every line ending in "\n".
std::string usage(std::string_view progName);

// The twelve spellings a switch value may take ("1", "t", "true", "TRUE", ...).
std::optional<bool> parseBool(std::string_view v);

// The -subnets text as a list: split at every ",", each piece trimmed of ASCII and Unicode
// white space; empty pieces stay, in place. No other check.
std::vector<std::string> splitSubnets(std::string_view text);

// The warning for arguments that the scan left unread, when there are any: they are ignored,
// and the line names them and the form that would have worked.
std::optional<std::string> leftoverWarning(const Options& options);

// A warning for each -subnets entry that is not an IP prefix in CIDR notation; the entries
// are advertised as given all the same.
std::vector<std::string> subnetWarnings(const std::vector<std::string>& subnets);

// The environment variables that the service's unit turns into the options: WGNODE_ and the
// option's name in capitals, "-" as "_" (WGNODE_SUBNET_ROUTER).
std::vector<std::string> optionVariables();

// A list as the log prints it: entries separated by one blank inside brackets, "[a b]".
std::string listText(const std::vector<std::string>& items);

}  // namespace wgnode::flag
