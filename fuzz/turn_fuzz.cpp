// The TURN client's readers on arbitrary bytes: the message parser (with the integrity check
// on whatever it accepts), ChannelData datagrams, and the stream framer. What must hold:
// - nothing is read outside the input, and nothing accepted contradicts its framing: a
//   message's length field is its size less the header; a ChannelData payload lies inside the
//   datagram with at most 3 bytes after it and a channel number in 0x4000..0x4FFF;
// - the framer cuts the same frames whatever sizes the stream arrives in, each frame's bytes
//   are what its header says, and it never holds more than one incomplete frame and one read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/nat/turn.h"

using namespace wgnode;

namespace {

struct Cut {
    bool stun;
    std::vector<uint8_t> bytes;
    bool operator==(const Cut&) const = default;
};

// Feeds `stream` in pieces of the sizes `sizes` cycles through; the frames, and whether the
// stream broke.
std::pair<std::vector<Cut>, bool> frame(std::span<const uint8_t> stream, std::span<const uint8_t> sizes) {
    nat::StreamFramer framer;
    std::vector<Cut> cuts;
    size_t at = 0, turn = 0;
    while (at < stream.size()) {
        size_t n = sizes.empty() ? stream.size() : size_t(sizes[turn++ % sizes.size()]) + 1;
        n = std::min(n, stream.size() - at);
        framer.feed(stream.subspan(at, n));
        at += n;
        for (;;) {
            auto next = framer.next();
            if (!next) return {cuts, true};
            if (!*next) break;
            const auto& f = **next;
            check(f.bytes.size() >= 4);
            const size_t length = size_t(f.bytes[2]) << 8 | f.bytes[3];
            if (f.kind == nat::StreamFramer::Kind::Stun) {
                check((f.bytes[0] >> 6) == 0 && f.bytes.size() == stun::HeaderSize + length && length % 4 == 0);
            } else {
                check((f.bytes[0] >> 6) == 1 && f.bytes.size() == 4 + length);
            }
            cuts.push_back({f.kind == nat::StreamFramer::Kind::Stun, {f.bytes.begin(), f.bytes.end()}});
        }
        // One incomplete frame (at most 4 + 65535 + 3 bytes) and the last read.
        check(framer.buffered() <= 4 + 65535 + 3 + n);
    }
    return {cuts, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);

    if (auto m = nat::parseMessage(input)) {
        check(size >= stun::HeaderSize && (data[0] & 0xC0) == 0);
        check(stun::HeaderSize + (size_t(data[2]) << 8 | data[3]) == size);
        if (m->integrityAt) {
            check(*m->integrityAt >= stun::HeaderSize && *m->integrityAt + 24 <= size);
            const uint8_t key[16] = {};
            (void)nat::checkIntegrity(input, *m, key);
        }
        if (m->data) check(m->data->data() >= data && m->data->data() + m->data->size() <= data + size);
        check(!m->realm || m->realm->size() <= nat::kMaxRealmBytes);
        check(!m->nonce || m->nonce->size() <= nat::kMaxNonceBytes);
        check(m->cls != nat::MessageClass::Error || (m->errorCode >= 300 && m->errorCode <= 699));
    } else {
        check(!m.error().text.empty());
    }

    if (auto c = nat::parseChannelData(input)) {
        check(c->channel >= nat::kFirstChannel && c->channel <= nat::kLastChannel);
        check(c->payload.data() == data + 4 && size - 4 - c->payload.size() <= 3);
    }

    // The first byte picks how the rest is cut into reads.
    if (size > 1) {
        const size_t sizesLength = std::min<size_t>(data[0] % 8, size - 1);
        const auto sizes = input.subspan(1, sizesLength);
        const auto stream = input.subspan(1 + sizesLength);
        const auto whole = frame(stream, {});
        const auto pieces = frame(stream, sizes);
        check(whole == pieces);
    }
    return 0;
}
