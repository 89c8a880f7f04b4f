"""The development controller against real WebSocket clients on loopback: the exact messages
an agent relies on, identities that survive a controller restart or come back with a kept
key, the grace period of a subnet router that goes away, and what it refuses; addresses kept
in a file across restarts whatever the order the agents come back in, nodes forgotten after
--forget-after, and a wave of registrations answered with a few rounds of lists."""

import asyncio
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import websockets

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CONTROLLER = os.path.join(SOURCE_DIR, "tools", "controller", "controller.py")
KEY_A = "ab" * 32
KEY_R = "cd" * 32
KEY_R2 = "ef" * 32
GRACE = 1.0


class ControllerProcess:
    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", CONTROLLER, "--listen", "127.0.0.1:0", "--grace", str(GRACE), "--wg-port", "51999",
             *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._collect, daemon=True).start()
        line = self.wait_for("listening on ws://127.0.0.1:")
        self.port = int(line.split("ws://127.0.0.1:")[1].split("/")[0])

    def _collect(self):
        for line in self.proc.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"controller never logged {text!r}; log:\n" + "\n".join(self.lines))
                self.changed.wait(left)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


async def receive(conn, kind, timeout=5):
    """Next message of the given type; other types in between are skipped."""
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await asyncio.wait_for(conn.recv(), max(0.01, deadline - time.monotonic())))
        check(list(message) == ["type", "payload"], f"envelope keys {list(message)}")
        if message["type"] == kind:
            return message["payload"]


async def register(port, name, key, subnets=None, endpoint=None):
    conn = await websockets.connect(f"ws://127.0.0.1:{port}/ws")
    payload = {"node_name": name, "public_key": key, "is_subnet_router": bool(subnets)}
    if endpoint is not None:
        payload["endpoint"] = endpoint
    if subnets:
        payload["subnets"] = subnets
    await conn.send(json.dumps({"type": "register", "payload": payload}))
    reply = await receive(conn, "register")
    # The registrant is also part of the broadcast that follows every registration.
    check((await receive(conn, "peers")) == reply["peers"], "peers after the reply differ from the reply's")
    check((await receive(conn, "subnet_update"))["subnet_routes"] == reply["subnet_routes"], "subnet update")
    return conn, reply


async def scenario(ctl):
    # Only /ws is served.
    try:
        await websockets.connect(f"ws://127.0.0.1:{ctl.port}/other")
        raise AssertionError("a path other than /ws was accepted")
    except websockets.InvalidStatusCode as err:
        check(err.status_code == 404, f"other path answered {err.status_code}")

    # A registration that no agent could use is refused with a reason.
    conn = await websockets.connect(f"ws://127.0.0.1:{ctl.port}/ws")
    await conn.send(json.dumps({"type": "register", "payload": {"node_name": "x", "public_key": "12"}}))
    await conn.wait_closed()
    check(conn.close_code == 1008, f"bad key closed with {conn.close_code}")

    a, reply_a = await register(ctl.port, "a", KEY_A)
    check(list(reply_a) == ["node_id", "ip", "network", "peers", "subnet_routes"], f"reply keys {list(reply_a)}")
    check(reply_a["network"] == "10.100.0.0/24" and reply_a["ip"].startswith("10.100.0."), reply_a)
    check(reply_a["peers"] == [] and reply_a["subnet_routes"] == [], reply_a)

    # The router's texts are normalised; one that is no prefix is dropped.
    r, reply_r = await register(ctl.port, "r", KEY_R, ["192.168.50.7/24", "bad", "192.168.50.0/24"])
    route = {"node_id": reply_r["node_id"], "node_name": "r", "subnets": ["192.168.50.0/24"], "active": True}
    check(reply_r["peers"] == [{"public_key": KEY_A, "allowed_ips": [reply_a["ip"] + "/32"],
                                "endpoint": "127.0.0.1:51999", "keep_alive": 25, "is_subnet_router": False}],
          f"router's peers {reply_r['peers']}")
    check(reply_r["subnet_routes"] == [route], f"router's subnet routes {reply_r['subnet_routes']}")
    check(reply_r["ip"] != reply_a["ip"], "two nodes got one address")

    # Every connected node hears about the newcomer.
    peers = await receive(a, "peers")
    check(peers == [{"public_key": KEY_R, "allowed_ips": [reply_r["ip"] + "/32", "192.168.50.0/24"],
                     "endpoint": "127.0.0.1:51999", "keep_alive": 25, "is_subnet_router": True,
                     "subnets": ["192.168.50.0/24"]}], f"a's peers {peers}")
    check((await receive(a, "subnet_update")) == {"subnet_routes": [route]}, "a's subnet update")

    await a.send(json.dumps({"type": "update", "payload": {"node_id": reply_a["node_id"]}}))
    ctl.wait_for(f"update from {reply_a['node_id']}")

    # The router goes away: its route stays active for the grace period, then turns inactive.
    gone = time.monotonic()
    await r.close()
    update = await receive(a, "subnet_update", timeout=GRACE + 5)
    waited = time.monotonic() - gone
    check(update == {"subnet_routes": [dict(route, active=False)]}, f"after grace {update}")
    check(waited >= GRACE * 0.9, f"route turned inactive after {waited:.2f}s, before the grace of {GRACE}s")

    # The same host back with a new key replaces the old node of that name. An endpoint it
    # advertises is what the others get; one that is no plain host:port is not passed on.
    r2, reply_r2 = await register(ctl.port, "r", KEY_R2, ["192.168.50.0/24"], endpoint="[fd00:0::9]:51900")
    check([p["public_key"] for p in reply_r2["peers"]] == [KEY_A], f"restarted router's peers {reply_r2['peers']}")
    peers = await receive(a, "peers")
    check([(p["public_key"], p["endpoint"]) for p in peers] == [(KEY_R2, "[fd00::9]:51900")],
          f"a still lists a replaced node, or not its advertised endpoint: {peers}")
    check((await receive(a, "subnet_update"))["subnet_routes"][0]["active"] is True, "route active again")

    # An update that advertises a new endpoint reaches the others; a malformed one changes nothing.
    for advertised, expected in (("r.example:51901", "r.example:51901"), ("r.example:0", "r.example:51901"),
                                 ("host name:1", "r.example:51901"), ("192.0.2.1:51902", "192.0.2.1:51902")):
        await r2.send(json.dumps({"type": "update", "payload": {"node_id": reply_r2["node_id"], "endpoint": advertised}}))
        ctl.wait_for(f"update from {reply_r2['node_id']}")
        if advertised != expected:
            continue
        peers = await receive(a, "peers")
        check([p["endpoint"] for p in peers] == [expected], f"after advertising {advertised!r}: {peers}")

    # A malformed endpoint in a registration falls back to the source address and --wg-port.
    b, reply_b = await register(ctl.port, "b", "12" * 32, endpoint="-x:1")
    listed = await receive(a, "peers")
    peers = {p["public_key"]: p["endpoint"] for p in listed}
    check(peers.get("12" * 32) == "127.0.0.1:51999", f"malformed advertised endpoint was passed on: {peers}")
    await b.close()

    # An agent that keeps its key restarts as the same node: its ID and address come back and
    # the others' peer lists stay exactly as they were. Under a new name it is still one node.
    for name in ("b", "b-renamed"):
        b, again = await register(ctl.port, name, "12" * 32)
        check((again["node_id"], again["ip"]) == (reply_b["node_id"], reply_b["ip"]),
              f"returning key as {name!r}: {reply_b['node_id']} at {reply_b['ip']}, then {again}")
        check((await receive(a, "peers")) == listed, f"a's peers changed when {name!r} came back")
        await b.close()
    ctl.wait_for(f"node {reply_b['node_id']} is now called 'b-renamed' (was 'b')")
    for conn in (a, r2):
        await conn.close()
    return reply_a


async def reregister(ctl, reply_a):
    a, again = await register(ctl.port, "a", KEY_A)
    check((again["node_id"], again["ip"]) == (reply_a["node_id"], reply_a["ip"]),
          f"identity changed over a controller restart: {reply_a} then {again}")
    await a.close()


def colliding_names(hosts):
    """Two node names whose hash picks the same first host in a network of `hosts` hosts."""
    seen = {}
    for i in range(1000):
        name = f"n{i}"
        start = int(hashlib.sha256(name.encode()).hexdigest(), 16) % hosts
        if start in seen:
            return seen[start], name
        seen[start] = name
    raise AssertionError("no two names collide")


async def addresses_across_restarts(directory):
    """Two names that collide in the hash come back to a restarted controller in the other
    order: each keeps its own address. Without the file the second would take the first's."""
    path = os.path.join(directory, "addresses.json")
    first, second = colliding_names(6)  # a /29 has six hosts
    ctl = ControllerProcess("--network", "10.100.0.0/29", "--address-file", path)
    try:
        one, reply1 = await register(ctl.port, first, "01" * 32)
        two, reply2 = await register(ctl.port, second, "02" * 32)
        check(reply1["ip"] != reply2["ip"], f"{first} and {second} share {reply1['ip']}")
        for conn in (one, two):
            await conn.close()
    finally:
        ctl.stop()
    check(oct(os.stat(path).st_mode & 0o777) == "0o600", f"address file mode {oct(os.stat(path).st_mode)}")
    with open(path) as f:
        kept = json.load(f)["addresses"]
    check(kept == {first: reply1["ip"], second: reply2["ip"]}, f"address file holds {kept}")
    check(not [n for n in os.listdir(directory) if n != "addresses.json"], f"left over: {os.listdir(directory)}")

    ctl = ControllerProcess("--network", "10.100.0.0/29", "--address-file", path)
    try:
        ctl.wait_for(f"kept addresses of 2 names from {path}")
        # The other order, and new keys (agents without a state directory): the name decides.
        two, again2 = await register(ctl.port, second, "12" * 32)
        one, again1 = await register(ctl.port, first, "11" * 32)
        check((again1["ip"], again2["ip"]) == (reply1["ip"], reply2["ip"]),
              f"addresses moved over a restart: {first} {reply1['ip']} -> {again1['ip']}, "
              f"{second} {reply2['ip']} -> {again2['ip']}")
        # A new name never gets a kept name's address while free ones remain.
        taken = {reply1["ip"], reply2["ip"]}
        conns = [one, two]
        for i in range(4):
            conn, reply = await register(ctl.port, f"new{i}", f"{i + 0x30:02x}" * 32)
            check(reply["ip"] not in taken, f"new{i} got {reply['ip']}, already taken")
            taken.add(reply["ip"])
            conns.append(conn)
        for conn in conns:
            await conn.close()
    finally:
        ctl.stop()


async def forget_after():
    """A node gone for --forget-after leaves the others' lists; one back in time stays."""
    ctl = ControllerProcess("--forget-after", "1s")
    try:
        a, _ = await register(ctl.port, "a", KEY_A)
        b, reply_b = await register(ctl.port, "b", KEY_R)
        await receive(a, "peers")
        # Back within the second: still the same node, never forgotten.
        await b.close()
        await asyncio.sleep(0.3)
        b, _ = await register(ctl.port, "b", KEY_R)
        await receive(a, "peers")
        await asyncio.sleep(1.2)
        check(not any("forgot" in line for line in ctl.lines), f"a node back in time was forgotten: {ctl.lines}")
        gone = time.monotonic()
        await b.close()
        peers = await receive(a, "peers", timeout=5)
        waited = time.monotonic() - gone
        check(peers == [], f"a still lists the forgotten b: {peers}")
        check(waited >= 0.9, f"b forgotten after {waited:.2f}s, before --forget-after")
        ctl.wait_for(f"forgot {reply_b['node_id']}: disconnected for 1s")
        # Forgotten, it comes back as a node the others learn again.
        b, _ = await register(ctl.port, "b", KEY_R)
        check([p["public_key"] for p in await receive(a, "peers")] == [KEY_R], "b not listed again")
        for conn in (a, b):
            await conn.close()
    finally:
        ctl.stop()


async def wave(coalesce, nodes=30):
    """nodes agents register at once (a fleet's start, a restarted controller); the first of
    them counts the peer lists it gets until it holds every other. One list per registration
    would be nodes lists of up to nodes peers for every agent."""
    ctl = ControllerProcess(*(["--coalesce", coalesce] if coalesce else []))
    try:
        first, _ = await register(ctl.port, "w0", f"{0x40:02x}" * 32)

        async def join(i):
            conn = await websockets.connect(f"ws://127.0.0.1:{ctl.port}/ws")
            await conn.send(json.dumps({"type": "register", "payload": {
                "node_name": f"w{i}", "public_key": f"{0x40 + i:02x}" * 32, "is_subnet_router": False}}))
            return conn
        conns = await asyncio.gather(*(join(i) for i in range(1, nodes)))
        lists = 0
        while True:
            peers = await receive(first, "peers", timeout=10)
            lists += 1
            if len(peers) == nodes - 1:
                break
        for conn in [first, *conns]:
            await conn.close()
        return lists
    finally:
        ctl.stop()


def main():
    # A wave of registrations costs a few rounds of lists, not one per registration.
    coalesced = asyncio.run(wave("0.2s"))
    check(coalesced <= 6, f"{coalesced} peer lists for a wave of 29 registrations")
    with tempfile.TemporaryDirectory() as directory:
        asyncio.run(addresses_across_restarts(directory))
    asyncio.run(forget_after())
    ctl = ControllerProcess()
    try:
        reply_a = asyncio.run(scenario(ctl))
    finally:
        ctl.stop()
    ctl = ControllerProcess()
    try:
        asyncio.run(reregister(ctl, reply_a))
    finally:
        ctl.stop()
    print("controller: all checks passed")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as err:
        print(f"FAIL: {err}", file=sys.stderr)
        sys.exit(1)
