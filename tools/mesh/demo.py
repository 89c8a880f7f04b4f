"""Brings up a wgnode mesh in network namespaces, shows that it works, and tears it down.

Run through scripts/demo, which installs the dependencies and builds wgnode first."""

import argparse
import os
import re
import signal
import sys
import time

import mesh as m

RUN_DIR = "/run/wgnode-demo"
STATE = os.path.join(RUN_DIR, "state.json")
PREFIX = "wgdemo"
# Node a shows its metrics and health endpoint on the loopback of its namespace.
METRICS_NODE = "a"
METRICS_ADDRESS = "127.0.0.1:9476"
# Node b keeps its key and network map, and is restarted to show that the mesh does not churn.
RESTART_NODE = "b"
METRICS_SHOWN = ("wgnode_connected", "wgnode_peers", "wgnode_messages_received_total",
                 "wgnode_peer_list_apply_seconds_count", "wgnode_routes_installed", "wgnode_interface_up",
                 "wgnode_peers_by_state")
FETCH = """import sys, urllib.request, urllib.error
try:
    r = urllib.request.urlopen(sys.argv[1], timeout=3)
except urllib.error.HTTPError as e:
    r = e
print(r.status)
print(r.read().decode(), end="")
"""
SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def say(text=""):
    print(text, flush=True)


def progress(label):
    print(f"  {label:<44}", end="", flush=True)


def demo_namespaces():
    listed = m.run("ip", "netns", "list").stdout.split()
    return [ns for ns in listed if ns.startswith(f"{PREFIX}-")]


def down():
    if os.path.exists(STATE):
        m.teardown_from_state(STATE)
    else:
        # No record (the demo was killed outright): what is left sits in namespaces only the demo uses.
        m.delete_namespaces(demo_namespaces())
    say("demo mesh removed")


def ping_text(node, address):
    result = node.exec("ping", "-n", "-c1", "-W1", address, check=False)
    rtt = re.search(r"time=([\d.]+ ms)", result.stdout)
    return f"ok, {rtt.group(1)}" if result.returncode == 0 and rtt else "FAILED"


def start_agent(mesh, node, log_name=None):
    """Starts node's agent; the metrics node's with WGNODE_METRICS_ADDR and WGNODE_STATUS in its
    environment, and the restarted node's with its state directory and self-heal."""
    if node.name == RESTART_NODE:
        return mesh.start_agent(node, log_name=log_name,
                                settings={"WGNODE_STATE_DIR": os.path.join(RUN_DIR, f"{node.name}-state"),
                                          "WGNODE_SELF_HEAL": "true"})
    if node.name != METRICS_NODE:
        return mesh.start_agent(node)
    return mesh.start_agent(node, settings={"WGNODE_METRICS_ADDR": METRICS_ADDRESS, "WGNODE_STATUS": "true"})


def fetch(node, path):
    """(status, body) of a GET on the node's metrics endpoint, from inside its namespace."""
    out = node.exec("/usr/bin/python3", "-c", FETCH, f"http://{METRICS_ADDRESS}{path}", check=False).stdout
    status, _, body = out.partition("\n")
    return status or "no answer", body


def metrics_report(mesh):
    node = mesh.nodes[METRICS_NODE]
    say()
    say(f"{node.name}'s metrics endpoint (WGNODE_METRICS_ADDR={METRICS_ADDRESS}, loopback of its namespace)")
    status, body = fetch(node, "/healthz")
    say(f"  GET /healthz  {status} {body.strip()}")
    status, body = fetch(node, "/metrics")
    lines = body.splitlines()
    say(f"  GET /metrics  {status}, {len(lines)} lines, among them:")
    for line in lines:
        if not line.startswith("#") and line.split("{")[0].split(" ")[0] in METRICS_SHOWN:
            say(f"    {line}")


def restart_report(mesh):
    """Restarts the node that keeps its state: it comes back with the same key, so the other
    nodes' peer tables do not change."""
    node, other = mesh.nodes[RESTART_NODE], mesh.nodes[METRICS_NODE]
    key = node.exec("wg", "show", node.interface, "public-key").stdout.strip()
    # Keys and allowed IPs, in no particular order (the device lists its peers as it likes).
    peers = sorted(other.exec("wg", "show", other.interface, "allowed-ips").stdout.splitlines())
    say()
    say(f"{node.name} restarted with WGNODE_STATE_DIR ({os.path.join(RUN_DIR, node.name + '-state')}):")
    status = node.agent.stop(timeout=5)
    if status != 0:
        raise m.MeshError(f"{node.name} exited with {status} on SIGTERM")
    start_agent(mesh, node, log_name=f"{node.name}-restarted.log")
    m.wait_until(f"the restarted {node.name} to register", lambda: mesh.registered(node), 20)
    after = node.exec("wg", "show", node.interface, "public-key").stdout.strip()
    same = sorted(other.exec("wg", "show", other.interface, "allowed-ips").stdout.splitlines()) == peers
    say(f"  public key before {key}")
    say(f"  public key after  {after}  ({'the same' if after == key else 'CHANGED'})")
    say(f"  {other.name}'s peers: {'unchanged' if same else 'CHANGED'} ({len(peers)} peers)")
    if after != key or not same:
        raise m.MeshError(f"{node.name} did not come back as the same node")
    m.wait_until(f"{other.name} to ping {node.name} again",
                 lambda: other.ping(mesh.overlay_address(node)), 20)
    say(f"  {other.name} -> {node.name}: {ping_text(other, mesh.overlay_address(node))}")


def status_report(mesh):
    node = mesh.nodes[METRICS_NODE]
    say()
    say(f"{node.name}'s own account (WGNODE_STATUS=true): ip netns exec {node.netns} wgnode status "
        f"-interface {node.interface}")
    result = node.exec(mesh.wgnode_bin, "status", "-interface", node.interface, check=False)
    for line in (result.stdout or result.stderr).rstrip("\n").splitlines():
        say(f"  {line}" if line else "")
    if result.returncode != 0:
        raise m.MeshError(f"wgnode status exited {result.returncode}")


def report(mesh, registered_after, first_ping_after):
    nodes = list(mesh.nodes.values())
    keys = {}
    say()
    say("Nodes")
    say(f"  {'node':<5} {'namespace':<11} {'underlay':<13} {'overlay':<13} {'node id':<13} role")
    for node in nodes:
        node_id, ip = mesh.registrations(node.agent.log())[-1]
        keys[node.wg_dump()[0]] = node.name
        role = f"subnet router for {', '.join(node.subnets)}" if node.subnets else "node"
        if node.relays:
            role = (f"node behind a NAT that maps per destination ({node.nat}: {node.nat_public}, masquerade random), "
                    "relayed through coturn")
        elif node.nat:
            role = f"node behind a NAT ({node.nat}: public address {node.nat_public}, drops what comes in unasked)"
        say(f"  {node.name:<5} {node.netns:<11} {node.underlay:<13} {ip:<13} {node_id:<13} {role}")
    say(f"  {'lan':<5} {mesh.lan:<11} {m.LAN_HOST_ADDRESS:<13} {'-':<13} {'-':<13} "
        "a plain host on r's LAN, no route back to the overlay")

    say()
    say("Settings each agent runs with (WGNODE_*), and what they did")
    for node in nodes:
        settings = " ".join(f"{k}={v}" for k, v in node.settings().items())
        say(f"  {node.name}: {settings}")
        say(f"     listens on UDP {node.listen_port_now()}; the controller tells the others to reach it at "
            f"{node.endpoint}")
        for line in node.agent.log().splitlines():
            if "via STUN" in line or "Relay: allocated" in line:
                say(f"     {line[20:]}")

    say()
    say("WireGuard peers, as each node's interface has them (wg show <interface> dump)")
    now = time.time()
    for node in nodes:
        _, peers = node.wg_dump()
        for key, peer in sorted(peers.items(), key=lambda item: keys.get(item[0], item[0])):
            handshake = f"{now - peer['handshake']:.0f}s ago" if peer["handshake"] else "none yet"
            say(f"  {node.name} -> {keys.get(key, key[:8]):<3} endpoint {peer['endpoint']:<17} "
                f"allowed {', '.join(sorted(peer['allowed_ips'])):<32} keepalive {peer['keepalive']}s, "
                f"handshake {handshake}")

    say()
    say(f"Routes wgnode installed (marked proto {m.ROUTE_PROTOCOL})")
    for node in nodes:
        marked = node.exec("ip", "route", "show", "proto", m.ROUTE_PROTOCOL).stdout.strip().splitlines()
        say(f"  {node.name}: {'; '.join(marked) if marked else 'none (its own LAN stays on its LAN)'}")

    r = mesh.nodes["r"]
    say()
    say(f"r's masquerade table (ip netns exec {r.netns} nft list table inet wgnode)")
    for line in (r.masquerade_table() or "none: FAILED\n").rstrip().splitlines():
        say(f"  {line}")

    a, b = mesh.nodes["a"], mesh.nodes["b"]
    b_ip = mesh.overlay_address(b)
    say()
    say("Pings")
    say(f"  a -> b    {b_ip:<14} {'over the overlay':<22} {ping_text(a, b_ip)}")
    say(f"  a -> lan  {m.LAN_HOST_ADDRESS:<14} {'through r, masqueraded':<22} {ping_text(a, m.LAN_HOST_ADDRESS)}")
    n_ip = mesh.overlay_address(mesh.nodes["n"])
    say(f"  a -> n    {n_ip:<14} {'to n behind its NAT':<22} {ping_text(a, n_ip)}")
    say(f"  n -> b    {b_ip:<14} {'from behind the NAT':<22} {ping_text(mesh.nodes['n'], b_ip)}")
    x, y = mesh.nodes["x"], mesh.nodes["y"]
    x_ip, y_ip = mesh.overlay_address(x), mesh.overlay_address(y)
    say(f"  x -> y    {y_ip:<14} {'both relayed':<22} {ping_text(x, y_ip)}")
    say(f"  y -> x    {x_ip:<14} {'both relayed':<22} {ping_text(y, x_ip)}")
    say(f"  a -> x    {x_ip:<14} {'to x through the relay':<22} {ping_text(a, x_ip)}")
    say()
    say(f"  all agents registered {registered_after:.1f}s after they started; "
        f"first ping a -> b succeeded after {first_ping_after:.1f}s")


def relay_report(mesh):
    """The relayed pair: where each one's WireGuard sends the other's packets, and what the
    relaying agent says about its relay and each peer's path."""
    x, y = mesh.nodes["x"], mesh.nodes["y"]
    say()
    say("The relayed pair: x and y sit behind NATs that map every destination to another port and drop")
    say("what comes in unasked, so neither can reach the other directly (no endpoint STUN finds would")
    say(f"work). With WGNODE_RELAY=always each allocates an address on the TURN server ({m.TURN_SERVER},")
    say("coturn with a long-term credential per node), advertises it, and hands its WireGuard a loopback")
    say("socket per peer; the agent carries what WireGuard sends there to the relay, still encrypted.")
    keys = {node.wg_dump()[0]: node.name for node in mesh.nodes.values()}
    for node, other in ((x, y), (y, x)):
        _, peers = node.wg_dump()
        endpoint = peers.get(other.wg_dump()[0], {}).get("endpoint", "none")
        say(f"  {node.name}: relayed address {mesh.relayed_address(node)}; WireGuard reaches {other.name} at {endpoint} "
            f"({'a loopback socket of the relay' if endpoint.startswith('127.0.0.1:') else 'NOT RELAYED'})")
        if not endpoint.startswith("127.0.0.1:"):
            raise m.MeshError(f"{node.name}'s endpoint for {other.name} is {endpoint}, not a relay socket")
    say()
    say(f"x's own account: ip netns exec {x.netns} wgnode status -interface {x.interface}")
    result = x.exec(mesh.wgnode_bin, "status", "-interface", x.interface, check=False)
    for line in (result.stdout or result.stderr).rstrip("\n").splitlines():
        for key, name in keys.items():
            if key in line:
                line = f"{line}  ({name})"
        say(f"  {line}" if line else "")
    if result.returncode != 0:
        raise m.MeshError(f"wgnode status on x exited {result.returncode}")
    relayed = [line for line in result.stdout.splitlines() if " relayed " in f"{line} " and y.wg_dump()[0] in line]
    if not relayed:
        raise m.MeshError("x's status does not show its peer y on the relayed path")


def control_channel(mesh):
    """How the agents reach the controller, and the proof that they verify it: every agent
    connected over wss:// trusting only this run's CA, and an agent that does not trust that
    CA is refused."""
    say()
    say(f"Control channel: {mesh.controller_value()}/ws, TLS, the certificate verified by each agent")
    say(f"  against a CA made for this run ({mesh.tls[0]}, given to the agents as SSL_CERT_FILE)")
    for node in mesh.nodes.values():
        started = [l for l in node.agent.log().splitlines() if "Client started, connected to " in l]
        say(f"  {node.name}: {started[0][20:] if started else 'not started'}")
    a = mesh.nodes["a"]
    probe = a.exec("env", "-u", "SSL_CERT_FILE", mesh.wgnode_bin, "-name", "probe", "-interface", "probe0",
                   "-controller", mesh.controller_value(), check=False)
    lines = probe.stderr.strip().splitlines()
    say(f"  an agent without the run's CA (exit {probe.returncode}): {lines[-1][20:] if lines else ''}")


def keep_instructions(mesh):
    a = mesh.nodes["a"]
    say()
    say("The mesh keeps running. Look around:")
    for command, why in [
        (f"ip netns exec {a.netns} wg show", "a's interface, its peers, handshakes"),
        (f"ip netns exec {a.netns} ping {m.LAN_HOST_ADDRESS}", "a to the LAN host, through r"),
        (f"ip -n {a.netns} route", f"a's routes; wgnode's carry proto {m.ROUTE_PROTOCOL}"),
        (f"ip netns exec {mesh.nodes['r'].netns} nft list table inet wgnode", "r's masquerade table"),
        (f"tail -f {RUN_DIR}/a.log", "a's agent log (also b.log, r.log, controller.log)"),
        (f"ip netns exec {a.netns} curl -s {METRICS_ADDRESS}/metrics", "a's metrics (curl -s .../healthz: health)"),
        (f"ip netns exec {a.netns} {mesh.wgnode_bin} status -interface {a.interface}",
         "a's agent and peers (-json: one object)"),
        (f"ip netns exec {mesh.nodes['x'].netns} {mesh.wgnode_bin} status -interface {mesh.nodes['x'].interface}",
         "x's relay and each peer's PATH"),
        (f"ip netns exec {a.netns} bash", "a shell on node a"),
    ]:
        say(f"  {command:<46} # {why}")
    say()
    say("Tear it down with:  scripts/demo --down")


def up(wgnode_bin, keep):
    if os.path.exists(STATE) or demo_namespaces():
        say("A demo mesh is already running; remove it first with: scripts/demo --down")
        return 1
    os.makedirs(RUN_DIR, exist_ok=True)
    for name in os.listdir(RUN_DIR):
        if name.endswith(".log"):
            os.unlink(os.path.join(RUN_DIR, name))

    mesh = m.Mesh(prefix=PREFIX, interface_prefix=f"{PREFIX}-", run_dir=RUN_DIR, wgnode_bin=wgnode_bin, nat_node=True,
                  relay_pair=True, source_dir=SOURCE_DIR, tls=True)
    kept = False
    say("wgnode demo: hosts, a LAN and home routers, each in a network namespace of this machine, joined")
    say("by WireGuard tunnels that wgnode configures from what the development controller tells it.")
    say()
    try:
        progress("building the namespaces, bridge and links")
        mesh.build()
        say("done")
        progress(f"controller on {m.HUB_ADDRESS}:{m.CONTROLLER_PORT}")
        mesh.start_controller()
        say("listening")
        progress(f"coturn (STUN, TURN) on {m.HUB_ADDRESS}:{m.STUN_PORT}")
        mesh.start_stun()
        say("listening")
        progress("agents a, b, r, n (NATed), x, y (relayed)")
        started = time.monotonic()
        for node in mesh.nodes.values():
            start_agent(mesh, node)
        for node in mesh.nodes.values():
            m.wait_until(f"{node.name} to register", lambda: mesh.registered(node), 20)
        for node in mesh.relay_nodes():
            m.wait_until(f"{node.name}'s relay to allocate", lambda: mesh.relay_allocated(node), 20)
        registered = time.monotonic() - started
        say("registered")
        progress("waiting for the first ping a -> b")
        m.wait_until("a WireGuard peer list on every node", lambda: not mesh.peer_problems(), 20)
        b = mesh.nodes["b"]
        m.wait_until("a to ping b", lambda: mesh.nodes["a"].ping(mesh.overlay_address(b)), 20)
        first_ping = time.monotonic() - started
        m.wait_until("a to ping the LAN", lambda: mesh.nodes["a"].ping(m.LAN_HOST_ADDRESS), 20)
        m.wait_until("a to ping n behind its NAT", lambda: mesh.nodes["a"].ping(mesh.overlay_address(mesh.nodes["n"])), 20)
        x, y = mesh.nodes["x"], mesh.nodes["y"]
        m.wait_until("x to ping y through the relay", lambda: x.ping(mesh.overlay_address(y)), 30)
        # A first handshake can be lost while the relay's permissions and channels are being set
        # up; WireGuard sends the next one 5 s later.
        m.wait_until("a to ping x through the relay", lambda: mesh.nodes["a"].ping(mesh.overlay_address(x)), 30)
        say("answered")
        report(mesh, registered, first_ping)
        relay_report(mesh)
        control_channel(mesh)
        metrics_report(mesh)
        status_report(mesh)
        restart_report(mesh)
        if keep:
            mesh.save_state(STATE)
            kept = True
            keep_instructions(mesh)
        return 0
    except KeyboardInterrupt:
        say("\ninterrupted")
        return 130
    except m.MeshError as err:
        say("FAILED")
        say(f"  {err}")
        say(f"The logs stay in {RUN_DIR}:")
        for name in sorted(os.listdir(RUN_DIR)):
            say(f"  {os.path.join(RUN_DIR, name)}")
        return 1
    finally:
        if not kept:
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the teardown short
            say()
            progress("tearing down")
            mesh.teardown()
            say("done: processes stopped, namespaces removed")


def main():
    parser = argparse.ArgumentParser(description="Run a wgnode mesh in network namespaces.")
    parser.add_argument("--bin", default=os.path.join(SOURCE_DIR, "build", "wgnode"), help="the wgnode binary")
    parser.add_argument("--keep", action="store_true", help="leave the mesh running")
    parser.add_argument("--down", action="store_true", help="tear down a mesh left by --keep")
    args = parser.parse_args()
    if args.down:
        down()
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C tears down, however we were started
    return up(os.path.abspath(args.bin), args.keep)


if __name__ == "__main__":
    sys.exit(main())
