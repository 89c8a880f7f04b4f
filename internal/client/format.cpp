// How the log prints a list of texts: its entries in order, one blank apart, in brackets.
#include "internal/client/agent.h"

namespace wgnode::client {

std::string formatList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(items[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace wgnode::client
