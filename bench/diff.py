"""A list that writes only what it changes (WGNODE_SELF_HEAL=true), on the whole path a user pays
for: the real wgnode, a real WebSocket, a real wireguard-go, from the message's first byte to the
agent's "Updated N peers" line. Beside it, in the same run and on the same kind of interface,
the reference tools:
  unchanged   the same N-peer list sent again         vs  `wg addconf` of the same peers
  1% changed  the list with N/100 new endpoints       vs  `wg syncconf` of the new configuration
  first       the first apply of the list, self-heal on  vs  the agent without the setting
Medians over --runs, load average named. Private network and mount namespaces of its own.

usage (as root): diff.py WGNODE [--peers 10000] [--runs 3]
"""
import argparse
import base64
import os
import statistics
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("wgnode")
ap.add_argument("--peers", type=int, default=10000)
ap.add_argument("--runs", type=int, default=3)
args = ap.parse_args()
os.environ["WGNODE_BIN"] = os.path.abspath(args.wgnode)

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration",
                                "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()
TAG = str(os.getpid() % 10000)
N = args.peers


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


KEYS = [h.random_key() for _ in range(N)]


def ip(i):
    return f"10.{100 + i // 65536}.{(i // 256) % 256}.{i % 256}/32"


def entries(port_of):
    return [h.peer(KEYS[i], [ip(i)], endpoint=f"127.0.0.1:{port_of(i)}", keep_alive=25) for i in range(N)]


def config(port_of, private=None):
    lines = []
    if private:
        lines += ["[Interface]", f"PrivateKey = {private}"]
    for i in range(N):
        lines += ["[Peer]", f"PublicKey = {h.key_b64(KEYS[i])}", f"AllowedIPs = {ip(i)}",
                  f"Endpoint = 127.0.0.1:{port_of(i)}", "PersistentKeepalive = 25"]
    return "\n".join(lines) + "\n"


BASE = lambda i: 20000 + i % 10000          # noqa: E731
MOVED = lambda i: BASE(i) + (1 if i % 100 == 0 else 0)  # noqa: E731  1% of the endpoints changed


class Node:
    def __init__(self, heal):
        self.ifname = ("wgd" if heal else "wgp") + TAG
        self.wg = h.WireguardGo(self.ifname)
        self.server = h.Server()
        env = {"WGNODE_SELF_HEAL": "true", "WGNODE_HEAL_INTERVAL": "1h"} if heal else {}
        self.agent = h.Agent(["-name", self.ifname, "-controller", self.server.address, "-interface", self.ifname],
                             os.environ["PATH"], env)
        self.conn = self.server.next()
        self.conn.handshake()
        self.conn.read_message()
        self.conn.send_text(h.register_reply(node_id=self.ifname, ip="10.77.0.5"))
        if not self.agent.wait_log(f"WireGuard interface {self.ifname} configured", timeout=30):
            raise RuntimeError(self.agent.log()[-5:])

    def send(self, peers):
        """Seconds from the message's first byte to the agent's "Updated" line."""
        text = h.envelope("peers", peers)
        n = self.agent.count(f"Updated {N} peers", exact=True)
        t0 = time.monotonic()
        self.conn.send_text(text)
        if not self.agent.wait_log(f"Updated {N} peers", count=n + 1, timeout=600, exact=True):
            raise RuntimeError(self.agent.log()[-5:])
        return time.monotonic() - t0

    def stop(self):
        self.agent.terminate()
        self.server.close()
        self.wg.stop()


def wg_time(*argv):
    t0 = time.monotonic()
    subprocess.run(["wg"] + list(argv), check=True)
    return time.monotonic() - t0


base_list, moved_list = entries(BASE), entries(MOVED)
scratch = tempfile.mkdtemp()
add_file, sync_file = os.path.join(scratch, "add.conf"), os.path.join(scratch, "sync.conf")
with open(add_file, "w") as f:
    f.write(config(BASE))

print(f"{N} peers, {args.runs} runs; load average at start {loadavg()}", flush=True)
rows = {k: ([], []) for k in ("unchanged", "1% changed", "first")}
for run in range(args.runs):
    heal, plain = Node(True), Node(False)
    ref = h.WireguardGo("wgr" + TAG)
    try:
        # first apply, both agents (the order alternates between runs)
        order = [(heal, 0), (plain, 1)] if run % 2 == 0 else [(plain, 1), (heal, 0)]
        for node, col in order:
            rows["first"][col].append(node.send(base_list))
        wg_time("addconf", ref.name, add_file)
        # unchanged, against wg addconf of the same peers on an interface that holds them
        rows["unchanged"][0].append(heal.send(base_list))
        rows["unchanged"][1].append(wg_time("addconf", ref.name, add_file))
        # 1% changed, against wg syncconf of the new configuration
        private = subprocess.run(["wg", "show", ref.name, "private-key"], capture_output=True, text=True).stdout.strip()
        if not private or private == "(none)":
            private = base64.b64encode(os.urandom(32)).decode()
            subprocess.run(["wg", "set", ref.name, "private-key", "/dev/stdin"], input=private, text=True, check=True)
        with open(sync_file, "w") as f:
            f.write(config(MOVED, private))
        rows["1% changed"][0].append(heal.send(moved_list))
        rows["1% changed"][1].append(wg_time("syncconf", ref.name, sync_file))
    finally:
        heal.stop()
        plain.stop()
        ref.stop()

names = {"unchanged": "wg addconf", "1% changed": "wg syncconf", "first": "agent without the setting"}
for k, (ours, theirs) in rows.items():
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"{k:11s} agent {a * 1000:8.1f} ms   {names[k]:26s} {b * 1000:8.1f} ms   ratio {a / b:.3f}", flush=True)
print(f"load average at end {loadavg()}", flush=True)
