"""A whole wgnode mesh on one machine, built from network namespaces.

Shared by the demo (scripts/demo) and the end-to-end test (tests/e2e/mesh_test.py), so both
show the same thing:

    hub namespace: bridge br0 172.31.0.1/24, the development controller on :8080
      |-- node a   eth0 172.31.0.2/24, default via the hub, wireguard-go + wgnode, UDP 51821
      |-- node b   eth0 172.31.0.3/24, default via the hub, wireguard-go + wgnode, UDP 51822
      `-- node r   eth0 172.31.0.4/24, default via the hub, wireguard-go + wgnode as subnet
             |                                             router with masquerade, UDP 51823
             `-- lan0 192.168.50.1/24 -- LAN namespace: eth0 192.168.50.2/24, no other route

    with nat_node (the demo): coturn on the hub's :3478, and
      `-- NAT n   wan 172.31.0.5/24 -- lan 10.9.0.1/24 -- node n 10.9.0.2, wireguard-go + wgnode
                  with WGNODE_STUN_SERVERS and no WGNODE_ENDPOINT, UDP 51825

    with relay_pair (the demo): coturn is a TURN server too (long-term credentials, relayed
    addresses on 172.31.0.1:49152-49200), and
      |-- NAT x   wan 172.31.0.6/24 -- lan 10.6.0.1/24 -- node x 10.6.0.2, UDP 51826
      `-- NAT y   wan 172.31.0.7/24 -- lan 10.7.0.1/24 -- node y 10.7.0.2, UDP 51827
                  both NATs masquerade with `random` (every destination sees another port) and
                  drop what comes in unasked: no packet of one reaches the other directly. Their
                  agents run with WGNODE_RELAY=always and reach every peer through the relay.

Every agent runs with the opt-in settings a real fleet uses: its WireGuard listen port
(WGNODE_LISTEN_PORT), the endpoint it tells the controller (WGNODE_ENDPOINT) and pruning
(WGNODE_PRUNE_PEERS); the router also masquerades (WGNODE_MASQUERADE). The LAN host has no
route back to the overlay: it answers the router's LAN address, which works only because of
the masquerade.

Every interface is created inside its namespace (never in the caller's), so tearing the mesh
down is killing the processes it started and deleting its namespaces. The machine's kernel
need not have WireGuard: each node runs wireguard-go, and because its control sockets live in
the one global /var/run/wireguard, every node's interface has a name of its own.
"""

import ctypes
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import time

HUB_ADDRESS = "172.31.0.1"
CONTROLLER_PORT = 8080
WG_PORT = 51820  # the controller's guess for a node that advertises no endpoint (none here does)
LAN_SUBNET = "192.168.50.0/24"
LAN_ROUTER_ADDRESS = "192.168.50.1"
LAN_HOST_ADDRESS = "192.168.50.2"
OVERLAY_NETWORK = "10.100.0.0/24"
# The routing-protocol number wgnode puts on every route it installs (README, "Routes").
ROUTE_PROTOCOL = "87"

# name, underlay address, WireGuard listen port, subnets it routes for
NODES = [("a", "172.31.0.2", 51821, []), ("b", "172.31.0.3", 51822, []), ("r", "172.31.0.4", 51823, [LAN_SUBNET])]

# With nat_node: node n sits behind a home-router NAT whose public side is on the hub, and learns
# its endpoint from the STUN server (coturn) in the hub.
NAT_NODE = ("n", "10.9.0.2", 51825)
NAT_PUBLIC = "172.31.0.5"
STUN_PORT = 3478

# With relay_pair: name, address behind its NAT, listen port, the NAT's public address.
RELAY_NODES = [("x", "10.6.0.2", 51826, "172.31.0.6"), ("y", "10.7.0.2", 51827, "172.31.0.7")]
TURN_SERVER = f"turn:{HUB_ADDRESS}:{STUN_PORT}"
TURN_REALM = "wgnode.demo"
TURN_PORTS = (49152, 49200)


def nat_ruleset(random_ports=False):
    """A home router's nftables: masquerade out of "wan", and nothing let in from there unasked,
    for the router itself as well as its LAN (a peer's early packet, addressed to the router,
    would otherwise leave an entry that takes the port the node's own mapping needs)."""
    return ("table ip nat {\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
            f"\t\toifname \"wan\" masquerade{' random' if random_ports else ''}\n"
            "\t}\n"
            "}\n"
            "table inet firewall {\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy accept;\n"
            "\t\tiifname \"wan\" ct state new drop\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n"
            "\t\tiifname \"wan\" ct state new drop\n"
            "\t}\n"
            "}\n")


class MeshError(Exception):
    pass


def make_ca(directory, server_address):
    """A throwaway CA and a server certificate for `server_address` (an IP address), made
    with openssl for one run: (ca.pem, server.pem, server.key). The CA's key signs this one
    certificate and is deleted."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, f"server.{ext}") for ext in ("key", "csr", "pem"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{server_address}\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=wgnode mesh run CA")
    run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={server_address}")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "1", "-extfile", ext)
    for done in (ca_key, csr, ext, os.path.join(directory, "ca.srl")):
        os.unlink(done)  # the CA signs nothing more
    return ca, cert, key


def agent_environment(settings):
    """This process's environment for an agent: without its WGNODE_* variables (the test
    runner's WGNODE_BIN and the like are no settings, and the agent warns about each one it
    does not know), with `settings` instead."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("WGNODE_")}
    env.update(settings)
    return env


def run(*args, check=True):
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise MeshError(f"{' '.join(args)}: exit {result.returncode}: {result.stderr.strip()}")
    return result


def host_snapshot():
    """What of the machine's own network a mesh could conceivably disturb: its links and its
    main routing tables, to compare before and after."""
    links = sorted(
        (link["ifname"], link.get("link_type"), link.get("address"), link.get("mtu"), link.get("master"),
         "UP" in link.get("flags", []))
        for link in json.loads(run("ip", "-j", "link", "show").stdout))
    routes = set()
    for family in ("-4", "-6"):
        for route in json.loads(run("ip", "-j", family, "route", "show", "table", "main").stdout or "[]"):
            route.pop("expires", None)
            routes.add(json.dumps(route, sort_keys=True))
    return links, routes


def wait_until(what, probe, timeout, interval=0.1):
    """Polls probe() until it returns something truthy; returns that, or raises naming what."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise MeshError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


def wireguard_socket(interface):
    return f"/var/run/wireguard/{interface}.sock"


def wireguard_listens(interface):
    """Whether a wireguard-go answers on the interface's control socket: a plain connect. `wg`
    is no probe for a daemon that is starting: it unlinks a socket that refuses it, and takes
    the socket away from a daemon that found a stale one there and is about to replace it."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(wireguard_socket(interface))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def start_wireguard_go(start, netns, interface, log_path):
    """Starts wireguard-go for `interface` through start(netns, argv, log_path, env) and waits for
    its control socket; gives the process."""
    # wireguard-go makes its socket directory itself, but a daemon that starts while
    # another one's is being made can find it missing: it is made here first.
    os.makedirs("/var/run/wireguard", mode=0o755, exist_ok=True)
    # A socket left by a daemon that was killed (interface names repeat: they carry a PID)
    # makes the new daemon's first listen fail; removed here, while nothing races for it.
    if os.path.exists(wireguard_socket(interface)) and not wireguard_listens(interface):
        try:
            os.unlink(wireguard_socket(interface))
        except FileNotFoundError:
            pass
    env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
    process = start(netns, ["wireguard-go", "-f", interface], log_path, env=env)
    wait_until(f"wireguard-go's interface {interface}", lambda: wireguard_listens(interface), 10)
    return process


def _die_with_parent():
    # A test killed outright must not leave agents and wireguard-go behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Process:
    """A program started inside a namespace, its output in a log file."""

    def __init__(self, netns, argv, log_path, env=None, die_with_parent=False):
        self.argv = ["ip", "netns", "exec", netns] + argv
        self.log_path = log_path
        with open(log_path, "ab") as log:
            # Its own session: a Ctrl-C in the demo's terminal reaches only the demo, which then
            # tears down in order. `ip netns exec` execs the program, so the PID is the program's.
            self.popen = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                          env=env, start_new_session=True,
                                          preexec_fn=_die_with_parent if die_with_parent else None)
        self.pid = self.popen.pid

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def running(self):
        return self.popen.poll() is None

    def signal(self, signum):
        if self.running():
            os.kill(self.pid, signum)

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=3):
        """SIGTERM, then SIGKILL if it lingers; returns the exit status."""
        self.signal(signal.SIGTERM)
        status = self.wait(timeout)
        if status is None:
            self.signal(signal.SIGKILL)
            status = self.wait(timeout)
        return status


class Node:
    def __init__(self, mesh, name, underlay, listen_port, subnets):
        self.name = name
        self.netns = f"{mesh.prefix}-{name}"
        self.interface = f"{mesh.interface_prefix}{name}"
        self.underlay = underlay
        self.listen_port = listen_port
        self.endpoint = f"{underlay}:{listen_port}"
        self.subnets = subnets
        self.log_path = os.path.join(mesh.run_dir, f"{name}.log")
        self.wireguard = None
        self.agent = None
        self.nat = None  # the NAT router's namespace, for a node behind one
        self.nat_public = NAT_PUBLIC
        self.relays = False  # with WGNODE_RELAY=always, its password in relay_password_file
        self.relay_password_file = None

    def exec(self, *args, check=True):
        return run("ip", "netns", "exec", self.netns, *args, check=check)

    def wg_dump(self):
        """(own public key, {peer key: {endpoint, allowed_ips, keepalive, handshake}})"""
        lines = self.exec("wg", "show", self.interface, "dump").stdout.splitlines()
        own = lines[0].split("\t")[1] if lines else ""
        peers = {}
        for line in lines[1:]:
            key, _psk, endpoint, allowed, handshake, _rx, _tx, keepalive = line.split("\t")
            peers[key] = {"endpoint": endpoint, "keepalive": keepalive, "handshake": int(handshake),
                          "allowed_ips": set() if allowed == "(none)" else set(allowed.split(","))}
        return own, peers

    def routes(self):
        """Both families of the main table, as comparable JSON texts."""
        found = set()
        for family in ("-4", "-6"):
            for route in json.loads(self.exec("ip", "-j", family, "route", "show", "table", "main").stdout or "[]"):
                route.pop("expires", None)
                found.add(json.dumps(route, sort_keys=True))
        return found

    def settings(self):
        """The agent's WGNODE_* environment."""
        if self.relays:
            return {"WGNODE_LISTEN_PORT": str(self.listen_port), "WGNODE_PRUNE_PEERS": "true",
                    "WGNODE_RELAY_SERVER": TURN_SERVER, "WGNODE_RELAY_USER": f"node-{self.name}",
                    "WGNODE_RELAY_PASSWORD_FILE": self.relay_password_file, "WGNODE_RELAY": "always",
                    "WGNODE_STATUS": "true"}
        if self.nat:
            return {"WGNODE_LISTEN_PORT": str(self.listen_port), "WGNODE_PRUNE_PEERS": "true",
                    "WGNODE_STUN_SERVERS": f"{HUB_ADDRESS}:{STUN_PORT}"}
        env = {"WGNODE_LISTEN_PORT": str(self.listen_port), "WGNODE_ENDPOINT": self.endpoint,
               "WGNODE_PRUNE_PEERS": "true", "WGNODE_PRUNE_DELAY": "0"}
        if self.subnets:
            env["WGNODE_MASQUERADE"] = "true"
        return env

    def listen_port_now(self):
        return self.exec("wg", "show", self.interface, "listen-port").stdout.strip()

    def masquerade_table(self):
        """The agent's nftables table as `nft list` prints it, or None when there is none."""
        result = self.exec("nft", "list", "table", "inet", "wgnode", check=False)
        return result.stdout if result.returncode == 0 else None

    def ping(self, address, timeout_s=1):
        return self.exec("ping", "-n", "-c1", f"-W{timeout_s}", address, check=False).returncode == 0


class Mesh:
    def __init__(self, prefix, interface_prefix, run_dir, wgnode_bin, source_dir, die_with_parent=False,
                 tls=False, nat_node=False, relay_pair=False):
        self.prefix = prefix
        self.interface_prefix = interface_prefix
        self.run_dir = run_dir
        self.wgnode_bin = wgnode_bin
        self.controller_script = os.path.join(source_dir, "tools", "controller", "controller.py")
        self.die_with_parent = die_with_parent
        self.hub = f"{prefix}-hub"
        self.lan = f"{prefix}-lan"
        self.nodes = {name: Node(self, name, underlay, port, subnets) for name, underlay, port, subnets in NODES}
        if nat_node:
            name, underlay, port = NAT_NODE
            node = Node(self, name, underlay, port, [])
            node.nat = f"{prefix}-nat{name}"
            # Linux's masquerade keeps a free source port: the NAT's address and the node's port.
            node.endpoint = f"{NAT_PUBLIC}:{port}"
            self.nodes[name] = node
        self.turn_users = {}  # user: password, for coturn's TURN service
        if relay_pair:
            for name, underlay, port, public in RELAY_NODES:
                node = Node(self, name, underlay, port, [])
                node.nat = f"{prefix}-nat{name}"
                node.nat_public = public
                node.relays = True
                # Known once the relay has allocated: the relayed address it advertises.
                node.endpoint = None
                self.nodes[name] = node
        self.stun = None
        self.controller = None
        self.processes = []  # everything started, in start order
        self.created = []  # namespaces this mesh added: the only ones it ever deletes
        os.makedirs(run_dir, exist_ok=True)
        # With tls, the controller serves wss:// with a certificate from a CA made for this
        # run, which the agents trust through SSL_CERT_FILE.
        self.tls = make_ca(run_dir, HUB_ADDRESS) if tls else None
        for node in self.relay_nodes():
            password = secrets.token_urlsafe(18)
            self.turn_users[f"node-{node.name}"] = password
            # Root's alone, as the agent demands of a password file.
            node.relay_password_file = os.path.join(run_dir, f"relay-password-{node.name}")
            fd = os.open(node.relay_password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(password + "\n")

    def relay_nodes(self):
        return [node for node in self.nodes.values() if node.relays]

    @property
    def namespaces(self):
        return [self.hub] + [n.netns for n in self.nodes.values()] + [self.lan] + \
            [n.nat for n in self.nodes.values() if n.nat]

    # --- building ---------------------------------------------------------------------------

    def build(self):
        for netns in self.namespaces:
            run("ip", "netns", "add", netns)
            self.created.append(netns)
            run("ip", "-n", netns, "link", "set", "lo", "up")
        hub = ("ip", "-n", self.hub)
        run(*hub, "link", "add", "br0", "type", "bridge")
        run(*hub, "addr", "add", f"{HUB_ADDRESS}/24", "dev", "br0")
        run(*hub, "link", "set", "br0", "up")
        for node in self.nodes.values():
            if node.nat:
                self.build_nat(node)
                continue
            port = f"to-{node.name}"
            run(*hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", node.netns)
            run(*hub, "link", "set", port, "master", "br0", "up")
            ns = ("ip", "-n", node.netns)
            run(*ns, "addr", "add", f"{node.underlay}/24", "dev", "eth0")
            run(*ns, "link", "set", "eth0", "up")
            run(*ns, "route", "add", "default", "via", HUB_ADDRESS)
        router = self.nodes["r"]
        ns = ("ip", "-n", router.netns)
        run(*ns, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", self.lan)
        run(*ns, "addr", "add", f"{LAN_ROUTER_ADDRESS}/24", "dev", "lan0")
        run(*ns, "link", "set", "lan0", "up")
        # Forwarding starts off (a namespace may inherit it on), so the router's agent has to turn it on.
        router.exec("sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
        lan = ("ip", "-n", self.lan)
        run(*lan, "addr", "add", f"{LAN_HOST_ADDRESS}/24", "dev", "eth0")
        run(*lan, "link", "set", "eth0", "up")
        # No route back to the overlay: the LAN host answers only what the router masquerades.
        for node in self.nodes.values():
            self.start_wireguard(node)

    def build_nat(self, node):
        """node's NAT router: "wan" on the hub's bridge with its public address, "lan" toward the
        node; a relaying node's NAT maps per destination."""
        hub = ("ip", "-n", self.hub)
        port = f"to-nat{node.name}"
        run(*hub, "link", "add", port, "type", "veth", "peer", "name", "wan", "netns", node.nat)
        run(*hub, "link", "set", port, "master", "br0", "up")
        nat = ("ip", "-n", node.nat)
        router = node.underlay.rsplit(".", 1)[0] + ".1"
        run(*nat, "addr", "add", f"{node.nat_public}/24", "dev", "wan")
        run(*nat, "link", "set", "wan", "up")
        run(*nat, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", node.netns)
        run(*nat, "addr", "add", f"{router}/24", "dev", "lan")
        run(*nat, "link", "set", "lan", "up")
        run(*nat, "route", "add", "default", "via", HUB_ADDRESS)
        ns = ("ip", "-n", node.netns)
        run(*ns, "addr", "add", f"{node.underlay}/24", "dev", "eth0")
        run(*ns, "link", "set", "eth0", "up")
        run(*ns, "route", "add", "default", "via", router)
        run("ip", "netns", "exec", node.nat, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        path = os.path.join(self.run_dir, f"nat-{node.name}.nft")
        with open(path, "w") as f:
            f.write(nat_ruleset(random_ports=node in self.relay_nodes()))
        run("ip", "netns", "exec", node.nat, "nft", "-f", path)

    def start_stun(self):
        """coturn on the hub: STUN for the node behind the NAT, and with a relay pair a TURN
        server too, with a long-term credential for each relaying node."""
        argv = ["turnserver", "--no-cli", "--no-tls", "--no-dtls", "--no-stdout-log",
                "--simple-log", "--log-file", os.path.join(self.run_dir, "coturn.log"),
                "--pidfile", os.path.join(self.run_dir, "coturn.pid"), "-L", HUB_ADDRESS, "-p", str(STUN_PORT)]
        if self.turn_users:
            argv += ["-c", self.write_turn_config()]
        else:
            argv += ["-n", "--stun-only"]  # -n: no configuration file
        self.stun = self.start(self.hub, argv, os.path.join(self.run_dir, "coturn.out"))

        def listening():
            if not self.stun.running():
                raise MeshError("coturn did not start:\n" + self.stun.log())
            return f"{HUB_ADDRESS}:{STUN_PORT} " in run("ip", "netns", "exec", self.hub, "ss", "-Hnul").stdout
        wait_until("coturn to answer STUN", listening, 15)
        return self.stun

    def write_turn_config(self):
        """coturn's TURN settings, in a file only root reads: the passwords stay off the command
        line that ps shows."""
        path = os.path.join(self.run_dir, "turnserver.conf")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"lt-cred-mech\nrealm={TURN_REALM}\nuserdb={os.path.join(self.run_dir, 'turndb')}\n")
            for user, password in self.turn_users.items():
                f.write(f"user={user}:{password}\n")
            f.write(f"relay-ip={HUB_ADDRESS}\nmin-port={TURN_PORTS[0]}\nmax-port={TURN_PORTS[1]}\n")
        return path

    def start(self, netns, argv, log_path, env=None):
        process = Process(netns, argv, log_path, env=env, die_with_parent=self.die_with_parent)
        self.processes.append(process)
        return process

    def start_wireguard(self, node):
        node.wireguard = start_wireguard_go(self.start, node.netns, node.interface,
                                            os.path.join(self.run_dir, f"wireguard-go-{node.name}.log"))
        # No port is set here: the agent sets its own (WGNODE_LISTEN_PORT).
        node.exec("ip", "link", "set", node.interface, "up")

    def start_controller(self, grace=5):
        log_path = os.path.join(self.run_dir, "controller.log")
        mark = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        self.controller = self.start(
            self.hub, ["/usr/bin/python3", self.controller_script, "--listen", f"{HUB_ADDRESS}:{CONTROLLER_PORT}",
                       "--network", OVERLAY_NETWORK, "--wg-port", str(WG_PORT), "--grace", f"{grace:g}"]
            + (["--tls-cert", self.tls[1], "--tls-key", self.tls[2]] if self.tls else []),
            log_path)
        # Agents give up at once when the controller refuses their first dial: wait until it listens.
        wait_until("the controller to listen", lambda: "listening on" in self.controller.log()[mark:]
                   or not self.controller.running(), 15)
        if not self.controller.running():
            raise MeshError("the controller did not start:\n" + self.controller.log()[mark:])
        return self.controller

    def start_agent(self, node, log_name=None, settings=None):
        """Starts node's agent; log_name gives a restarted agent a log file of its own, and
        settings add WGNODE_* variables to the node's own."""
        if log_name:
            node.log_path = os.path.join(self.run_dir, log_name)
        argv = [self.wgnode_bin, "-name", node.name, "-controller", self.controller_value(),
                "-interface", node.interface]
        if node.subnets:
            argv += ["-subnet-router", "-subnets", ",".join(node.subnets)]
        env = agent_environment(dict(node.settings(), **(settings or {})))
        if self.tls:
            env["SSL_CERT_FILE"] = self.tls[0]
        node.agent = self.start(node.netns, argv, node.log_path, env=env)
        return node.agent

    def controller_value(self):
        """The agents' -controller value: wss:// with tls, else the plain host:port form."""
        address = f"{HUB_ADDRESS}:{CONTROLLER_PORT}"
        return f"wss://{address}" if self.tls else address

    # --- looking at it ----------------------------------------------------------------------

    @staticmethod
    def registrations(log_text):
        """[(node ID, overlay address)] from the agent's "Registered with controller" lines."""
        found = []
        for line in log_text.splitlines():
            _, sep, rest = line.partition("Registered with controller: ")
            if sep:
                node_id, _, ip = rest.rpartition(" at ")
                found.append((node_id, ip))
        return found

    def registered(self, node):
        """The agent's registrations so far; an agent that has died is an error, not a wait."""
        found = self.registrations(node.agent.log())
        if not found and not node.agent.running():
            raise MeshError(f"{node.name}'s agent exited with status {node.agent.popen.returncode} "
                            f"before registering:\n{node.agent.log()[-2000:]}")
        return found

    def overlay_address(self, node):
        found = self.registrations(node.agent.log()) if node.agent else []
        return found[-1][1] if found else None

    @staticmethod
    def relayed_address(node):
        """The address the node's relay last allocated ("Relay: allocated ADDRESS on SERVER"), or None."""
        found = re.findall(r"Relay: allocated (\S+) on ", node.agent.log()) if node.agent else []
        return found[-1] if found else None

    def relay_allocated(self, node):
        """The relayed address once the node's relay has one, which is then the endpoint the
        others are told; an agent that has died is an error."""
        address = self.relayed_address(node)
        if address:
            node.endpoint = address
        elif not node.agent.running():
            raise MeshError(f"{node.name}'s agent exited with status {node.agent.popen.returncode}:\n"
                            f"{node.agent.log()[-2000:]}")
        return address

    def expected_peers(self):
        """{node name: (public key, {endpoint, keepalive, allowed_ips})} of the running agents."""
        expected = {}
        for node in self.nodes.values():
            key, _ = node.wg_dump()
            allowed = {f"{self.overlay_address(node)}/32"} | set(node.subnets)
            expected[node.name] = (key, {"endpoint": node.endpoint, "keepalive": "25",
                                         "allowed_ips": allowed})
        return expected

    def peer_problems(self):
        """What is missing or wrong in the nodes' peer lists; empty when every node has every other."""
        problems = []
        expected = self.expected_peers()
        for node in self.nodes.values():
            _, peers = node.wg_dump()
            for other, (key, want) in expected.items():
                if other == node.name:
                    continue
                have = peers.get(key)
                if have is None:
                    problems.append(f"{node.name} lacks peer {other}")
                    continue
                got = {k: have[k] for k in want}
                if node.relays and got["endpoint"].startswith("127.0.0.1:"):
                    # A relaying node reaches each peer through a loopback socket of its relay.
                    got["endpoint"] = want["endpoint"]
                if got != want:
                    problems.append(f"{node.name}'s peer {other} is {got}, want {want}")
        return problems

    # --- tearing down -----------------------------------------------------------------------

    def save_state(self, path):
        state = {"namespaces": self.created, "run_dir": self.run_dir,
                 "processes": [{"pid": p.pid, "argv": p.argv} for p in self.processes if p.running()]}
        with open(path, "w") as f:
            json.dump(state, f, indent=1)

    def teardown(self):
        # Agents first (they would log the controller's going), then the controller, then
        # wireguard-go so that it removes its control socket; the namespaces take the rest.
        for process in reversed(self.processes):
            process.stop()
        delete_namespaces(self.created)


def alive(pid):
    """Running, as opposed to gone or a zombie that only waits for its parent to collect it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def delete_namespaces(namespaces):
    existing = set(run("ip", "netns", "list").stdout.split())
    for netns in namespaces:
        if netns not in existing:
            continue
        # Whatever still runs in a namespace of ours was started by us (say, a start cut short
        # by Ctrl-C before its PID was recorded); it would keep the namespace's links alive.
        for signum in (signal.SIGTERM, signal.SIGKILL):
            pids = [int(p) for p in run("ip", "netns", "pids", netns, check=False).stdout.split()]
            for pid in pids:
                try:
                    os.kill(pid, signum)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and any(alive(p) for p in pids):
                time.sleep(0.05)
        run("ip", "netns", "del", netns, check=False)


def teardown_from_state(path):
    """Tears down a mesh left running by another process (the demo's --keep)."""
    with open(path) as f:
        state = json.load(f)
    for entry in reversed(state["processes"]):
        pid = entry["pid"]
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue  # already gone
        # The PID could have been reused since: signal it only if it still runs what we started.
        # `ip netns exec` replaced itself with the program (or, for a script, its interpreter
        # with the script's path in front), so compare the program's part.
        started = [a.encode() for a in entry["argv"][4:]]
        if started[0] not in argv[:2] or argv[len(argv) - len(started) + 1:] != started[1:]:
            continue
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 3
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    delete_namespaces(state["namespaces"])
    os.unlink(path)
