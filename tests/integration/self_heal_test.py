"""Self-heal against real kernel state, in private network and mount namespaces with
wireguard-go: each break of what the agent owns (peers, allowed IPs, keepalive, a peer added by
hand, marked routes, the address and its route, the link, the whole userspace daemon, the nftables table) is
put back, a roamed endpoint is not, and a resource that keeps changing under the agent is left
alone for a while and said so. Without the setting, the same break stays broken.

Three agents in turn on one wireguard-go interface: one without self-heal, one that can only
have heard of a break from the kernel's events (its periodic check is far away), and one whose
periodic check comes every two seconds, for what the kernel does not announce.
"""
import json
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

TAG = str(os.getpid() % 100000)
IF = "wgh" + TAG
PORT = 51999
ROUTE = "10.40.0.0/16"
ADDRESS = "10.77.0.5"
shims = h.Shims()
lan = "lan" + TAG
h.run("ip", "link", "add", lan, "type", "veth", "peer", "name", "far" + TAG)
h.run("ip", "addr", "add", "192.168.77.1/24", "dev", lan)
for dev in (lan, "far" + TAG):
    h.run("ip", "link", "set", dev, "addrgenmode", "none", "up")

wg = h.WireguardGo(IF)
A, B = h.random_key(), h.random_key()
REPLY = h.register_reply(node_id="heal", ip=ADDRESS, peers=[
    h.peer(A, ["10.77.0.6/32"], endpoint="127.0.0.1:40001", keep_alive=25),
    h.peer(B, ["10.77.0.7/32"])],
    subnet_routes=[{"node_id": "r", "node_name": "gw", "subnets": [ROUTE], "active": True}])
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    METRICS = s.getsockname()  # free now; the agent's listener takes it


def http(path):
    try:
        with socket.create_connection(METRICS, 2) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: wgnode\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError as e:
        return 0, str(e)
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body.decode()


def peers():
    """{base64 key: (endpoint, allowed IPs, keepalive)} as the device has them."""
    out = {}
    for row in wg.dump()[1:]:
        out[row[0]] = (row[2], ",".join(sorted(row[3].split(","))), row[7])
    return out


def marked():
    return {line.split()[0] for line in
            h.run("ip", "route", "show", "table", "main", "proto", h.MARKER, "dev", IF, check_rc=False).splitlines()}


def overlay_routed():
    """The kernel's route for the overlay address's /24, through the interface."""
    return any(line.split()[0] == "10.77.0.0/24"
               for line in h.run("ip", "route", "show", "table", "main", "dev", IF).splitlines())


def addresses():
    return {a["local"] + "/" + str(a["prefixlen"]) for i in json.loads(h.run("ip", "-j", "addr", "show", "dev", IF))
            for a in i.get("addr_info", [])}


def link_up():
    return "UP" in json.loads(h.run("ip", "-j", "link", "show", "dev", IF))[0]["flags"]


def table():
    return h.run("nft", "list", "table", "inet", "wgnode", check_rc=False)


class Run:
    """One agent on IF with its own controller connection, given the same reply."""

    def __init__(self, settings):
        self.server = h.Server()
        self.agent = h.Agent(["-name", "heal", "-controller", self.server.address, "-interface", IF,
                              "-subnet-router", "-subnets", "192.168.77.0/24"], shims.path,
                             dict({"WGNODE_LISTEN_PORT": str(PORT), "WGNODE_PRUNE_PEERS": "true",
                                   "WGNODE_PRUNE_DELAY": "0", "WGNODE_MASQUERADE": "true"}, **settings))
        self.conn = self.server.next()
        self.conn.handshake()
        self.conn.read_message()
        self.conn.send_text(REPLY)
        h.check("set up", self.agent.wait_log("Subnet routing setup complete for: "), self.agent.log()[-5:])
        h.check("routed", h.wait_for(lambda: marked() == {ROUTE}, 5), marked())
        self.sentinels = 0

    def responsive(self, timeout=3):
        """A message is handled at once: the agent is not stuck in a loop of its own."""
        self.sentinels += 1
        word = f"ping-{self.sentinels}"
        self.conn.send_text(h.envelope(word, None))
        return self.agent.wait_log(f"Unknown message type: {word}", timeout=timeout)

    def stop(self):
        h.check("exits 0", self.agent.terminate() == 0, self.agent.log()[-5:])
        self.server.close()


def case(run, name, brk, healed, resource, timeout):
    """Breaks, then waits for the state to come back and for the repair's one log line."""
    mark = run.agent.mark()
    brk()
    t0 = time.monotonic()
    ok = h.wait_for(healed, timeout, 0.05)
    took = time.monotonic() - t0
    h.check(f"{name}: healed within {timeout}s", ok, f"{took:.2f}s; log {run.agent.since(mark)}")
    h.check(f"{name}: one repair line", h.wait_for(
        lambda: any(l.startswith(f"Repaired {resource} of {IF}: ") for l in run.agent.since(mark)), 3),
        run.agent.since(mark))
    print(f"{name}: back after {took:.2f}s", flush=True)


baseline = None
try:
    # ------------------------------------------------ without the setting: broken stays broken
    off = Run({})
    baseline = peers()
    if not h.SANITIZED:  # a sanitizer runs threads of its own
        h.check("three threads without self-heal", off.agent.threads() == 3, off.agent.threads())
    h.run("ip", "route", "flush", "table", "main", "proto", h.MARKER, "dev", IF)
    h.run("wg", "set", IF, "peer", h.key_b64(B), "remove")
    time.sleep(3)
    h.check("without self-heal the route stays away", marked() == set(), marked())
    h.check("without self-heal the peer stays away", h.key_b64(B) not in peers(), peers())
    off.stop()

    # ------------------------------------------------ kernel events alone (no periodic check soon)
    ev = Run({"WGNODE_SELF_HEAL": "true", "WGNODE_HEAL_INTERVAL": "1h",
              "WGNODE_METRICS_ADDR": f"{METRICS[0]}:{METRICS[1]}"})
    h.check("a peer of the list came back with the new list", h.key_b64(B) in peers(), peers())
    case(ev, "marked route flushed", lambda: h.run("ip", "route", "flush", "table", "main", "proto", h.MARKER),
         lambda: marked() == {ROUTE}, "routes", 2)
    case(ev, "address flushed", lambda: h.run("ip", "addr", "flush", "dev", IF),
         lambda: f"{ADDRESS}/24" in addresses(), "address", 2)
    # The address stays, but the kernel's route for it goes: without it the node is out of the
    # mesh as surely as without the address.
    case(ev, "interface's routes flushed", lambda: h.run("ip", "route", "flush", "dev", IF),
         lambda: overlay_routed() and marked() == {ROUTE}, "address", 2)
    case(ev, "link set down", lambda: h.run("ip", "link", "set", IF, "down"),
         lambda: link_up() and marked() == {ROUTE}, "interface", 2)
    key_before = h.run("wg", "show", IF, "private-key").strip()

    def restart_daemon():
        global wg
        wg.stop()
        wg = h.WireguardGo(IF)
        h.run("ip", "link", "set", IF, "down")  # as a daemon leaves a fresh device

    case(ev, "userspace daemon restarted empty", restart_daemon,
         lambda: (h.run("wg", "show", IF, "private-key").strip() == key_before and
                  h.run("wg", "show", IF, "listen-port").strip() == str(PORT) and peers() == baseline and
                  f"{ADDRESS}/24" in addresses() and marked() == {ROUTE} and link_up()), "interface", 5)

    # A fight: something deletes the route every 200 ms. The agent repairs five times, says so
    # once, leaves the route alone for a minute, stays responsive, and puts it back after.
    mark = ev.agent.mark()
    stop = threading.Event()

    def fighter():
        while not stop.is_set():
            h.run("ip", "route", "del", ROUTE, "dev", IF, check_rc=False)
            time.sleep(0.2)

    fight = threading.Thread(target=fighter)
    fight.start()
    paused = h.wait_for(lambda: any("routes of " + IF + " keeps changing under the agent" in l
                                    for l in ev.agent.since(mark)), 10, 0.1)
    h.check("fight: the warning comes", paused, ev.agent.since(mark))
    h.check("fight: health says why", http("/healthz") == (503, "routes keeps changing under the agent; repairs paused\n"),
            http("/healthz"))
    h.check("fight: responsive", ev.responsive(), ev.agent.log()[-3:])
    time.sleep(4)
    stop.set()
    fight.join()
    repairs = sum(1 for l in ev.agent.since(mark) if l.startswith(f"Repaired routes of {IF}"))
    h.check("fight: repairs within the budget", repairs <= 5, repairs)
    h.check("fight: one warning", sum("keeps changing" in l for l in ev.agent.since(mark)) == 1, ev.agent.since(mark))
    h.check("fight: left alone while paused", marked() == set(), marked())
    _, body = http("/metrics")
    h.check("fight: paused in the metrics", 'wgnode_repairs_paused{resource="routes"} 1' in body, body[-800:])
    logged = sum(1 for l in ev.agent.log() if l.startswith(f"Repaired routes of {IF}"))
    h.check("fight: every repair counted", f'wgnode_repairs_total{{resource="routes"}} {logged}' in body,
            (logged, body[-800:]))
    if not h.SANITIZED:
        # The pause ends a minute after it began; then the route is back and health follows.
        h.check("fight: back after the pause", h.wait_for(lambda: marked() == {ROUTE}, 70, 0.5), ev.agent.log()[-5:])
        h.check("fight: healthy again", h.wait_for(lambda: http("/healthz")[0] == 200, 5, 0.2), http("/healthz"))
    # A list writes only what it changes: the same list again does not put back a peer removed
    # by hand (that is the periodic check's work, an hour away here), nor a roamed endpoint.
    h.run("wg", "set", IF, "peer", h.key_b64(B), "remove")
    h.run("wg", "set", IF, "peer", h.key_b64(A), "endpoint", "127.0.0.1:40003")
    mark = ev.agent.mark()
    ev.conn.send_text(h.envelope("peers", json.loads(REPLY)["payload"]["peers"]))
    h.check("same list handled", ev.agent.wait_log("Updated 2 peers", count=2, timeout=5) and ev.responsive(),
            ev.agent.since(mark))
    h.check("same list wrote nothing", h.key_b64(B) not in peers() and
            peers()[h.key_b64(A)][0] == "127.0.0.1:40003", peers())
    # An endpoint given as a name is looked up whenever a list names it, also when the list's
    # bytes are the same as last time: the name's address moved, and the peer follows it.
    hosts = os.path.join(h.scratch_dir(), "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.11 peer-a.heal.test\n")
    h.run("mount", "--bind", hosts, "/etc/hosts")
    named = h.envelope("peers", [h.peer(A, ["10.77.0.6/32"], endpoint="peer-a.heal.test:40001", keep_alive=25),
                                 h.peer(B, ["10.77.0.7/32"])])
    for n, address in enumerate(["127.0.0.11", "127.0.0.11", "127.0.0.12"]):
        with open(hosts, "w") as f:  # in place: the bind mount shows this file's contents
            f.write(f"{address} peer-a.heal.test\n")
        mark = ev.agent.mark()
        seen = sum("Updated 2 peers" in l for l in ev.agent.log())
        ev.conn.send_text(named)
        h.check(f"named list {n} handled", ev.agent.wait_log("Updated 2 peers", count=seen + 1, timeout=5) and ev.responsive(),
                ev.agent.since(mark))
        h.check(f"named list {n}: the name's address", peers()[h.key_b64(A)][0] == f"{address}:40001", peers())
    ev.stop()

    # ------------------------------------------------ the periodic check: peers and the table
    pc = Run({"WGNODE_SELF_HEAL": "true", "WGNODE_HEAL_INTERVAL": "2"})
    want = peers()
    a, b = h.key_b64(A), h.key_b64(B)
    case(pc, "peer removed by hand", lambda: h.run("wg", "set", IF, "peer", a, "remove"),
         lambda: peers() == want, "peers", 5)
    case(pc, "allowed IPs changed", lambda: h.run("wg", "set", IF, "peer", b, "allowed-ips", "10.99.0.0/16"),
         lambda: peers() == want, "peers", 5)
    case(pc, "keepalive changed", lambda: h.run("wg", "set", IF, "peer", a, "persistent-keepalive", "7"),
         lambda: peers() == want, "peers", 5)
    stranger = h.key_b64(h.random_key())
    case(pc, "peer added by hand (pruning)", lambda: h.run("wg", "set", IF, "peer", stranger, "allowed-ips", "10.77.0.99/32"),
         lambda: peers() == want, "peers", 5)
    mark = pc.agent.mark()
    h.run("wg", "set", IF, "peer", a, "endpoint", "127.0.0.1:40002")
    time.sleep(5)
    h.check("a roamed endpoint stays", peers()[a][0] == "127.0.0.1:40002", peers())
    h.check("no repair for a roamed endpoint", not any(l.startswith("Repaired") for l in pc.agent.since(mark)),
            pc.agent.since(mark))
    written = table()
    case(pc, "nftables table deleted", lambda: h.run("nft", "delete", "table", "inet", "wgnode"),
         lambda: table() == written, "masquerade", 5)
    case(pc, "nftables table edited", lambda: h.run("nft", "add", "rule", "inet", "wgnode", "postrouting", "counter"),
         lambda: table() == written, "masquerade", 5)
    h.check("nothing fails to repair", not any("Failed to repair" in l for l in pc.agent.log()), pc.agent.log())
    pc.stop()
finally:
    wg.stop()

h.check_argv(shims, [IF])
h.finish("self_heal_test")
