"""A reboot while the controller is away, in private network and mount namespaces with
wireguard-go: with WGNODE_STATE_DIR the agent comes back as the same node and puts its last
network map back (address, peers, routes; one of the peers only in the map's journal) before it
has a controller to ask, so a ping to another node passes; the failed dial does not end it. When the controller returns, its list
replaces the map and prunes what it no longer names.

The other node is a plain wireguard-go interface in a namespace of its own, set up with `wg`.
"""
import base64
import json
import os
import re
import socket
import stat
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

TAG = str(os.getpid() % 100000)
IF, PEER_IF, NS = "wgk" + TAG, "wgo" + TAG, "kpeer" + TAG
ROUTE = "10.60.0.0/16"
state = os.path.join(h.scratch_dir(), "state")

# The other node: its own namespace, a veth to this one, its own wireguard-go.
h.run("ip", "netns", "add", NS)
h.run("ip", "link", "add", "kv" + TAG, "type", "veth", "peer", "name", "kw" + TAG, "netns", NS)
h.run("ip", "addr", "add", "192.0.2.1/24", "dev", "kv" + TAG)
h.run("ip", "link", "set", "kv" + TAG, "up")


def peer_ns(*argv):
    return h.run("ip", "netns", "exec", NS, *argv)


peer_ns("ip", "addr", "add", "192.0.2.2/24", "dev", "kw" + TAG)
peer_ns("ip", "link", "set", "kw" + TAG, "up")
peer_ns("ip", "link", "set", "lo", "up")
other_private = os.urandom(32).hex()
key_file = os.path.join(h.scratch_dir(), "other.key")
with open(key_file, "w") as f:
    f.write(h.key_b64(other_private) + "\n")
other_wg = subprocess.Popen(["ip", "netns", "exec", NS, "wireguard-go", "-f", PEER_IF],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
h.wait_for(lambda: os.path.exists(f"/run/wireguard/{PEER_IF}.sock"), 10)
time.sleep(0.3)
peer_ns("wg", "set", PEER_IF, "private-key", key_file, "listen-port", "51900")
other_key = base64.b64decode(peer_ns("wg", "show", PEER_IF, "public-key").strip()).hex()
peer_ns("ip", "addr", "add", "10.77.0.9/24", "dev", PEER_IF)
peer_ns("ip", "link", "set", PEER_IF, "up")

stale = h.random_key()
PEERS = [h.peer(other_key, ["10.77.0.9/32"], endpoint="192.0.2.2:51900", keep_alive=5),
         h.peer(stale, ["10.77.0.10/32"])]
ROUTES = [{"node_id": "r", "node_name": "gw", "subnets": [ROUTE], "active": True}]
ENV = {"WGNODE_STATE_DIR": state, "WGNODE_PRUNE_PEERS": "true", "WGNODE_PRUNE_DELAY": "0",
       "WGNODE_LISTEN_PORT": "51901", "WGNODE_STATUS": "true"}


def start_agent(server_port):
    return h.Agent(["-name", "kept", "-controller", f"127.0.0.1:{server_port}", "-interface", IF],
                   os.environ["PATH"], ENV)


def register(server, agent):
    conn = server.next()
    conn.handshake()
    payload = json.loads(conn.read_message())["payload"]
    return conn, payload


def peers():
    return {row[0] for row in (line.split("\t") for line in h.run("wg", "show", IF, "dump").splitlines()[1:])}


def marked():
    return {line.split()[0] for line in
            h.run("ip", "route", "show", "table", "main", "proto", h.MARKER, "dev", IF, check_rc=False).splitlines()}


def status():
    """What `wgnode status -json` says of the agent."""
    return json.loads(h.run(h.BIN, "status", "-interface", IF, "-json"))


def udp_sockets():
    """The identities of the sockets on the agent's listen port: wireguard-go opens new ones
    whenever a listen port is written, and drops what arrives meanwhile."""
    return sorted(re.findall(r"ino:(\d+)", h.run("ss", "-H", "-uanpe", "sport = :51901")))


def pings():
    return " 0% packet loss" in h.run("ping", "-c1", "-W1", "10.77.0.9", check_rc=False)


wg = h.WireguardGo(IF)
agent = None
try:
    # ------------------------------------------------ first start, with a controller
    server = h.Server()
    port = server.port
    agent = start_agent(port)
    conn, first = register(server, agent)
    peer_ns("wg", "set", PEER_IF, "peer", h.key_b64(first["public_key"]), "allowed-ips", "10.77.0.5/32",
            "endpoint", "192.0.2.1:51901")
    conn.send_text(h.register_reply(node_id="kept-1", ip="10.77.0.5", peers=PEERS[:1], subnet_routes=ROUTES))
    h.check("configured", agent.wait_log(f"WireGuard interface {IF} configured"), agent.log()[-5:])
    h.check("pings the other node", h.wait_for(pings, 10, 0.2), agent.log()[-5:])
    h.check("map written", h.wait_for(lambda: os.path.exists(os.path.join(state, "network.json")), 5),
            os.listdir(state) if os.path.isdir(state) else "no directory")
    # A later list that only adds a peer goes to the journal; the restart below needs that line.
    journal = os.path.join(state, "network.journal")
    conn.send_text(h.envelope("peers", PEERS))
    h.check("list applied", agent.wait_log("Updated 2 peers", timeout=10), agent.log()[-5:])
    h.check("the added peer is in the journal", h.wait_for(lambda: stale in open(journal).read(), 5),
            open(journal).read())
    h.check("the map itself is unchanged", stale not in open(os.path.join(state, "network.json")).read(), "")
    modes = {name: stat.S_IMODE(os.stat(os.path.join(state, name)).st_mode) for name in os.listdir(state)}
    h.check("directory 0700", stat.S_IMODE(os.stat(state).st_mode) == 0o700, oct(os.stat(state).st_mode))
    h.check("files 0600", all(m == 0o600 for m in modes.values()), modes)
    h.check("the key is not in the map", first["public_key"] in open(os.path.join(state, "network.json")).read()
            and open(os.path.join(state, "private-key")).read().strip() not in
            open(os.path.join(state, "network.json")).read(), "")

    # ------------------------------------------------ a reboot while the controller is away
    h.check("stops with 0", agent.terminate() == 0)
    server.close()
    wg.stop()  # the interface goes with its daemon, as at a reboot
    h.check("interface gone", h.run("ip", "link", "show", IF, check_rc=False) == "")
    wg = h.WireguardGo(IF)  # an empty device, as the boot brings it
    with socket.socket() as s:  # a port where nothing listens: the controller is away
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    t0 = time.monotonic()
    agent = start_agent(port)
    h.check("map applied", agent.wait_log("Applying the kept network map from "), agent.log()[-5:])
    back = h.wait_for(lambda: peers() == {h.key_b64(other_key), h.key_b64(stale)} and ROUTE in marked() and
                      "10.77.0.5/24" in h.run("ip", "-o", "addr", "show", "dev", IF), 10, 0.1)
    h.check("peers, address and route back from the map", back, (peers(), marked(), agent.log()[-5:]))
    h.check("pings the other node without a controller", h.wait_for(pings, 15, 0.2), agent.log()[-5:])
    print(f"back in the mesh {time.monotonic() - t0:.1f} s after the start", flush=True)
    # The first dial of this start failed: said as such, and the start says it runs unconnected.
    h.check("the failed first dial is said as such",
            agent.wait_log(f"Failed to connect to controller: dial tcp 127.0.0.1:{port}: connect: connection refused",
                           timeout=10), agent.log()[-5:])
    h.check("the start says it is not connected",
            agent.wait_log(f"Client started from the kept network map, not connected to 127.0.0.1:{port} yet: "
                           "reconnecting", timeout=10), agent.log()[-5:])
    h.check("no line says it connected", not any(line.startswith("Client started, connected") for line in agent.log()),
            agent.log())
    kept = status()
    h.check("status: node ID, address and source from the map",
            (kept["node_id"], kept["address"], kept["config_source"], kept["connected"]) ==
            ("kept-1", "10.77.0.5", "cache", False), kept)
    h.check("dial failure is a reconnection", agent.wait_log("Failed to reconnect: ", timeout=10), agent.log()[-5:])
    time.sleep(1)
    h.check("keeps running", agent.alive(), agent.log()[-5:])
    h.check("nothing pruned from the map alone", "Removed" not in " ".join(agent.log()), agent.log())

    # ------------------------------------------------ the controller returns: its list is the truth
    server = h.Server(port=port)
    conn, second = register(server, agent)
    h.check("same key registered", second["public_key"] == first["public_key"], (first, second))
    listening = udp_sockets()
    h.check("the kept map's device listens", listening, h.run("ss", "-uanpe"))
    conn.send_text(h.register_reply(node_id="kept-1", ip="10.77.0.5", peers=PEERS[:1], subnet_routes=ROUTES))
    h.check("the stale peer pruned", agent.wait_log("Removed 1 peers", timeout=10) and
            peers() == {h.key_b64(other_key)}, (peers(), agent.log()[-5:]))
    # The reply names the key and port the device already has: nothing of them is written.
    h.check("the device kept its sockets over the registration", udp_sockets() == listening,
            (listening, udp_sockets()))
    back = status()
    h.check("status: the controller's now", (back["config_source"], back["connected"]) == ("controller", True), back)
    h.check("still pings", h.wait_for(pings, 10, 0.2))
    h.check("stops with 0 again", agent.terminate() == 0)
    agent = None
    server.close()
finally:
    if agent:
        agent.kill()
    wg.stop()
    other_wg.terminate()
    other_wg.wait()
    h.run("ip", "netns", "del", NS, check_rc=False)

h.finish("kept_map_test")
