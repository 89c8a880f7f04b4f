// What the benchmarks share: timing, medians, failure checks and the result table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace benchkit {

using Clock = std::chrono::steady_clock;

inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double timeIt(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return millis(Clock::now() - t0);
}

// Runs both sides of one measurement, the first going first on even runs: alternating the
// order spreads the drift of a shared machine over both.
inline void alternate(int run, const std::function<void()>& first, const std::function<void()>& second) {
    if (run % 2) {
        second();
        first();
    } else {
        first();
        second();
    }
}

// Failures throw, so the namespace, the daemon and the stand-in are torn down on the way out.
inline void check(bool ok, std::string_view what) {
    if (!ok) throw std::runtime_error(std::string(what));
}

struct Row {
    std::string what;
    int n;
    double ours, ref;
};

// Both sides' times (ms) of one measurement, a round each.
struct Timings {
    std::vector<double> ours, ref;
    Row row(std::string what, int n) const { return {std::move(what), n, median(ours), median(ref)}; }
};

// One measurement side by side: `runs` rounds, each side once a round in alternating order.
// A side returns its time in ms (measured as it sees fit); `before` readies a round untimed,
// `after` checks or reports it.
inline Timings sideBySide(int runs, const std::function<double()>& ours, const std::function<double()>& ref,
                          const std::function<void(int round)>& before = {},
                          const std::function<void(int round, const Timings&)>& after = {}) {
    Timings t;
    for (int r = 0; r < runs; ++r) {
        if (before) before(r);
        alternate(r, [&] { t.ours.push_back(ours()); }, [&] { t.ref.push_back(ref()); });
        if (after) after(r, t);
    }
    return t;
}

inline void printRows(const std::vector<Row>& rows) {
    fmt::print("\n| measurement | N | wgnode median ms | wg median ms | ratio wgnode/wg |\n|---|---:|---:|---:|---:|\n");
    for (const auto& r : rows)
        fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.3f} |\n", r.what, r.n, r.ours, r.ref, r.ours / r.ref);
    std::fflush(stdout);
}

}  // namespace benchkit
