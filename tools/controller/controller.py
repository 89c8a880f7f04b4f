#!/usr/bin/python3
"""A small development controller for wgnode meshes.

It accepts agents on a WebSocket at "/ws", gives each one a node ID and an overlay address,
and tells every connected agent who its WireGuard peers are and which subnets the mesh's
subnet routers offer. Everything lives in memory: restart it and the agents register again.

A node's WireGuard endpoint is the one it advertises ("endpoint" in its register or update
message, WGNODE_ENDPOINT on the agent) when that is a plain host:port; otherwise the address
its WebSocket came from plus --wg-port.

Every peer entry carries keep_alive 25, so that the mappings of nodes behind NATs stay open.
The controller does not try to tell NATed nodes apart: one that learnt its endpoint with STUN
advertises its NAT's public address, the very address its WebSocket comes from, so nothing here
shows the NAT; 25 s for every peer is the simplest rule that is never wrong.

Node IDs and addresses are derived from a hash of (name, public key), so an agent that
reconnects to a restarted controller gets the same ID and, unless two nodes collide in the
hash, the same overlay address. With --address-file the addresses are kept in that file,
name -> address, so they never depend on the order in which agents come back: a name keeps
its address across restarts of the controller, and no two names ever share one. A public key seen before gets its node ID and address back
(for as long as this controller runs), so an agent that keeps its key (WGNODE_STATE_DIR)
restarts as the same node and no other node's peer list changes. An agent that makes a new
key pair at start becomes a new node; it replaces the node of the same name.

A node that has been disconnected for --forget-after (unset: never) leaves the peer lists, so
agents that prune remove it: without it every node that ever registered (a new key at every
start of an agent without a state directory) stays listed for as long as the controller runs.

Run with Debian's interpreter, which has python3-websockets:
    /usr/bin/python3 tools/controller/controller.py --listen 0.0.0.0:8080
"""

import argparse
import asyncio
import hashlib
import http
import ipaddress
import json
import os
import re
import signal
import ssl
import sys
import time
import urllib.parse

import websockets

KEEP_ALIVE_SECONDS = 25
PUBLIC_KEY_PATTERN = re.compile(r"[0-9a-fA-F]{64}")


def log(message):
    # One whole line per event, flushed at once, so a test can wait on it.
    stamp = time.strftime("%Y/%m/%d %H:%M:%S")
    sys.stderr.write(f"{stamp} {message}\n")
    sys.stderr.flush()


def envelope(kind, payload):
    return json.dumps({"type": kind, "payload": payload}, separators=(",", ":"))


def endpoint_text(host, port):
    address = ipaddress.ip_address(host.split("%")[0])
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    if address.version == 6:
        return f"[{address}]:{port}"
    return f"{address}:{port}"


def advertised_endpoint(value):
    """The node's own "host:port" (IPv6 in brackets) when it sent a usable one, else None.

    The text goes to every other agent as a peer endpoint, so only the plain form passes:
    a host name or address without spaces or control characters and a port from 1 to 65535.
    """
    if not isinstance(value, str) or not value or len(value) > 300:
        return None
    host, sep, port = value.rpartition(":")
    if not sep or not port.isdigit() or not 1 <= int(port) <= 65535:
        return None
    if host.startswith("["):
        if not host.endswith("]"):
            return None
        try:
            address = ipaddress.IPv6Address(host[1:-1])
        except ValueError:
            return None
        return f"[{address}]:{int(port)}"
    if not re.fullmatch(r"[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?", host):
        return None
    return f"{host}:{int(port)}"


class Node:
    def __init__(self, node_id, name, public_key, ip):
        self.node_id = node_id
        self.name = name
        self.public_key = public_key
        self.ip = ip
        self.is_subnet_router = False
        self.subnets = []
        self.endpoint = ""
        self.conn = None
        self.last_seen = 0.0
        self.route_active = False
        self.grace_timer = None
        self.forget_timer = None

    def peer_entry(self):
        allowed = [f"{self.ip}/{self.ip.max_prefixlen}"]
        if self.is_subnet_router:
            allowed += self.subnets
        peer = {"public_key": self.public_key, "allowed_ips": allowed}
        if self.endpoint:
            peer["endpoint"] = self.endpoint
        peer["keep_alive"] = KEEP_ALIVE_SECONDS
        peer["is_subnet_router"] = self.is_subnet_router
        if self.subnets:
            peer["subnets"] = self.subnets
        return peer


class Controller:
    def __init__(self, network, wg_port, grace, address_file=None, forget_after=None, coalesce=0.0):
        self.network = network
        self.coalesce = coalesce
        self.state_changed = False
        self.broadcaster = None
        self.wg_port = wg_port
        self.grace = grace
        self.forget_after = forget_after
        self.nodes = {}  # node ID -> Node, in order of first registration
        self.closing = set()  # close handshakes of replaced connections still under way
        self.address_file = address_file
        # name -> address of every name this controller has given one (and, with an address
        # file, every name any run of it has): the address a name gets back.
        self.addresses = load_addresses(address_file, network) if address_file else {}

    # --- identities -------------------------------------------------------------------------

    @staticmethod
    def digest(name, public_key):
        return hashlib.sha256(f"{name}\n{public_key.lower()}".encode()).hexdigest()

    def node_id_for(self, name, public_key):
        # Readable in logs, yet safe to print: only the name's harmless characters survive.
        readable = re.sub(r"[^A-Za-z0-9_.-]", "_", name)[:32] or "node"
        return f"{readable}-{self.digest(name, public_key)[:8]}"

    def node_with_key(self, public_key):
        for node in self.nodes.values():
            if node.public_key == public_key:
                return node
        return None

    def allocate_address(self, name):
        used = {node.ip for node in self.nodes.values()}
        kept = self.addresses.get(name)
        if kept is not None and kept not in used:
            return kept
        # A new name (or one whose address went to another node meanwhile) gets a host no
        # other name holds. It starts at a host chosen by the name alone, so that without an
        # address file a restarted controller mostly hands out the same addresses whatever
        # the order in which the agents come back.
        first = 1
        count = self.network.num_addresses - (2 if self.network.version == 4 else 1)
        if self.network.version == 4 and self.network.prefixlen >= 31:
            first, count = 0, self.network.num_addresses
        held = set(self.addresses.values())
        start = int(hashlib.sha256(name.encode()).hexdigest(), 16) % count
        fallback = None
        for step in range(min(count, 1 << 20)):
            candidate = self.network.network_address + first + (start + step) % count
            if candidate in used:
                continue
            if candidate not in held:
                return self.keep_address(name, candidate)
            fallback = fallback or candidate
        if fallback is None:
            return None
        # Every free host is some absent name's: the network is full of names, and the one
        # that is away gives its address up rather than the new node being refused.
        for other, address in list(self.addresses.items()):
            if address == fallback:
                del self.addresses[other]
                log(f"address {address} of absent node {other!r} goes to {name!r}")
        return self.keep_address(name, fallback)

    def keep_address(self, name, address):
        self.addresses[name] = address
        if self.address_file:
            try:
                save_addresses(self.address_file, self.addresses)
            except OSError as err:
                log(f"cannot keep addresses in {self.address_file}: {err}")
        return address

    # --- what the agents are told ------------------------------------------------------------

    def peers_for(self, node):
        return [other.peer_entry() for other in self.nodes.values() if other is not node]

    def subnet_routes(self):
        return [
            {"node_id": n.node_id, "node_name": n.name, "subnets": n.subnets, "active": n.route_active}
            for n in self.nodes.values()
            if n.is_subnet_router and n.subnets
        ]

    async def send(self, node, text):
        conn = node.conn
        if conn is None:
            return
        try:
            await conn.send(text)
        except websockets.ConnectionClosed:
            pass  # its handler notices and logs the disconnect

    async def broadcast_state(self):
        """Every connected node gets its peer list and the routes: at once when none went out
        within --coalesce, else once that time is up, with whatever happened meanwhile.
        Registrations come in waves (a fleet starting, a restarted controller): one list per
        node and registration would be N lists of N peers each time, N^3 for the wave."""
        self.state_changed = True
        if self.broadcaster is None:
            self.broadcaster = asyncio.get_running_loop().create_task(self.broadcast_waves())

    async def broadcast_waves(self):
        try:
            while self.state_changed:
                self.state_changed = False
                await self.broadcast_now()
                if self.coalesce > 0:
                    await asyncio.sleep(self.coalesce)
        finally:
            self.broadcaster = None

    async def broadcast_now(self):
        routes = envelope("subnet_update", {"subnet_routes": self.subnet_routes()})
        for node in list(self.nodes.values()):
            if node.conn is None:
                continue
            await self.send(node, envelope("peers", self.peers_for(node)))
            await self.send(node, routes)
        log(f"sent peers and subnet_update to {sum(n.conn is not None for n in self.nodes.values())} connected nodes")

    async def broadcast_routes(self):
        routes = envelope("subnet_update", {"subnet_routes": self.subnet_routes()})
        for node in list(self.nodes.values()):
            await self.send(node, routes)
        log(f"sent subnet_update to {sum(n.conn is not None for n in self.nodes.values())} connected nodes")

    # --- events -------------------------------------------------------------------------------

    async def register(self, conn, payload):
        if not isinstance(payload, dict):
            return await self.refuse(conn, "register payload is not an object")
        name = payload.get("node_name")
        key = payload.get("public_key")
        if not isinstance(name, str) or not name:
            return await self.refuse(conn, "node_name missing")
        if not isinstance(key, str) or not PUBLIC_KEY_PATTERN.fullmatch(key):
            return await self.refuse(conn, "public_key is not 64 hexadecimal digits")
        key = key.lower()
        is_router = payload.get("is_subnet_router") is True
        subnets = []
        for text in payload.get("subnets") or []:
            try:
                prefix = str(ipaddress.ip_network(text, strict=False))
            except (TypeError, ValueError):
                log(f"node {name!r}: ignoring invalid subnet {text!r}")
                continue
            if prefix not in subnets:
                subnets.append(prefix)

        # A key the controller has seen before (an agent that keeps its key across restarts)
        # gets its node ID and address back, also under a new name: one key is one node.
        returning = self.node_with_key(key)
        node_id = returning.node_id if returning else self.node_id_for(name, key)
        for other in list(self.nodes.values()):
            if other.name == name and other.node_id != node_id:
                await self.forget(other, f"replaced by {node_id} (same name, new key)")
        if returning and returning.name != name:
            log(f"node {node_id} is now called {name!r} (was {returning.name!r})")
            returning.name = name

        node = self.nodes.get(node_id)
        if node is None:
            ip = self.allocate_address(name)
            if ip is None:
                return await self.refuse(conn, "overlay network is full")
            node = Node(node_id, name, key, ip)
            self.nodes[node_id] = node
        elif node.conn is not None and node.conn is not conn:
            log(f"node {node_id}: new connection replaces the previous one")
            # Not awaited: a previous connection that went dead (its NAT took a new address)
            # would hold this registration up for the whole close timeout.
            closing = asyncio.get_running_loop().create_task(node.conn.close(1000, "replaced by a new connection"))
            self.closing.add(closing)  # the loop keeps only a weak reference
            closing.add_done_callback(self.closing.discard)
        if node.grace_timer is not None:
            node.grace_timer.cancel()
            node.grace_timer = None
        if node.forget_timer is not None:
            node.forget_timer.cancel()
            node.forget_timer = None
        node.conn = conn
        node.is_subnet_router = is_router
        node.subnets = subnets if is_router else []
        node.endpoint = (advertised_endpoint(payload.get("endpoint"))
                         or endpoint_text(conn.remote_address[0], self.wg_port))
        node.last_seen = time.monotonic()
        node.route_active = bool(node.subnets)
        router = f", subnet router for {' '.join(node.subnets)}" if node.subnets else ""
        log(f"registered {node_id} ({name!r}) at {node.ip}, endpoint {node.endpoint}{router}")

        reply = {
            "node_id": node_id,
            "ip": str(node.ip),
            "network": str(self.network),
            "peers": self.peers_for(node),
            "subnet_routes": self.subnet_routes(),
        }
        await self.send(node, envelope("register", reply))
        await self.broadcast_state()
        return node

    async def refuse(self, conn, reason):
        log(f"refused registration from {conn.remote_address[0]}: {reason}")
        await conn.close(1008, reason)
        return None

    async def forget(self, node, reason):
        del self.nodes[node.node_id]
        for timer in (node.grace_timer, node.forget_timer):
            if timer is not None and timer is not asyncio.current_task():
                timer.cancel()
        log(f"forgot {node.node_id}: {reason}")
        if node.conn is not None:
            conn, node.conn = node.conn, None
            await conn.close(1000, "replaced")

    async def update(self, node, payload):
        node_id = payload.get("node_id") if isinstance(payload, dict) else None
        if node is None or node_id != node.node_id:
            log(f"update for unknown node {node_id!r}")
            return
        node.last_seen = time.monotonic()
        log(f"update from {node.node_id}")
        endpoint = advertised_endpoint(payload.get("endpoint"))
        if endpoint and endpoint != node.endpoint:
            node.endpoint = endpoint
            log(f"node {node.node_id} now advertises endpoint {endpoint}")
            await self.broadcast_state()

    def disconnected(self, node, conn):
        if node is None or node.conn is not conn or self.nodes.get(node.node_id) is not node:
            return
        node.conn = None
        log(f"disconnected {node.node_id} ({conn.close_code or 1006})")
        if node.route_active:
            node.grace_timer = asyncio.get_running_loop().create_task(self.expire(node))
        if self.forget_after is not None:
            node.forget_timer = asyncio.get_running_loop().create_task(self.forget_later(node))

    async def expire(self, node):
        await asyncio.sleep(self.grace)
        node.grace_timer = None
        if node.conn is not None or self.nodes.get(node.node_id) is not node:
            return
        node.route_active = False
        log(f"subnet route of {node.node_id} inactive after {self.grace:g}s offline")
        await self.broadcast_routes()

    async def forget_later(self, node):
        await asyncio.sleep(self.forget_after)
        node.forget_timer = None
        if node.conn is not None or self.nodes.get(node.node_id) is not node:
            return
        await self.forget(node, f"disconnected for {self.forget_after:g}s")
        # The others' lists lose it now, and agents that prune remove the peer.
        await self.broadcast_state()
        if node.is_subnet_router and node.subnets:
            await self.broadcast_routes()

    # --- the connection -----------------------------------------------------------------------

    async def serve_connection(self, conn):
        peer = conn.remote_address[0]
        log(f"connection from {peer}")
        node = None
        try:
            async for raw in conn:
                try:
                    text = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw
                    message = json.loads(text)
                except ValueError as err:
                    log(f"bad message from {peer}: {err}")
                    continue
                kind = message.get("type") if isinstance(message, dict) else None
                payload = message.get("payload") if isinstance(message, dict) else None
                if kind == "register":
                    node = await self.register(conn, payload) or node
                elif kind == "update":
                    await self.update(node, payload)
                else:
                    log(f"unknown message type {kind!r} from {peer}")
        except websockets.ConnectionClosed:
            pass
        finally:
            if node is None:
                log(f"connection from {peer} closed before registering")
            self.disconnected(node, conn)


def load_addresses(path, network):
    """name -> address from the address file; a missing file is an empty one. Entries outside
    the network (the file of another run) or a second name on one address are left out."""
    try:
        with open(path) as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as err:
        raise SystemExit(f"cannot read the address file {path}: {err}")
    entries = data.get("addresses") if isinstance(data, dict) else None
    if not isinstance(entries, dict):
        raise SystemExit(f"cannot read the address file {path}: no \"addresses\" object")
    addresses, taken = {}, set()
    for name, text in entries.items():
        try:
            address = ipaddress.ip_address(text)
        except (TypeError, ValueError):
            log(f"address file: ignoring {name!r}: {text!r} is no address")
            continue
        if address not in network or address in taken:
            log(f"address file: ignoring {name!r}: {address} is outside {network} or taken")
            continue
        addresses[name] = address
        taken.add(address)
    log(f"kept addresses of {len(addresses)} names from {path}")
    return addresses


def save_addresses(path, addresses):
    """Replaces the address file whole: a crash leaves the old file or the new one."""
    directory = os.path.dirname(os.path.abspath(path))
    temporary = f"{path}.tmp.{os.getpid()}"
    text = json.dumps({"addresses": {name: str(address) for name, address in addresses.items()}},
                      indent=1, sort_keys=True)
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, (text + "\n").encode())
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, path)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def parse_duration(text):
    """Seconds, bare or with one unit: 90, 90s, 5m, 1h, 0.5s."""
    match = re.fullmatch(r"(\d+(?:\.\d+)?)([smh]?)", text.strip())
    if not match:
        raise argparse.ArgumentTypeError(f"expected a duration (90, 90s, 5m, 1h), got {text!r}")
    return float(match.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[match.group(2)]


def only_ws_path(path, _headers):
    if urllib.parse.urlsplit(path).path != "/ws":
        log(f"rejected request for {path!r}: only /ws is served")
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"only /ws is served\n"
    return None


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not 0 <= int(port) < 65536:
        raise argparse.ArgumentTypeError(f"expected host:port, got {text!r}")
    host = host.strip("[]") or None  # empty host: every address
    return host, int(port)


def parse_network(text):
    try:
        return ipaddress.ip_network(text, strict=True)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err))


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Development controller for wgnode: registers agents, hands out overlay "
        "addresses and tells every agent its WireGuard peers and the mesh's subnet routes. "
        "Keeps no state on disk but the address file, when given.")
    parser.add_argument("--listen", type=parse_listen, default=("0.0.0.0", 8080), metavar="HOST:PORT",
                        help="address to serve the WebSocket on, at path /ws (default 0.0.0.0:8080)")
    parser.add_argument("--network", type=parse_network, default=ipaddress.ip_network("10.100.0.0/24"),
                        help="overlay network the addresses come from (default 10.100.0.0/24; "
                        "agents put their address in a /24)")
    parser.add_argument("--wg-port", type=int, default=51820, metavar="PORT",
                        help="WireGuard port of every node that advertises no endpoint of its own; "
                        "such a node's endpoint is the address its WebSocket came from plus this "
                        "port (default 51820)")
    parser.add_argument("--grace", type=float, default=5.0, metavar="SECONDS",
                        help="how long a disconnected subnet router's routes stay active (default 5)")
    parser.add_argument("--address-file", metavar="FILE",
                        help="keep every node name's overlay address in this file (JSON, replaced "
                        "atomically, read at start), so a name keeps its address across restarts "
                        "and no two names ever share one (default: addresses live in memory)")
    parser.add_argument("--forget-after", type=parse_duration, metavar="DURATION",
                        help="drop a node from the peer lists once it has been disconnected this "
                        "long (90, 90s, 5m, 1h), so agents that prune remove it (default: never)")
    parser.add_argument("--coalesce", type=parse_duration, default=0.2, metavar="DURATION",
                        help="after sending every node its peer list, wait this long before the "
                        "next round, so a wave of registrations costs a few rounds instead of one "
                        "per registration (default 0.2s; 0 sends a round for every change)")
    parser.add_argument("--tls-cert", metavar="FILE",
                        help="serve wss:// with this certificate chain (PEM); needs --tls-key")
    parser.add_argument("--tls-key", metavar="FILE", help="the private key of --tls-cert (PEM)")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return args


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


async def main(argv):
    args = parse_args(argv)
    controller = Controller(args.network, args.wg_port, args.grace, args.address_file, args.forget_after,
                            args.coalesce)
    stop = asyncio.get_running_loop().create_future()
    for signum in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set_result, None)
    host, port = args.listen
    context = tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
    async with websockets.serve(controller.serve_connection, host, port,
                                process_request=only_ws_path, ssl=context) as server:
        port = server.sockets[0].getsockname()[1]  # the one chosen when asked for port 0
        scheme = "wss" if context else "ws"
        log(f"listening on {scheme}://{host or '*'}:{port}/ws, network {args.network}, "
            f"WireGuard port {args.wg_port}, grace {args.grace:g}s"
            + (f", forget after {args.forget_after:g}s" if args.forget_after is not None else ""))
        await stop
    log("stopped")


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except (OSError, ssl.SSLError) as err:
        log(f"cannot listen: {err}")
        sys.exit(1)
