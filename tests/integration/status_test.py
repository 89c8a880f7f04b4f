"""`wgnode status` against the real agent, on wireguard-go, in network namespaces (tools/mesh).

Asserted: with no agent, or one without WGNODE_STATUS, the command exits 1 with one line; node a's answer (JSON and table)
shows its registration, listen port, endpoint and settings, and of its two peers the one whose
wireguard-go was stopped as `stale` and the live one as `up`, worst first; a caller that is not
root gets nothing; oversized and idle clients are cut off without holding up an answer; a
second agent for a's interface exits 1 before it dials, and a is unharmed, and so does one for
b's interface where neither agent has WGNODE_STATUS; an agent for the
same interface name in another namespace runs beside a; an agent killed with SIGKILL leaves
nothing that keeps the next one from starting. The metrics endpoint counts peers by state.

WireGuard renews a live session's handshake only every two minutes, so 180 s cannot be waited
for here: node a's status clock runs 172 s ahead (WGNODE_TEST_STATUS_CLOCK_SKEW, tests only),
which makes the limit 8 s. The stopped peer's handshake is older than the live one's by the
pause between them, so there is a window of several seconds in which the two must differ.

Needs root, wireguard-go, wg, ip, setpriv. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402

SKEW = 172  # seconds: the 180 s limit becomes 8 s on node a (room for a loaded machine)
PAUSE = 11  # seconds between the stopped peer's last handshake and the live one's first
METRICS = "127.0.0.1:9476"

failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}"[:3000])
        print(f"FAIL {what}: {detail}"[:3000], flush=True)
    return cond


def step(title):
    print(f"--- {title}", flush=True)


def hex_of(b64):
    return base64.b64decode(b64).hex()


def status(node, interface=None, json_out=False, user=None):
    argv = [WGNODE, "status", "-interface", interface or node.interface] + (["-json"] if json_out else [])
    if user:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + argv
    return node.exec(*argv, check=False)


def status_json(node, interface=None):
    r = status(node, interface, json_out=True)
    if r.returncode != 0:
        raise m.MeshError(f"status on {node.name} exited {r.returncode}: {r.stderr}")
    return json.loads(r.stdout)


def agent_env(node, status_on=True, **extra):
    env = m.agent_environment(node.settings())
    if status_on:
        env["WGNODE_STATUS"] = "true"
    env.update(extra)
    return env


def start_agent(mesh, node, log_name, status_on=True, **extra):
    argv = [WGNODE, "-name", node.name, "-controller", mesh.controller_value(), "-interface", node.interface]
    if node.subnets:
        argv += ["-subnet-router", "-subnets", ",".join(node.subnets)]
    node.log_path = os.path.join(mesh.run_dir, log_name)
    node.agent = mesh.start(node.netns, argv, node.log_path, env=agent_env(node, status_on, **extra))
    m.wait_until(f"{node.name} to register", lambda: mesh.registered(node), 15)
    return node.agent


def handshake_of(node, key):
    return node.wg_dump()[1].get(key, {}).get("handshake", 0)


def probe_socket(node, script):
    """Runs a Python snippet in node's namespace that talks to its status socket directly."""
    pre = ("import socket, time\n"
           f"NAME = b'\\0wgnode/{node.interface}'\n"
           "def conn():\n"
           "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
           "    s.settimeout(10)\n"
           "    s.connect(NAME)\n"
           "    return s\n")
    return node.exec("/usr/bin/python3", "-c", pre + script, check=False)


def scenario(mesh):
    a, b, r = (mesh.nodes[name] for name in ("a", "b", "r"))
    step("topology")
    mesh.build()
    mesh.start_controller()

    step("no agent")
    none = status(b)
    check("no agent: exit 1", none.returncode == 1, none.returncode)
    no_agent_line = f"no wgnode is running for interface {b.interface} with WGNODE_STATUS=true\n"
    check("no agent: one line", none.stderr == no_agent_line, none.stderr)
    check("no agent: nothing on stdout", none.stdout == "", none.stdout)

    step("a and r, then r's wireguard-go stopped, then b")
    start_agent(mesh, a, "a.log", WGNODE_TEST_STATUS_CLOCK_SKEW=str(SKEW), WGNODE_METRICS_ADDR=METRICS)
    start_agent(mesh, r, "r.log")
    r_key, b_key = None, None
    r_key = m.wait_until("r's key", lambda: r.wg_dump()[0], 10)
    m.wait_until("a to list r", lambda: r_key in a.wg_dump()[1], 15)
    a.ping(mesh.overlay_address(r))  # a first packet starts the handshake at once
    m.wait_until("a's handshake with r", lambda: handshake_of(a, r_key) > 0, 15)
    r.wireguard.stop()
    stopped = time.monotonic()
    time.sleep(PAUSE)
    start_agent(mesh, b, "b.log", status_on=False)
    b_key = m.wait_until("b's key", lambda: b.wg_dump()[0], 10)
    m.wait_until("a to list b", lambda: b_key in a.wg_dump()[1], 15)
    a.ping(mesh.overlay_address(b))
    m.wait_until("a's handshake with b", lambda: handshake_of(a, b_key) > 0, 15)

    unset = status(b)
    check("an agent without the setting: no agent", (unset.returncode, unset.stderr, unset.stdout)
          == (1, no_agent_line, ""), unset)

    step("a's status: r stale, b up")
    def differ():
        got = status_json(a)
        states = {p["public_key"]: p["state"] for p in got["peers"]}
        return got if states == {hex_of(r_key): "stale", hex_of(b_key): "up"} else None
    answer = m.wait_until("a to show r stale and b up", differ, 10, interval=0.2)
    print(f"    stale and up told apart {time.monotonic() - stopped:.1f}s after r's wireguard-go stopped", flush=True)
    node_id, address = mesh.registrations(a.agent.log())[-1]
    want = {"interface": a.interface, "connected": True, "controller": f"ws://{m.HUB_ADDRESS}:{m.CONTROLLER_PORT}/ws",
            "node_id": node_id, "address": address, "listen_port": a.listen_port, "endpoint": a.endpoint,
            "config_source": "controller", "public_key": hex_of(a.wg_dump()[0]), "interface_error": None,
            "peers_by_state": {"up": 1, "stale": 1, "never": 0}}
    check("a's own fields", {k: answer.get(k) for k in want} == want, {k: answer.get(k) for k in want})
    check("version", isinstance(answer.get("version"), str) and answer["version"], answer.get("version"))
    check("settings in force", answer.get("settings", {}).get("WGNODE_STATUS") == "true"
          and answer["settings"].get("WGNODE_LISTEN_PORT") == str(a.listen_port), answer.get("settings"))
    check("last message", answer.get("last_message", {}).get("type") in ("register", "peers", "subnet_update"), answer.get("last_message"))
    check("connection_since is RFC 3339", str(answer.get("connection_since", "")).endswith("Z"), answer)
    peers = answer["peers"]
    check("worst first", [p["state"] for p in peers] == ["stale", "up"], peers)
    dump = a.wg_dump()[1]
    for p in peers:
        b64 = base64.b64encode(bytes.fromhex(p["public_key"])).decode()
        have = dump.get(b64, {})
        check(f"peer {b64[:8]} matches wg show", p["endpoint"] == have.get("endpoint")
              and set(p["allowed_ips"]) == have.get("allowed_ips") and p["latest_handshake"].endswith("Z")
              and isinstance(p["rx_bytes"], int) and isinstance(p["tx_bytes"], int), (p, have))

    table = status(a)
    print("\n".join("    | " + line for line in table.stdout.splitlines()), flush=True)
    check("table: exit 0", table.returncode == 0, table.stderr)
    lines = table.stdout.splitlines()
    check("table: header", lines[:1] == [f"interface {a.interface}"], lines[:2])
    check("table: summary", "peers: 2 (0 never, 1 stale, 1 up)" in lines, lines)
    rows = [line.split() for line in lines if line.startswith("  stale ") or line.startswith("  up ")]
    check("table: rows", [(row[0], row[1]) for row in rows] == [("stale", r_key), ("up", b_key)], rows)
    header = next((line for line in lines if line.startswith("  STATE")), "")
    check("table: columns aligned", all(row_line.index(r_key if "stale" in row_line else b_key) == header.index("PUBLIC KEY")
                                        for row_line in lines if row_line.startswith(("  stale ", "  up "))), lines)

    step("metrics count peers by state (real clock: both handshakes are recent)")
    fetch = a.exec("/usr/bin/python3", "-c", "import sys, urllib.request; "
                   f"print(urllib.request.urlopen('http://{METRICS}/metrics', timeout=5).read().decode())",
                   check=False).stdout
    check("wgnode_peers_by_state", 'wgnode_peers_by_state{state="up"} 2' in fetch
          and 'wgnode_peers_by_state{state="stale"} 0' in fetch, [l for l in fetch.splitlines() if "by_state" in l])

    step("a caller that is not root gets nothing")
    nobody = status(a, user="65534")
    check("non-root: exit 1", nobody.returncode == 1, nobody.returncode)
    check("non-root: nothing on stdout", nobody.stdout == "", nobody.stdout)
    check("non-root: one line", nobody.stderr == f"the wgnode for interface {a.interface} did not answer: "
          "only root may ask\n", nobody.stderr)

    step("hostile clients")
    hostile = probe_socket(a, "big = conn(); big.sendall(b'x' * 200)\n"
                              "idle = [conn() for _ in range(8)]\n"
                              "print(repr(big.recv(100)))\n"
                              "bad = conn(); bad.sendall(b'status please\\n'); print(repr(bad.recv(100)))\n")
    check("oversized request closed without an answer, bad one named", hostile.stdout.splitlines()
          == ["b''", "b'unknown request\\n'"], (hostile.stdout, hostile.stderr))
    busy = probe_socket(a, "idle = [conn() for _ in range(8)]\n"
                           "s = conn(); s.sendall(b'ping\\n'); t = time.monotonic(); print(s.recv(100).decode(), end='')\n"
                           "print(round(time.monotonic() - t, 2))\n")
    out = busy.stdout.splitlines()
    check("answered beside idle clients", len(out) == 2 and out[0].startswith("wgnode ") and float(out[1]) < 2, busy)

    step("a second agent for a's interface")
    key_before = a.wg_dump()[0]
    registrations_before = mesh.controller.log().count("registered ")
    second = mesh.start(a.netns, [WGNODE, "-name", "second", "-controller", mesh.controller_value(),
                                  "-interface", a.interface], os.path.join(mesh.run_dir, "second.log"),
                        env=agent_env(a))
    code = second.wait(15)
    check("second agent exits 1", code == 1, (code, second.log()))
    check("second agent names the first", second.log().rstrip("\n").endswith(
        f" another wgnode is running for interface {a.interface}") and second.log().count("\n") == 1, second.log())
    check("second agent never dialled", mesh.controller.log().count("registered ") == registrations_before
          and "'second'" not in mesh.controller.log(), mesh.controller.log()[-500:])
    check("first agent running", a.agent.running())
    check("first agent's key kept", a.wg_dump()[0] == key_before)
    check("first agent still answers", status_json(a)["node_id"] == node_id)

    step("a second agent for b's interface, where neither has WGNODE_STATUS")
    # The guard is not the status socket's: it holds without any setting.
    b_key_before = b.wg_dump()[0]
    registrations_before = mesh.controller.log().count("registered ")
    plain = mesh.start(b.netns, [WGNODE, "-name", "plain", "-controller", mesh.controller_value(),
                                 "-interface", b.interface], os.path.join(mesh.run_dir, "plain.log"),
                       env=agent_env(b, status_on=False))
    code = plain.wait(15)
    check("second plain agent exits 1", code == 1, (code, plain.log()))
    check("second plain agent names the first", plain.log().rstrip("\n").endswith(
        f" another wgnode is running for interface {b.interface}") and plain.log().count("\n") == 1, plain.log())
    check("second plain agent never dialled", mesh.controller.log().count("registered ") == registrations_before
          and "'plain'" not in mesh.controller.log(), mesh.controller.log()[-500:])
    check("b running", b.agent.running())
    check("b's key kept", b.wg_dump()[0] == b_key_before)

    step("the same interface name in another namespace")
    # The twin runs in b's network namespace with a private /run/wireguard: userspace sockets
    # are global to the mount namespace, and a's must stay out of its reach.
    twin = mesh.start(b.netns, ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                'mount -t tmpfs twin /run/wireguard && exec "$0" "$@"', WGNODE, "-name", "twin",
                                "-controller", mesh.controller_value(), "-interface", a.interface],
                      os.path.join(mesh.run_dir, "twin.log"), env=m.agent_environment({"WGNODE_STATUS": "true"}))
    m.wait_until("the twin to register", lambda: mesh.registrations(twin.log()) or not twin.running(), 15)
    check("twin runs", twin.running(), twin.log())
    twin_id = (mesh.registrations(twin.log()) or [("?", "")])[-1][0]
    check("twin answers for the name in its namespace", status_json(b, a.interface)["node_id"] == twin_id, twin_id)
    check("a still answers for it in a's", status_json(a)["node_id"] == node_id)
    check("a still running", a.agent.running())
    twin.stop()

    step("an agent killed with SIGKILL")
    a.agent.signal(signal.SIGKILL)
    a.agent.wait(5)
    start_agent(mesh, a, "a2.log")
    new_id = mesh.registrations(a.agent.log())[-1][0]
    check("the next agent started", a.agent.running() and "another wgnode" not in a.agent.log(), a.agent.log())
    check("and answers", status_json(a)["node_id"] == new_id, new_id)


def main():
    global WGNODE
    WGNODE = os.environ.get("WGNODE_BIN", "")
    missing = [tool for tool in ("wireguard-go", "wg", "ip", "setpriv", "unshare") if not shutil.which(tool)]
    if os.geteuid() != 0 or not WGNODE or not os.access(WGNODE, os.X_OK) or missing:
        print(f"FAIL: needs root, WGNODE_BIN and {missing or 'the tools'}", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tag = os.getpid() % 100000
    run_dir = tempfile.mkdtemp(prefix=f"wgnode-status-{tag}-")
    mesh = m.Mesh(prefix=f"wgs{tag}", interface_prefix=f"ws{tag}", run_dir=run_dir, wgnode_bin=WGNODE,
                  source_dir=SOURCE_DIR, die_with_parent=True)
    try:
        scenario(mesh)
    except m.MeshError as err:
        check("scenario", False, err)
    finally:
        mesh.teardown()
    left = [ns for ns in mesh.namespaces if ns in m.run("ip", "netns", "list").stdout.split()]
    check("namespaces removed", not left, left)
    if failures:
        for name in sorted(os.listdir(run_dir)):
            with open(os.path.join(run_dir, name), errors="replace") as f:
                print(f"==> {name}\n{f.read()[-3000:]}", file=sys.stderr)
        print(f"status: {len(failures)} failure(s); logs in {run_dir}", file=sys.stderr)
        return 1
    shutil.rmtree(run_dir, ignore_errors=True)
    print("status: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
