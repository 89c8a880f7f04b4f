"""What self-heal costs the real wgnode and how fast it repairs, in private network and mount
namespaces with wireguard-go.

1. Break to repair: one agent with WGNODE_SELF_HEAL=true (the periodic check an hour away, so
   every repair here comes from a kernel event). Per resource, --breaks times: break it, then
   poll the host every 2 ms until it is back. Median and p99 in ms. The repair budget (5 per
   60 s) would pause a resource broken this often (a link set down also takes its routes, two
   repairs), so the agent is restarted between batches of two breaks; only the breaks are timed.
2. Idle, side by side: two agents at once, self-heal on (default 30 s check) and off, each on
   its own wireguard-go interface and controller connection, registered and left idle for
   --idle seconds: CPU time of all threads (schedstat, ns), VmRSS, and the watch thread's
   wake-ups (context switches).

usage (as root, through scripts/bench-heal): heal.py WGNODE [--breaks 50] [--idle 60]
"""
import argparse
import os
import statistics
import sys
import time
from procstat import cpu_ns, loadavg

ap = argparse.ArgumentParser()
ap.add_argument("wgnode")
ap.add_argument("--breaks", type=int, default=50)
ap.add_argument("--idle", type=float, default=60.0)
ap.add_argument("--resources", default="routes,address,interface")
args = ap.parse_args()
os.environ["WGNODE_BIN"] = os.path.abspath(args.wgnode)

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration",
                                "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()
TAG = str(os.getpid() % 10000)
ROUTE = "10.40.0.0/16"


def switches(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def start(ifname, heal, interval="1h"):
    server = h.Server()
    env = {"WGNODE_SELF_HEAL": "true", "WGNODE_HEAL_INTERVAL": interval} if heal else {}
    agent = h.Agent(["-name", ifname, "-controller", server.address, "-interface", ifname], os.environ["PATH"], env)
    conn = server.next()
    conn.handshake()
    conn.read_message()
    conn.send_text(h.register_reply(node_id=ifname, ip="10.77.0.5", peers=[h.peer(h.random_key(), ["10.77.0.6/32"])],
                                    subnet_routes=[{"node_id": "r", "subnets": [ROUTE], "active": True}]))
    if not agent.wait_log(f"WireGuard interface {ifname} configured", timeout=30):
        raise RuntimeError(agent.log()[-5:])
    return agent, server, conn


def route_back(ifname):
    return ROUTE in h.run("ip", "route", "show", "table", "main", "proto", h.MARKER, "dev", ifname)


def address_back(ifname):
    return "10.77.0.5/24" in h.run("ip", "-o", "addr", "show", "dev", ifname)


def link_back(ifname):
    return ",UP" in h.run("ip", "-o", "link", "show", "dev", ifname) and route_back(ifname)


BREAKS = {
    "routes": (lambda i: h.run("ip", "route", "flush", "table", "main", "proto", h.MARKER, "dev", i), route_back),
    "address": (lambda i: h.run("ip", "addr", "flush", "dev", i), address_back),
    "interface": (lambda i: h.run("ip", "link", "set", i, "down"), link_back),
}

print(f"load average at start: {loadavg()}", flush=True)
ifname = "wgb" + TAG
wg = h.WireguardGo(ifname)
try:
    for resource in filter(None, args.resources.split(",")):
        brk, back = BREAKS[resource]
        times = []
        while len(times) < args.breaks:
            agent, server, _ = start(ifname, True)
            for _ in range(min(2, args.breaks - len(times))):
                time.sleep(0.3)  # the last repair's own events have settled
                brk(ifname)
                t0 = time.monotonic()
                if not h.wait_for(lambda: back(ifname), 5, 0.002):
                    raise RuntimeError(f"{resource} did not come back: {agent.log()[-5:]}")
                times.append((time.monotonic() - t0) * 1000)
            agent.terminate()
            server.close()
        times.sort()
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"{resource:10s} break to repair over {len(times)} breaks: median {statistics.median(times):.0f} ms, "
              f"p99 {p99:.0f} ms, max {times[-1]:.0f} ms", flush=True)
finally:
    wg.stop()

on_if, off_if = "wgn" + TAG, "wgf" + TAG
wgs = [h.WireguardGo(on_if), h.WireguardGo(off_if)]
try:
    on, _, _ = start(on_if, True, "30")  # the default interval
    off, _, _ = start(off_if, False)
    time.sleep(2)
    watch_tid = sorted(int(t) for t in os.listdir(f"/proc/{on.pid}/task"))[-1]
    before = {a.pid: cpu_ns(a.pid) for a in (on, off)}
    sw0 = switches(on.pid, watch_tid)
    time.sleep(args.idle)
    cpu = {a.pid: cpu_ns(a.pid) - before[a.pid] for a in (on, off)}
    wakeups = switches(on.pid, watch_tid) - sw0
    print(f"idle {args.idle:.0f} s (load average {loadavg()}):", flush=True)
    print(f"  CPU  on {cpu[on.pid] / 1e6:.2f} ms, off {cpu[off.pid] / 1e6:.2f} ms", flush=True)
    print(f"  RSS  on {on.rss_kb()} kB, off {off.rss_kb()} kB, difference {on.rss_kb() - off.rss_kb()} kB", flush=True)
    print(f"  threads on {on.threads()}, off {off.threads()}; watch thread context switches {wakeups} "
          f"over {int(args.idle // 30)} checks (each check waits on the daemon's socket and on netlink reads)", flush=True)
    on.terminate()
    off.terminate()
finally:
    for w in wgs:
        w.stop()
