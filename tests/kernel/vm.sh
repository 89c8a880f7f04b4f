# Boots a stock Debian cloud kernel, with its WireGuard module, in TCG qemu around a small
# initramfs, so that tests can run against the real kernel on hosts whose own kernel lacks it.
# Sourced by tests/kernel/*_test.sh:
#
#   source "$WGNODE_SOURCE_DIR/tests/kernel/vm.sh"
#   vm_prepare                                   # tools, kernel package (cached), modules
#   vm_build_initramfs out.cpio body.sh prog...  # busybox, ip, wg, the programs, their libraries
#                                                # (VM_EXTRA_MODULES="veth ...": more modules, loaded
#                                                # after WireGuard's)
#   vm_boot out.cpio log.txt 90 [--net]          # status of body.sh in the guest, via a marker
#
# While the guest runs, its console grows in log.txt.raw (with \r), so a test that talks to the
# guest from the host can wait for lines the guest prints.
#
# body.sh runs as root inside the guest with the WireGuard module loaded, /proc, /sys, /dev, a
# tmpfs /run (/var/run links to it) and the programs in /usr/local/bin. With --net, eth0 is
# 10.0.2.15/24 with a default route via 10.0.2.2, which is the host's loopback.
# The guest's test helpers are in /guest.sh (see vm_guest_helpers): a body sets VM_TAG and
# sources it.
#
# Why TCG: /dev/kvm on these machines is nested and stock kernels die there with "KVM internal
# error", after which qemu pauses instead of exiting. The kernel package is fetched with
# apt-get download into a cache reused between runs (WGNODE_VM_CACHE, /var/cache/wgnode-test
# by default); without it and without a mirror the harness fails: it never skips.

VM_CACHE=${WGNODE_VM_CACHE:-/var/cache/wgnode-test}
VM_MARKER=WGNODE-VM-RESULT
VM_KERNEL_META=linux-image-cloud-amd64

vm_log() { echo "vm: $*" >&2; }
vm_die() {
  echo "vm: FAILED: $*" >&2
  exit 1
}

vm_require_tools() {
  local missing=()
  local tool
  for tool in qemu-system-x86_64 busybox insmod cpio xz wg ip depmod modprobe dpkg-deb apt-get; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  # busybox-static prefers its own applets (its "ip" cannot make a wireguard link).
  dpkg-query -W -f='${Status}' busybox 2>/dev/null | grep -q 'install ok installed' || missing+=(busybox-package)
  if ((${#missing[@]})); then
    vm_log "missing ${missing[*]}; running scripts/install-deps"
    "${WGNODE_SOURCE_DIR:?}/scripts/install-deps" || vm_die "cannot install the VM's tools (${missing[*]})"
  fi
}

# The versioned kernel package that the cloud meta package currently names.
vm_kernel_package() {
  apt-cache depends "$VM_KERNEL_META" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1
}

# Downloads (once) and unpacks a kernel package into $VM_CACHE/<package>/ with decompressed
# modules; sets VM_KERNEL_DIR, VM_KERNEL_VERSION, VM_KERNEL_IMAGE.
vm_prepare_kernel() {
  mkdir -p "$VM_CACHE" || vm_die "cannot create $VM_CACHE"
  exec {lockfd}>"$VM_CACHE/.lock"
  flock "$lockfd"
  local pkg
  pkg=$(vm_kernel_package)
  if [[ -z $pkg ]]; then
    vm_log "apt knows no $VM_KERNEL_META; updating the package lists"
    apt-get update -q >&2 || true
    pkg=$(vm_kernel_package)
  fi
  if [[ -z $pkg ]]; then
    # No package lists: a kernel prepared by an earlier run still serves.
    pkg=$(cd "$VM_CACHE" && ls -d linux-image-*/ 2>/dev/null | sort -V | tail -n1)
    pkg=${pkg%/}
    [[ -n $pkg ]] || vm_die "no kernel package: apt cannot name $VM_KERNEL_META and $VM_CACHE holds no kernel"
    vm_log "using cached $pkg"
  fi
  local dir=$VM_CACHE/$pkg
  if [[ ! -f $dir/.ready ]]; then
    rm -rf "$dir" "$VM_CACHE/download"
    mkdir -p "$VM_CACHE/download"
    vm_log "downloading $pkg"
    (cd "$VM_CACHE/download" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >&2) ||
      vm_die "apt-get download $pkg failed (is the Debian mirror reachable?)"
    local deb
    deb=$(ls "$VM_CACHE"/download/"$pkg"_*.deb 2>/dev/null | head -n1)
    [[ -n $deb ]] || vm_die "apt-get download left no $pkg package"
    mkdir -p "$dir/root"
    dpkg-deb -x "$deb" "$dir/root" || vm_die "cannot unpack $deb"
    rm -rf "$VM_CACHE/download"
    local version
    version=$(ls "$dir/root/lib/modules")
    find "$dir/root/lib/modules" -name '*.ko.xz' -exec xz -d {} + || vm_die "cannot decompress the modules"
    depmod -b "$dir/root" "$version" || vm_die "depmod failed"
    echo "$version" >"$dir/.ready"
    # The new kernel replaces the ones that earlier runs kept.
    find "$VM_CACHE" -mindepth 1 -maxdepth 1 -name 'linux-image-*' -type d ! -name "$pkg" -exec rm -rf {} +
  fi
  exec {lockfd}>&-
  VM_KERNEL_DIR=$dir/root
  VM_KERNEL_VERSION=$(cat "$dir/.ready")
  VM_KERNEL_IMAGE=$VM_KERNEL_DIR/boot/vmlinuz-$VM_KERNEL_VERSION
  [[ -f $VM_KERNEL_IMAGE ]] || vm_die "no kernel image at $VM_KERNEL_IMAGE"
}

vm_prepare() {
  [[ $(id -u) -eq 0 ]] || vm_die "the kernel VM harness needs root (to install its tools and cache the kernel)"
  vm_require_tools
  vm_prepare_kernel
}

# The module files that loading modules "$@" takes, in load order (built-ins left out).
vm_module_files() {
  local files
  files=$(modprobe -d "$VM_KERNEL_DIR" -S "$VM_KERNEL_VERSION" -a --show-depends "$@") ||
    vm_die "modprobe cannot resolve $* in $VM_KERNEL_VERSION"
  awk '$1 == "insmod" && !seen[$2]++ { print $2 }' <<<"$files"
}

# Copies the modules for "$@" into $1/modules and lists their names, in load order, in $1/modules/$2.
vm_stage_modules() {
  local stage=$1 list=$2
  shift 2
  local f
  : >"$stage/modules/$list"
  for f in $(vm_module_files "$@"); do
    cp "$f" "$stage/modules/"
    basename "$f" >>"$stage/modules/$list"
  done
}

# Copies every library that ldd lists for $1 into the tree $2, at the same paths. One cp for
# them all: a program with forty libraries (coturn) would otherwise cost eighty processes.
vm_copy_libraries() {
  local lib
  local -A missing=()
  for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ )]*'); do
    [[ -e $2$lib ]] || missing[$lib]=1
  done
  ((${#missing[@]} == 0)) || cp -L --parents "${!missing[@]}" "$2" || vm_die "cannot copy the libraries of $1"
}

# The guest's side of a test, for body.sh: `VM_TAG=meshvm; . /guest.sh` gives
#   pass WHAT / flunk WHAT    a line "<tag>: ok: WHAT" or "<tag>: FAIL: WHAT"; $fail counts flunks
#   check WHAT COMMAND...     pass or flunk by COMMAND's status
#   wait_for SECONDS COMMAND...  true once COMMAND succeeds, false at the deadline
#   uptime / seconds          the guest's uptime, with and without its fraction
vm_guest_helpers() {
  cat <<'GUEST'
fail=0
uptime() { cut -d' ' -f1 /proc/uptime; }
seconds() { cut -d. -f1 /proc/uptime; }
pass() { echo "$VM_TAG: ok: $1"; }
flunk() { echo "$VM_TAG: FAIL: $1"; fail=$((fail + 1)); }
check() {
  what=$1
  shift
  if "$@"; then pass "$what"; else flunk "$what"; fi
}
wait_for() {
  limit=$(($(seconds) + $1))
  shift
  until "$@"; do
    [ "$(seconds)" -ge "$limit" ] && return 1
    sleep 0.2
  done
}
GUEST
}

# vm_build_initramfs OUT BODY [PROGRAM...]: a newc cpio whose /init runs BODY and reports its
# exit status on the console as "$VM_MARKER status=N".
vm_build_initramfs() {
  local out=$1 body=$2
  shift 2
  local stage
  stage=$(mktemp -d "${TMPDIR:-/tmp}/wgnode-vm-stage.XXXXXX")
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/local/bin,proc,sys,dev,run,tmp,etc,var,modules}
  ln -s ../run "$stage/var/run"
  # The applet links point at the path busybox runs from, so it goes to the same place.
  local busybox
  busybox=$(readlink -f "$(command -v busybox)")
  mkdir -p "$stage$(dirname "$busybox")"
  cp "$busybox" "$stage$busybox"
  busybox --install -s "$stage/bin" || vm_die "cannot link the busybox applets"
  rm -f "$stage/bin/ip" # iproute2's ip, not busybox's, can make a wireguard link
  cp "$(command -v ip)" "$stage/sbin/ip"
  cp "$(command -v wg)" "$stage/usr/bin/wg"
  local prog
  for prog in "$stage$busybox" "$stage/sbin/ip" "$stage/usr/bin/wg"; do vm_copy_libraries "$prog" "$stage"; done
  for prog in "$@"; do
    [[ -x $prog ]] || vm_die "program $prog is missing"
    # Debug info only slows the boot down.
    strip --strip-debug -o "$stage/usr/local/bin/$(basename "$prog")" "$prog" 2>/dev/null ||
      cp "$prog" "$stage/usr/local/bin/"
    vm_copy_libraries "$prog" "$stage"
  done
  vm_stage_modules "$stage" wireguard.list wireguard
  vm_stage_modules "$stage" net.list virtio_pci virtio_net
  if [[ -n ${VM_EXTRA_MODULES:-} ]]; then
    # shellcheck disable=SC2086  # a list of module names
    vm_stage_modules "$stage" extra.list $VM_EXTRA_MODULES
  else
    : >"$stage/modules/extra.list"
  fi
  cp "$body" "$stage/body.sh"
  vm_guest_helpers >"$stage/guest.sh"
  cat >"$stage/init" <<EOF
#!/bin/sh
export PATH=/usr/local/bin:/sbin:/usr/sbin:/bin:/usr/bin HOME=/ WG_COLOR_MODE=never GTEST_COLOR=no
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
load() { for m in \$(cat /modules/\$1); do insmod /modules/\$m || echo "vm: cannot load \$m"; done; }
load wireguard.list
load extra.list
if [ "\${VM_NET:-0}" = 1 ]; then
  load net.list
  ip link set lo up
  ip addr add 10.0.2.15/24 dev eth0 && ip link set eth0 up && ip route add default via 10.0.2.2 dev eth0
fi
echo "vm: guest ready after \$(cut -d' ' -f1 /proc/uptime) s"
(cd / && sh /body.sh)
status=\$?
echo "$VM_MARKER status=\$status"
poweroff -f
EOF
  chmod 755 "$stage/init" "$stage/body.sh"
  (cd "$stage" && find . | cpio -o -H newc --quiet >"$out") || vm_die "cannot write $out"
  rm -rf "$stage"
}

# vm_boot CPIO LOG TIMEOUT_SECONDS [--net]: boots, waits for the guest to power off, and
# returns the status that the guest's marker line reports. No marker, a KVM error or the
# deadline is a failure (status 125).
vm_boot() {
  local cpio=$1 log=$2 timeout=$3 net=${4:-}
  local netargs=() vmnet=0
  if [[ $net == --net ]]; then
    netargs=(-netdev user,id=n0 -device virtio-net-pci,netdev=n0,romfile=)
    vmnet=1
  fi
  local started=$SECONDS
  qemu-system-x86_64 -accel tcg -cpu max -machine q35 -m "${WGNODE_VM_MEMORY:-512}" -smp 1 \
    -nographic -nodefaults -serial stdio -no-reboot -monitor none \
    -kernel "$VM_KERNEL_IMAGE" -initrd "$cpio" "${netargs[@]}" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 random.trust_cpu=on VM_NET=$vmnet" \
    </dev/null >"$log.raw" 2>&1 &
  local pid=$! reason=""
  # A test stopped from outside (a ctest time-out, Ctrl-C) must not leave its VM running.
  VM_QEMU_PID=$pid
  trap 'kill -9 "$VM_QEMU_PID" 2>/dev/null; exit 143' TERM INT HUP
  while kill -0 "$pid" 2>/dev/null; do
    if grep -q "KVM internal error" "$log.raw" 2>/dev/null; then
      reason="qemu reported a KVM error"
      break
    fi
    if ((SECONDS - started >= timeout)); then
      reason="no power-off within ${timeout} s"
      break
    fi
    sleep 0.2
  done
  if [[ -n $reason ]]; then
    kill "$pid" 2>/dev/null
    sleep 0.5
    kill -9 "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  trap - TERM INT HUP
  tr -d '\r' <"$log.raw" >"$log"
  rm -f "$log.raw"
  VM_BOOT_SECONDS=$((SECONDS - started))
  if [[ -n $reason ]]; then
    vm_log "$reason"
    return 125
  fi
  local status
  status=$(sed -n "s/^$VM_MARKER status=\([0-9]*\)\$/\1/p" "$log" | tail -n1)
  if [[ -z $status ]]; then
    vm_log "the guest printed no result marker"
    return 125
  fi
  return "$status"
}
