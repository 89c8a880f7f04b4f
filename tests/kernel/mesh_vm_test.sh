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
# In the same boot, a relayed pair with a controller of its own (a second development
# controller on this host, so the mesh above keeps its peer counts):
#
#     |-- p   172.31.4.2  wgnode, WGNODE_RELAY=always, WGNODE_LISTEN_PORT=51824
#     |-- q   172.31.5.2  wgnode, WGNODE_RELAY=always, WGNODE_LISTEN_PORT=51825
#     `-- t   172.31.6.2  coturn (this host's turnserver and its libraries, copied in): TURN with
#                         a long-term credential per node, relayed addresses on 172.31.6.2
#
# The guest drops whatever p and q send each other directly, so only the relay joins them.
# Checks: each allocates and advertises a relayed address; each one's wg0 (kernel WireGuard,
# made by its agent) has the other at a 127.0.0.1 socket, with a handshake; they ping each
# other; `wgnode status` shows the relay allocated and the peer's path relayed; the password
# appears in no log.
#
# One boot. Needs root and, on first use, the Debian mirror for the kernel package.
set -uo pipefail
: "${WGNODE_SOURCE_DIR:?}" "${WGNODE_BIN:?}"
source "$WGNODE_SOURCE_DIR/tests/kernel/vm.sh"

[[ -x $WGNODE_BIN ]] || vm_die "$WGNODE_BIN is not built"
command -v nft >/dev/null || "$WGNODE_SOURCE_DIR/scripts/install-deps" || vm_die "nft is missing"

command -v turnserver >/dev/null || "$WGNODE_SOURCE_DIR/scripts/install-deps" || vm_die "coturn is missing"
turnserver=$(command -v turnserver) || vm_die "coturn is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/wgnode-mesh-vm.XXXXXX")
controller_pids=()
cleanup() {
  local pid
  for pid in "${controller_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

t0=$SECONDS
vm_prepare

# start_controller NAME NETWORK: a development controller on a free loopback port, logging to
# $work/NAME.log; controller_port NAME then waits for its port.
start_controller() {
  /usr/bin/python3 "$WGNODE_SOURCE_DIR/tools/controller/controller.py" --listen 127.0.0.1:0 \
    --network "$2" --grace 2 </dev/null >"$work/$1.out" 2>"$work/$1.log" &
  controller_pids+=($!)
}
controller_port() {
  local found
  for _ in $(seq 150); do
    found=$(sed -n 's|.*listening on ws://127\.0\.0\.1:\([0-9]*\)/ws.*|\1|p' "$work/$1.log")
    [[ -n $found ]] && echo "$found" && return 0
    sleep 0.1
  done
  cat "$work/$1.log" >&2
  return 1
}
start_controller controller 10.100.0.0/24
start_controller relay-controller 10.101.0.0/24
port=$(controller_port controller) || vm_die "the development controller did not start"
relay_port=$(controller_port relay-controller) || vm_die "the relay pair's development controller did not start"
relay_password=$(head -c 18 /dev/urandom | base64)

{
  echo "PORT=$port"
  echo "RELAY_PORT=$relay_port"
  echo "RELAY_PASSWORD='$relay_password'"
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
# The relayed pair and coturn, in batches: every command run in the guest costs a tenth of a second or more.
ip -b - <<'LINKS'
netns add p
netns add q
netns add t
link add to-p type veth peer name eth0 netns p
link add to-q type veth peer name eth0 netns q
link add to-t type veth peer name eth0 netns t
addr add 172.31.4.1/24 dev to-p
addr add 172.31.5.1/24 dev to-q
addr add 172.31.6.1/24 dev to-t
link set to-p up
link set to-q up
link set to-t up
LINKS
i=3
for n in p q t; do
  i=$((i + 1))
  ip -n "$n" -b - <<NODE
link set lo up
addr add 172.31.$i.2/24 dev eth0
link set eth0 up
route add default via 172.31.$i.1
NODE
done
# Nothing of p's reaches q directly, nor the other way: the relay on t is their only path.
nft -f - <<'APART'
table ip apart {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip saddr 172.31.4.0/24 ip daddr 172.31.5.0/24 counter drop
    ip saddr 172.31.5.0/24 ip daddr 172.31.4.0/24 counter drop
  }
}
APART
# coturn on t: root's configuration file, as the credentials are in it.
umask 077
cat >/tmp/turnserver.conf <<TURN
lt-cred-mech
realm=relay.vm
user=node-p:$RELAY_PASSWORD
user=node-q:$RELAY_PASSWORD
userdb=/tmp/turndb
listening-ip=172.31.6.2
listening-port=3478
relay-ip=172.31.6.2
min-port=49152
max-port=49200
no-cli
no-tls
no-dtls
no-stdout-log
simple-log
log-file=/tmp/coturn.log
pidfile=/tmp/coturn.pid
TURN
for n in p q; do printf '%s\n' "$RELAY_PASSWORD" >"/tmp/relay-password-$n"; done
umask 022
in_ns t turnserver -c /tmp/turnserver.conf >/tmp/coturn.out 2>&1 &
pid_turn=$!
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

# The relayed pair starts now, while coturn (started with the topology) is up: it comes up during
# the mesh's checks below, much of which is waiting, and is checked at the end.
# 172.31.6.2:3478 as /proc/net/udp writes it (the address as a little-endian word).
turn_listens() { in_ns t grep -q ' 02061FAC:0D96 ' /proc/net/udp; }
if wait_for 20 turn_listens; then echo "meshvm: coturn listening at $(uptime) s"; else flunk "coturn did not start"; cat /tmp/coturn.out; fi
start_relay_agent() { # name, index
  ip netns exec "$1" env WGNODE_LISTEN_PORT="5182$2" WGNODE_RELAY_SERVER=turn:172.31.6.2:3478 \
    WGNODE_RELAY_USER="node-$1" WGNODE_RELAY_PASSWORD_FILE="/tmp/relay-password-$1" WGNODE_RELAY=always \
    WGNODE_STATUS=true wgnode -name "$1" -controller "10.0.2.2:$RELAY_PORT" -interface wg0 >>"/tmp/$1.log" 2>&1 &
  eval "pid_$1=\$!"
}
start_relay_agent p 4
start_relay_agent q 5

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

# --- the relayed pair on the kernel module
echo "meshvm: relayed pair checks from $(uptime) s"
not_in() { ! grep -qF -- "$2" "$1"; }
relayed_address() { sed -n 's/.*Relay: allocated \(172\.31\.6\.2:49[0-9]*\) on turn:172\.31\.6\.2:3478$/\1/p' "/tmp/$1.log" | tail -n1; }
relay_ready() { [ -n "$(relayed_address p)" ] && [ -n "$(relayed_address q)" ] && peer_count p 1 && peer_count q 1; }
if wait_for 20 relay_ready; then pass "p and q allocated $(relayed_address p) and $(relayed_address q) and have each other"; else flunk "the relayed pair did not come up"; fi
check "p and q hold different relayed addresses" [ "$(relayed_address p)" != "$(relayed_address q)" ]
for n in p q; do
  check "$n created wg0 itself" not_in "/tmp/$n.log" "Interface wg0 already exists"
done
check "p cannot reach q's address directly" sh -c "! ip netns exec p ping -c1 -W1 172.31.5.2 >/dev/null 2>&1"
p_ip=$(overlay_ip p)
q_ip=$(overlay_ip q)
if wait_for 30 pings p "$q_ip"; then pass "p pings q at $q_ip through the relay (at $(uptime) s)"; else flunk "p cannot ping q at $q_ip"; fi
check "q pings p at $p_ip through the relay" wait_for 10 pings q "$p_ip"
key_p=$(in_ns p wg show wg0 public-key)
key_q=$(in_ns q wg show wg0 public-key)
# The other's line of each one's `wg show wg0 dump`: key, psk, endpoint, allowed IPs, handshake, ...
in_ns p wg show wg0 dump | grep -F -- "$key_q" >/tmp/p.peer
in_ns q wg show wg0 dump | grep -F -- "$key_p" >/tmp/q.peer
on_loopback() { case "$(cut -f3 "/tmp/$1.peer")" in 127.0.0.1:*) return 0 ;; esac; return 1; }
for n in p q; do
  check "$n reaches the other at a loopback socket ($(cut -f3 "/tmp/$n.peer"))" on_loopback "$n"
  check "$n has a handshake with the other" [ "$(cut -f5 "/tmp/$n.peer")" -gt 0 ]
done
in_ns p wgnode status -interface wg0 >/tmp/p.status 2>&1
sed 's/^/meshvm: p status: /' /tmp/p.status
check "p's status shows its relay allocated" grep -qE "relay +turn:172\.31\.6\.2:3478 \(always\), $(relayed_address p) allocated" /tmp/p.status
relayed_path() { grep -F -- "$key_q" /tmp/p.status | grep -qE ' relayed$'; }
check "p's status shows q on the relayed path" relayed_path
for n in p q; do
  eval "kill -TERM \$pid_$n"
  eval "wait \$pid_$n"
  check "$n exits 0 on SIGTERM" [ $? -eq 0 ]
  check "$n's log shows no password" not_in "/tmp/$n.log" "$RELAY_PASSWORD"
  check "$n logged no failure" not_in "/tmp/$n.log" "Failed"
  check "$n logged no warning" not_in "/tmp/$n.log" "Warning"
  sed "s/^/meshvm: $n: /" "/tmp/$n.log"
done
kill "$pid_turn"
for n in a b r; do
  # The outage's lost connections and refused dials are expected; nothing else is.
  check "$n logged no failure" sh -c "! grep -E 'Failed|Warning' /tmp/$n.log | grep -vE 'Failed to (re)?connect|Failed to send update|WebSocket read error'"
  sed "s/^/meshvm: $n: /" "/tmp/$n.log"
done
echo "meshvm: done at $(uptime) s, $fail failed checks"
[ "$fail" -eq 0 ]
BODY
} >"$work/body.sh"

VM_EXTRA_MODULES="veth nft_masq nft_chain_nat nft_reject_ipv4" \
  vm_build_initramfs "$work/initramfs.cpio" "$work/body.sh" "$WGNODE_BIN" "$(command -v nft)" "$turnserver"
vm_log "kernel $VM_KERNEL_VERSION ready, initramfs $(du -k "$work/initramfs.cpio" | cut -f1) KiB after $((SECONDS - t0)) s"

vm_boot "$work/initramfs.cpio" "$work/console.log" "${WGNODE_VM_TIMEOUT:-240}" --net
status=$?
cat "$work/console.log"
sed 's/^/controller: /' "$work/controller.log"
sed 's/^/relay-controller: /' "$work/relay-controller.log"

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
# The relayed pair registered with their relayed addresses, on coturn's relay address.
for n in p q; do
  grep -qE "registered \S+ \('$n'\).*endpoint 172\.31\.6\.2:49[0-9]{3}" "$work/relay-controller.log" ||
    fail "the relay controller did not record a relayed endpoint for $n"
done
booted=$(sed -n 's/.*vm: guest ready after \([0-9.]*\) s$/\1/p' "$work/console.log")
meshed=$(sed -n 's/^meshvm: mesh configured at \([0-9.]*\) s$/\1/p' "$work/console.log")
relayed=$(sed -n 's/^meshvm: ok: p pings q at .* (at \([0-9.]*\) s)$/\1/p' "$work/console.log")
done_at=$(sed -n 's/^meshvm: done at \([0-9.]*\) s.*/\1/p' "$work/console.log")
vm_log "guest ready ${booted:-?} s, mesh configured ${meshed:-?} s, relayed ping ${relayed:-?} s, checks done ${done_at:-?} s (uptime); boot took ${VM_BOOT_SECONDS} s; whole test $((SECONDS - t0)) s"
((failures == 0)) || exit 1
echo "PASS"
