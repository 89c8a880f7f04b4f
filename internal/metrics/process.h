// Figures of the process itself, as Prometheus's own clients name them.
#pragma once

namespace wgnode::metrics {

// When this process started, in Unix seconds (process_start_time_seconds).
double processStartTime();

}  // namespace wgnode::metrics
