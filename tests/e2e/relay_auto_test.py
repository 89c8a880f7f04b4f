"""WGNODE_RELAY=auto: a node relays while STUN shows a NAT that maps per destination or no STUN
server answers over UDP, and leaves the relay once the servers answer and agree.

tools/mesh/nat.py's topology with two NATed nodes, both with two STUN servers (asked every 2 s)
and WGNODE_RELAY=auto: b behind a NAT that masquerades with `random` (per destination); a behind
a home router that, at first, drops every UDP packet to port 3478 (STUN and TURN over UDP), so
a's relay goes over TCP (`?transport=tcp`). Checked: b relays because its NAT maps per
destination, a because no STUN server answers; both advertise their relayed addresses and ping
each other through loopback endpoints. Then the router lets UDP through: a finds its endpoint,
advertises it, releases its allocation (coturn closes the relayed socket) and puts its peers'
endpoints back; b, still relayed, reaches it there, and the ping goes on.

Needs root, wireguard-go, wg, ip, nft, ping and coturn. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import os
import re
import sys

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402
import nat  # noqa: E402
from nat import check, step, lines, advertised, status  # noqa: E402

PASSWORD = "correct horse battery"
SERVER = f"turn:{nat.CONTROLLER}:{nat.STUN_PORT}"
RELAYED = re.compile(rf"^{re.escape(nat.CONTROLLER)}:(49\d\d\d)$")
NODES = [("a", f"{nat.NET_PREFIX}.11", 1, 51821, False), ("b", f"{nat.NET_PREFIX}.12", 2, 51822, True)]







BLOCK_UDP = ("table inet block {\n\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n"
             "\t\tudp dport 3478 drop\n\t}\n}\n")


def scenario(world):
    a, b = world.nodes["a"], world.nodes["b"]
    block = os.path.join(world.run_dir, "block-udp.nft")
    with open(block, "w") as f:
        f.write(BLOCK_UDP)
    a.nat_exec("nft", "-f", block)
    world.start_servers(turn_users={"node-a": PASSWORD, "node-b": PASSWORD})
    servers = {a: SERVER + "?transport=tcp", b: SERVER}
    for node in (a, b):
        path = os.path.join(world.run_dir, f"relay-password-{node.name}")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(PASSWORD + "\n")
        node.extra_settings = {"WGNODE_RELAY_SERVER": servers[node], "WGNODE_RELAY_USER": f"node-{node.name}",
                               "WGNODE_RELAY_PASSWORD_FILE": path, "WGNODE_STATUS": "true"}
        world.start_agent(node)

    step("b relays for its per-destination NAT, a for its silent STUN servers; both advertise the relayed address")
    for node in (a, b):
        m.wait_until(f"{node.name} to register", lambda node=node: world.overlay_address(node), 20)
        m.wait_until(f"{node.name} to advertise a relayed address",
                     lambda node=node: RELAYED.match(advertised(world, node) or ""), 15)
    check(lines(b, f"Relay: this NAT maps per destination: relaying through {SERVER}"),
          f"b did not relay for its NAT:\n{b.agent.log()}")
    check(lines(a, f"Relay: no STUN server answered over UDP: relaying through {servers[a]}"),
          f"a did not relay for its silent STUN servers:\n{a.agent.log()}")
    address_a, address_b = world.overlay_address(a), world.overlay_address(b)
    check(nat.wait_ping(a, address_b, 30), "a cannot ping b through the relay")
    check(nat.wait_ping(b, address_a, 10), "b cannot ping a through the relay")
    for node, other in ((a, b), (b, a)):
        endpoint, _ = world.peer_endpoint(node, other)
        check(endpoint.startswith("127.0.0.1:"), f"{node.name}'s peer {other.name} is at {endpoint}, not relayed")
    relayed_a, relayed_b = advertised(world, a), advertised(world, b)

    def coturn_ports():
        return m.run("ip", "netns", "exec", world.net, "ss", "-Hnul").stdout
    check(f"{relayed_a} " in coturn_ports(), f"coturn holds no socket for a's allocation {relayed_a}")

    step("the router lets UDP through: a finds its endpoint and leaves the relay")
    a.nat_exec("nft", "delete", "table", "inet", "block")
    m.wait_until("a to find its endpoint and leave the relay",
                 lambda: lines(a, f"Relay: STUN found endpoint {a.endpoint}: leaving the relay"), 20)
    m.wait_until("a to advertise its own endpoint", lambda: advertised(world, a) == a.endpoint, 10)
    m.wait_until("coturn to close a's allocation", lambda: f"{relayed_a} " not in coturn_ports(), 5)
    check(f"{relayed_b} " in coturn_ports(), "coturn closed b's allocation too")
    shown = status(a)
    check(shown and shown["relay"]["relaying"] is False and shown["relay"]["relayed"] is None,
          f"a's status relay object: {shown and shown.get('relay')}")
    # a's peer b back at the endpoint b advertises, its relayed address: a's side of the path is direct.
    m.wait_until("a's peer b back at b's advertised endpoint", lambda: world.peer_endpoint(a, b)[0] == relayed_b, 10)
    check(nat.wait_ping(a, address_b, 30), "a cannot ping b after leaving the relay")
    check(nat.wait_ping(b, address_a, 10), "b cannot ping a after a left the relay")
    paths = {p["public_key"]: p["path"] for p in status(a)["peers"]}
    check(set(paths.values()) == {"direct"}, f"a's peers' paths after leaving: {paths}")
    check(world.peer_endpoint(b, a)[0].startswith("127.0.0.1:"), "b stopped relaying")


def main():
    code, _ = nat.run_test("relay-auto", SOURCE_DIR, scenario, stun_interval=2, nodes=NODES)
    if code:
        return code
    print("relay auto: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
