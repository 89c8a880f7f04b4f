// Matching of received member keys to record fields. Internal to internal/types.
#pragma once

#include <cstddef>
#include <string_view>

namespace wgnode::types {

// The controller's peers match keys leniently: a key that differs from a field's key only in
// the case of ASCII letters still names that field ("Payload", "NODE_ID").
inline bool foldEquals(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char a = key[i], b = name[i];
        if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = char(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

// The field among `names` that `key` selects: an exact match first, else a case-folded one;
// -1 when none.
template <std::size_t N>
int fieldIndex(std::string_view key, const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == names[i]) return int(i);
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (foldEquals(key, names[i])) return int(i);
    }
    return -1;
}

}  // namespace wgnode::types
