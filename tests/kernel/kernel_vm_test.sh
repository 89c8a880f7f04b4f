#!/usr/bin/env bash
# Runs the kernel backend's suite (kernel_backend_test) against the real WireGuard module,
# inside a Debian kernel booted in qemu. One boot for the whole suite; inside the VM the suite
# may not skip. Needs root and, on first use, the Debian mirror for the kernel package.
set -uo pipefail
: "${WGNODE_SOURCE_DIR:?}" "${WGNODE_BUILD_DIR:?}"
source "$WGNODE_SOURCE_DIR/tests/kernel/vm.sh"

suite=$WGNODE_BUILD_DIR/tests/kernel_kernel_backend_test
[[ -x $suite ]] || vm_die "$suite is not built"

work=$(mktemp -d "${TMPDIR:-/tmp}/wgnode-kernel-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT

t0=$SECONDS
vm_prepare
cat >"$work/body.sh" <<'BODY'
WGNODE_KERNEL_TEST_REQUIRED=1 kernel_kernel_backend_test
BODY
vm_build_initramfs "$work/initramfs.cpio" "$work/body.sh" "$suite"
vm_log "kernel $VM_KERNEL_VERSION ready, initramfs $(du -k "$work/initramfs.cpio" | cut -f1) KiB after $((SECONDS - t0)) s"

vm_boot "$work/initramfs.cpio" "$work/console.log" "${WGNODE_VM_TIMEOUT:-150}"
status=$?
cat "$work/console.log"
vm_log "boot and suite took ${VM_BOOT_SECONDS} s; guest status $status"
exit "$status"
