// A list's entry as a WireGuard peer setting.
#pragma once

#include "internal/types/types.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::host {

// Fills `setting` from `peer`, or gives false when the entry is left out (its key is not
// one); a faulty field is logged as it is met and left out of the setting. `byName` is set
// when the endpoint was given as a DNS name (and looked up).
bool toSetting(const types::Peer& peer, wgctrl::PeerConfig& setting, bool& byName);

}  // namespace wgnode::host
