/*
 * Turns the command line into Options from one table of definitions, and produces the texts that
 * go with it: warnings, environment variable names and the usage listing. scan walks the arguments
 * once, looks each name up in the table and writes through the member pointer found there, so a
 * new option needs only a table row and its Options field. Its result is the filled Options, a
 * request for help or the first usage error. The warning functions only return text; printing it
 * is left to the caller.
 */
#include "internal/flag/flag.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "internal/flag/quote.h"
#include "internal/netip/netip.h"

namespace wgnode::flag {
namespace {

enum class Kind { Text, Switch };

// Exactly one of the two member pointers is set, matching kind: text for Text, toggle for Switch.
// scan follows the pointer for the kind without a null check, so a row that mixes them up would
// crash. defaultValue is only printed by usage; scan never writes it into Options.
struct Definition {
    std::string_view name;
    Kind kind;
    std::string_view defaultValue;
    std::string_view help;
    std::string Options::*text = nullptr;
    bool Options::*toggle = nullptr;
};

// In ascending byte order of the names, the order of the listing.
const std::array<Definition, 5> kDefinitions{{
    {"controller", Kind::Text, "localhost:8080", "Controller address", &Options::controller, nullptr},
    {"interface", Kind::Text, "wg0", "WireGuard interface name", &Options::interfaceName, nullptr},
    {"name", Kind::Text, "", "Node name (required)", &Options::name, nullptr},
    {"subnet-router", Kind::Switch, "", "Enable subnet router mode", nullptr, &Options::subnetRouter},
    {"subnets", Kind::Text, "", "Comma-separated list of subnets to advertise (e.g., 192.168.1.0/24,10.0.1.0/24)",
     &Options::subnets, nullptr},
}};

const Definition* find(std::string_view name) {
    for (const auto& d : kDefinitions)
        if (d.name == name) return &d;
    return nullptr;
}

// White space as Unicode defines it, in UTF-8: the ASCII six, NEL, no-break space and the
// other space separators, line and paragraph separator.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
    "\u202f", "\u205f", "\u3000",
};

// UTF-8 is self-synchronising, so matching encoded spaces at either end finds exactly the
// space characters there; stray bytes of broken sequences never match and stop the trim.
std::string_view trimSpace(std::string_view s) {
    // Passes repeat until one removes nothing, since stripping one kind of space can expose
    // another already tried. With space, tab, space in front, the first pass takes the first space
    // and the tab, the second pass the last space.
    for (bool again = true; again;) {
        again = false;
        for (std::string_view sp : kSpaces) {
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                again = true;
            }
            if (s.ends_with(sp)) {
                s.remove_suffix(sp.size());
                again = true;
            }
        }
    }
    return s;
}

}  // namespace

// Only these exact spellings count: "tRUE" or "yes" gives nullopt, which scan reports as a usage
// error and leftoverWarning takes as "not a switch value".
std::optional<bool> parseBool(std::string_view v) {
    for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == on) return true;
    for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == off) return false;
    return std::nullopt;
}

// Empty pieces are kept: "a, b," gives "a", "b" and "", and an empty text gives one empty piece,
// never an empty list.
std::vector<std::string> splitSubnets(std::string_view text) {
    std::vector<std::string> pieces;
    for (;;) {
        size_t comma = text.find(',');
        pieces.emplace_back(trimSpace(text.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pieces;
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

ScanResult scan(std::span<const std::string> args) {
    Options options;
    size_t i = 0;
    std::string_view lastSwitch;  // a switch without "=", while it is the last option read
    auto leave = [&](size_t from) {
        options.leftover.assign(args.begin() + std::ptrdiff_t(from), args.end());
        if (!options.leftover.empty()) options.switchBeforeLeftover = lastSwitch;
    };
    while (i < args.size()) {
        std::string_view arg = args[i];
        // A lone "-" or anything not starting with "-" ends scanning, and stays unread.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends scanning and is dropped
                // Forgotten here so that in "-subnet-router -- true" the word after "--" is not
                // taken for a misplaced switch value.
                lastSwitch = {};
                ++i;
                break;
            }
        }
        lastSwitch = {};
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return UsageError{fmt::format("bad flag syntax: {}", arg)};
        ++i;

        std::optional<std::string_view> value;
        // Splits at the first "=", so "-name=a=b" has the value "a=b". "-name=" has an empty
        // value, which still counts as given: the next argument is not consumed.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const Definition* def = find(name);
        if (!def) {
            // Tried only after the table, so a defined option of either name would win. Any
            // "=value" is already cut off and ignored.
            if (name == "h" || name == "help") return Help{};
            return UsageError{fmt::format("flag provided but not defined: -{}", name)};
        }
        if (def->kind == Kind::Switch) {
            // Only "=" gives a switch its value; the next argument is never taken.
            bool on = true;
            if (value) {
                auto parsed = parseBool(*value);
                if (!parsed)
                    return UsageError{
                        fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name)};
                on = *parsed;
            } else {
                lastSwitch = def->name;
            }
            options.*(def->toggle) = on;
            continue;
        }
        if (!value) {
            // i already points past the option itself, so reaching the end means no argument is
            // left to serve as its value.
            if (i == args.size()) return UsageError{fmt::format("flag needs an argument: -{}", name)};
            value = args[i++];  // whatever it is, even "-x"
        }
        // A repeated option overwrites the earlier value: the last one wins.
        options.*(def->text) = std::string(*value);
    }
    leave(i);
    return options;
}

std::optional<std::string> leftoverWarning(const Options& options) {
    if (options.leftover.empty()) return std::nullopt;
    std::string line = "Warning: arguments after the options are ignored: " + listText(options.leftover);
    // For "-subnet-router false -name x" the switch is on and scanning stopped at "false", so the
    // hint suggests "-subnet-router=false"; "-name x" was not read either.
    if (!options.switchBeforeLeftover.empty() && parseBool(options.leftover.front()))
        return line + fmt::format(" (a switch takes its value only after \"=\": -{}={})", options.switchBeforeLeftover,
                                  options.leftover.front());
    return line + " (give every option before them, as -flag=value or -flag value)";
}

std::vector<std::string> subnetWarnings(const std::vector<std::string>& subnets) {
    std::vector<std::string> out;
    for (const std::string& text : subnets) {
        if (!netip::parsePrefix(text))
            out.push_back(fmt::format("Warning: -subnets entry {} is not a CIDR prefix; it is advertised as given",
                                      quote(text)));
    }
    return out;
}

std::vector<std::string> optionVariables() {
    std::vector<std::string> out;
    for (const auto& d : kDefinitions) {
        std::string name = "WGNODE_";
        // "subnet-router" becomes WGNODE_SUBNET_ROUTER. The cast matters because toupper is
        // undefined for negative char values.
        for (char c : d.name) name.push_back(c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c))));
        out.push_back(std::move(name));
    }
    return out;
}

std::string usage(std::string_view progName) {
    std::string out = fmt::format("Usage of {}:\n", progName);
    for (const auto& d : kDefinitions) {
        out += fmt::format("  -{}{}\n    \t{}", d.name, d.kind == Kind::Text ? " string" : "", d.help);
        if (!d.defaultValue.empty()) out += fmt::format(" (default {})", quote(d.defaultValue));
        out += '\n';
    }
    return out;
}

}  // namespace wgnode::flag
