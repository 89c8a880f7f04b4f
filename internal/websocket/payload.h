// Storage for message payloads. A big "peers" message (2 MB at 10,000 peers) is read into
// memory that the process has never touched, and every first write to a 4 KiB page of it
// is a page fault: on a virtual machine a fault costs around 10 µs, 5 ms for one such
// message, a quarter of the agent's whole work on it. Big payloads therefore get mappings
// of their own, aligned to 2 MiB and offered to transparent huge pages, so that one fault
// maps 2 MiB; small ones stay on the heap. Where the kernel gives no huge page the mapping
// works as plain pages. The pages come only as the bytes arrive, as before, and the mapping
// goes back to the kernel with the message.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace wgnode::websocket {

namespace payload {

constexpr size_t kHugePage = size_t(2) << 20;
// From this size on a payload gets a mapping of its own; below it the 2 MiB rounding
// would cost more than the faults it saves.
constexpr size_t kOwnMapping = size_t(1) << 20;

// A 2 MiB-aligned mapping of `bytes` rounded up to 2 MiB, marked for huge pages; throws
// std::bad_alloc when the address space is exhausted.
void* mapLarge(size_t bytes);
void unmapLarge(void* p, size_t bytes);

}  // namespace payload

template <class T>
struct PayloadAllocator {
    using value_type = T;

    PayloadAllocator() = default;
    template <class U>
    PayloadAllocator(const PayloadAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n * sizeof(T) < payload::kOwnMapping) return std::allocator<T>().allocate(n);
        return static_cast<T*>(payload::mapLarge(n * sizeof(T)));
    }
    // The size given back is the size asked for, so it tells which of the two it came from.
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < payload::kOwnMapping) return std::allocator<T>().deallocate(p, n);
        payload::unmapLarge(p, n * sizeof(T));
    }

    template <class U>
    bool operator==(const PayloadAllocator<U>&) const noexcept {
        return true;
    }
};

using Payload = std::basic_string<char, std::char_traits<char>, PayloadAllocator<char>>;

}  // namespace wgnode::websocket
