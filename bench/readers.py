"""What a /metrics scrape costs an agent holding many peers on wireguard-go, this build beside
another (the build before the readers' snapshot), in private network and mount namespaces.

Each build runs one agent (WGNODE_METRICS_ADDR, WGNODE_STATUS) on a wireguard-go interface of
its own, fed one list of --peers peers by a controller on loopback. Then, alternating between the
two agents, --scrapes real HTTP scrapes each, one every --interval seconds:

- agent CPU per scrape: all of the agent's threads (schedstat, ns) from before the request to
  after the answer; median, mean (which counts the scrapes that read the device again: with
  the snapshot, one per 5 s), p99 and max;
- the wireguard-go daemon's CPU per scrape, the same way (the other half of a device read);
- the scrape's latency as the client sees it.

Also the agent's CPU for the list itself: its first apply (before any reader), and after the
readers the same list --lists times per build, alternating (the list's path with the snapshot
kept: it must cost what it did). Then `wgnode status -json` (--status times each, alternating): agent CPU and latency (rendering
every peer's row dominates it; the snapshot spares only the device read).

usage (as root, through scripts/bench-readers): readers.py NEW OLD [--peers 50000] [--scrapes 200]
                                                 [--interval 0.25] [--status 10]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from procstat import cpu_ns, loadavg

ap = argparse.ArgumentParser()
ap.add_argument("new", help="the wgnode to measure")
ap.add_argument("old", help="the wgnode to measure it against")
ap.add_argument("--peers", type=int, default=50000)
ap.add_argument("--scrapes", type=int, default=200)
ap.add_argument("--interval", type=float, default=0.25)
ap.add_argument("--status", type=int, default=10)
ap.add_argument("--lists", type=int, default=3, help="the same list again, per build, alternating, after the readers")
args = ap.parse_args()
os.environ["WGNODE_BIN"] = os.path.abspath(args.new)

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration",
                                "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()
TAG = str(os.getpid() % 10000)
PORTS = {"new": 9486, "old": 9487}
BINS = {"new": os.path.abspath(args.new), "old": os.path.abspath(args.old)}


def settle(pid, quiet_ns=2_000_000, step=0.5, timeout=1800):
    deadline = time.monotonic() + timeout
    last = cpu_ns(pid)
    while time.monotonic() < deadline:
        time.sleep(step)
        now = cpu_ns(pid)
        if now - last < quiet_ns:
            return
        last = now
    raise RuntimeError("never went quiet")


def http(port, path="/metrics"):
    import socket
    with socket.create_connection(("127.0.0.1", port), 30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: b\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode()


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


rows = []


def row(what, value, note=""):
    rows.append((what, value, note))
    print(f"  {what}: {value} {note}", flush=True)


N = args.peers
print(f"setting up two agents with {N} peers each on wireguard-go; load {loadavg()}", flush=True)
raw = os.urandom(32 * N).hex()
message = h.envelope("peers", [h.peer(raw[64 * i:64 * (i + 1)],
                                      [f"10.{100 + i // 65536}.{i // 256 % 256}.{i % 256}/32"]) for i in range(N)])
sides = {}
list_cpu = {}
for side in ("old", "new"):
    ifname = f"wgr{side}{TAG}"
    wg = h.WireguardGo(ifname)
    server = h.Server()
    h.BIN = BINS[side]
    agent = h.Agent(["-name", f"r-{side}", "-controller", server.address, "-interface", ifname], os.environ["PATH"],
                    {"WGNODE_METRICS_ADDR": f"127.0.0.1:{PORTS[side]}", "WGNODE_STATUS": "true"})
    conn = server.next()
    conn.handshake()
    conn.read_message()
    conn.send_text(h.register_reply(node_id=f"r-{side}", ip="10.77.0." + ("5" if side == "new" else "6")))
    if not agent.wait_log(f"WireGuard interface {ifname} configured", timeout=30):
        raise RuntimeError(f"{side} did not register: {agent.log()[-5:]}")
    settle(agent.pid)
    t0, c0 = time.monotonic(), cpu_ns(agent.pid)
    conn.send_text(message)
    if not agent.wait_log(f"Updated {N} peers", timeout=3600, exact=True):
        raise RuntimeError(f"{side}: the list was not applied: {agent.log()[-3:]}")
    settle(agent.pid)
    list_cpu[side] = cpu_ns(agent.pid) - c0
    settle(wg.proc.pid)
    print(f"  {side}: {N} peers on {ifname} after {time.monotonic() - t0:.0f} s", flush=True)
    sides[side] = (wg, server, agent, conn, ifname)

for side, (wg, server, agent, conn, ifname) in sides.items():
    body = http(PORTS[side])
    counts = [l for l in body.splitlines() if l.startswith("wgnode_peers_by_state{")]
    total = sum(int(l.split()[-1]) for l in counts)
    if total != N:
        raise RuntimeError(f"{side}: the scrape counts {total} peers, not {N}: {counts}")

row(f"agent CPU for the {N}-peer list, old / new (ms; one apply each, before any reader)",
    f"{list_cpu['old'] / 1e6:.0f} / {list_cpu['new'] / 1e6:.0f}", f"ratio {list_cpu['new'] / list_cpu['old']:.3f}")
print(f"scrapes: {args.scrapes} per build, one every {args.interval} s, alternating; load {loadavg()}", flush=True)
cpu = {"old": [], "new": []}
daemon = {"old": [], "new": []}
latency = {"old": [], "new": []}
for i in range(2 * args.scrapes):
    side = ("old", "new")[i % 2] if (i // 2) % 2 == 0 else ("new", "old")[i % 2]
    wg, server, agent, conn, ifname = sides[side]
    a0, d0 = cpu_ns(agent.pid), cpu_ns(wg.proc.pid)
    t0 = time.perf_counter()
    body = http(PORTS[side])
    latency[side].append(time.perf_counter() - t0)
    time.sleep(0.002)  # the listener's close of its side, counted with its scrape
    cpu[side].append(cpu_ns(agent.pid) - a0)
    daemon[side].append(cpu_ns(wg.proc.pid) - d0)
    if "wgnode_peers_by_state{" not in body:
        raise RuntimeError(f"{side}: {body[:200]}")
    time.sleep(args.interval / 2)
load_scrapes = loadavg()
for side in ("old", "new"):
    xs = cpu[side]
    row(f"agent CPU per scrape, {side} (ms: median / mean / p99 / max)",
        f"{statistics.median(xs) / 1e6:.3f} / {statistics.mean(xs) / 1e6:.3f} / {pct(xs, 0.99) / 1e6:.3f} / "
        f"{max(xs) / 1e6:.3f}")
    ds = daemon[side]
    row(f"wireguard-go CPU per scrape, {side} (ms: median / mean)",
        f"{statistics.median(ds) / 1e6:.3f} / {statistics.mean(ds) / 1e6:.3f}")
    ls = latency[side]
    row(f"scrape latency, {side} (ms: median / p99)", f"{statistics.median(ls) * 1e3:.3f} / {pct(ls, 0.99) * 1e3:.3f}")
row("agent CPU per scrape, median ratio new / old",
    f"{statistics.median(cpu['new']) / statistics.median(cpu['old']):.4f}")
row("agent CPU per scrape, mean ratio new / old", f"{statistics.mean(cpu['new']) / statistics.mean(cpu['old']):.4f}",
    f"one scrape every {args.interval} s per build")
row("load average during the scrapes", load_scrapes)

if args.status:
    print(f"wgnode status -json: {args.status} per build, alternating; load {loadavg()}", flush=True)
    scpu = {"old": [], "new": []}
    slat = {"old": [], "new": []}
    for i in range(2 * args.status):
        side = ("old", "new")[i % 2]
        wg, server, agent, conn, ifname = sides[side]
        a0 = cpu_ns(agent.pid)
        t0 = time.perf_counter()
        out = subprocess.run([BINS["new"], "status", "-json", "-interface", ifname], capture_output=True)
        slat[side].append(time.perf_counter() - t0)
        time.sleep(0.002)
        scpu[side].append(cpu_ns(agent.pid) - a0)
        if out.returncode != 0:
            raise RuntimeError(f"{side}: status: {out.stderr[:200]}")
        time.sleep(0.2)
    for side in ("old", "new"):
        row(f"wgnode status -json, {side}: agent CPU (ms, median / min) / latency (ms, median)",
            f"{statistics.median(scpu[side]) / 1e6:.1f} / {min(scpu[side]) / 1e6:.1f} / "
            f"{statistics.median(slat[side]) * 1e3:.1f}")

if args.lists:
    # Readers came: the new build now keeps what the list's read-back gives (metrics on).
    print(f"the same list again: {args.lists} per build, alternating; load {loadavg()}", flush=True)
    again = {"old": [], "new": []}
    for i in range(2 * args.lists):
        side = ("old", "new")[i % 2] if (i // 2) % 2 == 0 else ("new", "old")[i % 2]
        wg, server, agent, conn, ifname = sides[side]
        settle(agent.pid)
        mark = agent.count(f"Updated {N} peers", exact=True)
        c0 = cpu_ns(agent.pid)
        conn.send_text(message)
        if not agent.wait_log(f"Updated {N} peers", count=mark + 1, timeout=3600, exact=True):
            raise RuntimeError(f"{side}: the list was not applied again")
        settle(agent.pid)
        again[side].append(cpu_ns(agent.pid) - c0)
    row(f"agent CPU for the {N}-peer list again, old / new (ms, medians)",
        f"{statistics.median(again['old']) / 1e6:.0f} / {statistics.median(again['new']) / 1e6:.0f}",
        f"ratio {statistics.median(again['new']) / statistics.median(again['old']):.3f}; runs old "
        f"{[round(x / 1e6) for x in again['old']]}, new {[round(x / 1e6) for x in again['new']]}")

for side, (wg, server, agent, conn, ifname) in sides.items():
    agent.terminate(30)
    server.close()
    wg.stop()

print(f"\nload average at the end: {loadavg()}")
print("\n| figure | value | note |\n|---|---|---|")
for what, value, note in rows:
    print(f"| {what} | {value} | {note} |")
