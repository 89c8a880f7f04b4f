// TURN over a stream (TCP, TLS), from the writing side: the input describes a run of frames —
// STUN messages (a Data or Send indication, with or without FINGERPRINT) and ChannelData on any
// channel with any payload, padded to 4 bytes either as the agent writes it (zeros) or with
// whatever the server puts there — which are written into one stream and cut into reads of the
// sizes the input gives. What must hold:
// - the framer gives back exactly the frames written, in order, whatever the reads' sizes and
//   the padding's content, and holds nothing once the stream's last frame is out;
// - each ChannelData frame reads back (parseChannelData) as its channel and payload, and each
//   message (parseMessage) as its method, class and DATA;
// - the datagram form of the same ChannelData, padded or not, reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "internal/nat/turn.h"

using namespace wgnode;

namespace {

// Hands out the input's bytes; zeros once it is used up.
struct Input {
    std::span<const uint8_t> bytes;
    uint8_t byte() {
        if (bytes.empty()) return 0;
        const uint8_t b = bytes[0];
        bytes = bytes.subspan(1);
        return b;
    }
    uint16_t u16() { return uint16_t(byte() << 8 | byte()); }
    std::span<const uint8_t> take(size_t n) {
        n = std::min(n, bytes.size());
        auto out = bytes.first(n);
        bytes = bytes.subspan(n);
        return out;
    }
};

struct Written {
    bool stun;
    nat::Method method;
    uint16_t channel;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame;  // without the stream's padding
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{std::span(data, size)};
    const uint8_t frames = in.byte() % 16;
    std::vector<uint8_t> reads;  // the sizes the stream arrives in, cycled
    for (uint8_t n = in.byte() % 8; n > 0; --n) reads.push_back(in.byte());

    std::vector<Written> written;
    std::vector<uint8_t> stream;
    for (uint8_t i = 0; i < frames; ++i) {
        const uint8_t shape = in.byte();  // which frame, how long, how padded
        // Mostly short payloads, now and then one up to the largest UDP payload.
        const size_t length = (shape & 0x80) ? in.u16() : in.byte();
        std::vector<uint8_t> payload(length);
        const auto given = in.take(length);
        std::copy(given.begin(), given.end(), payload.begin());
        Written w{.stun = (shape & 1) != 0, .method = (shape & 2) ? nat::Method::Send : nat::Method::Data,
                  .channel = uint16_t(nat::kFirstChannel + (in.u16() & 0x0FFF)), .payload = payload, .frame = {}};
        if (w.stun) {
            if (length > 65535 - 64) continue;  // no room for the attributes around it
            stun::TransactionID id{};
            const auto idBytes = in.take(id.size());
            std::copy(idBytes.begin(), idBytes.end(), id.begin());
            w.frame = nat::MessageBuilder(w.method, nat::MessageClass::Indication, id)
                          .add(nat::attr::Data, payload)
                          .finish({}, (shape & 4) != 0);
            check(w.frame.size() % 4 == 0);
            stream.insert(stream.end(), w.frame.begin(), w.frame.end());
        } else {
            const auto padded = nat::channelDataFrame(w.channel, payload, true);
            check(padded.size() % 4 == 0 && padded.size() - (nat::kChannelHeaderSize + length) <= 3);
            for (size_t k = nat::kChannelHeaderSize + length; k < padded.size(); ++k) check(padded[k] == 0);
            w.frame.assign(padded.begin(), padded.begin() + ptrdiff_t(nat::kChannelHeaderSize + length));
            check(nat::channelDataFrame(w.channel, payload, false) == w.frame);
            stream.insert(stream.end(), w.frame.begin(), w.frame.end());
            // The padding as the agent writes it, or as another server may: its content is ignored.
            for (size_t k = w.frame.size(); k < padded.size(); ++k) stream.push_back((shape & 8) ? in.byte() : 0);

            // The datagram forms: bare, and with the padding a server may add over UDP too.
            for (const auto& datagram : {w.frame, padded}) {
                auto c = nat::parseChannelData(datagram);
                check(c.has_value());
                check(c->channel == w.channel && c->payload.size() == length &&
                      std::equal(c->payload.begin(), c->payload.end(), payload.begin()));
            }
        }
        written.push_back(std::move(w));
    }

    nat::StreamFramer framer;
    size_t at = 0, turn = 0, next = 0;
    while (at < stream.size()) {
        const size_t n = std::min(reads.empty() ? stream.size() : size_t(reads[turn++ % reads.size()]) + 1,
                                  stream.size() - at);
        framer.feed(std::span<const uint8_t>(stream).subspan(at, n));
        at += n;
        for (;;) {
            auto frame = framer.next();
            check(frame.has_value());  // the stream is well formed: it never breaks
            if (!*frame) break;
            check(next < written.size());
            const Written& w = written[next++];
            const auto bytes = (*frame)->bytes;
            check(std::equal(bytes.begin(), bytes.end(), w.frame.begin(), w.frame.end()));
            check(((*frame)->kind == nat::StreamFramer::Kind::Stun) == w.stun);
            if (w.stun) {
                auto m = nat::parseMessage(bytes);
                check(m.has_value());
                check(m->method == w.method && m->cls == nat::MessageClass::Indication && m->data &&
                      std::equal(m->data->begin(), m->data->end(), w.payload.begin(), w.payload.end()));
            } else {
                auto c = nat::parseChannelData(bytes);
                check(c.has_value() && c->channel == w.channel &&
                      std::equal(c->payload.begin(), c->payload.end(), w.payload.begin(), w.payload.end()));
            }
        }
    }
    check(next == written.size());
    check(framer.buffered() == 0);
    return 0;
}
