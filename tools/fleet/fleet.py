#!/usr/bin/python3
"""A fleet of wgnode agents on one machine, and what it costs and survives.

    hub namespace: bridge br0, 172.30.0.1/16 (or fd7a:f1ee::1/64 with --ipv6), the development
      |           controller on :8080 over wss:// (a throwaway CA, as the mesh tooling makes)
      |-- n001  eth0 172.30.0.2   wireguard-go + wgnode, UDP 51820
      |-- n002  eth0 172.30.0.3   ...
      `-- nNNN

Every agent runs the package's production profile (packaging/wgnode.env): self-heal, a state
directory, the status socket, pruning with its hold-down, the reconnection jitter; plus its
listen port and the endpoint it advertises. Each namespace's neighbour entries are permanent
(fixed MACs): the kernel's neighbour table is shared by all namespaces and overflows past a few
dozen full meshes, which stalls joins for seconds.

    fleet.py [--nodes 100] [--ipv6] [--json FILE]       measure formation, joins, a controller
                                                        restart, an outage, a leave, memory
    fleet.py chaos [--nodes 50] [--minutes 15]          one random fault every few seconds
    fleet.py herd [--nodes 100]                         the reconnection herd, without and with jitter

It removes everything it made (namespaces, processes by PID, its run directory unless --keep-logs)
when it ends, also on Ctrl-C; nothing outside its namespaces changes. Needs root, wireguard-go,
wg, ip, ping, openssl and Debian's python3-websockets and python3-cryptography.
"""

import argparse
import ipaddress
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mesh"))

import mesh as m  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CONTROLLER_PORT = 8080
WG_PORT = 51820
OVERLAY_NETWORK = "10.100.0.0/24"
WG_SOCKET_DIR = "/var/run/wireguard"


def now():
    return time.monotonic()


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100 * len(ordered) + 0.5)) - 1))]


def summary(values):
    """{n, median, p99, max} of a list of seconds."""
    return {"n": len(values), "median": statistics.median(values) if values else None,
            "p99": percentile(values, 99), "max": max(values) if values else None}


# --- reading a device without a process per look ---------------------------------------------

def uapi_get(interface, timeout=2.0):
    """The device's state from its control socket: {private_key, peers: {hex key: {...}}}, or
    None when it does not answer. A hundred devices are read in well under a second this way,
    where a `wg show` per device would take several."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(os.path.join(WG_SOCKET_DIR, f"{interface}.sock"))
        sock.sendall(b"get=1\n\n")
        data = b""
        while not data.endswith(b"\n\n"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        return None
    finally:
        sock.close()
    device = {"private_key": None, "peers": {}}
    peer = None
    for line in data.decode(errors="replace").splitlines():
        key, _, value = line.partition("=")
        if key == "private_key":
            device["private_key"] = value
        elif key == "public_key":
            peer = device["peers"].setdefault(value, {"endpoint": None, "allowed_ips": set(), "handshake": 0})
        elif peer is None:
            continue
        elif key == "endpoint":
            peer["endpoint"] = value
        elif key == "allowed_ip":
            peer["allowed_ips"].add(value)
        elif key == "last_handshake_time_sec":
            peer["handshake"] = int(value)
    if not data.endswith(b"\n\n") or "errno=0" not in data.decode(errors="replace"):
        return None
    return device


def public_key(private_hex):
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    key = X25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex))
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


# --- what a process costs ---------------------------------------------------------------------

def cpu_ns(pid):
    """CPU time of all of a process's threads (schedstat), in ns; 0 once it is gone."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
    except OSError:
        pass
    return total


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


class LogWatch:
    """Follows a log file from a thread and stamps each new line with the moment it was seen:
    the controller's own stamps are whole seconds, too coarse for a join."""

    def __init__(self, path):
        self.path = path
        self.lines = []  # (monotonic time seen, text)
        self.lock = threading.Lock()
        self.offset = 0
        self.partial = ""
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not self.stopped.is_set():
            self.poll()
            time.sleep(0.01)

    def poll(self):
        try:
            with open(self.path, errors="replace") as f:
                f.seek(self.offset)
                text = f.read()
                self.offset = f.tell()
        except OSError:
            return
        if not text:
            return
        seen = now()
        text = self.partial + text
        *whole, self.partial = text.split("\n")
        with self.lock:
            self.lines.extend((seen, line) for line in whole)

    def since(self, start, pattern=None):
        with self.lock:
            return [(t, line) for t, line in self.lines if t >= start and (pattern is None or pattern in line)]

    def mark(self):
        with self.lock:
            return len(self.lines)

    def after(self, mark, pattern=None):
        with self.lock:
            return [(t, line) for t, line in self.lines[mark:] if pattern is None or pattern in line]

    def stop(self):
        self.stopped.set()


REGISTERED = re.compile(r"registered (\S+) \('([^']*)'\) at (\S+), endpoint")


# --- the fleet --------------------------------------------------------------------------------

class FleetNode(m.Node):
    def __init__(self, fleet, index):
        name = f"n{index:03d}"
        self.index = index
        self.fleet = fleet
        super().__init__(fleet, name, fleet.node_address(index), WG_PORT, [])
        if fleet.ipv6:
            self.endpoint = f"[{self.underlay}]:{WG_PORT}"
        self.mac = fleet.mac(index)
        self.state_dir = os.path.join(fleet.run_dir, "state", name)
        self.public_key = None  # hex, once its agent has set the device's key
        self.overlay = None
        self.agent_starts = 0

    def settings(self):
        # The package's profile (packaging/wgnode.env), with the parts a fleet varies.
        env = {"WGNODE_LISTEN_PORT": str(self.listen_port), "WGNODE_ENDPOINT": self.endpoint,
               "WGNODE_SELF_HEAL": "true", "WGNODE_STATE_DIR": self.state_dir, "WGNODE_STATUS": "true",
               "WGNODE_PRUNE_PEERS": "true", "WGNODE_PRUNE_DELAY": self.fleet.prune_delay}
        if self.fleet.jitter:
            env["WGNODE_RECONNECT_JITTER"] = self.fleet.jitter
        return env

    def device(self):
        return uapi_get(self.interface)


class Fleet:
    def __init__(self, nodes, run_dir, wgnode_bin, ipv6=False, prune_delay="60", jitter="5s",
                 forget_after="30s"):
        tag = os.getpid() % 100000
        self.prefix = f"wfl{tag}"
        self.interface_prefix = f"wf{tag}"
        self.run_dir = run_dir
        self.wgnode_bin = wgnode_bin
        self.ipv6 = ipv6
        self.prune_delay = prune_delay
        self.jitter = jitter
        self.forget_after = forget_after
        self.hub = f"{self.prefix}-hub"
        self.hub_address = "fd7a:f1ee::1" if ipv6 else "172.30.0.1"
        self.controller_script = os.path.join(SOURCE_DIR, "tools", "controller", "controller.py")
        self.address_file = os.path.join(run_dir, "addresses.json")
        os.makedirs(os.path.join(run_dir, "state"), exist_ok=True)
        self.nodes = [FleetNode(self, i) for i in range(1, nodes + 1)]
        self.processes = []
        self.created = []
        self.controller = None
        self.controller_watch = None
        self.controller_cpu_ns = 0  # of controllers that have ended
        self.tls = m.make_ca(run_dir, self.hub_address)

    # addresses and MACs
    def node_address(self, index):
        if self.ipv6:
            return f"fd7a:f1ee::{index + 1:x}"
        return str(ipaddress.IPv4Address("172.30.0.1") + index)

    @staticmethod
    def mac(index):
        return "02:fe:{:02x}:{:02x}:{:02x}:{:02x}".format(*(index.to_bytes(4, "big")))

    @property
    def prefix_len(self):
        return 64 if self.ipv6 else 16

    # --- building ---------------------------------------------------------------------------

    def batch(self, netns, commands):
        """Runs `ip` commands in one process inside a namespace."""
        path = os.path.join(self.run_dir, f"batch-{netns}.ip")
        with open(path, "w") as f:
            f.write("\n".join(commands) + "\n")
        m.run("ip", "-n", netns, "-batch", path)
        os.unlink(path)

    def neighbour_commands(self, own_index):
        entries = [(self.hub_address, self.mac(0))] + [(n.underlay, n.mac) for n in self.nodes]
        device = "br0" if own_index == 0 else "eth0"
        return [f"neigh replace {address} lladdr {mac} dev {device} nud permanent"
                for address, mac in entries if mac != self.mac(own_index)]

    def build(self):
        for netns in [self.hub] + [n.netns for n in self.nodes]:
            m.run("ip", "netns", "add", netns)
            self.created.append(netns)
        nodad = " nodad" if self.ipv6 else ""
        hub = ["link set lo up", f"link add br0 address {self.mac(0)} type bridge",
               f"addr add {self.hub_address}/{self.prefix_len} dev br0{nodad}", "link set br0 up"]
        for node in self.nodes:
            hub += [f"link add to-{node.name} type veth peer name eth0 address {node.mac} netns {node.netns}",
                    f"link set to-{node.name} master br0 up"]
        self.batch(self.hub, hub)
        if self.ipv6:
            m.run("ip", "netns", "exec", self.hub, "sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0")
        self.batch(self.hub, self.neighbour_commands(0))
        for node in self.nodes:
            if self.ipv6:
                node.exec("sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0")
            self.batch(node.netns, ["link set lo up", f"addr add {node.underlay}/{self.prefix_len} dev eth0{nodad}",
                                    "link set eth0 up"] + self.neighbour_commands(node.index))
        for node in self.nodes:
            self.start_wireguard(node, wait=False)
        for node in self.nodes:
            self.wait_wireguard(node)

    def restore_neighbours(self, node):
        self.batch(node.netns, self.neighbour_commands(node.index))

    def start(self, netns, argv, log_path, env=None):
        process = m.Process(netns, argv, log_path, env=env, die_with_parent=True)
        self.processes.append(process)
        return process

    def start_wireguard(self, node, wait=True):
        os.makedirs(WG_SOCKET_DIR, mode=0o755, exist_ok=True)
        # A stale socket of a killed daemon would look ready before the new one is.
        try:
            os.unlink(os.path.join(WG_SOCKET_DIR, f"{node.interface}.sock"))
        except FileNotFoundError:
            pass
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
        node.wireguard = self.start(node.netns, ["wireguard-go", "-f", node.interface],
                                    os.path.join(self.run_dir, f"wireguard-go-{node.name}.log"), env=env)
        if wait:
            self.wait_wireguard(node)

    def wait_wireguard(self, node):
        m.wait_until(f"wireguard-go's interface {node.interface}", lambda: node.device() is not None, 30, 0.05)
        node.exec("ip", "link", "set", node.interface, "up")

    def restart_wireguard(self, node):
        """The daemon ends and a new one starts with an empty device, as after a crash."""
        node.wireguard.signal(signal.SIGKILL)
        node.wireguard.wait(5)
        self.start_wireguard(node)

    def controller_argv(self):
        listen = f"[{self.hub_address}]" if self.ipv6 else self.hub_address
        argv = ["/usr/bin/python3", self.controller_script, "--listen", f"{listen}:{CONTROLLER_PORT}",
                "--network", OVERLAY_NETWORK, "--wg-port", str(WG_PORT), "--address-file", self.address_file,
                "--tls-cert", self.tls[1], "--tls-key", self.tls[2]]
        if self.forget_after:
            argv += ["--forget-after", self.forget_after]
        return argv

    def start_controller(self):
        log_path = os.path.join(self.run_dir, "controller.log")
        if self.controller_watch is None:
            open(log_path, "a").close()
            self.controller_watch = LogWatch(log_path)
        mark = self.controller_watch.mark()
        self.controller = self.start(self.hub, self.controller_argv(), log_path)
        m.wait_until("the controller to listen", lambda: self.controller_watch.after(mark, "listening on")
                     or not self.controller.running(), 20, 0.02)
        if not self.controller.running():
            raise m.MeshError("the controller did not start:\n" + self.controller.log()[-2000:])
        return self.controller

    def kill_controller(self):
        self.controller_cpu_ns += cpu_ns(self.controller.pid)
        self.controller.signal(signal.SIGKILL)
        self.controller.wait(5)

    def controller_cpu_seconds(self):
        running = cpu_ns(self.controller.pid) if self.controller and self.controller.running() else 0
        return (self.controller_cpu_ns + running) / 1e9

    def controller_url(self):
        host = f"[{self.hub_address}]" if self.ipv6 else self.hub_address
        return f"wss://{host}:{CONTROLLER_PORT}"

    def start_agent(self, node):
        node.agent_starts += 1
        log_name = f"{node.name}.log" if node.agent_starts == 1 else f"{node.name}-{node.agent_starts}.log"
        node.log_path = os.path.join(self.run_dir, log_name)
        argv = [self.wgnode_bin, "-name", node.name, "-controller", self.controller_url(),
                "-interface", node.interface]
        env = dict(os.environ, **node.settings(), SSL_CERT_FILE=self.tls[0])
        node.agent = self.start(node.netns, argv, node.log_path, env=env)
        return node.agent

    def registrations_after(self, mark):
        """{name: (time seen, node ID, overlay address)} of registrations logged after mark."""
        found = {}
        for seen, line in self.controller_watch.after(mark, "registered "):
            match = REGISTERED.search(line)
            if match:
                found[match.group(2)] = (seen, match.group(1), match.group(3))
        return found

    def wait_registered(self, nodes, mark, timeout):
        def done():
            for node in nodes:
                if node.agent.popen.poll() is not None:
                    raise m.MeshError(f"{node.name}'s agent exited with {node.agent.popen.returncode}:\n"
                                      + node.agent.log()[-2000:])
            found = self.registrations_after(mark)
            return found if all(n.name in found for n in nodes) else None
        found = m.wait_until(f"{len(nodes)} agents to register", done, timeout, 0.05)
        for node in nodes:
            node.overlay = found[node.name][2]
        return found

    def learn_keys(self, nodes):
        for node in nodes:
            device = node.device()
            if device and device["private_key"] and int(device["private_key"], 16):
                node.public_key = public_key(device["private_key"])

    # --- looking at the whole fleet ------------------------------------------------------------

    def devices(self, nodes):
        return {node.name: node.device() for node in nodes}

    @staticmethod
    def lacks(node, members, device):
        """The members that node's device does not hold as they should be."""
        return [other.name for other in members if other is not node and (
            other.public_key not in device["peers"]
            or f"{other.overlay}/32" not in device["peers"][other.public_key]["allowed_ips"])]

    def missing(self, members, devices=None):
        """[(node, the member it lacks or holds wrongly)] over the members' devices."""
        devices = devices or self.devices(members)
        wrong = []
        for node in members:
            device = devices.get(node.name)
            if device is None:
                wrong.append((node.name, "(device unreadable)"))
                continue
            for other in members:
                if other is node:
                    continue
                peer = device["peers"].get(other.public_key)
                if peer is None or f"{other.overlay}/32" not in peer["allowed_ips"]:
                    wrong.append((node.name, other.name))
        return wrong

    def teardown(self):
        if self.controller_watch:
            self.controller_watch.stop()
        for process in reversed(self.processes):
            if process.running():
                process.signal(signal.SIGKILL)
        for process in self.processes:
            process.wait(5)
        m.delete_namespaces(self.created)
        for node in self.nodes:
            try:
                os.unlink(os.path.join(WG_SOCKET_DIR, f"{node.interface}.sock"))
            except FileNotFoundError:
                pass


# --- measurements -----------------------------------------------------------------------------

class Pings:
    """ping -i 0.1 between sampled pairs, over the overlay, for as long as it runs."""

    def __init__(self, fleet, pairs):
        self.pairs = pairs
        self.processes = []
        for i, (a, b) in enumerate(pairs):
            log_path = os.path.join(fleet.run_dir, f"ping-{a.name}-{b.name}-{int(now())}.log")
            self.processes.append(fleet.start(a.netns, ["ping", "-n", "-i", "0.1", "-W", "1", b.overlay], log_path))

    def stop(self):
        """[(pair names, sent, received)]. ping ends at once on SIGINT: a request it sent in the
        millisecond before, whose answer was still on its way, is not counted as sent (but in
        self.in_flight)."""
        results = []
        self.in_flight = 0
        for (a, b), process in zip(self.pairs, self.processes):
            process.signal(signal.SIGINT)
            process.wait(5)
            text = process.log()
            match = re.search(r"(\d+) packets transmitted, (\d+) received", text)
            sent, received = (int(match.group(1)), int(match.group(2))) if match else (0, 0)
            answered = {int(seq) for seq in re.findall(r"bytes from .*icmp_seq=(\d+) ", text)}
            if sent and sent not in answered:
                sent -= 1
                self.in_flight += 1
            results.append((f"{a.name}->{b.name}", sent, received))
        return results


def wait_fleet(fleet, members, timeout, what="every node to hold every other", handshakes=False, start=None):
    def done():
        devices = fleet.devices(members)
        if fleet.missing(members, devices):
            return None
        if handshakes:
            for node in members:
                peers = devices[node.name]["peers"]
                if any(peers[o.public_key]["handshake"] == 0 for o in members if o is not node):
                    return None
        return now()
    return m.wait_until(what, done, timeout, 0.05)


def formation(fleet, members, report):
    fleet.start_controller()
    mark = fleet.controller_watch.mark()
    started = now()
    for node in members:
        fleet.start_agent(node)
    all_started = now() - started
    fleet.wait_registered(members, mark, 60 + 0.5 * len(members))
    fleet.learn_keys(members)
    registered = now() - started
    for node in members:
        if node.public_key is None:
            m.wait_until(f"{node.name}'s key", lambda: fleet.learn_keys([node]) or node.public_key, 10)

    def peers_done():
        devices = fleet.devices(members)
        return now() if all(len(devices[n.name]["peers"]) >= len(members) - 1 for n in members if devices[n.name]) \
            and all(devices.values()) else None
    peers_at = m.wait_until("every node to hold N-1 peers", peers_done, 120 + len(members))
    wait_fleet(fleet, members, 60)
    shaken_at = wait_fleet(fleet, members, 120 + len(members), "a handshake on every pair", handshakes=True)
    report["formation"] = {"nodes": len(members), "agents_started_s": all_started, "all_registered_s": registered,
                           "all_hold_n_minus_1_s": peers_at - started, "all_pairs_handshaken_s": shaken_at - started}


def joins(fleet, members, newcomers, report):
    times, cpu = [], []
    for node in newcomers:
        before = {n.name: cpu_ns(n.agent.pid) for n in members}
        mark = fleet.controller_watch.mark()
        fleet.start_agent(node)
        found = fleet.wait_registered([node], mark, 30)
        registered_at = found[node.name][0]

        def everyone_holds():
            address = f"{node.overlay}/32"
            for other in members:
                device = other.device()
                if device is None or not any(address in p["allowed_ips"] for p in device["peers"].values()):
                    return None
            return now()
        held_at = m.wait_until(f"every node to hold {node.name}", everyone_holds, 60, 0.02)
        times.append(held_at - registered_at)
        fleet.learn_keys([node])
        members.append(node)
        # The agents' kept maps follow within a second of a list: part of what a join costs.
        time.sleep(1.5)
        cpu.append(sum(cpu_ns(n.agent.pid) - before[n.name] for n in members if n.name in before) / 1e6)
    wait_fleet(fleet, members, 60)
    report["join"] = {"joins": len(times), "to_every_node_s": summary(times),
                      "fleet_agent_cpu_ms": summary(cpu), "members_after": len(members)}


def controller_restart(fleet, members, report, pairs=10, watch=None):
    pairs = [tuple(random.sample(members, 2)) for _ in range(pairs)]
    pings = Pings(fleet, pairs)
    time.sleep(1)
    keys_before = {n.name: set(n.device()["peers"]) for n in members}
    mark = fleet.controller_watch.mark()
    killed = now()
    fleet.kill_controller()
    fleet.start_controller()
    restarted = now() - killed
    found = fleet.wait_registered(members, mark, 60)
    back = max(seen for seen, _, _ in found.values()) - killed
    # Short lists go out while the agents come back: the hold-down must keep every peer.
    removed = set()
    until = now() + (watch if watch is not None else float(fleet.prune_delay.rstrip("s")) + 5)
    while now() < until:
        for node in members:
            device = node.device()
            if device is not None:
                for key in keys_before[node.name] - set(device["peers"]):
                    removed.add((node.name, key[:8]))
        time.sleep(0.5)
    results = pings.stop()
    lost = [(pair, sent - received) for pair, sent, received in results if sent != received]
    removals = [n.name for n in members if "Removed" in n.agent.log()]
    report["controller_restart"] = {
        "controller_up_again_s": restarted, "all_registered_again_s": back,
        "pings_sent": sum(s for _, s, _ in results), "pings_lost": sum(l for _, l in lost),
        "pings_in_flight_at_stop": pings.in_flight,
        "pairs_with_loss": lost, "peers_removed": sorted(removed), "agents_logging_removal": removals}


def outage(fleet, members, report, away=120, restarts=10):
    chosen = random.sample(members, min(restarts, len(members)))
    mark = fleet.controller_watch.mark()
    killed = now()
    fleet.kill_controller()
    time.sleep(1)
    back_times, keys_kept = [], True
    for node in chosen:
        node.agent.signal(signal.SIGKILL)
        node.agent.wait(5)
        fleet.restart_wireguard(node)  # an empty device: only the kept map can fill it
        started = now()
        fleet.start_agent(node)
        target = random.choice([o for o in members if o is not node])

        def back():
            device = node.device()
            if device is None or fleet.lacks(node, members, device):
                return None
            return now() if node.ping(target.overlay) else None
        back_at = m.wait_until(f"{node.name} back from its kept map", back, 60, 0.05)
        back_times.append(back_at - started)
        device = node.device()
        keys_kept = keys_kept and public_key(device["private_key"]) == node.public_key
    left = away - (now() - killed)
    if left > 0:
        time.sleep(left)
    before_return = now() - killed
    fleet.start_controller()
    found = fleet.wait_registered(members, mark, 60)
    back = max(seen for seen, _, _ in found.values()) - killed - before_return
    wait_fleet(fleet, members, 60)
    report["outage"] = {"controller_away_s": before_return, "agents_restarted": len(chosen),
                        "back_from_kept_map_s": summary(back_times), "keys_kept": keys_kept,
                        "all_registered_after_return_s": back}


def leave(fleet, members, report, leaves=3, hold_down="2"):
    # The hold-down short for this step: the agents restart with it (from their kept maps).
    fleet.prune_delay = hold_down
    mark = fleet.controller_watch.mark()
    for node in members:
        node.agent.stop()
        fleet.start_agent(node)
    started = now()
    fleet.wait_registered(members, mark, 60)
    restart_all = now() - started
    times = []
    for node in random.sample(members, leaves):
        members.remove(node)
        mark = fleet.controller_watch.mark()
        node.agent.stop()
        forgot = m.wait_until(f"the controller to forget {node.name}",
                              lambda: fleet.controller_watch.after(mark, f"forgot {node.name}-"), 120, 0.02)
        dropped = forgot[0][0]

        def nobody_holds():
            for other in members:
                device = other.device()
                if device is None or node.public_key in device["peers"]:
                    return None
            return now()
        gone_at = m.wait_until(f"no node to hold {node.name}", nobody_holds, 60, 0.02)
        times.append(gone_at - dropped)
    report["leave"] = {"hold_down_s": float(hold_down), "leaves": len(times), "to_no_node_s": summary(times),
                       "all_agents_restarted_registered_s": restart_all}


def memory(fleet, members, report, started):
    rss = [rss_kib(n.agent.pid) for n in members]
    rss = [r for r in rss if r]
    report["memory"] = {"agent_rss_mean_kib": statistics.mean(rss), "agent_rss_max_kib": max(rss),
                        "controller_rss_kib": rss_kib(fleet.controller.pid),
                        "controller_cpu_s": fleet.controller_cpu_seconds(), "run_s": now() - started,
                        "agent_fds_max": max(open_fds(n.agent.pid) or 0 for n in members)}


def measure(fleet, args, report):
    started = now()
    members = fleet.nodes[:args.nodes]
    newcomers = fleet.nodes[args.nodes:]
    step(f"formation of {len(members)} nodes")
    formation(fleet, members, report)
    step(f"{len(newcomers)} joins")
    joins(fleet, members, newcomers, report)
    step("controller restart (SIGKILL, start) under pings")
    controller_restart(fleet, members, report, watch=args.restart_watch)
    if args.outage:
        step(f"controller away {args.outage:g}s while {args.outage_restarts} agents restart")
        outage(fleet, members, report, args.outage, args.outage_restarts)
    memory(fleet, members, report, started)
    if args.leaves:
        step(f"{args.leaves} leaves under pruning")
        leave(fleet, members, report, args.leaves)


# --- the herd ---------------------------------------------------------------------------------

def herd_once(fleet, members, away=12, window=15):
    """The controller killed; every agent dials in step while it is away; it comes back."""
    mark = fleet.controller_watch.mark()
    fleet.kill_controller()
    time.sleep(away)
    m.run("ip", "netns", "exec", fleet.hub, "nstat", "-n")  # counters from here on
    returned = now()
    fleet.start_controller()
    queue, samples = 0, 0
    deadline = returned + window
    while now() < deadline:
        out = m.run("ip", "netns", "exec", fleet.hub, "ss", "-Hltn", f"sport = :{CONTROLLER_PORT}").stdout.split()
        if len(out) >= 2 and out[1].isdigit():
            queue = max(queue, int(out[1]))
        samples += 1
        if len(fleet.registrations_after(mark)) >= len(members) and now() - returned > 2:
            break
    found = fleet.wait_registered(members, mark, 60)
    arrivals = sorted(t - returned for t, _ in fleet.controller_watch.after(mark, "connection from"))
    stats = m.run("ip", "netns", "exec", fleet.hub, "nstat", "-az", "TcpExtListenOverflows", "TcpExtListenDrops",
                  "TcpExtTCPReqQFullDrop").stdout
    counters = {line.split()[0]: int(line.split()[1]) for line in stats.splitlines()[1:] if len(line.split()) >= 2}
    per_100ms = {}
    for t in arrivals:
        per_100ms[int(t * 10)] = per_100ms.get(int(t * 10), 0) + 1
    per_s = {}
    for t in arrivals:
        per_s[int(t)] = per_s.get(int(t), 0) + 1
    regs = sorted(seen - returned for seen, _, _ in found.values())
    return {"connections": len(arrivals), "peak_per_100ms": max(per_100ms.values(), default=0),
            "peak_per_s": max(per_s.values(), default=0),
            "spread_first_to_last_s": (arrivals[-1] - arrivals[0]) if arrivals else None,
            "all_registered_s": regs[-1] if regs else None, "max_accept_queue": queue, "queue_samples": samples,
            "listen_overflows": counters.get("TcpExtListenOverflows", 0),
            "listen_drops": counters.get("TcpExtListenDrops", 0)}


def herd(fleet, args, report):
    members = fleet.nodes[:args.nodes]
    step(f"formation of {len(members)} nodes")
    formation(fleet, members, report)
    report["herd"] = {}
    for jitter in ("", args.herd_jitter):
        fleet.jitter = jitter
        mark = fleet.controller_watch.mark()
        for node in members:
            node.agent.stop()
            fleet.start_agent(node)
        fleet.wait_registered(members, mark, 60)
        step(f"herd with WGNODE_RECONNECT_JITTER={jitter or '(unset)'}")
        report["herd"][jitter or "unset"] = herd_once(fleet, members)


# --- chaos ------------------------------------------------------------------------------------

# How long each fault may take to heal, and why.
BOUNDS = {
    # a new process: key from the state directory, map applied, one dial
    "agent SIGKILL + restart": 10,
    # self-heal sees the device's link go and come back (rtnetlink, ~0.2 s), writes key, port and
    # every peer from its desired state; the persistent keepalive starts a handshake at once
    "wireguard-go restarted empty": 15,
    # the agents' wait (5 s) + jitter (5 s) + a dial; lists then come from the new controller
    "controller restart": 20,
    # 10 s down; afterwards a session that timed out needs one handshake (up to 5 s retry)
    "link down 10s": 25,
    # the flushed connected route of the overlay: rtnetlink event to repair ~0.2 s
    "route flush": 10,
    # no table of the agent's own in a fleet without subnet routers: nothing to repair
    "nft flush": 5,
    # a userspace daemon's peers are not announced: the periodic check (30 s) puts it back
    "peer removed by hand": 40,
}


class Chaos:
    def __init__(self, fleet, members, seed, log):
        self.fleet = fleet
        self.members = members
        self.random = random.Random(seed)
        self.log = log
        self.slack = 1  # every bound times this
        self.faults = []  # dicts: kind, node, at, healed, ...
        self.violations = []
        self.baseline = {}  # pid -> (rss, fds), taken once the process has settled
        self.started_at = {}  # pid -> start time
        self.expected_exit = set()  # pids we killed or stopped
        self.keys = {n.name: n.public_key for n in members}

    def violation(self, what, node=None):
        context = ""
        if node is not None:
            context = "\n".join(node.agent.log().splitlines()[-25:])
        self.violations.append({"at": now(), "what": what, "node": node.name if node else None, "log": context})
        self.log(f"!! {what}")

    def open_faults(self):
        return [f for f in self.faults if f["healed"] is None and not f.get("failed")]

    def inject(self):
        busy = {f["node"] for f in self.open_faults() if f["node"]}
        kinds = list(BOUNDS)
        if any(f["kind"] == "controller restart" for f in self.open_faults()):
            kinds.remove("controller restart")
        kind = self.random.choice(kinds)
        free = [n for n in self.members if n.name not in busy]
        node = None if kind == "controller restart" else self.random.choice(free or self.members)
        fault = {"kind": kind, "node": node.name if node else None, "at": now(), "healed": None}
        fleet = self.fleet
        if kind == "agent SIGKILL + restart":
            self.expected_exit.add(node.agent.pid)
            node.agent.signal(signal.SIGKILL)
            node.agent.wait(5)
            fault["mark"] = fleet.controller_watch.mark()
            fleet.start_agent(node)
        elif kind == "wireguard-go restarted empty":
            # Timed from the kill: the repair can be done before the new daemon's start returns
            # here, and the handshakes it makes must count.
            fleet.restart_wireguard(node)
        elif kind == "controller restart":
            fault["mark"] = fleet.controller_watch.mark()
            fleet.kill_controller()
            fleet.start_controller()
        elif kind == "link down 10s":
            node.exec("ip", "link", "set", "eth0", "down")
            fault["up_at"] = now() + 10
        elif kind == "route flush":
            node.exec("ip", "route", "flush", "dev", node.interface)
        elif kind == "nft flush":
            node.exec("nft", "flush", "ruleset")
        elif kind == "peer removed by hand":
            other = self.random.choice([o for o in self.members if o is not node])
            node.exec("wg", "set", node.interface, "peer", key_base64(other.public_key), "remove")
            fault["peer"] = other.name
        self.faults.append(fault)
        self.log(f"inject {kind}" + (f" on {node.name}" if node else ""))

    def healed(self, fault, devices):
        fleet = self.fleet
        node = next((n for n in self.members if n.name == fault["node"]), None)
        if fault["kind"] == "link down 10s":
            if "up_at" in fault:
                if now() < fault["up_at"]:
                    return False
                node.exec("ip", "link", "set", "eth0", "up")
                fleet.restore_neighbours(node)
                del fault["up_at"]
        if fault["kind"] == "controller restart":
            if len(fleet.registrations_after(fault["mark"])) < len(self.members):
                return False
            # Pairs that another fault still holds apart are that fault's to heal.
            busy = {f["node"] for f in self.open_faults() if f["node"]}
            return not [pair for pair in fleet.missing(self.members, devices) if not busy & set(pair)]
        if fault["kind"] == "agent SIGKILL + restart" and node.name not in fleet.registrations_after(fault["mark"]):
            return False
        others = [o for o in self.members if o is not node]
        # A peer removed by hand in another open fault is that fault's to put back: the pair it
        # holds apart does not keep this one open.
        apart = {(f["node"], f["peer"]) for f in self.open_faults()
                 if f is not fault and f["kind"] == "peer removed by hand"}
        # The node holds every other, and every other holds the node.
        if devices.get(node.name) is None or \
                [o for o in fleet.lacks(node, self.members, devices[node.name]) if (node.name, o) not in apart]:
            return False
        if any(node.name in fleet.lacks(o, [node, o], devices[o.name]) for o in others
               if (o.name, node.name) not in apart):
            return False
        device = devices.get(node.name)
        if fault["kind"] == "wireguard-go restarted empty":
            # Every pair of the node's handshakes again after the fault, seen from both sides.
            since = time.time() - (now() - fault["at"]) - 1
            if any(device["peers"][o.public_key]["handshake"] < since for o in others):
                return False
            return all(devices[o.name]["peers"][node.public_key]["handshake"] >= since for o in others)
        if fault["kind"] in ("link down 10s", "route flush"):
            # One ping a second at most: a failing one holds the loop for its whole timeout.
            if now() < fault.get("next_ping", 0):
                return False
            fault["next_ping"] = now() + 1
            target = self.random.choice(others)
            return node.ping(target.overlay)
        return True

    def stale_pairs(self, fault, devices):
        """The node's pairs without a handshake since the fault, as (holder, peer)."""
        node = next((n for n in self.members if n.name == fault["node"]), None)
        if node is None or fault["kind"] != "wireguard-go restarted empty":
            return []
        since = time.time() - (now() - fault["at"]) - 1
        stale = []
        for other in self.members:
            if other is node:
                continue
            for holder, peer in ((node, other), (other, node)):
                entry = (devices.get(holder.name) or {"peers": {}})["peers"].get(peer.public_key)
                if entry is None or entry["handshake"] < since:
                    stale.append((holder.name, peer.name))
        return stale

    def bound(self, fault):
        """The fault's own bound, plus a controller restart's when one overlapped it: an agent
        restarted meanwhile registers only once the controller is back."""
        bound = BOUNDS[fault["kind"]] * self.slack
        end = fault["at"] + (fault["healed"] if fault["healed"] is not None else now() - fault["at"])
        for other in self.faults:
            if other is not fault and other["kind"] == "controller restart" and other["at"] <= end and \
                    (other["healed"] is None or other["at"] + other["healed"] >= fault["at"]):
                return bound + BOUNDS["controller restart"] * self.slack
        return bound

    def check_invariants(self):
        for node in self.members:
            proc = node.agent
            if proc.popen.poll() is not None and proc.pid not in self.expected_exit:
                self.violation(f"{node.name}'s agent exited by itself with {proc.popen.returncode}", node)
                self.expected_exit.add(proc.pid)
            started = self.started_at.setdefault(proc.pid, now())
            rss, fds = rss_kib(proc.pid), open_fds(proc.pid)
            if rss is None or fds is None:
                continue
            if proc.pid not in self.baseline:
                if now() - started > 20:
                    self.baseline[proc.pid] = (rss, fds)
                continue
            base_rss, base_fds = self.baseline[proc.pid]
            if rss > base_rss * 1.5 + 1024 or fds > base_fds + 8:
                self.violation(f"{node.name}'s agent grew: RSS {base_rss}->{rss} KiB, fds {base_fds}->{fds}", node)
                self.baseline[proc.pid] = (rss, fds)
            for name in ("private-key", "network.json"):
                path = os.path.join(node.state_dir, name)
                try:
                    with open(path) as f:
                        text = f.read()
                    if name == "network.json":
                        json.loads(text)
                    elif not re.fullmatch(r"[0-9a-f]{64}\n", text):
                        raise ValueError("not a key")
                except FileNotFoundError:
                    continue
                except (OSError, ValueError) as err:
                    self.violation(f"{node.name}'s {name} is unreadable: {err}", node)

    def run(self, seconds, every):
        fleet = self.fleet
        end = now() + seconds
        next_fault = now() + every
        last_invariants = 0
        while now() < end or self.open_faults():
            if now() >= next_fault and now() < end:
                self.inject()
                next_fault = now() + self.random.uniform(every * 0.5, every * 1.5)
            devices = fleet.devices(self.members)
            for fault in self.open_faults():
                try:
                    ok = self.healed(fault, devices)
                except (KeyError, TypeError):
                    ok = False  # a device or peer not there yet
                if ok:
                    fault["healed"] = now() - fault["at"]
                    self.log(f"healed {fault['kind']}" + (f" on {fault['node']}" if fault["node"] else "")
                             + f" in {fault['healed']:.2f}s")
                    if fault["healed"] > self.bound(fault):
                        node = next((n for n in self.members if n.name == fault["node"]), None)
                        self.violation(f"{fault['kind']} on {fault['node']} healed in {fault['healed']:.1f}s, "
                                       f"past its bound of {self.bound(fault):g}s", node)
                elif now() - fault["at"] > self.bound(fault) * 3:
                    fault["failed"] = True
                    node = next((n for n in self.members if n.name == fault["node"]), None)
                    problems = fleet.missing(self.members, devices)[:10] or self.stale_pairs(fault, devices)
                    self.violation(f"{fault['kind']} on {fault['node']} not healed after "
                                   f"{now() - fault['at']:.0f}s: {problems}", node)
            if now() - last_invariants > 2:
                self.check_invariants()
                last_invariants = now()
            for node in self.members:
                if node.agent_starts > 1 and node.public_key:
                    device = devices.get(node.name)
                    if device and device["private_key"] and int(device["private_key"], 16) and \
                            public_key(device["private_key"]) != self.keys[node.name]:
                        self.violation(f"{node.name} came back with another public key", node)
                        self.keys[node.name] = public_key(device["private_key"])
            time.sleep(0.2)

    def report(self):
        by_kind = {}
        for fault in self.faults:
            by_kind.setdefault(fault["kind"], []).append(fault)
        kinds = {}
        for kind, faults in by_kind.items():
            healed = [f["healed"] for f in faults if f["healed"] is not None]
            kinds[kind] = dict(summary(healed), injected=len(faults), bound_s=BOUNDS[kind] * self.slack,
                               not_healed=sum(1 for f in faults if f["healed"] is None))
        all_healed = [f["healed"] for f in self.faults if f["healed"] is not None]
        return {"faults": len(self.faults), "by_kind": kinds, "all": summary(all_healed),
                "violations": self.violations}


def key_base64(hex_key):
    import base64
    return base64.b64encode(bytes.fromhex(hex_key)).decode()


def chaos(fleet, args, report):
    members = fleet.nodes[:args.nodes]
    step(f"formation of {len(members)} nodes")
    formation(fleet, members, report)
    step(f"chaos for {args.minutes:g} minutes, a fault every ~{args.every:g}s (seed {args.seed})")
    run = Chaos(fleet, members, args.seed, lambda text: print(f"    {time.strftime('%H:%M:%S')} {text}", flush=True))
    run.slack = args.slack
    run.run(args.minutes * 60, args.every)
    report["chaos"] = run.report()
    report["chaos"]["minutes"] = args.minutes
    rss = [rss_kib(n.agent.pid) or 0 for n in members]
    report["chaos"]["agent_rss_mean_kib_end"] = statistics.mean(rss)


# --- output -----------------------------------------------------------------------------------

def step(title):
    print(f"--- {title}", flush=True)


def fmt(value, unit="s"):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.2f}{unit}" if unit == "s" else f"{value:.1f}{unit}"
    return f"{value}{unit}"


def table(report):
    rows = []
    if "formation" in report:
        f = report["formation"]
        rows += [("formation: all hold N-1 peers", fmt(f["all_hold_n_minus_1_s"])),
                 ("formation: handshake on every pair", fmt(f["all_pairs_handshaken_s"])),
                 ("formation: all agents registered", fmt(f["all_registered_s"]))]
    if "join" in report:
        j = report["join"]
        rows += [(f"join to every node (median / p99, {j['joins']} joins)",
                  f"{fmt(j['to_every_node_s']['median'])} / {fmt(j['to_every_node_s']['p99'])}"),
                 ("join: fleet agent CPU (median / max)",
                  f"{fmt(j['fleet_agent_cpu_ms']['median'], ' ms')} / {fmt(j['fleet_agent_cpu_ms']['max'], ' ms')}")]
    if "controller_restart" in report:
        c = report["controller_restart"]
        rows += [("controller SIGKILL+start: all registered again", fmt(c["all_registered_again_s"])),
                 ("  pings lost / sent (100 ms, sampled pairs)", f"{c['pings_lost']} / {c['pings_sent']}"),
                 ("  pings still unanswered when stopped (not counted)", str(c["pings_in_flight_at_stop"])),
                 ("  peers removed", str(len(c["peers_removed"])))]
    if "outage" in report:
        o = report["outage"]
        b = o["back_from_kept_map_s"]
        rows += [(f"outage {o['controller_away_s']:.0f}s: {o['agents_restarted']} restarted agents back "
                  "(median / max)", f"{fmt(b['median'])} / {fmt(b['max'])}"),
                 ("  keys kept; all registered after return", f"{o['keys_kept']}; {fmt(o['all_registered_after_return_s'])}")]
    if "leave" in report:
        lv = report["leave"]
        rows += [(f"leave to no node (hold-down {lv['hold_down_s']:g}s, median / max)",
                  f"{fmt(lv['to_no_node_s']['median'])} / {fmt(lv['to_no_node_s']['max'])}")]
    if "memory" in report:
        mm = report["memory"]
        rows += [("agent RSS mean / max", f"{mm['agent_rss_mean_kib'] / 1024:.2f} / {mm['agent_rss_max_kib'] / 1024:.2f} MiB"),
                 ("controller CPU over the run", f"{mm['controller_cpu_s']:.1f}s of {mm['run_s']:.0f}s")]
    for jitter, h in report.get("herd", {}).items():
        rows += [(f"herd, jitter {jitter}: peak conns per 100 ms / per s",
                  f"{h['peak_per_100ms']} / {h['peak_per_s']}"),
                 (f"herd, jitter {jitter}: spread; all registered; max accept queue",
                  f"{fmt(h['spread_first_to_last_s'])}; {fmt(h['all_registered_s'])}; {h['max_accept_queue']}")]
    if "chaos" in report:
        c = report["chaos"]
        for kind, k in c["by_kind"].items():
            rows.append((f"chaos {kind} x{k['injected']} (median / p99 / max, bound {k['bound_s']}s)",
                         f"{fmt(k['median'])} / {fmt(k['p99'])} / {fmt(k['max'])}"))
        rows.append(("chaos invariants broken", str(len(c["violations"]))))
    width = max(len(r[0]) for r in rows) if rows else 0
    return "\n".join(f"| {name.ljust(width)} | {value} |" for name, value in rows)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", nargs="?", choices=("measure", "chaos", "herd"), default="measure")
    parser.add_argument("--nodes", type=int, help="fleet size N (100; chaos 50)")
    parser.add_argument("--joins", type=int, default=10, help="nodes that join after formation (10)")
    parser.add_argument("--ipv6", action="store_true", help="IPv6-only underlay")
    parser.add_argument("--outage", type=float, default=120, help="seconds the controller stays away (120; 0 skips)")
    parser.add_argument("--outage-restarts", type=int, default=10)
    parser.add_argument("--leaves", type=int, default=3)
    parser.add_argument("--lost-allowed", type=int, default=0,
                        help="pings the controller restart may lose before the run fails (0)")
    parser.add_argument("--restart-watch", type=float, help="seconds to watch for removed peers after a "
                        "controller restart (default: the hold-down + 5)")
    parser.add_argument("--minutes", type=float, default=15, help="chaos: how long (15)")
    parser.add_argument("--slack", type=float, default=1,
                        help="chaos: every bound times this, for a machine shared with other work (1)")
    parser.add_argument("--every", type=float, default=5, help="chaos: mean seconds between faults (5)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--prune-delay", default="60", help="WGNODE_PRUNE_DELAY of the agents (60, the default)")
    parser.add_argument("--jitter", default="5s", help="WGNODE_RECONNECT_JITTER of the agents (5s; '' unset)")
    parser.add_argument("--herd-jitter", default="5s")
    parser.add_argument("--wgnode", default=os.environ.get("WGNODE_BIN", os.path.join(SOURCE_DIR, "build", "wgnode")))
    parser.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    parser.add_argument("--keep-logs", action="store_true")
    args = parser.parse_args(argv)
    if args.nodes is None:
        args.nodes = 50 if args.mode == "chaos" else 100
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    if args.nodes < 3 or args.nodes + args.joins > 250:
        parser.error("--nodes from 3, and nodes + joins at most 250 (the overlay is a /24)")
    return args


def run(argv):
    args = parse_args(argv)
    missing = [t for t in ("wireguard-go", "wg", "ip", "ping", "openssl", "nstat", "ss") if not shutil.which(t)]
    if os.geteuid() != 0 or missing or not os.access(args.wgnode, os.X_OK):
        print(f"fleet: needs root, {args.wgnode} built and {missing or 'the tools'}", file=sys.stderr)
        return 1
    random.seed(args.seed)
    # A stop from outside tears down as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    run_dir = tempfile.mkdtemp(prefix=f"wgnode-fleet-{os.getpid()}-")
    total = args.nodes + (args.joins if args.mode == "measure" else 0)
    fleet = Fleet(total, run_dir, args.wgnode, ipv6=args.ipv6, jitter=args.jitter, prune_delay=args.prune_delay)
    report = {"mode": args.mode, "nodes": args.nodes, "underlay": "ipv6" if args.ipv6 else "ipv4",
              "seed": args.seed, "cpus": os.cpu_count()}
    failed = True
    try:
        step(f"building {total} namespaces ({report['underlay']} underlay) in {run_dir}")
        built = now()
        fleet.build()
        report["build_s"] = now() - built
        {"measure": measure, "chaos": chaos, "herd": herd}[args.mode](fleet, args, report)
        failed = bool(report.get("chaos", {}).get("violations")) or \
            report.get("controller_restart", {}).get("pings_lost", 0) > args.lost_allowed or \
            bool(report.get("controller_restart", {}).get("peers_removed"))
    except m.MeshError as err:
        report["error"] = str(err)
        print(f"FAIL: {err}", file=sys.stderr)
    except KeyboardInterrupt:
        report["error"] = "interrupted"
        print("interrupted: tearing down", file=sys.stderr)
    finally:
        fleet.teardown()
    print(table(report))
    for v in report.get("chaos", {}).get("violations", []):
        print(f"violation: {v['what']}\n{v['log']}", file=sys.stderr)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1, default=str)
    if failed or args.keep_logs:
        print(f"logs kept in {run_dir}", file=sys.stderr)
    else:
        shutil.rmtree(run_dir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
