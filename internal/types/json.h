// The wire format: exact envelope writing, tolerant envelope reading, and payload
// conversion that never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"
#include "internal/types/types.h"

namespace wgnode::types {

// {"type":"register","payload":{...}} / {"type":"update","payload":{...}}: compact, members
// in record order, empty optional members left out, strings escaped byte for byte as the
// controller expects (\u003c \u003e \u0026, \u2028 \u2029, \ufffd for bytes that are not
// UTF-8). Cannot fail for these records; the Result is kept for callers' uniformity.
Result<std::string> writeEnvelope(const MessageType& type, const RegisterRequest& payload);
Result<std::string> writeEnvelope(const MessageType& type, const UpdateRequest& payload);

// One JSON value (object or null) with optional surrounding white space. The error text is
// the reader's description of the fault. The message's payload views `bytes`.
Result<Message> readEnvelope(std::string_view bytes);

// Payload conversion: whatever can be read is read, everything else stays empty. Text that is
// not one JSON value (never the case for a payload from readEnvelope) gives an empty record.
RegisterResponse toRegisterResponse(JsonValue payload);
std::vector<Peer> toPeers(JsonValue payload);

// A registration reply for the agent: every field as toRegisterResponse gives it but the two
// lists, which stay the text of their arrays (absent when the reply has none, or null), to
// be read one element at a time: the peers by PeerReader, the routes by toActiveRoutes. A
// big list is never held as records.
struct RegisterReply {
    RegisterResponse response;  // Peers and SubnetRoutes empty
    JsonValue peers;
    JsonValue subnetRoutes;
};
RegisterReply toRegisterReply(JsonValue payload);

// The "subnet_routes" list of a subnet update payload as its text (absent when none).
JsonValue subnetUpdateRoutes(JsonValue payload);

// A list of subnet routes as the agent keeps it: how many elements the list has, and only
// the active routes among them, in order (an inactive or empty entry routes nothing). So a
// list of scalars, nulls or empty objects costs nothing per element.
struct ActiveRoutes {
    std::size_t count = 0;
    std::vector<SubnetRoute> active;
};
ActiveRoutes toActiveRoutes(JsonValue list);
SubnetUpdateRequest toSubnetUpdateRequest(JsonValue payload);

// A peer list read one element at a time into one record that is reused, so that the list
// is never held whole: element by element, the records toPeers gives for a payload from
// readEnvelope. A list that cannot be read to its end (memory runs out, or text that
// envelope reading would not let through) ends where it goes wrong, and failure() says so:
// the entries given before it were whole, but the list is not.
class PeerReader {
public:
    explicit PeerReader(JsonValue payload);
    ~PeerReader();
    PeerReader(const PeerReader&) = delete;
    PeerReader& operator=(const PeerReader&) = delete;

    // The next element's record, valid until the next call; null after the last.
    const Peer* next();

    // Whether the payload is a list at all (an empty one too), not null, absent or a value
    // of another type: "no list" and "an empty list" differ where a list is the whole truth.
    bool isList() const;

    // Why the list ended before its end, naming the entry (counted from 1) where reading
    // failed: "peer list cut short at entry 3: out of memory". Empty after a whole list and
    // while reading goes on.
    std::string failure() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    const char* fault_ = nullptr;
};

// The JSON string escaping used by envelope writing, appended to `out` with the quotes.
void appendJsonString(std::string& out, std::string_view text);

// A peer and a subnet route as JSON objects, with the protocol's keys in record order and
// empty optional members left out, as the controller writes them.
void appendPeer(std::string& out, const Peer& peer);
void appendSubnetRoute(std::string& out, const SubnetRoute& route);

// A whole JSON object's top-level members, in order: each key as decoded, and its value as
// its text. For text that readEnvelope accepted as an object; anything else gives none.
struct ObjectMember {
    std::string key;
    JsonValue value;
};
std::optional<std::vector<ObjectMember>> objectMembers(std::string_view text);

// A member value read as the payload reader reads fields: a string, an integral number in
// the signed 64-bit range; none for a value of another kind.
std::optional<std::string> stringValue(JsonValue value);
std::optional<int64_t> integerValue(JsonValue value);

}  // namespace wgnode::types
