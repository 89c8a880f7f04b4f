// The agent's kept identity: its private key in the state directory, with the machine it was
// made on, so that a restart keeps the node's key and a cloned image never shares it.
#pragma once

#include <optional>
#include <string>

#include "internal/result/result.h"
#include "internal/state/files.h"

namespace wgnode::state {

struct KeptKey {
    std::string privateKey;  // key text
    std::string publicKey;   // key text
    bool created = false;    // made at this start
    // Set when the directory's key was made on another machine and a new one replaced it:
    // the text of the one warning the agent logs (without "Warning: ").
    std::optional<std::string> warning;
};

// The key of `dir`: read when it is there, made (generateKeyPair) and written when not, or
// when the machine ID kept beside it is not this machine's (`machineIDPath`; when that cannot
// be read, the check is skipped). A key file that is not a regular file, belongs to another
// user, can be read by group or others, or does not hold a key is an error naming the file
// and the reason: the agent never takes a new identity silently.
Result<KeptKey> loadOrCreateKey(const std::string& dir, const std::string& machineIDPath = DefaultMachineIDPath);

}  // namespace wgnode::state
