"""Relayed against direct: TCP throughput and round trip through the overlay between two nodes on
wireguard-go, on one topology in one run, and what the relay costs in CPU per GB.

tools/mesh/nat.py's topology with two nodes, a and b, each behind a home-router NAT that keeps
one mapping per inside port (so the two can also reach each other directly), and coturn on the
"internet" side serving STUN and TURN. Each round runs every mode once, in an order that turns
from round to round (the machine is shared: what drifts hits every mode alike):

- direct: the agents without a relay (WGNODE_RELAY_SERVER unset); each peer's endpoint is the
  other's NAT address found with STUN;
- relayed: the same agents with WGNODE_RELAY=always; each peer's endpoint is one of the agent's
  loopback sockets, and every packet goes agent -> coturn -> coturn -> agent;
- relayed-base (with --base): relayed, with another build of wgnode, for a before/after.

A mode starts both agents afresh (each keeps its key in WGNODE_STATE_DIR, so the controller gives
it its address back), waits until both WireGuards have the mode's endpoints and ping each other,
then measures: --pings pings from a to b every --interval seconds (RTT, pooled over the rounds
for the median), then iperf3 TCP from a to b for --seconds (throughput; and, from the threads'
schedstat, the CPU time of each agent, of both wireguard-go daemons and of coturn over that
transfer, per GB that iperf3 received). The load average is read at each measurement.

With --perf DIR, each relayed mode then runs one more transfer under `perf record -g` on both
agents (the top entries are printed, the reports go to DIR) and one under `perf stat`, which
counts the agents' system calls and context switches per MB.

usage (as root, through scripts/bench-relay): relay.py WGNODE [--base OLD_WGNODE] [--rounds 5]
                                              [--seconds 10] [--pings 200] [--perf DIR]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402
import nat  # noqa: E402
from procstat import cpu_ns, loadavg  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("new", help="the wgnode to measure")
ap.add_argument("--base", help="another wgnode, measured relayed beside it")
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--seconds", type=int, default=10, help="iperf3's transfer per mode and round")
ap.add_argument("--pings", type=int, default=200)
ap.add_argument("--interval", type=float, default=0.01, help="between pings (s)")
ap.add_argument("--perf", metavar="DIR", help="profile the agents in one more transfer per relayed mode")
args = ap.parse_args()

PASSWORD = "bench relay password"
SERVER = f"turn:{nat.CONTROLLER}:{nat.STUN_PORT}"
# Both NATs keep the node's port: the nodes reach each other directly as well as relayed.
NODES = [("a", f"{nat.NET_PREFIX}.11", 1, 51821, False), ("b", f"{nat.NET_PREFIX}.12", 2, 51822, False)]
MODES = {"direct": (args.new, False), "relayed": (args.new, True)}
if args.base:
    MODES["relayed-base"] = (args.base, True)
GB = 1e9
RTT = re.compile(r"time=([0-9.]+) ms")


def median(xs):
    return statistics.median(xs) if xs else float("nan")


class Bench:
    def __init__(self, world):
        self.world = world
        self.a, self.b = world.nodes["a"], world.nodes["b"]
        self.results = {mode: {"mbps": [], "rtt": [], "lost": 0, "sent": 0, "load": [], "cpu": []} for mode in MODES}
        self.mode = None

    def setup(self):
        world = self.world
        world.start_servers(turn_users={"node-a": PASSWORD, "node-b": PASSWORD})
        for node in (self.a, self.b):
            path = os.path.join(world.run_dir, f"relay-password-{node.name}")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(PASSWORD + "\n")
            node.password_file = path
            node.state_dir = os.path.join(world.run_dir, f"state-{node.name}")
        self.iperf = world.start(self.b.netns, ["iperf3", "-s"], os.path.join(world.run_dir, "iperf3-server.log"))

    def switch(self, mode):
        """Both agents afresh in `mode`; back once each pings the other over the mode's path."""
        if mode == self.mode:
            return
        binary, relayed = MODES[mode]
        for node in (self.a, self.b):
            if node.agent:
                node.agent.stop()
        self.world.wgnode_bin = binary
        for node in (self.a, self.b):
            node.extra_settings = {"WGNODE_STATE_DIR": node.state_dir}
            if relayed:
                node.extra_settings.update({"WGNODE_RELAY_SERVER": SERVER, "WGNODE_RELAY_USER": f"node-{node.name}",
                                            "WGNODE_RELAY_PASSWORD_FILE": node.password_file,
                                            "WGNODE_RELAY": "always"})
            self.world.start_agent(node)

        def on_path():
            for node, other in ((self.a, self.b), (self.b, self.a)):
                endpoint = self.world.peer_endpoint(node, other)[0] or ""
                want = endpoint.startswith("127.0.0.1:") if relayed else \
                    endpoint == f"{other.public}:{other.listen_port}"
                if not want:
                    return False
            return True
        for node in (self.a, self.b):
            m.wait_until(f"{node.name} to register ({mode})", lambda node=node: self.world.overlay_address(node), 30)
        m.wait_until(f"both peers on the {mode} path", on_path, 30)
        for node, other in ((self.a, self.b), (self.b, self.a)):
            if not nat.wait_ping(node, self.world.overlay_address(other), 30):
                raise m.MeshError(f"{node.name} cannot ping {other.name} ({mode})")
        self.mode = mode

    def processes(self):
        return {"agent a": self.a.agent.pid, "agent b": self.b.agent.pid,
                "wireguard-go a+b": (self.a.wireguard.pid, self.b.wireguard.pid), "coturn": self.world.stun.pid}

    @staticmethod
    def cpu(pids):
        return sum(cpu_ns(p) for p in (pids if isinstance(pids, tuple) else (pids,)))

    def ping(self):
        target = self.world.overlay_address(self.b)
        out = self.a.exec("ping", "-n", "-c", str(args.pings), "-i", f"{args.interval:g}", "-W", "1", target,
                          check=False).stdout
        return [float(x) for x in RTT.findall(out)]

    def iperf3(self, seconds):
        target = self.world.overlay_address(self.b)
        for attempt in range(3):
            out = self.a.exec("iperf3", "-c", target, "-t", str(seconds), "-J", check=False)
            try:
                report = json.loads(out.stdout)
            except json.JSONDecodeError:
                report = {"error": out.stderr.strip() or out.stdout[:200]}
            if "error" not in report:
                received = report["end"]["sum_received"]
                return received["bytes"], received["bits_per_second"] / 1e6
            time.sleep(1)  # the server may still be closing the last test
        raise m.MeshError(f"iperf3 failed: {report['error']}")

    def measure(self, mode, round_no):
        self.switch(mode)
        r = self.results[mode]
        rtts = self.ping()
        r["rtt"] += rtts
        r["sent"] += args.pings
        r["lost"] += args.pings - len(rtts)
        procs = self.processes()
        before = {name: self.cpu(p) for name, p in procs.items()}
        got, mbps = self.iperf3(args.seconds)
        spent = {name: self.cpu(p) - before[name] for name, p in procs.items()}
        load = loadavg()
        r["mbps"].append(mbps)
        r["load"].append(float(load.split()[0]))
        r["cpu"].append({name: ns / 1e9 / (got / GB) for name, ns in spent.items()})
        per_gb = ", ".join(f"{name} {v:.2f}" for name, v in r["cpu"][-1].items())
        print(f"  round {round_no} {mode:13} {mbps:7.0f} Mbit/s, RTT median {median(rtts):.3f} ms "
              f"({len(rtts)}/{args.pings}), CPU s/GB: {per_gb}; load {load}", flush=True)

    def profile(self, directory, mode):
        """One transfer under `perf record -g` on both agents, then one under `perf stat` counting
        their system calls and context switches."""
        os.makedirs(directory, exist_ok=True)
        self.switch(mode)
        pids = f"{self.a.agent.pid},{self.b.agent.pid}"
        data = os.path.join(directory, f"perf-{mode}.data")
        perf = subprocess.Popen(["perf", "record", "-g", "-o", data, "-p", pids, "--", "sleep", str(args.seconds)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.3)  # perf attaches before the transfer starts
        got, mbps = self.iperf3(args.seconds)
        perf.wait()
        print(f"\nprofile, {mode}: {mbps:.0f} Mbit/s under perf record (agents {pids}); load {loadavg()}")
        flat = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,symbol",
                               "--percent-limit", "0.5", "-g", "none"], capture_output=True, text=True).stdout
        tree = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "--sort", "symbol",
                               "--percent-limit", "2", "-g", "none"], capture_output=True, text=True).stdout
        for name, text in ((f"{mode}-flat.txt", flat), (f"{mode}-children.txt", tree)):
            with open(os.path.join(directory, name), "w") as f:
                f.write(text)
        print("top entries, self time (both agents):")
        print("\n".join([line.rstrip(" -") for line in flat.splitlines() if line.strip() and not line.startswith("#")][:20]))
        print("top entries, with children:")
        print("\n".join([line.rstrip(" -") for line in tree.splitlines() if line.strip() and not line.startswith("#")][:20]))
        print(f"(full reports: {directory}/{mode}-flat.txt, {directory}/{mode}-children.txt)")

        events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{c}" for c in
                                               ("recvfrom", "sendto", "recvmmsg", "sendmmsg", "epoll_wait")] + \
                 ["context-switches"]
        stat = subprocess.Popen(["perf", "stat", "-x", ",", "-e", ",".join(events), "-p", pids, "--",
                                 "sleep", str(args.seconds)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        got, mbps = self.iperf3(args.seconds)
        _, err = stat.communicate()
        counts = {}
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2]] = int(fields[0])
        mb = got / 1e6
        print(f"under perf stat: {mbps:.0f} Mbit/s; per MB received, both agents: " +
              ", ".join(f"{name.split(':')[-1]} {n / mb:.0f}" for name, n in counts.items()))

    def table(self):
        modes = list(MODES)
        direct = self.results["direct"]
        head = "| figure | " + " | ".join(modes) + " | " + " | ".join(f"{x} / direct" for x in modes[1:]) + " |"
        lines = [head, "|" + "---|" * (len(modes) * 2)]

        def row(what, values, ratios):
            lines.append(f"| {what} | " + " | ".join(values) + " | " + " | ".join(ratios) + " |")

        mbps = {x: median(self.results[x]["mbps"]) for x in modes}
        row("iperf3 TCP a -> b, Mbit/s (median of rounds)", [f"{mbps[x]:.0f}" for x in modes],
            [f"{mbps[x] / mbps['direct']:.2f}x" for x in modes[1:]])
        rtt = {x: median(self.results[x]["rtt"]) for x in modes}
        row(f"ping RTT a -> b, ms (median of all {args.rounds}x{args.pings})", [f"{rtt[x]:.3f}" for x in modes],
            [f"+{rtt[x] - rtt['direct']:.3f} ms" for x in modes[1:]])
        p90 = {x: sorted(self.results[x]["rtt"])[int(len(self.results[x]["rtt"]) * 0.9)]
               if self.results[x]["rtt"] else float("nan") for x in modes}
        row("ping RTT, ms (p90)", [f"{p90[x]:.3f}" for x in modes], [f"+{p90[x] - p90['direct']:.3f} ms"
                                                                    for x in modes[1:]])
        row("pings lost", [f"{self.results[x]['lost']}/{self.results[x]['sent']}" for x in modes], [""] * (len(modes) - 1))
        for name in direct["cpu"][0]:
            v = {x: median([c[name] for c in self.results[x]["cpu"]]) for x in modes}
            row(f"{name} CPU, s per GB received (median)", [f"{v[x]:.2f}" for x in modes],
                [f"{v[x] / v['direct']:.2f}x" if v["direct"] >= 0.05 else "" for x in modes[1:]])
        total = {x: median([sum(c.values()) for c in self.results[x]["cpu"]]) for x in modes}
        row("all of these, CPU s per GB received (median)", [f"{total[x]:.2f}" for x in modes],
            [f"{total[x] / total['direct']:.2f}x" for x in modes[1:]])
        row("load average, 1 min (median at the transfers)",
            [f"{median(self.results[x]['load']):.2f}" for x in modes], [""] * (len(modes) - 1))
        return "\n".join(lines)


def scenario(world):
    bench = Bench(world)
    bench.setup()
    print(f"{args.rounds} rounds of {', '.join(MODES)}; iperf3 {args.seconds} s, {args.pings} pings every "
          f"{args.interval:g} s; load {loadavg()}", flush=True)
    modes = list(MODES)
    for i in range(args.rounds):
        turn = i % len(modes)
        for mode in modes[turn:] + modes[:turn]:
            bench.measure(mode, i + 1)
    table = bench.table()
    if args.perf:
        for mode in MODES:
            if MODES[mode][1]:
                bench.profile(os.path.abspath(args.perf), mode)
    return table


def main():
    os.environ["WGNODE_BIN"] = os.path.abspath(args.new)
    code, table = nat.run_test("relay-bench", SOURCE_DIR, scenario, stun_interval=300, nodes=NODES)
    if code:
        return code
    print(f"\nload average at the end: {loadavg()}; {os.cpu_count()} CPUs, shared")
    print(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
