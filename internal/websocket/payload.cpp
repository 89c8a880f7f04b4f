#include "internal/websocket/payload.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace wgnode::websocket::payload {

namespace {

size_t roundUp(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* mapLarge(size_t bytes) {
    // Beyond this the rounding and the extra huge page would wrap around.
    if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const size_t length = roundUp(bytes);
    // Map one huge page more than needed and give back the unaligned ends.
    const size_t span = length + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = aligned + length;
    if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
    // Advice only: a kernel without transparent huge pages (or with them off) maps plain
    // pages, as it would for any allocation.
    (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmapLarge(void* p, size_t bytes) { munmap(p, roundUp(bytes)); }

}  // namespace wgnode::websocket::payload
