"""What the metrics endpoint costs the real wgnode, in private network and mount namespaces.

1. Idle, side by side: two agents at once, one with WGNODE_METRICS_ADDR and one without, each on
   its own wireguard-go interface and controller connection, registered and left idle. CPU time
   (all threads, from /proc/<pid>/task/*/schedstat, in ns) and VmRSS; medians over the runs, and
   the ratio on / off. Also the listener thread's context switches while idle (it sleeps in
   poll() with no timeout while no client is connected: 0 expected).
2. A 50,000-peer list, metrics off and on (the same list, alternating which goes first): the
   agent's CPU time to handle it. With metrics on the agent reads the device back once to count
   its peers; this is that cost.
3. Scrapes at 50,000 peers: GET /metrics beside GET /healthz (same socket path, no series),
   alternating, client-side latency medians and p99, and the listener thread's CPU per request.
4. The same two requests under callgrind: instructions per request in the listener's request
   handling (reading, answering, writing), which repeat exactly on a busy machine. One agent per
   path, each with a 1,000-peer list (what a scrape reads does not grow with the peers).

The interface for 2 and 3 is a stand-in control socket that keeps the last list's peers and
answers a device read with them (wireguard-go takes minutes to hold 50,000 peers).

usage (as root, through scripts/bench-metrics): metrics.py WGNODE [--runs 3] [--idle 60]
                                                 [--peers 50000] [--scrapes 1000]
"""
import argparse
import os
import socket
import statistics
import sys
import time
from procstat import cpu_ns, loadavg

ap = argparse.ArgumentParser()
ap.add_argument("wgnode")
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--idle", type=float, default=60.0)
ap.add_argument("--peers", type=int, default=50000)
ap.add_argument("--scrapes", type=int, default=1000)
ap.add_argument("--callgrind", type=int, default=200,
                help="requests per path counted under callgrind (0: skip)")
args = ap.parse_args()
os.environ["WGNODE_BIN"] = os.path.abspath(args.wgnode)

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration",
                                "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

PORT = 9476
TAG = str(os.getpid() % 10000)


def thread_ids(pid):
    return sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))


def switches(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def listener_thread(agent):
    """The metrics thread: Start launches it before the dial and the workers, so it is the
    first thread after main."""
    return thread_ids(agent.pid)[1]


def median(xs):
    return statistics.median(xs)


class PeerStub(h.UapiStub):
    """A control socket that keeps the last list's peer lines and answers a read with them."""

    def __init__(self, name):
        self.stored = b""
        super().__init__(name)

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                data = bytearray()
                while not data.endswith(b"\n\n"):
                    chunk = c.recv(1 << 20)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(b"get=1"):
                    c.sendall(self.stored + b"errno=0\n\n")
                    continue
                at = data.find(b"\npublic_key=")
                if at >= 0:
                    self.stored = bytes(data[at + 1:-1])
                    self.peers = self.stored.count(b"public_key=")
                c.sendall(b"errno=0\n\n")


def start_agent(name, ifname, server, metrics):
    env = {"WGNODE_METRICS_ADDR": f"127.0.0.1:{PORT}"} if metrics else {}
    agent = h.Agent(["-name", name, "-controller", server.address, "-interface", ifname],
                    os.environ["PATH"], env)
    conn = server.next()
    conn.handshake()
    conn.read_message()
    conn.send_text(h.register_reply(node_id=name, ip="10.77.0." + ("5" if metrics else "6")))
    if not agent.wait_log(f"WireGuard interface {ifname} configured", timeout=30):
        raise RuntimeError(f"{name} did not register: {agent.log()[-5:]}")
    return agent, conn


def http(path):
    with socket.create_connection(("127.0.0.1", PORT), 5) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: b\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def settle(pid, quiet_ns=2_000_000, step=0.2, timeout=600):
    """Waits until the agent's CPU time stops growing; gives that time."""
    deadline = time.monotonic() + timeout
    last = cpu_ns(pid)
    while time.monotonic() < deadline:
        time.sleep(step)
        now = cpu_ns(pid)
        if now - last < quiet_ns:
            return now
        last = now
    raise RuntimeError("the agent never went quiet")


rows = []


def row(what, value, note=""):
    rows.append((what, value, note))
    print(f"  {what}: {value} {note}", flush=True)


# ---------------------------------------------------------------- 1. idle, side by side
print(f"idle: {args.runs} runs of {args.idle:.0f} s, both agents at once; load {loadavg()}", flush=True)
idle = {"off": {"cpu": [], "rss": []}, "on": {"cpu": [], "rss": []}}
listener_switches = []
for run in range(args.runs):
    started = []
    order = ["off", "on"] if run % 2 == 0 else ["on", "off"]
    for side in order:
        ifname = f"wgi{side}{TAG}"
        wg = h.WireguardGo(ifname)
        server = h.Server()
        agent, conn = start_agent(f"idle-{side}", ifname, server, side == "on")
        started.append((side, wg, server, agent, conn))
    time.sleep(2)  # past the start-up's allocations and log writes
    before = {side: cpu_ns(agent.pid) for side, _, _, agent, _ in started}
    on_agent = next(agent for side, _, _, agent, _ in started if side == "on")
    tid = listener_thread(on_agent)
    sw0 = switches(on_agent.pid, tid)
    time.sleep(args.idle)
    for side, wg, server, agent, conn in started:
        idle[side]["cpu"].append(cpu_ns(agent.pid) - before[side])
        idle[side]["rss"].append(agent.rss_kb())
        idle[side].setdefault("anon", []).append(agent.status("RssAnon"))
        idle[side].setdefault("file", []).append(agent.status("RssFile"))
    listener_switches.append(switches(on_agent.pid, tid) - sw0)
    for side, wg, server, agent, conn in started:
        agent.terminate()
        server.close()
        wg.stop()
for side in ("off", "on"):
    row(f"idle CPU over {args.idle:.0f} s, metrics {side} (ms, median)", round(median(idle[side]["cpu"]) / 1e6, 3),
        f"runs: {[round(x / 1e6, 3) for x in idle[side]['cpu']]}")
    row(f"idle VmRSS, metrics {side} (kB, median)", median(idle[side]["rss"]), f"runs: {idle[side]['rss']}")
    row(f"idle RssAnon / RssFile, metrics {side} (kB, median)",
        f"{median(idle[side]['anon'])} / {median(idle[side]['file'])}")
cpu_ratio = median(idle["on"]["cpu"]) / max(1, median(idle["off"]["cpu"]))
rss_ratio = median(idle["on"]["rss"]) / median(idle["off"]["rss"])
row("idle CPU ratio on / off", round(cpu_ratio, 3), "goal <= 1.05")
row("idle VmRSS ratio on / off", round(rss_ratio, 3), "goal <= 1.05")
row("listener thread context switches while idle", listener_switches, "per run; 0 expected")

# ---------------------------------------------------------------- 2. a 50,000-peer list
N = args.peers
print(f"{N} peers: load {loadavg()}", flush=True)
raw = os.urandom(32 * N).hex()
message = h.envelope("peers", [h.peer(raw[64 * i:64 * (i + 1)],
                                      [f"10.{100 + i // 65536}.{i // 256 % 256}.{i % 256}/32"],
                                      f"192.168.{i // 256 % 256}.{i % 256}:51820", 25) for i in range(N)])
big = {}
for side in ("off", "on"):
    ifname = f"wgb{side}{TAG}"
    stub = PeerStub(ifname)
    h.run("ip", "link", "set", ifname, "up")
    server = h.Server()
    agent, conn = start_agent(f"big-{side}", ifname, server, side == "on")
    big[side] = (stub, server, agent, conn)
apply_cpu = {"off": [], "on": []}
for run in range(args.runs):
    for side in (["off", "on"] if run % 2 == 0 else ["on", "off"]):
        stub, server, agent, conn = big[side]
        mark = agent.count(f"Updated {N} peers", exact=True)
        c0 = settle(agent.pid)
        conn.send_text(message)
        if not agent.wait_log(f"Updated {N} peers", count=mark + 1, timeout=600, exact=True):
            raise RuntimeError(f"{side}: the list was not applied: {agent.log()[-3:]}")
        apply_cpu[side].append(settle(agent.pid) - c0)
for side in ("off", "on"):
    row(f"{N}-peer list, agent CPU, metrics {side} (ms, median)", round(median(apply_cpu[side]) / 1e6, 1),
        f"runs: {[round(x / 1e6, 1) for x in apply_cpu[side]]}")
row(f"{N}-peer list CPU ratio on / off", round(median(apply_cpu["on"]) / median(apply_cpu["off"]), 3),
    "the device read that counts the peers")

# ---------------------------------------------------------------- 3. scrapes at 50,000 peers
stub, server, agent, conn = big["on"]
body = http("/metrics").decode()
peers_line = [line for line in body.splitlines() if line.startswith("wgnode_peers ")]
if peers_line != [f"wgnode_peers {N}"]:
    raise RuntimeError(f"the agent does not show {N} peers: {peers_line}")
print(f"scrapes: {args.scrapes} each, alternating; load {loadavg()}", flush=True)
tid = listener_thread(agent)
lat = {"/metrics": [], "/healthz": []}
thread_cpu = {"/metrics": 0, "/healthz": 0}
for i in range(args.scrapes * 2):
    path = "/metrics" if i % 2 == 0 else "/healthz"
    c0 = cpu_ns(agent.pid, tid)
    t0 = time.perf_counter()
    reply = http(path)
    lat[path].append(time.perf_counter() - t0)
    # The listener closes its side once the client's close is seen; wait for that to count it.
    time.sleep(0.0005)
    thread_cpu[path] += cpu_ns(agent.pid, tid) - c0
    if not reply.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"{path}: {reply[:60]!r}")
for path in ("/metrics", "/healthz"):
    xs = sorted(lat[path])
    row(f"GET {path} at {N} peers, client latency (ms, median / p99)",
        f"{median(xs) * 1e3:.3f} / {xs[int(len(xs) * 0.99)] * 1e3:.3f}", "goal for /metrics < 1 ms")
    row(f"GET {path}, listener thread CPU per request (us)", round(thread_cpu[path] / len(xs) / 1e3, 1))
row("scrape latency ratio /metrics over /healthz", round(median(lat["/metrics"]) / median(lat["/healthz"]), 3))
row("scrape body (bytes)", len(body))

for side, (stub, server, agent, conn) in big.items():
    agent.terminate()
    server.close()
    stub.stop()

# ---------------------------------------------------------------- 4. callgrind
def callgrind_per_request(path, n):
    ifname = f"wgc{path[1]}{TAG}"
    stub = PeerStub(ifname)
    h.run("ip", "link", "set", ifname, "up")
    server = h.Server()
    out = os.environ.get("WGNODE_CALLGRIND_DIR", h.scratch_dir()) + f"/callgrind.{path[1:]}"
    real, h.BIN = h.BIN, "valgrind"
    try:
        agent = h.Agent(["--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
                         "--toggle-collect=*metrics*readRequest*", real, "-name", "cg", "-controller",
                         server.address, "-interface", ifname], os.environ["PATH"],
                        {"WGNODE_METRICS_ADDR": f"127.0.0.1:{PORT}"})
    finally:
        h.BIN = real
    conn = server.next(60)
    conn.handshake(60)
    conn.read_message(60)
    conn.send_text(h.register_reply(node_id="cg", ip="10.77.0.7"))
    conn.send_text(h.envelope("peers", [h.peer(h.random_key(), [f"10.79.{i // 256}.{i % 256}/32"])
                                        for i in range(1000)]))
    if not agent.wait_log("Updated 1000 peers", timeout=300):
        raise RuntimeError(f"callgrind agent: {agent.log()[-3:]}")
    for _ in range(n):
        http(path)
    time.sleep(0.5)
    agent.terminate(60)
    server.close()
    stub.stop()
    with open(out) as f:
        totals = [line for line in f if line.startswith(("summary:", "totals:"))]
    return int(totals[-1].split()[1]) / n


if args.callgrind:
    print(f"callgrind: {args.callgrind} requests per path; load {loadavg()}", flush=True)
    ir = {path: callgrind_per_request(path, args.callgrind) for path in ("/metrics", "/healthz")}
    for path, value in ir.items():
        row(f"GET {path}, instructions per request (callgrind)", round(value))
    row("instruction ratio /metrics over /healthz", round(ir["/metrics"] / ir["/healthz"], 3))

print(f"\nload average at the end: {loadavg()}")
print("\n| figure | value | note |\n|---|---|---|")
for what, value, note in rows:
    print(f"| {what} | {value} | {note} |")
