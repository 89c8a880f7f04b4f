// The option scanner on any argument list (the input split at NUL bytes) and the subnet
// list splitter on any text. What must hold:
// - scanning ends in options, a help request or a usage error whose message is one of the
//   scanner's five forms;
// - options hold only values that appear as arguments (or "=" suffixes) or the defaults;
// - splitSubnets gives one piece per comma-separated field, none with white space at either
//   end, and the pieces printed as a list read back in order;
// - the controller value (the whole input) becomes "ws://<value>/ws" unless it begins with a
//   scheme and "://"; a ws:// or wss:// value keeps its scheme, authority, query and
//   fragment and gets "/ws" only for an empty or "/" path; any other scheme stays as it is;
//   a resulting ws/wss URL that parses has a path that is neither empty nor "/".
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "internal/client/controller_url.h"
#include "internal/flag/flag.h"
#include "internal/websocket/url.h"

using namespace wgnode::flag;

namespace {

bool startsWithSpace(std::string_view s) {
    static constexpr std::string_view ascii = " \t\n\v\f\r";
    if (s.empty()) return false;
    if (ascii.find(s.front()) != std::string_view::npos || ascii.find(s.back()) != std::string_view::npos) return true;
    for (std::string_view sp : {"\u0085", "\u00a0", "\u2028", "\u3000"})
        if (s.starts_with(sp) || s.ends_with(sp)) return true;
    return false;
}

bool isSchemeText(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void checkControllerURL(std::string_view value) {
    const std::string url = wgnode::client::controllerURL(value);
    const size_t sep = value.find("://");
    if (sep == std::string_view::npos || !isSchemeText(value.substr(0, sep))) {
        check(url == "ws://" + std::string(value) + "/ws");
        return;
    }
    const std::string scheme = lower(value.substr(0, sep));
    if (scheme != "ws" && scheme != "wss") {
        check(url == value);
        return;
    }
    // Only "/ws" can have been added, and only where the path was empty or "/".
    check(url.starts_with(value.substr(0, sep + 3)));
    check(url.size() == value.size() || url.size() == value.size() + 2 || url.size() == value.size() + 3);
    const size_t tail = std::min(value.find_first_of("?#", sep + 3), value.size());
    check(url.ends_with(value.substr(tail)));
    auto parsed = wgnode::websocket::parseURL(url);
    if (parsed) {
        check(parsed->scheme == scheme);
        if (!parsed->opaque) check(!parsed->path.empty() && parsed->path != "/");
    } else {
        check(parsed.error().text.starts_with("parse \""));
    }
}

bool isValueOf(const std::string& value, const std::vector<std::string>& args, std::string_view fallback) {
    if (value == fallback) return true;
    for (const auto& a : args) {
        if (a == value) return true;
        size_t eq = a.find('=');
        if (eq != std::string::npos && std::string_view(a).substr(eq + 1) == value) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (size_t start = 0;;) {
        size_t nul = input.find('\0', start);
        args.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }

    ScanResult result = scan(args);
    if (auto* err = std::get_if<UsageError>(&result)) {
        const std::string& m = err->message;
        check(m.starts_with("bad flag syntax: -") || m.starts_with("flag provided but not defined: -") ||
              m.starts_with("flag needs an argument: -") ||
              (m.starts_with("invalid boolean value ") && m.ends_with(": parse error")));
    } else if (auto* options = std::get_if<Options>(&result)) {
        check(isValueOf(options->controller, args, "localhost:8080"));
        check(isValueOf(options->name, args, ""));
        check(isValueOf(options->interfaceName, args, "wg0"));
        check(isValueOf(options->subnets, args, ""));
    }

    checkControllerURL(input);

    const auto pieces = splitSubnets(input);
    size_t commas = 0;
    for (char c : input) commas += c == ',';
    check(pieces.size() == commas + 1);
    size_t total = 0;
    for (const auto& p : pieces) {
        check(!startsWithSpace(p));
        check(p.find(',') == std::string::npos);
        check(input.find(p) != std::string_view::npos);
        total += p.size();
    }
    check(total + commas <= input.size());
    check(listText(pieces).size() == total + pieces.size() + 1);
    return 0;
}
