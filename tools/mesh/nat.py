"""Nodes behind NATs, built from network namespaces: what endpoint discovery with STUN is for.

Shared by the NAT test (tests/e2e/nat_test.py) and the demo:

    internet namespace: bridge br0 203.0.113.1/24 and .2/24; the development controller on
      |                 .1:8080, coturn answering STUN on .1:3478 and .2:3478
      |-- NAT a   wan 203.0.113.11  -- lan 10.1.0.1/24 -- node a 10.1.0.2, UDP 51821
      |-- NAT b   wan 203.0.113.12  -- lan 10.2.0.1/24 -- node b 10.2.0.2, UDP 51822
      |-- NAT s   wan 203.0.113.13  -- lan 10.3.0.1/24 -- node s 10.3.0.2, UDP 51824 (one mapping per destination)
      `-- node c  eth0 203.0.113.3, no NAT, UDP 51823

Each NAT is a home router (mesh.nat_ruleset): nftables masquerade on its wan side and a
firewall that drops what comes in from there unasked (`ct state new drop`), for itself as well
as for its LAN: a peer's first packet is addressed to the NAT's own public address, and an
entry kept for it would take the port the node's own mapping needs. NAT s masquerades with `random`, so
every destination sees another port, as symmetric NATs do. The agents run with
WGNODE_STUN_SERVERS and WGNODE_LISTEN_PORT and no WGNODE_ENDPOINT. The controller gets
--wg-port 51820, a port no node uses, so an endpoint it guessed stands out from one
advertised.
"""

import json
import os
import re
import shutil
import sys
import tempfile
import time

import mesh as m

NET_PREFIX = "203.0.113"
CONTROLLER = f"{NET_PREFIX}.1"
STUN_ADDRESSES = (f"{NET_PREFIX}.1", f"{NET_PREFIX}.2")
STUN_PORT = 3478
TURNS_PORT = 5349
CONTROLLER_PORT = 8080
GUESSED_WG_PORT = 51820
OVERLAY_NETWORK = "10.100.0.0/24"

# name, NAT's public address (None: on the internet itself), LAN number, listen port, NAT random
NODES = [("a", f"{NET_PREFIX}.11", 1, 51821, False), ("b", f"{NET_PREFIX}.12", 2, 51822, False),
         ("c", None, 0, 51823, False), ("s", f"{NET_PREFIX}.13", 3, 51824, True)]


class NatNode(m.Node):
    def __init__(self, world, name, public, lan, listen_port, random_ports):
        nat_namespace = f"{world.prefix}-nat{name}" if public else None
        self.public = public or f"{NET_PREFIX}.3"
        self.address = f"10.{lan}.0.2" if public else self.public
        self.random_ports = random_ports
        # The endpoint peers should reach it at: its NAT's public address and, since Linux
        # keeps a free source port, its own listen port; nothing fits a NAT that maps per destination.
        super().__init__(world, name, self.address, listen_port, [])
        self.nat = nat_namespace
        self.endpoint = None if random_ports else f"{self.public}:{listen_port}"
        self.extra_settings = {}  # a test's own, on top of the STUN ones (the relay's)

    def settings(self):
        return {"WGNODE_LISTEN_PORT": str(self.listen_port), "WGNODE_PRUNE_PEERS": "true",
                "WGNODE_STUN_SERVERS": ",".join(f"{a}:{STUN_PORT}" for a in STUN_ADDRESSES),
                "WGNODE_STUN_INTERVAL": str(self.world_interval), **self.extra_settings}

    def nat_exec(self, *args, check=True):
        return m.run("ip", "netns", "exec", self.nat, *args, check=check)


class NatWorld:
    def __init__(self, prefix, interface_prefix, run_dir, wgnode_bin, source_dir, die_with_parent=False,
                 stun_interval=2, nodes=NODES):
        self.prefix = prefix
        self.interface_prefix = interface_prefix
        self.run_dir = run_dir
        self.wgnode_bin = wgnode_bin
        self.controller_script = os.path.join(source_dir, "tools", "controller", "controller.py")
        self.die_with_parent = die_with_parent
        self.net = f"{prefix}-net"
        self.nodes = {}
        for name, public, lan, port, random_ports in nodes:
            node = NatNode(self, name, public, lan, port, random_ports)
            node.world_interval = stun_interval
            self.nodes[name] = node
        self.processes = []
        self.created = []
        self.controller = None
        self.stun = None
        os.makedirs(run_dir, exist_ok=True)

    @property
    def namespaces(self):
        spaces = [self.net]
        for node in self.nodes.values():
            spaces += [node.nat, node.netns] if node.nat else [node.netns]
        return spaces

    def start(self, netns, argv, log_path, env=None):
        process = m.Process(netns, argv, log_path, env=env, die_with_parent=self.die_with_parent)
        self.processes.append(process)
        return process

    # --- building ---------------------------------------------------------------------------

    def build(self):
        for netns in self.namespaces:
            m.run("ip", "netns", "add", netns)
            self.created.append(netns)
            m.run("ip", "-n", netns, "link", "set", "lo", "up")
        net = ("ip", "-n", self.net)
        m.run(*net, "link", "add", "br0", "type", "bridge")
        for address in STUN_ADDRESSES:
            m.run(*net, "addr", "add", f"{address}/24", "dev", "br0")
        m.run(*net, "link", "set", "br0", "up")
        for node in self.nodes.values():
            outside = node.nat or node.netns
            port = f"to-{node.name}"
            m.run(*net, "link", "add", port, "type", "veth", "peer", "name", "wan", "netns", outside)
            m.run(*net, "link", "set", port, "master", "br0", "up")
            m.run("ip", "-n", outside, "addr", "add", f"{node.public}/24", "dev", "wan")
            m.run("ip", "-n", outside, "link", "set", "wan", "up")
            if node.nat:
                self.build_nat(node)
            self.start_wireguard(node)

    def build_nat(self, node):
        router = node.address.rsplit(".", 1)[0] + ".1"
        nat = ("ip", "-n", node.nat)
        m.run(*nat, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", node.netns)
        m.run(*nat, "addr", "add", f"{router}/24", "dev", "lan")
        m.run(*nat, "link", "set", "lan", "up")
        m.run("ip", "-n", node.netns, "addr", "add", f"{node.address}/24", "dev", "eth0")
        m.run("ip", "-n", node.netns, "link", "set", "eth0", "up")
        m.run("ip", "-n", node.netns, "route", "add", "default", "via", router)
        node.nat_exec("sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        # A new public address replaces the old one without taking the routes with it.
        node.nat_exec("sysctl", "-q", "-w", "net.ipv4.conf.wan.promote_secondaries=1")
        ruleset = m.nat_ruleset(node.random_ports)
        path = os.path.join(self.run_dir, f"nat-{node.name}.nft")
        with open(path, "w") as f:
            f.write(ruleset)
        node.nat_exec("nft", "-f", path)

    def start_wireguard(self, node):
        node.wireguard = m.start_wireguard_go(self.start, node.netns, node.interface,
                                              os.path.join(self.run_dir, f"wireguard-go-{node.name}.log"))
        node.exec("ip", "link", "set", node.interface, "up")

    def start_servers(self, turn_users=None, controller=True, tls=None):
        """The controller and coturn; with `turn_users` ({name: password}) coturn is a TURN
        server too, with those long-term credentials (realm "relay.test") and relayed
        addresses on .1 from ports 49152-49200; with `tls` (certificate, key) it takes TURN
        over TLS on TURNS_PORT as well. Without `controller`, coturn alone (again)."""
        log_path = os.path.join(self.run_dir, "controller.log")
        if controller:
            self.controller = self.start(
                self.net, ["/usr/bin/python3", self.controller_script, "--listen", f"{CONTROLLER}:{CONTROLLER_PORT}",
                           "--network", OVERLAY_NETWORK, "--wg-port", str(GUESSED_WG_PORT)], log_path)
        argv = ["turnserver", "--no-cli", "--no-dtls", "--no-stdout-log",
                "--simple-log", "--log-file", os.path.join(self.run_dir, "coturn.log"),
                "--pidfile", os.path.join(self.run_dir, "coturn.pid"), "-p", str(STUN_PORT)]
        if tls:
            argv += ["--tls-listening-port", str(TURNS_PORT), "--cert", tls[0], "--pkey", tls[1]]
        else:
            argv += ["--no-tls"]
        if turn_users:
            # The passwords go in a root-only file, not on a command line that ps shows.
            conf = os.path.join(self.run_dir, "turnserver.conf")
            fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("lt-cred-mech\nrealm=relay.test\n")
                f.write(f"userdb={os.path.join(self.run_dir, 'turndb')}\n")
                for user, password in turn_users.items():
                    f.write(f"user={user}:{password}\n")
                f.write(f"relay-ip={CONTROLLER}\nmin-port=49152\nmax-port=49200\n")
                # The test's addresses are documentation ones, which coturn refuses to relay
                # toward by default.
                f.write(f"allowed-peer-ip={NET_PREFIX}.0-{NET_PREFIX}.255\n")
            argv += ["-c", conf]
        else:
            argv += ["-n", "--stun-only"]  # -n: no configuration file
        for address in STUN_ADDRESSES:
            argv += ["-L", address]
        self.stun = self.start(self.net, argv, os.path.join(self.run_dir, "coturn.out"))
        m.wait_until("the controller to listen", lambda: "listening on" in self.controller.log()
                     or not self.controller.running(), 15)
        if not self.controller.running():
            raise m.MeshError("the controller did not start:\n" + self.controller.log())

        def stun_listening():
            if not self.stun.running():
                raise m.MeshError("coturn did not start:\n" + self.stun.log())
            out = m.run("ip", "netns", "exec", self.net, "ss", "-Hnul").stdout
            up = all(f"{a}:{STUN_PORT} " in out for a in STUN_ADDRESSES)
            if tls:
                out = m.run("ip", "netns", "exec", self.net, "ss", "-Hntl").stdout
                up = up and all(f"{a}:{TURNS_PORT} " in out for a in STUN_ADDRESSES)
            return up
        m.wait_until("coturn to answer STUN", stun_listening, 15)

    def start_agent(self, node):
        argv = [self.wgnode_bin, "-name", node.name, "-controller", f"{CONTROLLER}:{CONTROLLER_PORT}",
                "-interface", node.interface]
        node.agent = self.start(node.netns, argv, node.log_path, env=m.agent_environment(node.settings()))
        return node.agent

    # --- looking at it ----------------------------------------------------------------------

    def overlay_address(self, node):
        found = m.Mesh.registrations(node.agent.log())
        if not found and not node.agent.running():
            raise m.MeshError(f"{node.name}'s agent exited before registering:\n{node.agent.log()[-2000:]}")
        return found[-1][1] if found else None

    def peer_endpoint(self, node, other):
        """The endpoint node's WireGuard has for other, and the time of their last handshake."""
        key, _ = other.wg_dump()
        _, peers = node.wg_dump()
        peer = peers.get(key)
        return (peer["endpoint"], peer["handshake"]) if peer else (None, 0)

    def move_nat(self, node, new_public):
        """The NAT's public address changes, as after a reconnection of its uplink: the
        mappings on the old address are gone with it."""
        node.nat_exec("ip", "addr", "add", f"{new_public}/24", "dev", "wan")
        node.nat_exec("ip", "addr", "del", f"{node.public}/24", "dev", "wan")
        node.public = new_public
        node.endpoint = f"{new_public}:{node.listen_port}"

    def teardown(self):
        for process in reversed(self.processes):
            process.stop()
        m.delete_namespaces(self.created)


def wait_ping(node, address, timeout):
    deadline = time.monotonic() + timeout
    while True:
        if node.ping(address):
            return True
        if time.monotonic() >= deadline:
            return False


# What the tests that build a NatWorld share: their checks, the agents' own words, and the
# run with its clean-up and the checks that nothing outside the namespaces changed.

def check(condition, what):
    if not condition:
        raise m.MeshError(what)


def step(title):
    print(f"--- {title}", flush=True)


def lines(node, text):
    """The agent's log lines that hold `text`."""
    return [line for line in node.agent.log().splitlines() if text in line]


def advertised(world, node):
    """The endpoint the controller last heard from the node."""
    found = None
    for line in world.controller.log().splitlines():
        hit = re.search(r"registered (\S+) \('" + node.name + r"'\).*endpoint (\S+)", line)
        if hit:
            node.node_id, found = hit.group(1), hit.group(2)
        hit = re.search(r"node (\S+) now advertises endpoint (\S+)", line)
        if hit and hit.group(1) == getattr(node, "node_id", None):
            found = hit.group(2)
    return found


def status(node):
    """What `wgnode status -json` says on the node, or None when it fails."""
    out = node.exec(os.environ.get("WGNODE_BIN") or "wgnode", "status", "-json", "-interface", node.interface,
                    check=False)
    return json.loads(out.stdout) if out.returncode == 0 else None


def run_test(name, source_dir, scenario, **world_args):
    """Builds a NatWorld in namespaces named after `name`, runs scenario(world) and removes it all.

    Gives (0, what the scenario gave) when the scenario passed and the machine's own links,
    routes and namespaces are as they were; else (1, None) after saying why, with the tail of
    every log of a failed run."""
    if os.geteuid() != 0:
        print("FAIL: this test needs root (network namespaces)", file=sys.stderr)
        return 1, None
    for tool in ("wireguard-go", "wg", "nft", "turnserver", "ping"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing (scripts/install-deps installs it)", file=sys.stderr)
            return 1, None
    os.environ["WGNODE_BIN"] = os.environ.get("WGNODE_BIN") or os.path.join(source_dir, "build", "wgnode")
    host_before = m.host_snapshot()
    tag = str(os.getpid() % 100000)
    run_dir = tempfile.mkdtemp(prefix=f"wgnode-{name}-")
    short = "".join(part[0] for part in name.split("-"))
    world = NatWorld(f"wg{short}{tag}", f"w{short}{tag}", run_dir, os.environ["WGNODE_BIN"], source_dir,
                     die_with_parent=True, **world_args)
    failed, result = True, None
    try:
        world.build()
        result = scenario(world)
        failed = False
    except m.MeshError as err:
        print(f"FAIL: {err}", file=sys.stderr)
    finally:
        world.teardown()
        if failed:
            for log in sorted(os.listdir(run_dir)):
                if log.endswith((".log", ".out")):
                    with open(os.path.join(run_dir, log), errors="replace") as f:
                        print(f"===== {log}\n{f.read()[-3000:]}", file=sys.stderr)
            print(f"logs kept in {run_dir}", file=sys.stderr)
    left = [ns for ns in world.created if ns in m.run("ip", "netns", "list").stdout.split()]
    if left:
        print(f"FAIL: namespaces left behind: {left}", file=sys.stderr)
        return 1, None
    if m.host_snapshot() != host_before:
        print("FAIL: the machine's own links or routes changed", file=sys.stderr)
        return 1, None
    if failed:
        return 1, None
    shutil.rmtree(run_dir, ignore_errors=True)
    return 0, result
