// Masquerade for a subnet router: the one nftables table the agent owns, `inet wgnode`,
// written whole in one transaction, and put back when self-heal finds it edited or gone.
//
// Not locked: its owner calls it under the lock that serialises host changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/host/command.h"
#include "internal/result/result.h"

namespace wgnode::host {

// The whole `inet wgnode` table for `nft -f`: masquerade what comes in on `interfaceName`
// toward `subnets` (texts that are no prefix are left out). Fails only for an interface name
// that cannot be written into a ruleset.
Result<std::string> masqueradeRuleset(std::string_view interfaceName, const std::vector<std::string>& subnets);

class Masquerade {
public:
    Masquerade(std::string interfaceName, std::shared_ptr<CommandRunner> runner);

    // Writes the table for `subnets`; a failure is a warning. `watched` (self-heal): the table
    // as `nft list` shows it right after is what a repair compares with.
    void setUp(const std::vector<std::string>& subnets, bool watched);

    // Puts the table back when it is gone or differs from what was written; nothing before a
    // setup. `permit` is asked before the first change. Gives what was done, if anything.
    Result<std::optional<std::string>> repair(const std::function<bool()>& permit);

private:
    void noteWritten();

    const std::string interfaceName_;
    const std::shared_ptr<CommandRunner> runner_;
    std::optional<std::string> ruleset_;  // as written, once set up
    bool watched_ = false;
    std::optional<std::string> listing_;  // what `nft list` showed right after the write
};

}  // namespace wgnode::host
