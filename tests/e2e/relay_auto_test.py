"""WGNODE_RELAY=auto: a node relays while STUN shows a NAT that maps per destination or no STUN
server answers over UDP, and leaves the relay once the servers answer and agree.

tools/mesh/nat.py's topology with two NATed nodes, both with two STUN servers (asked every 2 s)
and WGNODE_RELAY=auto: b behind a NAT that masquerades with `random` (per destination); a behind
a home router that, at first, drops every UDP packet to port 3478 (STUN and TURN over UDP), so
a's relay goes over TCP (`?transport=tcp`). Checked: b relays because its NAT maps per
destination, a because no STUN server answers; both advertise their relayed addresses and ping
each other through loopback endpoints. Then the router lets UDP through: a finds its endpoint,
advertises it, releases its allocation (coturn closes the relayed socket) and puts its peers'
endpoints back; b, still relayed, reaches it there, and the ping goes on. Last, a is restarted
with WGNODE_RELAY=always (relayed though UDP passes), then with its relay taken away by the setting
(WGNODE_RELAY=never): it allocates nothing and is direct at once.

Third, node t, whose own namespace lets nothing out but TCP to the relay's TLS port and the
controller (no UDP at all, so no STUN), relays through `turns:` (coturn with a certificate from a
CA made for the run, which t trusts through SSL_CERT_FILE, as the controller's wss:// would).
Started first with another CA, it says the certificate's refusal in the controller's words, once
however often it retries, and stays up; started again with the right CA it allocates over TLS and
pings b through the relay.

Needs root, wireguard-go, wg, ip, nft, ping, openssl and coturn. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import os
import re
import sys
import time

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402
import nat  # noqa: E402
from nat import check, step, lines, advertised, status  # noqa: E402

PASSWORD = "correct horse battery"
SERVER = f"turn:{nat.CONTROLLER}:{nat.STUN_PORT}"
RELAYED = re.compile(rf"^{re.escape(nat.CONTROLLER)}:(49\d\d\d)$")
TURNS = f"turns:{nat.CONTROLLER}"  # TURN's TLS port, 5349, by default
NODES = [("a", f"{nat.NET_PREFIX}.11", 1, 51821, False), ("b", f"{nat.NET_PREFIX}.12", 2, 51822, True),
         ("t", f"{nat.NET_PREFIX}.14", 4, 51825, False)]







# t's own output: its loopback (WireGuard to the relay's sockets), its tunnel, and TCP to the
# relay's TLS port and the controller; nothing else, no UDP at all.
def only_tcp_to_relay(interface):
    return ("table inet egress {\n\tchain output {\n\t\ttype filter hook output priority filter; policy drop;\n"
            f"\t\toifname {{ \"lo\", \"{interface}\" }} accept\n"
            f"\t\tip daddr {nat.CONTROLLER} tcp dport {{ {nat.TURNS_PORT}, {nat.CONTROLLER_PORT} }} accept\n"
            "\t}\n}\n")


BLOCK_UDP = ("table inet block {\n\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n"
             "\t\tudp dport 3478 drop\n\t}\n}\n")


def scenario(world):
    a, b = world.nodes["a"], world.nodes["b"]
    block = os.path.join(world.run_dir, "block-udp.nft")
    with open(block, "w") as f:
        f.write(BLOCK_UDP)
    a.nat_exec("nft", "-f", block)
    t = world.nodes["t"]
    egress = os.path.join(world.run_dir, "egress-t.nft")
    with open(egress, "w") as f:
        f.write(only_tcp_to_relay(t.interface))
    t.exec("nft", "-f", egress)
    # coturn's certificate, for its address, from a CA made for this run; and another CA.
    os.makedirs(os.path.join(world.run_dir, "ca"))
    os.makedirs(os.path.join(world.run_dir, "other-ca"))
    ca, cert, key = m.make_ca(os.path.join(world.run_dir, "ca"), nat.CONTROLLER)
    other_ca = m.make_ca(os.path.join(world.run_dir, "other-ca"), nat.CONTROLLER)[0]
    world.start_servers(turn_users={"node-a": PASSWORD, "node-b": PASSWORD, "node-t": PASSWORD}, tls=(cert, key))
    servers = {a: SERVER + "?transport=tcp", b: SERVER, t: TURNS}
    for node in (a, b, t):
        path = os.path.join(world.run_dir, f"relay-password-{node.name}")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(PASSWORD + "\n")
        node.extra_settings = {"WGNODE_RELAY_SERVER": servers[node], "WGNODE_RELAY_USER": f"node-{node.name}",
                               "WGNODE_RELAY_PASSWORD_FILE": path, "WGNODE_STATUS": "true"}
    t.extra_settings["SSL_CERT_FILE"] = other_ca
    for node in (a, b, t):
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

    step("t, with no UDP out and a CA that did not sign coturn's certificate: the refusal said once, t up")
    refusal = (f"Relay: relay server {TURNS} connection: "
               "tls: failed to verify certificate: x509: certificate signed by unknown authority; allocating again in 1s")
    m.wait_until("t's refusal of coturn's certificate", lambda: lines(t, "failed to verify certificate"), 20)
    check(lines(t, f"Relay: no STUN server answered over UDP: relaying through {TURNS}"),
          f"t did not relay for its silent STUN servers:\n{t.agent.log()}")
    # Attempts at 1 s, 2 s and 4 s after it: the same refusal, not said again.
    time.sleep(5)
    said = lines(t, "failed to verify certificate")
    check(len(said) == 1 and said[0].endswith(refusal), f"t's refusals: {said}")
    m.wait_until("t to register", lambda: world.overlay_address(t), 10)
    check(t.agent.running() and not lines(t, "Relay: allocated "), f"t's agent:\n{t.agent.log()}")
    check(status(t)["relay"]["last_fault"] == refusal.split("Relay: ")[1].split("; allocating")[0],
          f"t's status relay object: {status(t)['relay']}")

    step("t, trusting the run's CA: allocated over TLS, and the ping to b goes through the relay")
    t.agent.stop()
    t.extra_settings["SSL_CERT_FILE"] = ca
    t.log_path = os.path.join(world.run_dir, "agent-t-trusted.log")
    world.start_agent(t)
    m.wait_until("t to advertise a relayed address", lambda: RELAYED.match(advertised(world, t) or ""), 20)
    allocated = lines(t, "Relay: allocated ")
    check(len(allocated) == 1 and allocated[0].endswith(f"allocated {advertised(world, t)} on {TURNS}"),
          f"t's allocation lines: {allocated}")
    check(not lines(t, "failed to verify"), f"t's log:\n{t.agent.log()}")
    # The controller says it registered t before t has its reply.
    m.wait_until("t to register again", lambda: world.overlay_address(t), 10)
    address_t = world.overlay_address(t)
    check(nat.wait_ping(t, address_b, 30), "t cannot ping b through the relay over TLS")
    check(nat.wait_ping(b, address_t, 10), "b cannot ping t through the relay")
    endpoint, handshake = world.peer_endpoint(t, b)
    check(endpoint.startswith("127.0.0.1:") and handshake > 0, f"t's peer b: {endpoint}, handshake {handshake}")
    # Its only connection to the relay is TLS to 5349.
    sockets = t.exec("ss", "-Hnt", check=False)
    check(any(line.startswith("ESTAB") and f" {nat.CONTROLLER}:{nat.TURNS_PORT} " in f"{line} "
              for line in sockets.stdout.splitlines()),
          f"t has no TLS connection to coturn:\n{sockets.stdout}{sockets.stderr}")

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

    step("a relays by its setting (WGNODE_RELAY=always) though UDP passes; then never: direct at once")
    for mode in ("always", "never"):
        a.agent.stop()
        a.extra_settings["WGNODE_RELAY"] = mode
        a.log_path = os.path.join(world.run_dir, f"agent-a-{mode}.log")
        world.start_agent(a)
        m.wait_until(f"a to register with WGNODE_RELAY={mode}", lambda: world.overlay_address(a), 20)
        address_a = world.overlay_address(a)
        if mode == "always":
            m.wait_until("a to advertise a relayed address", lambda: RELAYED.match(advertised(world, a) or ""), 15)
        else:
            m.wait_until("a to advertise its own endpoint again", lambda: advertised(world, a) == a.endpoint, 10)
            check(not lines(a, "Relay: "), f"a spoke of a relay with WGNODE_RELAY=never:\n{a.agent.log()}")
        check(nat.wait_ping(b, address_a, 30), f"b cannot ping a with WGNODE_RELAY={mode}")
        check(nat.wait_ping(a, address_b, 10), f"a cannot ping b with WGNODE_RELAY={mode}")
        # b's path; a's own earlier registration is still listed, at its own endpoint, for a while.
        peers = status(a)["peers"]
        path_b = [p["path"] for p in peers if f"{address_b}/32" in p["allowed_ips"]]
        check(path_b == ["relayed" if mode == "always" else "direct"],
              f"a's path to b with WGNODE_RELAY={mode}: {path_b}, of {peers}")

def main():
    code, _ = nat.run_test("relay-auto", SOURCE_DIR, scenario, stun_interval=2, nodes=NODES)
    if code:
        return code
    print("relay auto: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
