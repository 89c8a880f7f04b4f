// Envelope writing. The controller compares nothing byte for byte, but operators and tests do:
// the output is compact, members come in record order, and strings are escaped so that the
// text is safe to embed in HTML and JavaScript, exactly as the controller's own writer does.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/types/json.h"
#include "internal/types/utf8.h"

namespace wgnode::types {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
constexpr bool isPlainAscii(unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Past the bytes from i on that are written as they are, eight at a time; the last few bytes
// of the text are left to the caller's loop. A word with any other byte stops the scan (the
// tests below never miss one), so the caller looks at that word byte by byte.
std::size_t skipPlainAscii(const unsigned char* p, std::size_t i, std::size_t n) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    while (n - i >= 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        auto has = [v](unsigned char c) {
            const uint64_t x = v ^ (ones * c);
            return (x - ones) & ~x;
        };
        const uint64_t special =
            ((v - ones * 0x20) & ~v) | v | has('"') | has('\\') | has('<') | has('>') | has('&');
        if ((special & highs) != 0) break;
        i += 8;
    }
    return i;
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
    appendJsonString(out, value);
}

void appendBool(std::string& out, std::string_view key, bool value) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(value ? "true" : "false");
}

void appendStringList(std::string& out, std::string_view key, const std::vector<std::string>& values) {
    out.push_back('"');
    out.append(key);
    out.append("\":[");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendJsonString(out, values[i]);
    }
    out.push_back(']');
}

std::string openEnvelope(const MessageType& type) {
    std::string out;
    out.reserve(256);
    out.append("{\"type\":");
    appendJsonString(out, type);
    out.append(",\"payload\":{");
    return out;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = 0;
    while (i < n) {
        i = skipPlainAscii(p, i, n);
        if (i == n) break;
        const unsigned char b = p[i];
        if (isPlainAscii(b)) {
            ++i;
            continue;
        }
        if (b < 0x80) {
            out.append(text.data() + start, i - start);
            switch (b) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\b': out.append("\\b"); break;
                case '\t': out.append("\\t"); break;
                case '\n': out.append("\\n"); break;
                case '\f': out.append("\\f"); break;
                case '\r': out.append("\\r"); break;
                default: {
                    // The remaining controls and < > &.
                    const char esc[6] = {'\\', 'u', '0', '0', hexDigits[b >> 4], hexDigits[b & 0xF]};
                    out.append(esc, 6);
                }
            }
            start = ++i;
            continue;
        }
        const utf8::Rune r = utf8::decode(p + i, n - i);
        if (r.size == 1) {  // a byte that is not UTF-8 (a literal U+FFFD has size 3)
            out.append(text.data() + start, i - start);
            out.append("\\ufffd");
            start = ++i;
            continue;
        }
        if (r.value == 0x2028 || r.value == 0x2029) {
            out.append(text.data() + start, i - start);
            out.append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
            i += r.size;
            start = i;
            continue;
        }
        i += r.size;
    }
    out.append(text.data() + start, n - start);
    out.push_back('"');
}

void appendPeer(std::string& out, const Peer& peer) {
    out.push_back('{');
    appendMember(out, "public_key", peer.PublicKey);
    out.push_back(',');
    appendStringList(out, "allowed_ips", peer.AllowedIPs);
    if (!peer.Endpoint.empty()) {
        out.push_back(',');
        appendMember(out, "endpoint", peer.Endpoint);
    }
    if (peer.KeepAlive != 0) {
        out.append(",\"keep_alive\":");
        fmt::format_to(std::back_inserter(out), "{}", peer.KeepAlive);
    }
    out.push_back(',');
    appendBool(out, "is_subnet_router", peer.IsSubnetRouter);
    if (!peer.Subnets.empty()) {
        out.push_back(',');
        appendStringList(out, "subnets", peer.Subnets);
    }
    out.push_back('}');
}

void appendSubnetRoute(std::string& out, const SubnetRoute& route) {
    out.push_back('{');
    appendMember(out, "node_id", route.NodeID);
    out.push_back(',');
    appendMember(out, "node_name", route.NodeName);
    out.push_back(',');
    appendStringList(out, "subnets", route.Subnets);
    out.push_back(',');
    appendBool(out, "active", route.Active);
    out.push_back('}');
}

Result<std::string> writeEnvelope(const MessageType& type, const RegisterRequest& payload) {
    try {
        std::string out = openEnvelope(type);
        appendMember(out, "node_name", payload.NodeName);
        out.push_back(',');
        appendMember(out, "public_key", payload.PublicKey);
        if (!payload.Endpoint.empty()) {
            out.push_back(',');
            appendMember(out, "endpoint", payload.Endpoint);
        }
        out.push_back(',');
        appendBool(out, "is_subnet_router", payload.IsSubnetRouter);
        if (!payload.Subnets.empty()) {
            out.push_back(',');
            appendStringList(out, "subnets", payload.Subnets);
        }
        out.append("}}");
        return out;
    } catch (const std::bad_alloc&) {
        return fail("out of memory while writing the message");
    }
}

Result<std::string> writeEnvelope(const MessageType& type, const UpdateRequest& payload) {
    try {
        std::string out = openEnvelope(type);
        appendMember(out, "node_id", payload.NodeID);
        if (!payload.Endpoint.empty()) {
            out.push_back(',');
            appendMember(out, "endpoint", payload.Endpoint);
        }
        out.append("}}");
        return out;
    } catch (const std::bad_alloc&) {
        return fail("out of memory while writing the message");
    }
}

}  // namespace wgnode::types
