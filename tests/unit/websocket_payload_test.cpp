// Payload storage: a payload that grows from the heap into a mapping of its own (as a
// message's continuation frames make it) keeps every byte, its big buffer sits on a 2 MiB
// boundary (else no huge page fits in it), and each mapping is gone with the buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/websocket/payload.h"

namespace ws = wgnode::websocket;

namespace {

// Whether an address lies in one of this process's mappings. /proc/self/maps is read into
// static storage and parsed in place: an allocation between a buffer's release and this
// check could map memory at the address just given back.
bool mapped(const void* p) {
    static char text[1 << 20];
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    size_t len = 0;
    for (ssize_t n; (n = read(fd, text + len, sizeof text - 1 - len)) > 0;) len += size_t(n);
    close(fd);
    text[len] = '\0';
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (char* line = text; *line;) {
        char* next = std::strchr(line, '\n');
        char* rest = nullptr;
        const uintptr_t start = std::strtoull(line, &rest, 16);
        const uintptr_t end = std::strtoull(rest + 1, nullptr, 16);
        if (at >= start && at < end) return true;
        if (!next) break;
        line = next + 1;
    }
    return false;
}

TEST(WebSocketPayload, GrowsAcrossTheMappingSizeKeepingEveryByte) {
    std::vector<const char*> bigBuffers;
    const char* lastByte = nullptr;  // of the last mapping, which is whole 2 MiB pages
    {
        ws::Payload payload;
        // Frames of 300 KiB, then one that takes it past 5 MiB: heap, mapping, bigger mapping.
        const std::vector<size_t> frames = {300 << 10, 300 << 10, 300 << 10, 300 << 10, 4 << 20};
        size_t total = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            payload.reserve(payload.size() + frames[i]);
            for (size_t k = 0; k < frames[i]; ++k) payload.push_back(char('a' + (total + k) % 23));
            total += frames[i];
            if (payload.capacity() >= ws::payload::kOwnMapping) {
                const auto at = reinterpret_cast<uintptr_t>(payload.data());
                EXPECT_EQ(at % ws::payload::kHugePage, 0u) << "after frame " << i;
                bigBuffers.push_back(payload.data());
                const size_t pages = (payload.capacity() + 1 + ws::payload::kHugePage - 1) / ws::payload::kHugePage;
                lastByte = payload.data() + pages * ws::payload::kHugePage - 1;
            }
        }
        ASSERT_EQ(payload.size(), total);
        for (size_t k = 0; k < total; ++k) ASSERT_EQ(payload[k], char('a' + k % 23)) << "byte " << k;
        ASSERT_GE(bigBuffers.size(), 2u);
        EXPECT_NE(bigBuffers.front(), bigBuffers.back());
        EXPECT_TRUE(mapped(bigBuffers.back()));
        // A buffer it has grown out of is returned at once.
        EXPECT_FALSE(mapped(bigBuffers.front()));
    }
    EXPECT_FALSE(mapped(bigBuffers.back()));
    EXPECT_FALSE(mapped(lastByte));
}

TEST(WebSocketPayload, SwapAndMoveHandTheMappingOver) {
    ws::Payload big(3 << 20, 'x');
    const char* buffer = big.data();
    ws::Payload moved = std::move(big);
    EXPECT_EQ(moved.data(), buffer);
    ws::Payload().swap(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(mapped(buffer));
}

}  // namespace
