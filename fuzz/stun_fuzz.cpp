// The STUN response reader on arbitrary datagrams. What must hold:
// - it never reads outside the datagram, and a message it accepts is framed as STUN frames
//   it: at least the header, the cookie, the two leading zero bits, a length that is the
//   datagram's size less the header and a multiple of 4, a Binding success or error type;
// - an accepted success has a mapped endpoint of a known family with a port other than 0, and
//   its transaction ID is the datagram's bytes 8 to 19;
// - an accepted error has a code from 300 to 699.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "fuzz/check.h"
#include "internal/stun/message.h"

using namespace wgnode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    auto r = stun::parseResponse(datagram);
    if (!r) {
        check(!r.error().text.empty());
        return 0;
    }
    check(size >= stun::HeaderSize);
    check(stun::looksLikeStun(datagram));
    const size_t length = size_t(data[2]) << 8 | data[3];
    check(length % 4 == 0 && stun::HeaderSize + length == size);
    const unsigned type = unsigned(data[0]) << 8 | data[1];
    check(type == 0x0101 || type == 0x0111);
    check(r->success == (type == 0x0101));
    check(std::equal(r->id.begin(), r->id.end(), data + 8));
    if (r->success) {
        check(r->mapped.addr.valid() && r->mapped.port != 0);
    } else {
        check(r->errorCode >= 300 && r->errorCode <= 699);
    }
    return 0;
}
