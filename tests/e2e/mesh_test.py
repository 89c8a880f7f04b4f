"""The whole system in network namespaces: three wgnode agents (one a subnet router with a LAN
behind it) and the development controller. Hosts must reach each other and the LAN through
tunnels the agents configured, survive a controller that dies, and leave every route they
did not make alone - inside the namespaces and, above all, on the machine running the test.
The agents run with their listen port, advertised endpoint and pruning set, the router with
masquerade: the LAN host has no route back, and a restarted node leaves no stale key behind.

Needs root, wireguard-go, wg, ip, nft and ping. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402

GRACE = 2  # seconds the controller keeps a vanished router's route active
RECONNECT_LIMIT = 12  # agents wait 5 s after a read error before they dial again


def check(condition, what):
    if not condition:
        raise m.MeshError(what)


def step(title):
    print(f"--- {title}", flush=True)


def agent_lines(node, text, since=0):
    return [line for line in node.agent.log()[since:].splitlines() if text in line]


def marked_lan_route(node):
    for text in node.routes():
        route = json.loads(text)
        if route.get("dst") == m.LAN_SUBNET and route.get("protocol") == m.ROUTE_PROTOCOL:
            return route
    return None


def check_added_routes(node, before):
    """Every route of before is still there; each new one carries the marker or is the kernel's
    connected route of the overlay address, and all go through the WireGuard interface."""
    after = node.routes()
    lost = before - after
    check(not lost, f"{node.name} lost routes: {sorted(lost)}")
    for text in after - before:
        route = json.loads(text)
        connected_overlay = route.get("protocol") == "kernel" and route.get("dst") == m.OVERLAY_NETWORK
        check(route.get("dev") == node.interface and (route.get("protocol") == m.ROUTE_PROTOCOL or connected_overlay),
              f"{node.name} gained a route wgnode does not own: {text}")
        if node.subnets:
            check(route.get("dst") not in node.subnets, f"router {node.name} routes its own LAN into the tunnel: {text}")


def wait_for_mesh(mesh, timeout):
    a, b = mesh.nodes["a"], mesh.nodes["b"]
    m.wait_until("every node to list every other as a WireGuard peer", lambda: not mesh.peer_problems(), timeout)
    start = time.monotonic()
    m.wait_until(f"a to ping b at {mesh.overlay_address(b)}", lambda: a.ping(mesh.overlay_address(b)), timeout)
    first_ping = time.monotonic() - start
    m.wait_until(f"a to ping the LAN host {m.LAN_HOST_ADDRESS} through r",
                 lambda: a.ping(m.LAN_HOST_ADDRESS), timeout)
    m.wait_until(f"b to ping the LAN host {m.LAN_HOST_ADDRESS} through r",
                 lambda: b.ping(m.LAN_HOST_ADDRESS), timeout)
    return first_ping


def scenario(mesh):
    a, b, r = (mesh.nodes[name] for name in ("a", "b", "r"))
    step("topology")
    mesh.build()
    routes_before = {node.name: node.routes() for node in mesh.nodes.values()}
    mesh.start_controller(grace=GRACE)

    step("registration")
    started = time.monotonic()
    for node in mesh.nodes.values():
        mesh.start_agent(node)
    for node in mesh.nodes.values():
        m.wait_until(f"{node.name} to register", lambda: mesh.registered(node), 15)
        node_id, ip = mesh.registrations(node.agent.log())[-1]
        check(f"registered {node_id} ('{node.name}') at {ip}, endpoint {node.endpoint}"
              in mesh.controller.log(), f"controller's record of {node.name} differs from {node_id} at {ip}")
    check(len({mesh.overlay_address(node) for node in mesh.nodes.values()}) == 3, "two nodes share an address")
    check("listening on wss://" in mesh.controller.log(), "the controller does not serve wss://")
    for node in mesh.nodes.values():
        check(f"Client started, connected to wss://{m.HUB_ADDRESS}:{m.CONTROLLER_PORT}" in node.agent.log(),
              f"{node.name} is not on the verified wss:// channel")

    step("peers and pings")
    wait_for_mesh(mesh, 15)
    first_ping = time.monotonic() - started
    print(f"    first ping a->b {first_ping:.2f}s after the agents started", flush=True)
    check(r.exec("sysctl", "-n", "net.ipv4.ip_forward").stdout.strip() == "1", "r did not turn on forwarding")
    for node in mesh.nodes.values():
        check(node.listen_port_now() == str(node.listen_port),
              f"{node.name} listens on {node.listen_port_now()}, not {node.listen_port}")
    table = r.masquerade_table()
    check(table and f'iifname "{r.interface}" ip daddr {m.LAN_SUBNET}' in table and "masquerade" in table,
          f"r's masquerade table: {table}")
    check(a.masquerade_table() is None and b.masquerade_table() is None, "a node that routes no subnet masquerades")

    step("routes after the subnet updates")
    for node in (a, b):
        m.wait_until(f"{node.name}'s marked route to {m.LAN_SUBNET}", lambda: marked_lan_route(node), 5)
        check(marked_lan_route(node).get("dev") == node.interface, f"{node.name} routes the LAN elsewhere")
    for node in mesh.nodes.values():
        check_added_routes(node, routes_before[node.name])

    step("controller killed and restarted")
    marks = {node.name: len(node.agent.log()) for node in mesh.nodes.values()}
    killed = time.monotonic()
    mesh.controller.signal(signal.SIGKILL)
    mesh.controller.wait(5)
    mesh.start_controller(grace=GRACE)
    for node in mesh.nodes.values():
        m.wait_until(f"{node.name} to log the read error",
                     lambda: agent_lines(node, "WebSocket read error: ", marks[node.name]), 5)
    m.wait_until("every agent to register again",
                 lambda: all(agent_lines(node, "Registered with controller: ", marks[node.name])
                             for node in mesh.nodes.values()), RECONNECT_LIMIT + 5)
    reconnected = time.monotonic() - killed
    print(f"    all agents registered again {reconnected:.2f}s after the controller was killed", flush=True)
    check(reconnected <= RECONNECT_LIMIT, f"reconnection took {reconnected:.1f}s")
    wait_for_mesh(mesh, 15)

    step("router stopped: SIGTERM, grace period, routes withdrawn")
    status = r.agent.stop(timeout=5)
    check(status == 0, f"r exited with {status} on SIGTERM")
    check("Shutting down client..." in r.agent.log(), "r did not log its shutdown")
    check(r.exec("ip", "link", "show", r.interface, check=False).returncode == 0, "r's interface went with the agent")
    check(mesh.overlay_address(r) in r.exec("ip", "-br", "addr", "show", r.interface).stdout, "r's address went")
    check(r.exec("sysctl", "-n", "net.ipv4.ip_forward").stdout.strip() == "1", "r's forwarding was undone")
    for node in (a, b):
        m.wait_until(f"{node.name} to drop its route to the vanished router's LAN",
                     lambda: not marked_lan_route(node), GRACE + 10)

    step("router restarted over its surviving interface")
    mesh.start_agent(r, log_name="r-restarted.log")
    m.wait_until("the restarted r to register", lambda: mesh.registered(r), 15)
    wait_for_mesh(mesh, 15)
    for node in (a, b):
        m.wait_until(f"{node.name}'s route to the LAN again", lambda: marked_lan_route(node), 5)
    failures = agent_lines(r, "Failed") + agent_lines(r, "Warning")
    check(not failures, f"the restarted r logged failures: {failures}")
    check(r.masquerade_table() == table, "the restarted r's masquerade table differs")

    step("b restarted with a new key: its old key is pruned everywhere")
    old_key, _ = b.wg_dump()
    marks = {node.name: len(node.agent.log()) for node in (a, r)}
    status = b.agent.stop(timeout=5)
    check(status == 0, f"b exited with {status} on SIGTERM")
    mesh.start_agent(b, log_name="b-restarted.log")
    m.wait_until("the restarted b to register", lambda: mesh.registered(b), 15)
    new_key, _ = b.wg_dump()
    check(new_key != old_key, "b kept its key over a restart")
    wait_for_mesh(mesh, 15)
    for node in (a, r):
        _, peers = node.wg_dump()
        check(old_key not in peers, f"{node.name} still has b's old key")
        check(peers.get(new_key, {}).get("allowed_ips") == {f"{mesh.overlay_address(b)}/32"},
              f"{node.name}'s peer for b: {peers.get(new_key)}")
        check(agent_lines(node, "Removed 1 peers", marks[node.name]), f"{node.name} did not log the removal")

    step("SIGTERM leaves the host as configured")
    for node in (a, b, r):
        status = node.agent.stop(timeout=5)
        check(status == 0, f"{node.name} exited with {status} on SIGTERM")
        check("Shutting down client..." in node.agent.log(), f"{node.name} did not log its shutdown")
        check(mesh.overlay_address(node) in node.exec("ip", "-br", "addr", "show", node.interface).stdout,
              f"{node.name}'s interface or address went with the agent")
    for node in (a, b):
        check(marked_lan_route(node), f"{node.name}'s route to the LAN went with the agent")
    for node in mesh.nodes.values():
        check_added_routes(node, routes_before[node.name])

    # While the controller is down a reconnection or a status update may fail; nothing else may.
    expected_in_outage = ("Failed to reconnect: ", "Failed to send update: ")
    for node in mesh.nodes.values():
        for path in sorted(os.listdir(mesh.run_dir)):
            if path.startswith(node.name) and path.endswith(".log"):
                with open(os.path.join(mesh.run_dir, path), errors="replace") as f:
                    bad = [line for line in f.read().splitlines() if ("Failed" in line or "Warning" in line)
                           and not any(text in line for text in expected_in_outage)]
                check(not bad, f"{path} logged failures: {bad}")
    return first_ping, reconnected


def print_logs(run_dir):
    for name in sorted(os.listdir(run_dir)):
        with open(os.path.join(run_dir, name), errors="replace") as f:
            lines = f.read().splitlines()
        print(f"===== {name} (last 40 lines)", file=sys.stderr)
        for line in lines[-40:]:
            print(line, file=sys.stderr)


def main():
    wgnode = os.environ.get("WGNODE_BIN")
    missing = [tool for tool in ("wireguard-go", "wg", "ip", "ping") if not shutil.which(tool)]
    if os.geteuid() != 0 or not wgnode or not os.access(wgnode, os.X_OK) or missing:
        print(f"FAIL: needs root, WGNODE_BIN and {missing or 'the tools'} (root={os.geteuid() == 0}, "
              f"WGNODE_BIN={wgnode!r})", file=sys.stderr)
        return 1
    # A test stopped from outside still tears down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    pid = os.getpid()
    run_dir = tempfile.mkdtemp(prefix=f"wgnode-e2e-{pid}-")
    mesh = m.Mesh(prefix=f"wgt{pid}", interface_prefix=f"wg{pid}", run_dir=run_dir, wgnode_bin=wgnode,
                  source_dir=SOURCE_DIR, die_with_parent=True, tls=True)
    host_before = m.host_snapshot()
    failed = True
    try:
        first_ping, reconnected = scenario(mesh)
        failed = False
    except m.MeshError as err:
        print(f"FAIL: {err}", file=sys.stderr)
    finally:
        mesh.teardown()
        if failed:
            print_logs(run_dir)
            print(f"logs kept in {run_dir}", file=sys.stderr)

    host_after = m.host_snapshot()
    if host_after != host_before:
        print(f"FAIL: the machine's own links or routes changed:\n before {host_before}\n after {host_after}",
              file=sys.stderr)
        return 1
    left = [ns for ns in mesh.namespaces if ns in m.run("ip", "netns", "list").stdout.split()]
    if left:
        print(f"FAIL: namespaces left behind: {left}", file=sys.stderr)
        return 1
    if failed:
        return 1
    shutil.rmtree(run_dir, ignore_errors=True)
    print(f"mesh: all checks passed (first ping {first_ping:.2f}s after start, "
          f"re-registered {reconnected:.2f}s after the controller died)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
