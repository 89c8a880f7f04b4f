"""Nodes behind NATs find their public endpoints with STUN and reach each other directly.

The topology is tools/mesh/nat.py: an "internet" namespace with the development controller
and coturn, two home-router NATs with a node each, a node on the internet side, and a NAT
that maps per destination. Checked: the endpoints the agents discover and advertise, a ping
between the two NATed nodes over a tunnel whose WireGuard endpoints are the NATs' public
addresses, the warning and no endpoint for the per-destination NAT, and a NAT whose public
address changes: the endpoint follows and the ping resumes. The machine's own links and
routes stay as they were.

Needs root, wireguard-go, wg, ip, nft, ping and coturn. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import os
import sys
import time

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402
import nat  # noqa: E402
from nat import check, step, lines  # noqa: E402





def scenario(world):
    a, b, c, s = (world.nodes[n] for n in "abcs")
    started = time.monotonic()
    world.start_servers()
    for node in world.nodes.values():
        world.start_agent(node)

    step("every agent registers; the NATed ones with their NAT's public address")
    for node in world.nodes.values():
        m.wait_until(f"{node.name} to register", lambda node=node: world.overlay_address(node), 20)
    for node in (a, b, c):
        found = lines(node, "via STUN")
        check(found and found[0].endswith(f"Discovered endpoint {node.endpoint} via STUN"),
              f"{node.name} discovered {found}, want {node.endpoint}")
        check(f"endpoint {node.endpoint}" in world.controller.log(),
              f"the controller never saw {node.name} advertise {node.endpoint}")

    step("the per-destination NAT: one warning, no endpoint advertised")
    warned = lines(s, "this NAT maps per destination")
    check(len(warned) == 1, f"s warned {warned}")
    check(not lines(s, "Discovered endpoint"), f"s advertised an endpoint: {lines(s, 'Discovered endpoint')}")
    # With nothing advertised the controller falls back to its guess: the NAT's address and --wg-port.
    registered = [line for line in world.controller.log().splitlines() if "registered s-" in line]
    check(registered and registered[-1].split("endpoint ")[1].startswith(f"{s.public}:{nat.GUESSED_WG_PORT}"),
          f"the controller's view of s: {registered}")

    step("a and b ping each other through the punched tunnel")
    address_a, address_b = world.overlay_address(a), world.overlay_address(b)
    check(nat.wait_ping(a, address_b, 20), f"a cannot ping b ({address_b})")
    check(nat.wait_ping(b, address_a, 10), f"b cannot ping a ({address_a})")
    first_ping = time.monotonic() - started
    # Directly: each side's WireGuard talks to the other NAT's public address (WireGuard never
    # relays, and c's peer entry does not carry b's overlay address).
    endpoint, handshake = world.peer_endpoint(a, b)
    check(endpoint == b.endpoint and handshake > 0, f"a's peer b: endpoint {endpoint}, handshake {handshake}")
    endpoint, handshake = world.peer_endpoint(b, a)
    check(endpoint == a.endpoint and handshake > 0, f"b's peer a: endpoint {endpoint}, handshake {handshake}")
    key_c, _ = c.wg_dump()
    check(f"{address_b}/32" not in a.wg_dump()[1][key_c]["allowed_ips"], "a routes b's address through c")

    step("NAT a's public address changes: the endpoint follows and the ping resumes")
    old = a.endpoint
    moved = time.monotonic()
    world.move_nat(a, f"{nat.NET_PREFIX}.21")
    m.wait_until(f"a to discover {a.endpoint}",
                 lambda: lines(a, f"Discovered endpoint {a.endpoint} via STUN"), 15)
    discovered = time.monotonic() - moved
    m.wait_until(f"b's peer a to move from {old} to {a.endpoint}",
                 lambda: world.peer_endpoint(b, a)[0] == a.endpoint, 20)
    check(nat.wait_ping(a, address_b, 30), "a cannot ping b after its NAT's address changed")
    resumed = time.monotonic() - moved
    check(nat.wait_ping(b, address_a, 10), "b cannot ping a after a's NAT's address changed")
    return first_ping, discovered, resumed


def main():
    code, result = nat.run_test("nat", SOURCE_DIR, scenario, stun_interval=2)
    if code:
        return code
    first_ping, discovered, resumed = result
    print(f"nat: all checks passed (first ping {first_ping:.1f}s after start; after the NAT's address "
          f"changed, endpoint rediscovered in {discovered:.1f}s, ping back in {resumed:.1f}s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
