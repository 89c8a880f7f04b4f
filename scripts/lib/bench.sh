# What the scripts/bench-* share; sourced by them after `set -euo pipefail`. It moves to the
# top of the checkout and names the build directory in $build (WGNODE_BUILD_DIR, else build/).
# shellcheck shell=bash

cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1
# shellcheck disable=SC2034  # read by the scripts that source this
build=${WGNODE_BUILD_DIR:-build}

# The benchmarks make namespaces, interfaces and sockets under /var/run/wireguard.
bench_need_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "$(basename "$0"): needs root" >&2
    exit 1
  fi
}

# Builds the targets named in $build, optimised as the figures are taken (RelWithDebInfo).
bench_build() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" -j2
}

# Builds the targets named from an older commit: its tree is exported once under
# build-base/<commit>/src (ignored by git) and built in build-base/<commit>/build, which
# $base_build names afterwards.
bench_build_base() {
  local rev=$1
  shift
  local dir
  dir=build-base/$(git rev-parse --short "$rev")
  if [[ ! -d $dir/src ]]; then
    mkdir -p "$dir/src"
    git archive "$rev" | tar -x -C "$dir/src"
  fi
  # Through ccache where there is one, paths taken relative to build-base/<commit>, so that a
  # second run, or another checkout's, compiles nothing again.
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWGNODE_TESTS=OFF \
    "${launcher[@]}" -DWGNODE_COMMIT="$(git rev-parse "$rev")" >/dev/null
  CCACHE_DIR=${CCACHE_DIR:-/var/cache/wgnode-ccache} CCACHE_BASEDIR=$PWD/$dir CCACHE_NOHASHDIR=1 \
    cmake --build "$dir/build" --target "$@" -j2
  # shellcheck disable=SC2034  # read by the script that calls it
  base_build=$dir/build
}

# The load average over 1, 5 and 15 minutes, to print beside a figure.
bench_loadavg() {
  cut -d' ' -f1-3 /proc/loadavg
}
