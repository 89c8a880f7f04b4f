// Payload conversion. A payload is read field by field and whatever cannot be read is left
// empty, so one odd member never costs the rest of the message. The rules are those of the
// controller's peers: members in byte order of their keys, keys matched exactly or up to
// ASCII letter case (a later match wins; of a key given twice only the later value counts),
// a value of the wrong JSON type leaves its field as it was, null empties a list and leaves
// anything else alone, and a number fills an integer field only when it is integral and
// within the 64-bit range.
//
// The payload's text, already checked by envelope reading, is read straight into the record
// with nothing built in between: for each record object the members that name a field are
// located first, then read in the order of their keys.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <optional>
#include <string_view>
#include <type_traits>

#include "internal/types/json.h"
#include "internal/types/keys.h"
#include "internal/types/lexer.h"

namespace wgnode::types {
namespace {

constexpr std::string_view peerKeys[] = {"public_key", "allowed_ips", "endpoint",
                                         "keep_alive", "is_subnet_router", "subnets"};
constexpr std::string_view subnetRouteKeys[] = {"node_id", "node_name", "subnets", "active"};
constexpr std::string_view registerResponseKeys[] = {"node_id", "ip", "network", "peers", "subnet_routes"};
constexpr std::string_view subnetUpdateKeys[] = {"subnet_routes"};

// A key that names a field is as long as the field's key; none is longer than this.
constexpr std::size_t maxKeySize = 16;

// A member that names a field: the key as decoded, and where its value starts.
struct Member {
    int field;
    unsigned char keySize;
    char key[maxKeySize];
    const unsigned char* value;

    std::string_view keyText() const { return {key, keySize}; }
};

// Thrown when the text is not the JSON that envelope reading lets through.
struct Malformed {};

class PayloadReader : Lexer {
public:
    explicit PayloadReader(std::string_view text) : Lexer(text) { skipSpace(); }

    RegisterResponse registerResponse() {
        RegisterResponse response;
        if (p_ == end_) return response;  // absent
        object(registerResponseKeys, outer_, [&](int field) {
            switch (field) {
                case 0: string(response.NodeID); break;
                case 1: string(response.IP); break;
                case 2: string(response.Network); break;
                case 3: list(response.Peers, [&](Peer& p) { peer(p); }); break;
                case 4: list(response.SubnetRoutes, [&](SubnetRoute& r) { subnetRoute(r); }); break;
            }
        });
        return response;
    }

    // As registerResponse, with both lists left as their text: the value of the member that
    // counts by the same rules (a later array replaces, null clears, any other value leaves
    // what was there).
    RegisterResponse registerReply(JsonValue& peers, JsonValue& routes) {
        RegisterResponse response;
        if (p_ == end_) return response;  // absent
        object(registerResponseKeys, outer_, [&](int field) {
            switch (field) {
                case 0: string(response.NodeID); break;
                case 1: string(response.IP); break;
                case 2: string(response.Network); break;
                case 3: listText(peers); break;
                case 4: listText(routes); break;
            }
        });
        return response;
    }

    std::vector<Peer> peers() {
        std::vector<Peer> peers;
        if (p_ != end_) list(peers, [&](Peer& p) { peer(p); });
        return peers;
    }

    // A peer list one element at a time: startPeers() once, then nextPeer() until it gives
    // false. Each element is read into `peer` as into a fresh record, but the record's
    // strings and lists keep their memory from one element to the next.
    bool startPeers() {
        if (p_ == end_) return false;
        if (at() == 'n') {
            require(literal("null"));
            return false;
        }
        if (*p_ != '[') {
            skipValue();
            return false;
        }
        isList_ = true;
        ++p_;
        skipSpace();
        if (at() == ']') {
            ++p_;
            return false;
        }
        firstElement_ = true;
        return true;
    }

    bool foundList() const { return isList_; }

    bool nextPeer(Peer& peer) {
        if (!firstElement_ && !nextElement(']')) return false;
        firstElement_ = false;
        this->peer(peer);
        return true;
    }

    // The "subnet_routes" list of a subnet update as its text.
    JsonValue subnetUpdateText() {
        JsonValue routes;
        if (p_ != end_) object(subnetUpdateKeys, outer_, [&](int) { listText(routes); });
        return routes;
    }

    // A list of subnet routes one element at a time into a fresh record, keeping only the
    // active ones: what the elements are is counted, never held.
    ActiveRoutes activeRoutes() {
        ActiveRoutes out;
        if (p_ == end_ || at() != '[') return out;  // only list text comes here
        ++p_;
        skipSpace();
        if (at() == ']') return out;
        do {
            SubnetRoute route;
            subnetRoute(route);
            ++out.count;
            if (route.Active) out.active.push_back(std::move(route));
        } while (nextElement(']'));
        return out;
    }

    SubnetUpdateRequest subnetUpdate() {
        SubnetUpdateRequest request;
        if (p_ == end_) return request;
        object(subnetUpdateKeys, outer_, [&](int) {
            list(request.SubnetRoutes, [&](SubnetRoute& r) { subnetRoute(r); });
        });
        return request;
    }

private:
    // The members of the payload's object and of a list element's object; kept between
    // elements so that a long list allocates them once.
    std::vector<Member> outer_, inner_;
    std::string escapedKey_;
    bool firstElement_ = false;
    bool isList_ = false;  // startPeers found an array, perhaps an empty one

    static void require(bool ok) {
        if (!ok) throw Malformed{};
    }

    unsigned char at() {
        require(p_ != end_);
        return *p_;
    }

    // Past the value at p_, whatever it is. Nesting is counted, not recursed into.
    void skipValue() {
        std::size_t depth = 0;
        do {
            switch (at()) {
                case '"': skipString(); break;
                case '{':
                case '[': ++depth, ++p_; break;
                case '}':
                case ']':
                    require(depth > 0);
                    --depth, ++p_;
                    break;
                case ',':
                case ':':
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                    require(depth > 0);
                    ++p_;
                    break;
                default:  // a number or a literal
                    do ++p_;
                    while (p_ != end_ && !std::strchr(",:]} \t\n\r\"{[", *p_));
            }
        } while (depth > 0);
    }

    void skipString() {
        for (++p_;; ++p_) {
            p_ = skipPlainString(p_, end_, false);
            const unsigned char c = at();
            if (c == '"') break;
            if (c == '\\') {
                ++p_;
                require(p_ != end_);  // the escaped byte must be there too
            }
        }
        ++p_;
    }

    // After the separator that follows an element: true when another element follows.
    bool nextElement(unsigned char close) {
        skipSpace();
        if (at() == ',') {
            ++p_;
            skipSpace();
            return true;
        }
        require(*p_ == close);
        ++p_;
        return false;
    }

    // A string value decoded into `field`; any other value leaves it.
    void string(std::string& field) {
        if (at() != '"') return skipValue();
        // Most texts need no decoding: plain ASCII up to the closing quote.
        const unsigned char* const start = p_ + 1;
        const unsigned char* q = skipPlainString(start, end_, true);
        while (q != end_ && *q != '"' && *q != '\\' && *q >= 0x20 && *q < 0x80) ++q;
        if (q != end_ && *q == '"') {
            field.assign(reinterpret_cast<const char*>(start), std::size_t(q - start));
            p_ = q + 1;
            return;
        }
        field.clear();
        require(Lexer::string(&field));
    }

    void boolean(bool& field) {
        switch (at()) {
            case 't': require(literal("true")), field = true; break;
            case 'f': require(literal("false")), field = false; break;
            default: skipValue();
        }
    }

    void int64(int64_t& field) {
        if (at() != '-' && !isDigit(*p_)) return skipValue();
        std::string_view token;
        require(number(token));
        // A received number is a 64-bit float; it names an integer only when it is one.
        const std::optional<double> d = numberValue(token);
        if (!d || std::trunc(*d) != *d) return;
        if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return;
        field = int64_t(*d);
    }

    // Lists are replaced as a whole by a later array; each element is read into a fresh one,
    // so an element of the wrong type stays empty in its place.
    template <typename T, typename ReadElement>
    void list(std::vector<T>& field, ReadElement readElement) {
        if (at() == 'n') {
            require(literal("null"));
            field.clear();
            return;
        }
        if (*p_ != '[') return skipValue();
        std::vector<T> items;
        // Records are sized before they are read, so that a long list is never copied into a
        // larger one while its records hold their strings.
        if constexpr (!std::is_same_v<T, std::string>) items.reserve(countElements());
        ++p_;
        skipSpace();
        if (at() == ']') {
            ++p_;
        } else {
            do readElement(items.emplace_back());
            while (nextElement(']'));
        }
        field = std::move(items);
    }

    // A list field kept as the text of its array, with the rules of list().
    void listText(JsonValue& field) {
        if (at() == 'n') {
            require(literal("null"));
            field = JsonValue();
            return;
        }
        const unsigned char* const start = p_;
        const bool array = *p_ == '[';
        skipValue();
        if (array) field = JsonValue(std::string_view(reinterpret_cast<const char*>(start), std::size_t(p_ - start)));
    }

    void stringList(std::vector<std::string>& field) {
        list(field, [&](std::string& s) { string(s); });
    }

    // As stringList, read into the list's own strings. Reading cannot stop half-way (a fault
    // abandons the whole payload), so filling the list in place ends as a fresh list would.
    void stringListInPlace(std::vector<std::string>& field) {
        if (at() == 'n') {
            require(literal("null"));
            field.clear();
            return;
        }
        if (*p_ != '[') return skipValue();
        ++p_;
        skipSpace();
        std::size_t n = 0;
        if (at() == ']') {
            ++p_;
        } else {
            do {
                if (n == field.size()) field.emplace_back();
                std::string& item = field[n++];
                item.clear();
                string(item);
            } while (nextElement(']'));
        }
        field.resize(n);
    }

    std::size_t countElements() {
        const unsigned char* const start = p_;
        ++p_;
        skipSpace();
        std::size_t n = 0;
        if (at() != ']') {
            do skipValue(), ++n;
            while (nextElement(']'));
        }
        p_ = start;
        return n;
    }

    // The field a key at p_ names, -1 for none; the key as decoded goes into `m`.
    template <std::size_t N>
    int key(const std::string_view (&keys)[N], Member& m) {
        const unsigned char* const start = p_ + 1;
        skipString();
        std::string_view text(reinterpret_cast<const char*>(start), std::size_t(p_ - 1 - start));
        if (text.find('\\') != std::string_view::npos) {
            // Bytes that are not UTF-8 are kept raw here: their U+FFFD could not match a key
            // either.
            const unsigned char* const after = p_;
            p_ = start - 1;
            escapedKey_.clear();
            require(Lexer::string(&escapedKey_));
            p_ = after;
            text = escapedKey_;
        }
        const int field = fieldIndex(text, keys);
        if (field >= 0) {
            m.keySize = static_cast<unsigned char>(text.size());
            std::memcpy(m.key, text.data(), text.size());
        }
        return field;
    }

    // Reads an object's members that name fields, calling read(field) with p_ on each value
    // in turn, in byte order of their keys. Anything else than an object leaves the record.
    template <std::size_t N, typename Read>
    void object(const std::string_view (&keys)[N], std::vector<Member>& members, Read read) {
        static_assert(N <= 32);
        if (at() != '{') return skipValue();
        members.clear();
        ++p_;
        skipSpace();
        if (at() != '}') {
            do {
                require(at() == '"');
                Member m;
                m.field = key(keys, m);
                skipSpace();
                require(at() == ':');
                ++p_;
                skipSpace();
                m.value = p_;
                skipValue();
                if (m.field >= 0) members.push_back(m);
            } while (nextElement('}'));
        } else {
            ++p_;
        }
        const unsigned char* const after = p_;
        inKeyOrder(members);
        for (const Member& m : members) {
            p_ = m.value;
            read(m.field);
        }
        p_ = after;
    }

    // Fields are independent, so only a field named more than once needs its members in key
    // order, and of a key given twice only the later.
    static void inKeyOrder(std::vector<Member>& members) {
        uint32_t seen = 0;
        bool repeated = false;
        for (const Member& m : members) {
            repeated = repeated || (seen >> m.field & 1);
            seen |= uint32_t(1) << m.field;
        }
        if (!repeated) return;
        std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
            return a.field != b.field ? a.field < b.field : a.keyText() < b.keyText();
        });
        auto sameKey = [](const Member& a, const Member& b) { return a.field == b.field && a.keyText() == b.keyText(); };
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && sameKey(members[i], members[i + 1])) continue;
            members[kept++] = members[i];
        }
        members.resize(kept);
    }

    // One peer object into `peer` as into a fresh record. The record's strings and lists keep
    // their memory, so a reader that reuses one record for a long list allocates little.
    void peer(Peer& peer) {
        peer.PublicKey.clear();
        peer.AllowedIPs.clear();
        peer.Endpoint.clear();
        peer.KeepAlive = 0;
        peer.IsSubnetRouter = false;
        peer.Subnets.clear();
        object(peerKeys, inner_, [&](int field) {
            switch (field) {
                case 0: string(peer.PublicKey); break;
                case 1: stringListInPlace(peer.AllowedIPs); break;
                case 2: string(peer.Endpoint); break;
                case 3: int64(peer.KeepAlive); break;
                case 4: boolean(peer.IsSubnetRouter); break;
                case 5: stringListInPlace(peer.Subnets); break;
            }
        });
    }

    void subnetRoute(SubnetRoute& route) {
        object(subnetRouteKeys, inner_, [&](int field) {
            switch (field) {
                case 0: string(route.NodeID); break;
                case 1: string(route.NodeName); break;
                case 2: stringList(route.Subnets); break;
                case 3: boolean(route.Active); break;
            }
        });
    }
};

// Running out of memory, or text that envelope reading would not have let through, gives
// an empty record rather than a half-read one.
template <typename Record, typename Read>
Record convert(JsonValue payload, Read read) {
    try {
        PayloadReader reader(payload.text());
        return read(reader);
    } catch (const Malformed&) {
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

struct PeerReader::State {
    explicit State(JsonValue payload) : reader(payload.text()) {}
    PayloadReader reader;
    Peer peer;
    bool open = false;
    std::size_t entries = 0;  // elements begun, the one being read included
};

PeerReader::PeerReader(JsonValue payload) {
    try {
        state_ = std::make_unique<State>(payload);
        state_->open = state_->reader.startPeers();
    } catch (const Malformed&) {
        state_.reset();
        fault_ = "malformed JSON";
    } catch (const std::bad_alloc&) {
        state_.reset();
        fault_ = "out of memory";
    } catch (const std::exception&) {
        state_.reset();
        fault_ = "internal error";
    }
}

PeerReader::~PeerReader() = default;

bool PeerReader::isList() const { return state_ && state_->reader.foundList(); }

const Peer* PeerReader::next() {
    if (!state_ || !state_->open) return nullptr;
    try {
        ++state_->entries;
        if (state_->reader.nextPeer(state_->peer)) return &state_->peer;
        --state_->entries;  // the closing bracket: no element
    } catch (const Malformed&) {
        fault_ = "malformed JSON";
    } catch (const std::bad_alloc&) {
        fault_ = "out of memory";
    } catch (const std::exception&) {
        fault_ = "internal error";
    }
    state_->open = false;
    return nullptr;
}

std::string PeerReader::failure() const {
    if (!fault_) return {};
    const std::size_t entry = state_ ? state_->entries : 0;
    if (entry == 0) return std::string("peer list unreadable: ") + fault_;
    return "peer list cut short at entry " + std::to_string(entry) + ": " + fault_;
}

RegisterResponse toRegisterResponse(JsonValue payload) {
    return convert<RegisterResponse>(payload, [](PayloadReader& r) { return r.registerResponse(); });
}

RegisterReply toRegisterReply(JsonValue payload) {
    RegisterReply reply;
    reply.response = convert<RegisterResponse>(payload, [&](PayloadReader& r) {
        return r.registerReply(reply.peers, reply.subnetRoutes);
    });
    return reply;
}

JsonValue subnetUpdateRoutes(JsonValue payload) {
    return convert<JsonValue>(payload, [](PayloadReader& r) { return r.subnetUpdateText(); });
}

ActiveRoutes toActiveRoutes(JsonValue list) {
    return convert<ActiveRoutes>(list, [](PayloadReader& r) { return r.activeRoutes(); });
}

std::vector<Peer> toPeers(JsonValue payload) {
    return convert<std::vector<Peer>>(payload, [](PayloadReader& r) { return r.peers(); });
}

SubnetUpdateRequest toSubnetUpdateRequest(JsonValue payload) {
    return convert<SubnetUpdateRequest>(payload, [](PayloadReader& r) { return r.subnetUpdate(); });
}

}  // namespace wgnode::types
