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

// A list as the log prints it: entries separated by one blank inside brackets, "[a b]".
std::string listText(const std::vector<std::string>& items);

}  // namespace wgnode::flag
