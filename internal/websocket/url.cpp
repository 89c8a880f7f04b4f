#include "internal/websocket/url.h"

#include <cctype>

#include <fmt/format.h>

namespace wgnode::websocket {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Characters a host may hold unescaped (RFC 3986 sub-delims, ":" and the brackets of an
// IPv6 literal, plus the few Go lets through for compatibility).
bool hostCharAllowed(char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
        case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
        case '"':
            return true;
        default:
            return false;
    }
}

// Characters that may stand unescaped in a request target's path.
bool pathCharAllowed(char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
        case ',': case ';': case '=': case ':': case '@': case '/': case '%':
            return true;
        default:
            return false;
    }
}

// Checks the "%XY" escapes of `s`; returns the first bad one's text, or empty.
std::string badEscape(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
            std::string_view bad = s.substr(i, 3);
            return fmt::format("invalid URL escape {}", quote(bad));
        }
        i += 2;
    }
    return {};
}

std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// host[:port] as Go's parseHost accepts it. Fills host, hostname and port.
std::string parseHost(std::string_view authority, URL& u) {
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return "missing ']' in host";
        std::string_view after = host.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fmt::format("invalid port {} after host", quote(after));
            port = after.substr(1);
        }
        u.hostname = std::string(host.substr(1, close - 1));
        // A zone ("%25eth0") may follow the address inside the brackets.
        size_t zone = u.hostname.find('%');
        if (zone != std::string::npos) {
            if (auto e = badEscape(u.hostname.substr(zone)); !e.empty()) return e;
            u.hostname = u.hostname.substr(0, zone) + unescape(u.hostname.substr(zone));
        }
        for (char c : std::string_view(u.hostname).substr(0, zone)) {
            if (!isHex(c) && c != ':' && c != '.') {
                return fmt::format("invalid character {} in host name", quote(std::string(1, c)));
            }
        }
    } else {
        size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            for (char c : port) {
                if (!isDigit(c)) {
                    return fmt::format("invalid port {} after host", quote(authority.substr(colon)));
                }
            }
        }
        for (char c : host) {
            if (c == '%') continue;
            if (static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
                return fmt::format("invalid character {} in host name", quote(std::string(1, c)));
            }
        }
        if (auto e = badEscape(host); !e.empty()) return e;
        u.hostname = unescape(host);
    }
    for (char c : port) {
        if (!isDigit(c)) return fmt::format("invalid port {} after host", quote(port));
    }
    u.host = std::string(authority);
    u.port = std::string(port);
    return {};
}

std::string parseUserinfo(std::string_view info, URL& u) {
    for (char c : info) {
        if (static_cast<unsigned char>(c) >= 0x80) continue;
        if (!isUnreserved(c) && !pathCharAllowed(c)) return "net/url: invalid userinfo";
    }
    if (auto e = badEscape(info); !e.empty()) return e;
    u.hasUser = true;
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
        u.user = unescape(info);
    } else {
        u.user = unescape(info.substr(0, colon));
        u.hasPassword = true;
        u.password = unescape(info.substr(colon + 1));
    }
    return {};
}

std::string parseInto(std::string_view rest, URL& u) {
    for (char c : rest) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return "net/url: invalid control character in URL";
        }
    }
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (rest.empty()) return "empty url";

    // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAlpha(c)) continue;
        if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
        if (c == ':') {
            if (i == 0) return "missing protocol scheme";
            for (char s : rest.substr(0, i)) u.scheme.push_back(char(std::tolower(static_cast<unsigned char>(s))));
            rest = rest.substr(i + 1);
        }
        break;
    }

    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (!u.scheme.empty() && !rest.starts_with("/")) {
        u.opaque = true;
        u.path = std::string(rest);
        return {};
    }
    if (u.scheme.empty()) {
        size_t colon = rest.find(':');
        size_t slash = rest.find('/');
        if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
            return "first path segment in URL cannot contain colon";
        }
    }

    if (rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            if (auto e = parseUserinfo(authority.substr(0, at), u); !e.empty()) return e;
            authority = authority.substr(at + 1);
        }
        if (auto e = parseHost(authority, u); !e.empty()) return e;
    }
    if (auto e = badEscape(rest); !e.empty()) return e;
    u.path = std::string(rest);
    return {};
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    out += fmt::format("\\x{:02x}", b);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string URL::requestURI() const {
    std::string out;
    for (char c : path) {
        if (pathCharAllowed(c)) {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    if (out.empty()) out = "/";
    if (hasQuery) out.append("?").append(query);
    return out;
}

Result<URL> parseURL(std::string_view text) {
    URL u;
    if (auto reason = parseInto(text, u); !reason.empty()) {
        return fail(fmt::format("parse {}: {}", quote(text), reason));
    }
    return u;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace wgnode::websocket
