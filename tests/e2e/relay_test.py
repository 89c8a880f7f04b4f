"""Two nodes behind NATs that map per destination reach each other through a TURN relay.

The topology is tools/mesh/nat.py's with three NATed nodes: a and b behind NATs that
masquerade with `random` (every destination sees another port: no endpoint found by STUN
would work), and w behind one as well. coturn on the "internet" side serves STUN and TURN
with long-term credentials. a and b run with WGNODE_RELAY=always: each allocates at start,
advertises the relayed address, and hands its WireGuard a loopback endpoint per peer. w has
the wrong password: one clear line however often it is retried (with a growing wait), the
password in none, and the agent stays up and registered. With self-heal, a peer removed by hand comes back at
its loopback endpoint. Then coturn restarts: a and b allocate again,
advertise the new addresses, and the ping comes back. Last, a (which keeps its state in
WGNODE_STATE_DIR) restarts while the controller does not answer: its kept map holds the
endpoints the controller gave, not the loopback sockets of the run that ended, and the start
from it puts each peer on a loopback socket of the new relay before any list comes; once the
controller answers, the ping comes back through the relay.

Needs root, wireguard-go, wg, ip, nft, ping and coturn. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import base64
import json
import math
import os
import re
import signal
import sys
import time

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402
import nat  # noqa: E402
from nat import check, step, lines, advertised, status  # noqa: E402

PASSWORD = "correct horse battery"
WRONG = "not the password"
SERVER = f"turn:{nat.CONTROLLER}:{nat.STUN_PORT}"
RELAYED = re.compile(rf"^{re.escape(nat.CONTROLLER)}:(49\d\d\d)$")
NODES = [("a", f"{nat.NET_PREFIX}.11", 1, 51821, True), ("b", f"{nat.NET_PREFIX}.12", 2, 51822, True),
         ("w", f"{nat.NET_PREFIX}.13", 3, 51824, True)]







def write_password(run_dir, name, password, mode=0o600):
    path = os.path.join(run_dir, f"relay-password-{name}-{mode:o}")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with os.fdopen(fd, "w") as f:
        f.write(password + "\n")
    os.chmod(path, mode)
    return path


def coturn_log(world):
    path = os.path.join(world.run_dir, "coturn.log")
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def relayed_ping(world, a, b):
    """a and b ping each other, WireGuard's endpoint for the other being a loopback socket."""
    address_a, address_b = world.overlay_address(a), world.overlay_address(b)
    check(nat.wait_ping(a, address_b, 30), f"a cannot ping b ({address_b}) through the relay")
    check(nat.wait_ping(b, address_a, 10), f"b cannot ping a ({address_a}) through the relay")
    for node, other in ((a, b), (b, a)):
        endpoint, handshake = world.peer_endpoint(node, other)
        check(endpoint and endpoint.startswith("127.0.0.1:") and handshake > 0,
              f"{node.name}'s peer {other.name}: endpoint {endpoint}, handshake {handshake}")


def scenario(world):
    a, b, w = (world.nodes[n] for n in "abw")
    started = time.monotonic()
    world.start_servers(turn_users={"node-a": PASSWORD, "node-b": PASSWORD, "node-w": PASSWORD})

    def relay_settings(node, password_file):
        return {"WGNODE_RELAY_SERVER": SERVER, "WGNODE_RELAY_USER": f"node-{node.name}", "WGNODE_RELAY": "always",
                "WGNODE_STATUS": "true", "WGNODE_METRICS_ADDR": "127.0.0.1:9470",
                "WGNODE_SELF_HEAL": "true", "WGNODE_HEAL_INTERVAL": "2",
                "WGNODE_RELAY_PASSWORD_FILE": password_file}

    step("a password file that others can read is refused: exit 1, before the dial")
    open_file = write_password(world.run_dir, w.name, PASSWORD, mode=0o644)
    w.extra_settings = relay_settings(w, open_file)
    world.start_agent(w)
    code = w.agent.wait(15)
    want = (f"Failed to start client: failed to read the relay password file {open_file}: "
            "is open to group or others (mode 0644, want 0600)")
    check(code == 1 and lines(w, want), f"w with an open password file: exit {code}, log:\n{w.agent.log()}")
    check("Registered with controller" not in w.agent.log(), "w registered with a refused password file")

    for node in (a, b, w):
        node.extra_settings = relay_settings(
            node, write_password(world.run_dir, node.name, WRONG if node is w else PASSWORD))
    state_dir = os.path.join(world.run_dir, "state-a")
    a.extra_settings["WGNODE_STATE_DIR"] = state_dir
    for node in (a, b, w):
        world.start_agent(node)
    w_started = time.monotonic()

    step("each relayed node registers with its relayed address")
    for node in (a, b, w):
        m.wait_until(f"{node.name} to register", lambda node=node: world.overlay_address(node), 20)
    for node in (a, b):
        m.wait_until(f"{node.name} to advertise a relayed address",
                     lambda node=node: RELAYED.match(advertised(world, node) or ""), 15)
        allocated = lines(node, "Relay: allocated ")
        check(len(allocated) == 1 and allocated[0].endswith(f"allocated {advertised(world, node)} on {SERVER}"),
              f"{node.name}'s allocation lines: {allocated}")
    check(advertised(world, a) != advertised(world, b), "a and b advertise the same relayed address")

    step("a and b ping each other through the relay")
    relayed_ping(world, a, b)
    first_ping = time.monotonic() - started

    step("status and metrics show the relay and each peer's path")
    shown = status(a)
    check(shown is not None, "wgnode status -json failed on a")
    relay = shown.get("relay") or {}
    check(relay.get("server") == SERVER and relay.get("relayed") == advertised(world, a)
          and relay.get("state") == "allocated", f"a's status relay object: {relay}")
    key_b = base64.b64decode(b.wg_dump()[0]).hex()  # status shows keys in hex, as the controller has them
    paths = {p.get("public_key"): p.get("path") for p in shown.get("peers", [])}
    check(paths.get(key_b) == "relayed", f"a's peers' paths: {paths}")
    check(PASSWORD not in json.dumps(shown), "a's status shows the password")
    metrics = a.exec("/usr/bin/python3", "-c", "import urllib.request,sys;"
                     "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:9470/metrics').read().decode())",
                     check=False).stdout
    check("wgnode_relay_allocated 1" in metrics, "a's metrics lack wgnode_relay_allocated 1")
    out = re.search(r'wgnode_relay_bytes_total\{direction="out"\} (\d+)', metrics)
    check(out and int(out.group(1)) > 0, "a's metrics count no relayed bytes out")
    check('wgnode_relay_packets_dropped_total{reason="bad_integrity"}' in metrics, "a's metrics lack the drop reasons")
    check(PASSWORD not in metrics, "a's metrics show the password")

    step("self-heal puts a lost relayed peer back with its loopback endpoint, not the advertised one")
    loopback_b = world.peer_endpoint(a, b)[0]
    a.exec("wg", "set", a.interface, "peer", b.wg_dump()[0], "remove")
    m.wait_until("a's self-heal to put peer b back", lambda: world.peer_endpoint(a, b)[0] is not None, 15)
    check(world.peer_endpoint(a, b)[0] == loopback_b,
          f"a's peer b came back at {world.peer_endpoint(a, b)[0]}, not its loopback endpoint {loopback_b}")
    check(nat.wait_ping(a, world.overlay_address(b), 20), "a cannot ping b after self-heal put it back")

    step("the wrong password: one clear line however often retried, a growing wait, the agent up and registered")
    m.wait_until("w's refusal line", lambda: lines(w, "refused the credential"), 10)
    refused = lines(w, "refused the credential")
    check(refused[0].endswith(f'Relay: relay server {SERVER} refused the credential of user "node-w" (401): '
                              "check the user and the password; allocating again in 1s"), f"w's first line: {refused[0]}")
    check(w.agent.running(), "w's agent ended after the refusal")
    time.sleep(4)
    # coturn's word for each signed Allocate it refused: 1 s, 2 s, 4 s, 8 s... apart, never a
    # tight loop; and the agent said it once.
    attempts = [line for line in coturn_log(world).splitlines() if "user node-w credentials are incorrect" in line]
    most = 3 + int(math.log2(time.monotonic() - w_started + 1))
    check(2 <= len(attempts) <= most, f"coturn refused w {len(attempts)} times (at most {most}): {attempts}")
    refused = lines(w, "refused the credential")
    check(len(refused) == 1, f"w said the same refusal {len(refused)} times: {refused}")
    check(w.agent.running() and world.overlay_address(w), "w's agent is not up and registered")
    for node in (a, b, w):
        for secret in (PASSWORD, WRONG):
            check(secret not in node.agent.log(), f"{node.name}'s log shows a password")

    step("coturn restarts: a and b allocate again, advertise it, and the ping comes back")
    before = {node.name: advertised(world, node) for node in (a, b)}
    world.stun.stop()
    restarted = time.monotonic()
    world.start_servers(turn_users={"node-a": PASSWORD, "node-b": PASSWORD, "node-w": PASSWORD}, controller=False)
    for node in (a, b):
        m.wait_until(f"{node.name} to allocate again", lambda node=node: len(lines(node, "Relay: allocated ")) >= 2, 60)
        m.wait_until(f"{node.name} to advertise its new allocation",
                     lambda node=node: advertised(world, node) == lines(node, "Relay: allocated ")[-1].split()[-3], 15)
    relayed_ping(world, a, b)
    recovered = time.monotonic() - restarted

    step("a restarts from its kept map while the controller does not answer: relayed at once, then the ping")
    world.controller.signal(signal.SIGSTOP)
    try:
        a.agent.stop()
        kept = ""
        for name in ("network.json", "network.journal"):
            path = os.path.join(state_dir, name)
            if os.path.exists(path):
                with open(path) as f:
                    kept += f.read()
        check(advertised(world, b) in kept and "127.0.0.1:" not in kept,
              f"a's kept map does not hold b's relayed address {advertised(world, b)} alone:\n{kept}")
        world.start_agent(a)
        m.wait_until("a to apply its kept map", lambda: lines(a, "Applying the kept network map"), 15)

        # The run that ended took its sockets with it: only the new relay's are bound.
        def on_new_socket():
            endpoint = world.peer_endpoint(a, b)[0] or ""
            return endpoint.startswith("127.0.0.1:") and f"{endpoint} " in a.exec("ss", "-Hnua", check=False).stdout
        m.wait_until("a's peer b on a loopback socket of a's new relay", on_new_socket, 10)
        check("Registered with controller" not in a.agent.log().split("Applying the kept network map")[-1],
              "a registered while the controller was stopped")
    finally:
        world.controller.signal(signal.SIGCONT)
    relayed_ping(world, a, b)
    return first_ping, recovered, before


def main():
    code, result = nat.run_test("relay", SOURCE_DIR, scenario, stun_interval=300, nodes=NODES)
    if code:
        return code
    first_ping, recovered, _ = result
    print(f"relay: all checks passed (first relayed ping {first_ping:.1f}s after start; after coturn's "
          f"restart, relayed ping back in {recovered:.1f}s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
