"""The real wgnode's footprint: RSS (VmRSS, VmHWM) idle after registration and after
applying big peer lists, CPU time over an idle period, and the stripped size.

Runs inside a network namespace made by scripts/bench-footprint: a controller of our own
(python3-websockets) on 127.0.0.1, wireguard-go for the interface, and wgnode talking to both.
Prints a table of figures against their goals.

usage: footprint.py WGNODE [--sizes 10000,50000] [--idle SECONDS] [--tls] [--wrap COMMAND]

After the table, what the idle RSS is made of: Rss by mapping (the binary, each library,
heap, stacks), from /proc/PID/smaps.

--tls: the controller speaks wss:// with a certificate from a CA made for the run (trusted
through SSL_CERT_FILE), so the figures include OpenSSL, which only a wss:// agent loads.
"""
import argparse
import asyncio
import json
import os
import random
import shlex
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

MB = 1024 * 1024


def status(pid):
    """VmRSS and VmHWM of a process, in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0]) * 1024
    return out


def mappings(pid):
    """Rss by what is mapped, in bytes: each file by its name (its text, read-only data and
    relocated data together), [heap], the threads' stacks and guard pages as [anon] (glibc maps
    them without a name), [stack] (the main thread's), [vdso] and the like."""
    out = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if not head[0].endswith(":"):
                name = os.path.basename(head[5]) if len(head) > 5 else "[anon]"
            elif head[0] == "Rss:":
                out[name] = out.get(name, 0) + int(head[1]) * 1024
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] is field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop(proc, grace):
    """Ends a child we started: SIGTERM, then SIGKILL after `grace` seconds."""
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def peers_message(n, rng):
    peers = []
    for i in range(n):
        a, b, c = (i >> 16) & 255, (i >> 8) & 255, i & 255
        allowed = [f"10.{a}.{b}.{c}/32"]
        if i % 2:
            allowed.append(f"172.{a}.{b}.{c}/32")
        peers.append({"public_key": rng.randbytes(32).hex(), "allowed_ips": allowed,
                      "endpoint": f"192.168.{b}.{c}:51820", "keep_alive": 25, "is_subnet_router": False})
    return json.dumps({"type": "peers", "payload": peers}, separators=(",", ":"))


class Agent:
    """wgnode as a child, its log lines collected."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = []
        asyncio.get_running_loop().add_reader(self.proc.stderr.fileno(), self._read)
        self._buf = b""

    def _read(self):
        data = os.read(self.proc.stderr.fileno(), 65536)
        if not data:
            asyncio.get_running_loop().remove_reader(self.proc.stderr.fileno())
            return
        self._buf += data
        *done, self._buf = self._buf.split(b"\n")
        self.lines += [d.decode(errors="replace") for d in done]

    async def wait_log(self, text, timeout, sample=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return
            if self.proc.poll() is not None:
                raise RuntimeError(f"wgnode ended ({self.proc.returncode}); log: {self.lines[-5:]}")
            if sample:
                sample()
            await asyncio.sleep(0.02)
        raise RuntimeError(f"no log line {text!r} within {timeout} s; log: {self.lines[-5:]}")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wgnode")
    ap.add_argument("--sizes", default="10000,50000")
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--tls", action="store_true", help="a wss:// controller")
    ap.add_argument("--wrap", default="", help="a command to run the agent under (scripts/start-order: valgrind)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    rng = random.Random(42)

    ifname = f"wgf{os.getpid() % 100000}"
    conns = []
    connected = asyncio.Event()
    registered = asyncio.Event()

    async def handler(ws, path=None):
        conns.append(ws)
        connected.set()
        async for message in ws:
            if json.loads(message).get("type") == "register":
                registered.set()

    tls, env, scheme = None, None, ""
    certs = tempfile.TemporaryDirectory()
    if args.tls:
        sys.dont_write_bytecode = True
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                        "integration", "support"))
        import test_ca
        test_ca.make(certs.name)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(certs.name, "good.pem"), os.path.join(certs.name, "good.key"))
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs.name, "ca.pem"), SSL_CERT_DIR="/nonexistent")
        scheme = "wss://"

    rows = []
    idle_maps = {}
    wg = subprocess.Popen(["wireguard-go", "-f", ifname], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = None
    try:
        sock = f"/var/run/wireguard/{ifname}.sock"
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if time.monotonic() > deadline or wg.poll() is not None:
                raise RuntimeError("wireguard-go did not start")
            await asyncio.sleep(0.02)
        async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None,
                                    # the agent answers pings only between messages, and a
                                    # big list keeps it busy for longer than a ping's limit
                                    ping_interval=None, ssl=tls) as server:
            port = server.sockets[0].getsockname()[1]
            agent = Agent(shlex.split(args.wrap) + [args.wgnode, "-controller", f"{scheme}127.0.0.1:{port}", "-name", "footprint",
                           "-interface", ifname], env)
            pid = agent.proc.pid
            await asyncio.wait_for(registered.wait(), 30)
            reply = {"type": "register", "payload": {"node_id": "n1", "ip": "10.77.0.5",
                                                     "network": "10.77.0.0/16", "peers": []}}
            await conns[-1].send(json.dumps(reply))
            await agent.wait_log("Updated 0 peers", 30)
            await asyncio.sleep(1)
            idle = status(pid)
            idle_maps = mappings(pid)
            # wss:// loads OpenSSL (some 1.7 MB more), whose pages are not the agent's to choose.
            goal = 3 * MB if not args.tls else None
            rows.append(("idle after registration", "VmRSS", idle["VmRSS"], f"<= {goal // MB} MB" if goal else "",
                         idle["VmRSS"] <= goal if goal else None))
            rows.append(("idle after registration", "VmHWM", idle["VmHWM"], "", None))
            rows.append(("idle after registration", "RssAnon (heap, stacks)", idle["RssAnon"], "", None))
            rows.append(("idle after registration", "RssFile (binary, libraries)", idle["RssFile"], "", None))

            for n in sizes:
                message = peers_message(n, rng)
                peak = [0]

                def sample():
                    peak[0] = max(peak[0], status(pid)["VmRSS"])

                t0 = time.monotonic()
                await conns[-1].send(message)
                await agent.wait_log(f"Updated {n} peers", 3600, sample)
                took = time.monotonic() - t0
                await asyncio.sleep(1)
                after = status(pid)
                goal = 3 * len(message) + 4 * MB
                label = f"{n} peers ({len(message) / MB:.1f} MB message, applied in {took:.1f} s)"
                rows.append((label, "VmHWM (peak)", after["VmHWM"],
                             f"<= 3 x message + 4 MB = {goal / MB:.1f} MB" if n == 10000 else "",
                             after["VmHWM"] <= goal if n == 10000 else None))
                rows.append((label, "VmRSS after", after["VmRSS"], "back near idle", None))
                rows.append((label, "RssAnon after", after["RssAnon"], "", None))

            cpu0 = cpu_seconds(pid)
            t0 = time.monotonic()
            await asyncio.sleep(args.idle)
            cpu = cpu_seconds(pid) - cpu0
            span = time.monotonic() - t0
            per5 = cpu * 300 / span
            rows.append((f"idle CPU over {span:.0f} s", "CPU s", cpu,
                         f"{per5:.3f} s per 5 minutes (extrapolated)", None))
            final = status(pid)
            rows.append(("after the idle period", "VmRSS", final["VmRSS"], "", None))
    finally:
        if agent:
            stop(agent.proc, 5)
        stop(wg, 10)
        certs.cleanup()
        # wireguard-go leaves its socket file behind when it ends by a signal.
        try:
            os.unlink(f"/var/run/wireguard/{ifname}.sock")
        except FileNotFoundError:
            pass

    # The stripped binary.
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "wgnode")
        shutil.copy(args.wgnode, stripped)
        subprocess.run(["strip", stripped], check=True)
        size = os.path.getsize(stripped)
    rows.append(("stripped wgnode", "bytes", size, "<= 1.5 MB", size <= 1.5 * MB))

    print("\n| state | figure | value | goal | met |\n|---|---|---:|---|---|")
    for state, figure, value, goal, met in rows:
        shown = f"{value:.3f}" if isinstance(value, float) else f"{value / MB:.2f} MB"
        print(f"| {state} | {figure} | {shown} | {goal} | {'' if met is None else ('yes' if met else 'NO')} |")
    print("\n| idle after registration: mapping | Rss |\n|---|---:|")
    for name, rss in sorted(idle_maps.items(), key=lambda kv: -kv[1]):
        print(f"| {name} | {rss / 1024:.0f} KiB |")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (RuntimeError, asyncio.TimeoutError) as e:
        print(f"footprint: {e}", file=sys.stderr)
        sys.exit(1)
