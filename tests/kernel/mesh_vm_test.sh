#!/usr/bin/env bash
# A mesh on the kernel's WireGuard module, built by the agents themselves: inside a Debian
# kernel booted in qemu, nodes a and b and subnet router r each run wgnode in a network
# namespace of their own, and a LAN host l sits behind r. The development controller runs on
# this host and the agents reach it through the guest's root namespace (which NATs them onto
# qemu's user network, where 10.0.2.2 is this host's loopback).
#
#   guest root ns: veth to each node (172.31.N.1/24), forwarding, NAT toward eth0
#     |-- a   172.31.1.2  wgnode, WGNODE_LISTEN_PORT=51821, WGNODE_ENDPOINT=172.31.1.2:51821
#     |-- b   172.31.2.2  wgnode, WGNODE_LISTEN_PORT=51822, WGNODE_ENDPOINT=172.31.2.2:51822
#     `-- r   172.31.3.2  wgnode -subnet-router 192.168.50.0/24,fd50::/64, WGNODE_MASQUERADE=true
#           `-- lan0 192.168.50.1/24 -- l 192.168.50.2/24, default via 192.168.50.254 (not r)
#
# Every agent also runs with WGNODE_PRUNE_PEERS=true and WGNODE_SELF_HEAL=true and creates its
# wg0 itself. Checks:
#   - wg0's listen port on each node is the setting;
#   - a pings b over the overlay, and pings l through r: l has no route back, so its replies
#     reach a only because r masquerades;
#   - b restarts (a new key): a keeps only b's new key, with b's /32, and logs the removal;
#   - a's wg0 is deleted: a's agent makes it again with its peers, and a pings b again;
#   - with the controller cut off, b stops, loses wg0 (a reboot) and starts again: from its
#     state directory it has the same key and the last map, and a and b reach each other; once
#     the controller is back, b registers with that key and a still holds it;
#   - the table inet wgnode exists on r only, and a table r had before its agent started is
#     unchanged, byte for byte.
#
# One boot. Needs root and, on first use, the Debian mirror for the kernel package.
set -uo pipefail
: "${WGNODE_SOURCE_DIR:?}" "${WGNODE_BIN:?}"
source "$WGNODE_SOURCE_DIR/tests/kernel/vm.sh"

[[ -x $WGNODE_BIN ]] || vm_die "$WGNODE_BIN is not built"
command -v nft >/dev/null || "$WGNODE_SOURCE_DIR/scripts/install-deps" || vm_die "nft is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/wgnode-mesh-vm.XXXXXX")
controller_pid=""
cleanup() {
  [[ -n $controller_pid ]] && kill "$controller_pid" 2>/dev/null
  [[ -n $controller_pid ]] && wait "$controller_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

t0=$SECONDS
vm_prepare

/usr/bin/python3 "$WGNODE_SOURCE_DIR/tools/controller/controller.py" --listen 127.0.0.1:0 \
  --network 10.100.0.0/24 --grace 2 </dev/null >"$work/controller.out" 2>"$work/controller.log" &
controller_pid=$!
port=""
for _ in $(seq 150); do
  port=$(sed -n 's|.*listening on ws://127\.0\.0\.1:\([0-9]*\)/ws.*|\1|p' "$work/controller.log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || {
  cat "$work/controller.log" >&2
  vm_die "the development controller did not start"
}

{
  echo "PORT=$port"
  cat <<'BODY'
VM_TAG=meshvm
. /guest.sh
in_ns() { ns=$1; shift; ip netns exec "$ns" "$@"; }
logged() { grep -qF -- "$2" "/tmp/$1.log"; }
logged_times() { [ "$(grep -cF -- "$2" "/tmp/$1.log")" -ge "$3" ]; }
overlay_ip() { sed -n 's/.*Registered with controller: .* at \([0-9.]*\)$/\1/p' "/tmp/$1.log" | tail -n1; }
pings() { in_ns "$1" ping -c1 -W1 "$2" >/dev/null 2>&1; }

# --- topology
sysctl -qw net.ipv4.ip_forward=1
i=0
for n in a b r; do
  i=$((i + 1))
  ip netns add "$n"
  ip link add "to-$n" type veth peer name eth0 netns "$n"
  ip addr add "172.31.$i.1/24" dev "to-$n"
  ip link set "to-$n" up
  in_ns "$n" ip link set lo up
  in_ns "$n" ip addr add "172.31.$i.2/24" dev eth0
  in_ns "$n" ip link set eth0 up
  in_ns "$n" ip route add default via "172.31.$i.1"
done
ip netns add l
in_ns r ip link add lan0 type veth peer name eth0 netns l
in_ns r ip addr add 192.168.50.1/24 dev lan0
in_ns r ip -6 addr add fd50::1/64 dev lan0 nodad
in_ns r ip link set lan0 up
in_ns l ip link set lo up
in_ns l ip addr add 192.168.50.2/24 dev eth0
in_ns l ip link set eth0 up
# l's gateway is not r: without the masquerade its replies to the overlay go nowhere.
in_ns l ip route add default via 192.168.50.254
# The guest itself stands for the internet: it NATs the nodes onto the user network.
nft -f - <<'NAT'
table ip hub {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "eth0" masquerade
  }
}
NAT
# A table r's operator made before the agent started: it must stay exactly as it is.
in_ns r nft -f - <<'MINE'
table inet mine {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport 9 counter accept
  }
}
MINE
in_ns r nft -a list table inet mine >/tmp/mine.before
echo "meshvm: topology ready at $(uptime) s"

# --- agents
start_agent() { # name, index[, state directory]
  n=$1
  extra=""
  state=""
  [ -n "${3:-}" ] && state="WGNODE_STATE_DIR=$3"
  [ "$n" = r ] && extra="-subnet-router -subnets 192.168.50.0/24,fd50::/64"
  masq=false
  [ "$n" = r ] && masq=true
  # shellcheck disable=SC2086
  ip netns exec "$n" env WGNODE_LISTEN_PORT="5182$2" WGNODE_ENDPOINT="172.31.$2.2:5182$2" \
    WGNODE_PRUNE_PEERS=true WGNODE_PRUNE_DELAY=0 WGNODE_MASQUERADE=$masq WGNODE_SELF_HEAL=true $state \
    wgnode -name "$n" -controller "10.0.2.2:$PORT" -interface wg0 $extra >>"/tmp/$n.log" 2>&1 &
  eval "pid_$n=\$!"
}
start_agent a 1
start_agent b 2
start_agent r 3
configured() { logged a "WireGuard interface wg0 configured" && logged b "WireGuard interface wg0 configured" &&
  logged r "Subnet routing setup complete"; }
peer_count() { [ "$(in_ns "$1" wg show wg0 peers | wc -l)" -eq "$2" ]; }
all_peers() { peer_count a 2 && peer_count b 2 && peer_count r 2; }
if wait_for 40 configured && wait_for 20 all_peers; then
  echo "meshvm: mesh configured at $(uptime) s"
else
  flunk "the agents did not configure the mesh"
fi
for n in a b r; do
  check "$n created wg0 itself" sh -c "! grep -qF 'Interface wg0 already exists' /tmp/$n.log"
done
check "a listens on 51821" [ "$(in_ns a wg show wg0 listen-port)" = 51821 ]
check "b listens on 51822" [ "$(in_ns b wg show wg0 listen-port)" = 51822 ]
check "r listens on 51823" [ "$(in_ns r wg show wg0 listen-port)" = 51823 ]
check "a reaches b at its advertised endpoint" sh -c "ip netns exec a wg show wg0 endpoints | grep -q '172.31.2.2:51822'"

b_ip=$(overlay_ip b)
if wait_for 20 pings a "$b_ip"; then pass "a pings b at $b_ip over the overlay (at $(uptime) s)"; else flunk "a cannot ping b at $b_ip"; fi
if wait_for 20 pings a 192.168.50.2; then pass "a pings l through r, answered thanks to the masquerade"; else flunk "a cannot ping l"; fi

# --- b restarts with a new key (it kept none), and from now on keeps its state
old_key=$(in_ns b wg show wg0 public-key)
kill -TERM "$pid_b"
wait "$pid_b"
check "b exits 0 on SIGTERM" [ $? -eq 0 ]
start_agent b 2 /tmp/b-state
registered_twice() { logged_times b "WireGuard interface wg0 configured" 2; }
wait_for 30 registered_twice || flunk "the restarted b did not register"
new_key=$(in_ns b wg show wg0 public-key)
check "b has a new key" [ "$new_key" != "$old_key" ]
b_ip=$(overlay_ip b)
only_new_b() {
  in_ns a wg show wg0 allowed-ips >/tmp/a.allowed
  grep -qxF "$new_key	$b_ip/32" /tmp/a.allowed && ! grep -qF "$old_key" /tmp/a.allowed && peer_count a 2
}
if wait_for 20 only_new_b; then pass "a holds only b's new key, with b's /32"; else flunk "a's peers after b's restart"; fi
sed 's/^/meshvm: a allowed-ips: /' /tmp/a.allowed
check "a logged the removal" logged a "Removed 1 peers"
if wait_for 20 pings a "$b_ip"; then pass "a pings the restarted b"; else flunk "a cannot ping the restarted b"; fi

# --- self-heal: a's interface deleted; its agent makes it again, with key, port, peers and address
in_ns a ip link del wg0
healed() { peer_count a 2 && [ "$(in_ns a wg show wg0 listen-port)" = 51821 ] && pings a "$b_ip"; }
if wait_for 20 healed; then pass "a made wg0 again and pings b (at $(uptime) s)"; else flunk "a did not heal a deleted wg0"; fi
check "a logged the repair" logged a "Repaired interface of wg0: created it"

# --- b reboots while the controller is away: its kept key and map bring it back into the mesh
# The guest stands between every node and the controller: cut there, every dial is refused and
# nothing the controller says reaches anyone, as in an outage.
nft -f - <<CUT || flunk "cutting the controller off"
table ip outage {
  chain forward {
    type filter hook forward priority -10; policy accept;
    ip daddr 10.0.2.2 tcp dport $PORT reject with tcp reset
    ip saddr 10.0.2.2 tcp sport $PORT drop
  }
}
CUT
kept_key=$(in_ns b wg show wg0 public-key)
kill -TERM "$pid_b"
wait "$pid_b"
# What a reboot takes away: the interface, its peers, address and routes.
in_ns b ip link del wg0
start_agent b 2 /tmp/b-state
back() { pings a "$b_ip" && pings b "$(overlay_ip a)"; }
if wait_for 20 back; then pass "b is back in the mesh with the controller away (at $(uptime) s)"; else flunk "a cannot reach the rebooted b"; fi
check "b applied its kept map" logged b "Applying the kept network map from"
check "b kept its key" [ "$(in_ns b wg show wg0 public-key)" = "$kept_key" ]
dial_failed() { logged b "Failed to reconnect"; }
check "b's failed dial went into the reconnection loop" wait_for 10 dial_failed
check "b is still running" kill -0 "$pid_b"
check "the controller is back" nft delete table ip outage
registered_thrice() { logged_times b "Registered with controller" 3; }
if wait_for 30 registered_thrice; then pass "b registered again once the controller was back"; else flunk "b did not register again"; fi
a_holds_b() { in_ns a wg show wg0 peers | grep -qxF "$kept_key"; }
check "a still holds b's kept key" wait_for 20 a_holds_b
check "a pings b with the controller back" wait_for 20 pings a "$b_ip"

# --- the masquerade table: on r only; r's own table untouched
in_ns r nft list table inet wgnode >/tmp/wgnode.table 2>&1
sed 's/^/meshvm: r table: /' /tmp/wgnode.table
check "r has the table with its v4 subnet" grep -qF 'iifname "wg0" ip daddr 192.168.50.0/24 masquerade' /tmp/wgnode.table
check "r has the table with its v6 subnet" grep -qF 'iifname "wg0" ip6 daddr fd50::/64 masquerade' /tmp/wgnode.table
check "r's table masquerades" grep -qF 'masquerade' /tmp/wgnode.table
for n in a b l; do
  check "no table inet wgnode on $n" sh -c "! ip netns exec $n nft list table inet wgnode >/dev/null 2>&1"
done
check "no table inet wgnode in the guest's root" sh -c "! nft list table inet wgnode >/dev/null 2>&1"
in_ns r nft -a list table inet mine >/tmp/mine.after
check "r's own table unchanged" cmp -s /tmp/mine.before /tmp/mine.after

for n in a b r; do
  eval "kill -TERM \$pid_$n"
  eval "wait \$pid_$n"
  check "$n exits 0 on SIGTERM" [ $? -eq 0 ]
done
check "r's table stays at stop" sh -c "ip netns exec r nft list table inet wgnode >/dev/null 2>&1"
# The tunnels outlive the agents; without the table, l's answers no longer find their way.
check "a still pings l with the agents stopped" pings a 192.168.50.2
in_ns r nft delete table inet wgnode
check "without the masquerade a cannot reach l" sh -c "! ip netns exec a ping -c1 -W2 192.168.50.2 >/dev/null 2>&1"
for n in a b r; do
  # The outage's lost connections and refused dials are expected; nothing else is.
  check "$n logged no failure" sh -c "! grep -E 'Failed|Warning' /tmp/$n.log | grep -vE 'Failed to (re)?connect|WebSocket read error'"
  sed "s/^/meshvm: $n: /" "/tmp/$n.log"
done
echo "meshvm: done at $(uptime) s, $fail failed checks"
[ "$fail" -eq 0 ]
BODY
} >"$work/body.sh"

VM_EXTRA_MODULES="veth nft_masq nft_chain_nat nft_reject_ipv4" \
  vm_build_initramfs "$work/initramfs.cpio" "$work/body.sh" "$WGNODE_BIN" "$(command -v nft)"
vm_log "kernel $VM_KERNEL_VERSION ready, initramfs $(du -k "$work/initramfs.cpio" | cut -f1) KiB after $((SECONDS - t0)) s"

vm_boot "$work/initramfs.cpio" "$work/console.log" "${WGNODE_VM_TIMEOUT:-180}" --net
status=$?
cat "$work/console.log"
sed 's/^/controller: /' "$work/controller.log"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
((status == 0)) || fail "the guest reported status $status"
# The controller passed on the endpoints the agents advertised, not the NAT's source address.
for e in 172.31.1.2:51821 172.31.2.2:51822 172.31.3.2:51823; do
  grep -q "endpoint $e" "$work/controller.log" || fail "the controller did not record the advertised endpoint $e"
done
booted=$(sed -n 's/.*vm: guest ready after \([0-9.]*\) s$/\1/p' "$work/console.log")
meshed=$(sed -n 's/^meshvm: mesh configured at \([0-9.]*\) s$/\1/p' "$work/console.log")
done_at=$(sed -n 's/^meshvm: done at \([0-9.]*\) s.*/\1/p' "$work/console.log")
vm_log "guest ready ${booted:-?} s, mesh configured ${meshed:-?} s, checks done ${done_at:-?} s (uptime); boot took ${VM_BOOT_SECONDS} s; whole test $((SECONDS - t0)) s"
((failures == 0)) || exit 1
echo "PASS"
