// The network map file on arbitrary text, as the agent reads it at start. What must hold:
// - a text that the envelope reader takes as an object is split into its members;
// - a map that parses turns back into text that parses to the same map (the file the agent
//   writes after reading one says what the one it read said);
// - a refused text says why, and nothing else happens.
// The key and interface that a map must name are the seed corpus's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/client/state_dir.h"
#include "internal/types/json.h"

using namespace wgnode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string key(64, 'b');

    const auto first = text.find_first_not_of(" \t\r\n");
    if (types::readEnvelope(text) && first != std::string_view::npos && text[first] == '{')
        check(types::objectMembers(text).has_value());

    auto map = client::parseNetworkMap(text, key, "wg0");
    if (!map) {
        check(!map.error().text.empty());
        return 0;
    }
    const std::string written = client::serialize(*map);
    auto again = client::parseNetworkMap(written, key, "wg0");
    check(again.has_value());
    check(client::serialize(*again) == written);
    return 0;
}
