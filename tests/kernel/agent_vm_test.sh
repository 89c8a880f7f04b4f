#!/usr/bin/env bash
# The agent binary on a kernel with WireGuard, where it has to create the interface itself:
# wgnode runs inside a Debian kernel booted in qemu and dials a scripted controller on this
# host (10.0.2.2 is the host's loopback under qemu's user networking). This host drives the
# conversation; the guest checks the interface, its peers and the routing table after each
# step and reports through the console:
#
#   1. registration reply (2 peers)  -> wg0 created, up, keyed, 10.100.0.2/24, peers applied
#   2. close 1001 after the guest has checked step 1 -> the agent reconnects after its wait
#   3. second registration reply (a third peer) -> wg0 found existing, its peers still applied
#   4. "subnet_update" -> a marked route via wg0; the VM's own routes stay untouched
#   5. SIGTERM -> "Shutting down client..." and exit status 0
#
# One boot. Needs root and, on first use, the Debian mirror for the kernel package.
set -uo pipefail
: "${WGNODE_SOURCE_DIR:?}" "${WGNODE_BIN:?}"
source "$WGNODE_SOURCE_DIR/tests/kernel/vm.sh"

[[ -x $WGNODE_BIN ]] || vm_die "$WGNODE_BIN is not built"

work=$(mktemp -d "${TMPDIR:-/tmp}/wgnode-agent-vm.XXXXXX")
controller_pid="" driver_pid=""
cleanup() {
  [[ -n $driver_pid ]] && kill "$driver_pid" 2>/dev/null
  [[ -n $controller_pid ]] && kill "$controller_pid" 2>/dev/null
  [[ -n $controller_pid ]] && wait "$controller_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

t0=$SECONDS
vm_prepare

# wait_line FILE REGEX SECONDS: prints the first line of FILE that matches, waiting for it.
wait_line() {
  local deadline=$((SECONDS + $3)) line
  while :; do
    line=$(grep -m1 -E -- "$2" "$1" 2>/dev/null) && {
      printf '%s\n' "$line"
      return 0
    }
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
}

# Keys are hex on the wire and base64 in wg's output.
hex_of_base64() { base64 -d <<<"$1" | od -An -v -tx1 | tr -d ' \n'; }
base64_of_hex() { printf '%b' "$(sed 's/../\\x&/g' <<<"$1")" | base64; }

# The scripted controller reads its commands from a FIFO that this script holds open.
mkfifo "$work/controller.in"
/usr/bin/python3 "$WGNODE_SOURCE_DIR/tests/support/scripted_controller.py" \
  <"$work/controller.in" >"$work/controller.out" 2>"$work/controller.err" &
controller_pid=$!
exec {controller_in}>"$work/controller.in"
port_line=$(wait_line "$work/controller.out" '^port [0-9]+$' 15) || {
  cat "$work/controller.err" >&2
  vm_die "the scripted controller did not start"
}
port=${port_line#port }
controller() { printf '%s\n' "$*" >&"$controller_in"; }

# Three peers with real keys; their endpoints stay on the guest's own loopback.
declare -a peer_b64 peer_hex
for i in 1 2 3; do
  peer_b64[i]=$(wg genkey | wg pubkey) || vm_die "wg cannot make a key"
  peer_hex[i]=$(hex_of_base64 "${peer_b64[i]}")
  [[ ${peer_hex[i]} =~ ^[0-9a-f]{64}$ ]] || vm_die "cannot convert ${peer_b64[i]} to hex"
done
peer() { # index, endpoint, keepalive, allowed IPs as a JSON list body
  printf '{"public_key":"%s","allowed_ips":[%s],"endpoint":"%s","keep_alive":%s,"is_subnet_router":false}' \
    "${peer_hex[$1]}" "$4" "$2" "$3"
}
reply() { # peers
  printf '{"type":"register","payload":{"node_id":"vm1-id","ip":"10.100.0.2","network":"10.100.0.0/24","peers":[%s]}}' "$1"
}
reply1=$(reply "$(peer 1 127.0.0.1:51820 25 '"10.100.0.3/32"'),$(peer 2 127.0.0.2:51821 0 '"10.100.0.4/32","192.168.50.0/24"')")
reply2=$(reply "$(peer 3 127.0.0.3:51822 10 '"10.100.0.5/32"')")
# An active route from another node, an inactive one, and one that clashes with the VM's
# own connected route (the VM's route must win).
subnet_update='{"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"n3","node_name":"gw3","subnets":["192.168.77.0/24","10.0.2.0/24"],"active":true},{"node_id":"n4","node_name":"gw4","subnets":["192.168.78.0/24"],"active":false}]}}'

{
  cat <<EOF
PORT=$port
P1='${peer_b64[1]}'
P2='${peer_b64[2]}'
P3='${peer_b64[3]}'
EOF
  cat <<'BODY'
log=/tmp/agent.log
VM_TAG=agentvm
. /guest.sh
logged() { grep -qF -- "$1" "$log"; }
logged_times() { [ "$(grep -cF -- "$1" "$log")" -eq "$2" ]; }
not_logged() { ! grep -qF -- "$1" "$log"; }
first_line() { grep -nF -- "$1" "$log" | head -n1 | cut -d: -f1; }
logged_before() {
  a=$(first_line "$1")
  b=$(first_line "$2")
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]
}
# has_peer KEY ENDPOINT ALLOWED KEEPALIVE: a line of `wg show wg0 dump` for that peer.
has_peer() {
  awk -F'\t' -v k="$1" -v e="$2" -v a="$3" -v ka="$4" \
    'NR > 1 && $1 == k && $3 == e && $4 == a && $8 == ka { found = 1 } END { exit !found }' /tmp/dump
}
no_peer() { ! awk -F'\t' -v k="$1" 'NR > 1 && $1 == k { found = 1 } END { exit !found }' /tmp/dump; }
peer_count() { [ "$(($(wc -l </tmp/dump) - 1))" -eq "$1" ]; }
contains() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }
# every line of FILE is still a line of the current main table
routes_kept() {
  ip route show >/tmp/routes.now
  while IFS= read -r line; do grep -qxF -- "$line" /tmp/routes.now || { echo "agentvm: route gone: $line"; return 1; }; done <"$1"
}
inet_count() { [ "$(grep -o '"family":"inet"' /tmp/addr | wc -l)" -eq "$1" ]; }
snapshot() {
  wg show wg0 dump >/tmp/dump 2>&1
  ip -j addr show dev wg0 >/tmp/addr 2>&1
  ip -j link show dev wg0 >/tmp/link 2>&1
  ip -j route show >/tmp/route 2>&1
  for f in dump addr link route; do sed "s/^/agentvm: $f: /" /tmp/$f; done
}

ip route show >/tmp/routes.before
wgnode -name vm1 -controller "10.0.2.2:$PORT" -interface wg0 >"$log" 2>&1 &
agent=$!
echo "agentvm: agent started at $(uptime) s"

# 1. The first registration reply creates the interface.
if wait_for 30 logged "WireGuard interface wg0 configured"; then
  echo "agentvm: first reply applied at $(uptime) s"
else
  flunk "the first registration reply was not applied"
fi
wg show wg0 public-key | sed 's/^/agentvm: public-key /'
snapshot
check "the agent created wg0 itself" not_logged "Interface wg0 already exists"
check "wg0 is up" contains /tmp/link '"UP"'
check "wg0 has 10.100.0.2/24" contains /tmp/addr '"family":"inet","local":"10.100.0.2","prefixlen":24'
check "peer 1 applied" has_peer "$P1" 127.0.0.1:51820 10.100.0.3/32 25
check "peer 2 applied" has_peer "$P2" 127.0.0.2:51821 10.100.0.4/32,192.168.50.0/24 off
check "only the reply's peers" peer_count 2
check "peers logged before the interface" logged_before "Updated 2 peers" "WireGuard interface wg0 configured"
check "the overlay route is there" contains /tmp/route '"dst":"10.100.0.0/24","dev":"wg0","protocol":"kernel"'
ip route show >/tmp/routes.first
echo "agentvm: first reply checked"

# 2-4. The controller closes; the agent reconnects, registers again, gets a reply that finds
# the interface, then a subnet update.
marked_route() { ip -j route show proto 87 | grep -qF '"dst":"192.168.77.0/24","dev":"wg0"'; }
# The clash with eth0's route is the update's last command.
second_done() {
  logged_times "WireGuard interface wg0 configured" 2 && logged "Received subnet update: 2 routes" &&
    marked_route && logged "Warning: Failed to add route for 10.0.2.0/24: "
}
if wait_for 30 second_done; then
  echo "agentvm: second reply and subnet update applied at $(uptime) s"
else
  flunk "the second registration reply or the subnet update was not applied"
fi
snapshot
ip route show proto 87 >/tmp/marked
sed 's/^/agentvm: marked: /' /tmp/marked
check "the close was seen" logged "WebSocket read error: websocket: close 1001 (going away): going away"
check "the second reply found wg0" logged_times "Interface wg0 already exists" 1
check "the second reply's peers applied" logged "Updated 1 peers"
check "no setup failure" not_logged "Failed to setup WireGuard"
check "peer 3 applied" has_peer "$P3" 127.0.0.3:51822 10.100.0.5/32 10
check "peer 1 kept" has_peer "$P1" 127.0.0.1:51820 10.100.0.3/32 25
check "peer 2 kept" has_peer "$P2" 127.0.0.2:51821 10.100.0.4/32,192.168.50.0/24 off
check "three peers" peer_count 3
check "wg0 is still up" contains /tmp/link '"UP"'
check "wg0 has one IPv4 address" inet_count 1
check "wg0 still has 10.100.0.2/24" contains /tmp/addr '"family":"inet","local":"10.100.0.2","prefixlen":24'
check "the active subnet routed via wg0 with the marker" contains /tmp/route '"dst":"192.168.77.0/24","dev":"wg0","protocol":"87"'
check "the inactive subnet not routed" lacks /tmp/route '192.168.78.0'
check "only one marked route" [ "$(wc -l </tmp/marked)" -eq 1 ]
check "the clash with eth0's route is a warning" logged "Warning: Failed to add route for 10.0.2.0/24: "
check "the default route stays" contains /tmp/route '"dst":"default","gateway":"10.0.2.2","dev":"eth0"'
check "eth0's connected route stays" contains /tmp/route '"dst":"10.0.2.0/24","dev":"eth0","protocol":"kernel"'
check "the boot routes all stay" routes_kept /tmp/routes.before
check "the routes after the first reply all stay" routes_kept /tmp/routes.first

# 5. SIGTERM.
kill -TERM "$agent"
(sleep 10 && kill -KILL "$agent" 2>/dev/null) &
watchdog=$!
wait "$agent"
status=$?
kill "$watchdog" 2>/dev/null
check "the agent exits 0 on SIGTERM (status $status)" [ "$status" -eq 0 ]
check "the agent logged its shutdown" logged "Shutting down client..."
sed 's/^/agentvm: agent: /' "$log"
echo "agentvm: $fail failed checks"
[ "$fail" -eq 0 ]
BODY
} >"$work/body.sh"

vm_build_initramfs "$work/initramfs.cpio" "$work/body.sh" "$WGNODE_BIN"
vm_log "kernel $VM_KERNEL_VERSION ready, initramfs $(du -k "$work/initramfs.cpio" | cut -f1) KiB after $((SECONDS - t0)) s"

# The host's side of the conversation; the guest's console (vm_boot's LOG.raw while it runs)
# tells it when the guest has checked the first reply.
console=$work/console.log
drive() {
  local line
  line=$(wait_line "$work/controller.out" '^recv 1 ' 60) || {
    echo "driver: no message on the first connection"
    return 1
  }
  controller "send $reply1"
  wait_line "$console.raw" 'agentvm: first reply checked' 60 >/dev/null || {
    echo "driver: the guest never checked the first reply"
    return 1
  }
  controller "close 1001 going away"
  line=$(wait_line "$work/controller.out" '^recv 2 ' 30) || {
    echo "driver: no message on the second connection"
    return 1
  }
  controller "send $reply2"
  controller "send $subnet_update"
  echo "driver: done"
}
drive >"$work/driver.log" 2>&1 &
driver_pid=$!

vm_boot "$work/initramfs.cpio" "$console" "${WGNODE_VM_TIMEOUT:-120}" --net
status=$?
wait "$driver_pid"
driver_pid=""
cat "$console"
sed 's/^/controller: /' "$work/controller.out" "$work/controller.err"
cat "$work/driver.log"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
((status == 0)) || fail "the guest reported status $status"
grep -qx 'driver: done' "$work/driver.log" || fail "the controller's script did not run to the end"
register='^\{"type":"register","payload":\{"node_name":"vm1","public_key":"([0-9a-f]{64})","is_subnet_router":false\}\}$'
first=$(grep -m1 '^recv 1 ' "$work/controller.out" | cut -d' ' -f3-)
second=$(grep -m1 '^recv 2 ' "$work/controller.out" | cut -d' ' -f3-)
key=""
if [[ $first =~ $register ]]; then
  key=${BASH_REMATCH[1]}
else
  fail "the first connection did not start with the register message: $first"
fi
if [[ $second =~ $register ]]; then
  [[ ${BASH_REMATCH[1]} == "$key" ]] || fail "the agent registered again with another key"
else
  fail "the second connection did not start with the register message: $second"
fi
grep -qE '^closed 1( [0-9]+)?$' "$work/controller.out" || fail "the first connection did not end"
guest_key=$(sed -n 's/^agentvm: public-key //p' "$console")
if [[ -n $key ]]; then
  [[ $guest_key == "$(base64_of_hex "$key")" ]] ||
    fail "wg0's public key '$guest_key' is not the registered one ($(base64_of_hex "$key"))"
fi

booted=$(sed -n 's/.*vm: guest ready after \([0-9.]*\) s$/\1/p' "$console")
configured=$(sed -n 's/^agentvm: first reply applied at \([0-9.]*\) s$/\1/p' "$console")
vm_log "guest ready ${booted:-?} s, wg0 configured ${configured:-?} s (uptime); boot took ${VM_BOOT_SECONDS} s; whole test $((SECONDS - t0)) s"
((failures == 0)) || exit 1
echo "PASS"
