"""The real agent's metrics and health endpoint, in private network and mount namespaces with
wireguard-go and a controller on raw sockets.

Asserted: the series follow real events (registration, a 1,000-peer list, subnet routes,
unreadable and unknown messages, the controller killed, failed and successful reconnection);
/healthz stays 200 through the controller's outage, is 503 while the interface is down or gone;
the text is what Prometheus's own parser reads; hostile clients (a slowloris, an oversized head,
binary garbage, 1,000 connections at once) never delay a scrape and never stop the workers,
which keep applying peer lists meanwhile; the agent's descriptors come back to their baseline;
a listener that cannot bind ends the agent at start with status 1 and one clear line.
"""
import os
import resource
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

h.enter_private_network()
h.setup_private_network()

TAG = str(os.getpid() % 100000)
IFNAME = "wgm" + TAG
ADDR = ("127.0.0.1", 9476)
ENV = {"WGNODE_METRICS_ADDR": f"{ADDR[0]}:{ADDR[1]}"}
figures = {}


def http(path, method="GET", timeout=5):
    """(status, body text) of one request."""
    with socket.create_connection(ADDR, timeout) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: wgnode\r\nUser-Agent: test\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body.decode()


def scrape():
    """Every sample, read by Prometheus's own parser: {"name{k=v,...}": value}."""
    status, body = http("/metrics")
    h.check("scrape status", status == 200, status)
    out = {}
    for family in text_string_to_metric_families(body):
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            out[f"{sample.name}{{{labels}}}" if labels else sample.name] = sample.value
    return out


def expect(what, want, timeout=0):
    """Every series in `want` has its value (after up to `timeout` seconds for a change)."""
    got = h.wait_for(lambda: (lambda s: s if all(s.get(k) == v for k, v in want.items()) else None)(scrape()),
                     timeout, 0.1) if timeout else None
    got = got or scrape()
    h.check(what, all(got.get(k) == v for k, v in want.items()),
            {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v})
    return got


def endpoint_connections(pid):
    """The agent's sockets connected on the endpoint's port (its listener left out)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == ADDR[1] and fields[3] != "0A" and fields[9] in inodes:  # 0A: LISTEN
                count += 1
    return count


def received(kind):
    return f"wgnode_messages_received_total{{type={kind}}}"


def sentinel(conn, agent, word):
    conn.send_text(h.envelope(word, None))
    return h.check(f"agent handled {word}", agent.wait_log(f"Unknown message type: {word}", timeout=60),
                   agent.log()[-5:])


shims = h.Shims()
wg = h.WireguardGo(IFNAME)
server = h.Server()
agent = h.Agent(["-name", "metrics", "-controller", server.address, "-interface", IFNAME], shims.path, ENV)
conn = server.next()
conn.handshake()
conn.read_message()

# Dialled and "register" sent, no reply yet: not connected, and not healthy although the
# link exists (the agent has not set it up).
expect("before the reply", {"wgnode_connected": 0, "wgnode_connections_total": 1, "wgnode_peers": 0,
                            "wgnode_interface_up": 1}, timeout=5)
h.check("healthz before setup", http("/healthz") == (503, f"interface {IFNAME} not set up yet\n"), http("/healthz"))
if not h.SANITIZED:  # a sanitizer runs threads of its own
    h.check("one listener thread more", agent.threads() == 4, agent.threads())
s = scrape()
h.check("build info", [k for k in s if k.startswith("wgnode_build_info{version=")] != [], list(s)[:3])
# The kernel's own record of the agent's start: boot time plus its start in clock ticks.
with open(f"/proc/{agent.pid}/stat") as f:
    start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
with open("/proc/stat") as f:
    boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
started = boot + start_ticks / os.sysconf("SC_CLK_TCK")
h.check("process start time", abs(s.get("process_start_time_seconds", 0) - started) < 0.02
        and started <= time.time(), (s.get("process_start_time_seconds"), started))
h.check("about a dozen families", len({k.split("{")[0].removesuffix("_bucket").removesuffix("_sum")
                                       .removesuffix("_count") for k in s}) <= 15, sorted(s))

first = h.random_key()
conn.send_text(h.register_reply(peers=[h.peer(first, ["10.77.0.6/32"])]))
h.check("registered", agent.wait_log(f"WireGuard interface {IFNAME} configured"), agent.log())
# The log line comes from inside the setup; the figures follow when the handler returns.
expect("after the reply", {"wgnode_connected": 1, "wgnode_peers": 1, received("register"): 1,
                           "wgnode_peer_list_apply_seconds_count": 1, "wgnode_interface_up": 1}, timeout=5)
h.check("healthz after setup", h.wait_for(lambda: http("/healthz") == (200, "ok\n"), 5), http("/healthz"))
h.check("HEAD healthz", http("/healthz", "HEAD") == (200, ""))
h.check("404 elsewhere", http("/")[0] == 404 and http("/metricsx")[0] == 404 and http("/healthz/")[0] == 404)
h.check("405 for POST", http("/metrics", "POST")[0] == 405)

# A 1,000-peer list: added to the peer already there, so the interface holds 1,001.
many = [h.peer(h.random_key(), [f"10.78.{i // 256}.{i % 256}/32"]) for i in range(1000)]
conn.send_text(h.envelope("peers", many))
h.check("1,000 peers applied", agent.wait_log("Updated 1000 peers", timeout=60), agent.log()[-3:])
s = expect("after 1,000 peers", {"wgnode_peers": 1001, received("peers"): 1,
                                 "wgnode_peer_list_apply_seconds_count": 2}, timeout=5)
h.check("the count is the interface's", len(wg.peers()) == 1001, len(wg.peers()))
figures["1,000-peer apply, sum of two applies (s)"] = round(s["wgnode_peer_list_apply_seconds_sum"], 3)

# Subnet routes, then fewer; unreadable and unknown messages; a pong.
routes = {"subnet_routes": [{"node_id": "r", "node_name": "gw", "subnets": ["10.90.0.0/24", "10.91.0.0/24"],
                             "active": True}]}
conn.send_text(h.envelope("subnet_update", routes))
sentinel(conn, agent, "after-routes")
expect("two routes", {"wgnode_routes_installed": 2, received("subnet_update"): 1})
h.check("routes on the host", h.marked_destinations() == {"10.90.0.0/24", "10.91.0.0/24"}, h.marked_destinations())
routes["subnet_routes"][0]["subnets"] = ["10.91.0.0/24"]
conn.send_text(h.envelope("subnet_update", routes))
conn.send(0x1, b"{not json")
conn.send_text(h.envelope("pong", None))
before = time.time()
sentinel(conn, agent, "after-junk")
s = expect("one route, junk and pong", {"wgnode_routes_installed": 1, received("subnet_update"): 2,
                                        received("pong"): 1, received("other"): 3, "wgnode_message_errors_total": 1})
# The gauge is the kernel's table at the scrape: a route removed by hand is gone from it at once.
h.run("ip", "route", "del", "10.91.0.0/24", "dev", IFNAME, "proto", h.MARKER)
expect("route removed by hand", {"wgnode_routes_installed": 0})
h.check("last message time", before - 2 <= s["wgnode_last_message_timestamp_seconds"] <= time.time() + 1,
        (before, s["wgnode_last_message_timestamp_seconds"]))

# ---------------------------------------------------------------- hostile clients
# The controller keeps sending one-peer lists while the clients below do their worst; every
# list must be applied.

def settled_fds():
    """The agent's descriptors once answered scrapes are closed (each lingers until the
    client's own close is seen)."""
    counts = []
    for _ in range(5):
        counts.append(agent.fds())
        time.sleep(0.1)
    return min(counts)


fds0 = settled_fds()
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
stop_lists = threading.Event()
lists_sent = [0]


def keep_sending():
    while not stop_lists.is_set():
        conn.send_text(h.envelope("peers", [h.peer(h.random_key(), [])]))
        lists_sent[0] += 1
        time.sleep(0.05)


updates_before = agent.count("Updated 1 peers", exact=True)
sender = threading.Thread(target=keep_sending, daemon=True)
sender.start()

slow = socket.create_connection(ADDR)
slow.sendall(b"GET /metrics HTTP/1.1\r\n")
slow_opened = time.monotonic()
big = socket.create_connection(ADDR)
big.sendall(b"GET /metrics HTTP/1.1\r\nX-Big: " + b"b" * 6000)
garbage = socket.create_connection(ADDR)
garbage.sendall(bytes(range(256)) * 4)

started = time.monotonic()
status, _ = http("/metrics")
figures["scrape with hostile clients open (ms)"] = round((time.monotonic() - started) * 1000, 1)
h.check("scrape answered at once beside a slowloris and an oversized head",
        status == 200 and time.monotonic() - started < 1.0, figures)


def outcome(sock, timeout=8):
    """(bytes received, closed by the agent) within `timeout`."""
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
        return data, True
    except ConnectionResetError:
        return data, True
    except socket.timeout:
        return data, False


try:
    big.sendall(b"b" * 4000)  # past 8 KiB: the agent closes at once
except OSError:
    pass
h.check("oversized head: closed without an answer", outcome(big, 3) == (b"", True))
data, closed = outcome(garbage, 3)
h.check("garbage: 400 and closed", closed and data.startswith(b"HTTP/1.1 400 "), data[:40])

# The slowloris trickles a byte at a time until its deadline cuts it off.
slow.settimeout(0.5)
slow_closed = None
while time.monotonic() - slow_opened < 10:
    try:
        slow.sendall(b"X")
        if slow.recv(1) == b"":
            slow_closed = time.monotonic() - slow_opened
            break
    except socket.timeout:
        continue
    except OSError:
        slow_closed = time.monotonic() - slow_opened
        break
figures["slowloris cut off after (s)"] = slow_closed and round(slow_closed, 1)
h.check("slowloris cut off at its 5 s deadline", slow_closed is not None and 4.5 <= slow_closed <= 7, slow_closed)

# 1,000 connections at once, each with half a request.
flood = []
for i in range(1000):
    c = socket.socket()
    c.setblocking(False)
    try:
        c.connect(ADDR)
    except BlockingIOError:
        pass
    flood.append(c)
time.sleep(0.2)
for c in flood:
    try:
        c.send(b"GET /metr")
    except OSError:
        pass
started = time.monotonic()
status, _ = http("/metrics")
figures["scrape during a 1,000-connection flood (ms)"] = round((time.monotonic() - started) * 1000, 1)
h.check("scrape answered during the flood", status == 200 and time.monotonic() - started < 1.0, figures)
held = endpoint_connections(agent.pid)
figures["connections the agent held during the flood"] = held
h.check("at most a few connections held", held <= 4, held)
for c in flood[::10]:  # garbage from some of them
    try:
        c.send(b"\x00\xff\xfe" * 100)
    except OSError:
        pass
for c in flood + [slow, big, garbage]:
    c.close()

stop_lists.set()
sender.join()
sentinel(conn, agent, "after-hostile")
applied = agent.count("Updated 1 peers", exact=True) - updates_before
figures["peer lists applied during the attack"] = f"{applied} of {lists_sent[0]}"
h.check("every list sent during the attack applied", applied == lists_sent[0] and applied > 50, figures)
h.check("descriptors back to baseline", h.wait_for(lambda: agent.fds() == fds0, 7), (agent.fds(), fds0))
h.check("scrape after the attack", http("/metrics")[0] == 200)

# ---------------------------------------------------------------- the controller killed
port = server.port
server.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread, so the port is really shut
server.close()
h.check("read error logged", agent.wait_log("WebSocket read error: ", timeout=10), agent.log()[-3:])
expect("controller gone", {"wgnode_connected": 0}, timeout=5)
h.check("healthy through the outage", http("/healthz") == (200, "ok\n"), http("/healthz"))
h.check("reconnection failed", agent.wait_log("Failed to reconnect: ", timeout=15), agent.log()[-3:])
expect("failure counted", {"wgnode_reconnect_failures_total": 1, "wgnode_connections_total": 1, "wgnode_connected": 0},
       timeout=5)
h.check("still healthy", http("/healthz")[0] == 200)

server = h.Server(port=port)
conn = server.next(20)
conn.handshake()
conn.read_message()
expect("reconnected, not yet registered", {"wgnode_connections_total": 2, "wgnode_connected": 0}, timeout=5)
conn.send_text(h.register_reply(peers=[]))
h.check("registered again", agent.wait_log(f"WireGuard interface {IFNAME} configured", count=2), agent.log()[-3:])
expect("registered again", {"wgnode_connected": 1, received("register"): 2}, timeout=5)

# ---------------------------------------------------------------- the interface on the host
h.run("ip", "link", "set", IFNAME, "down")
h.check("healthz while down", http("/healthz") == (503, f"interface {IFNAME} is down\n"), http("/healthz"))
expect("interface down", {"wgnode_interface_up": 0})
h.run("ip", "link", "set", IFNAME, "up")
h.check("healthz up again", http("/healthz")[0] == 200)
wg.stop()
h.check("interface gone", h.wait_for(lambda: h.run("ip", "link", "show", IFNAME, check_rc=False) == "", 5))
h.check("healthz without the interface", http("/healthz") == (503, f"interface {IFNAME} does not exist\n"),
        http("/healthz"))
expect("interface gone", {"wgnode_interface_up": 0, "wgnode_connected": 1})

# ---------------------------------------------------------------- a listener that cannot bind
taken = h.Agent(["-name", "taken", "-controller", server.address, "-interface", "wgt" + TAG], shims.path, ENV)
try:
    rc = taken.proc.wait(10)
except Exception:
    rc = None
taken.reader.join(5)
h.check("bind failure: exit 1", rc == 1, rc)
h.check("bind failure: one clear line",
        taken.log() == [f"Failed to start client: failed to start metrics listener: listen on {ADDR[0]}:{ADDR[1]}: "
                        "bind: address already in use"], taken.log() + taken.undated)

h.check("agent alive", agent.alive())
rc = agent.terminate()
h.check("agent exits 0", rc == 0, rc)
server.close()
for k, v in figures.items():
    print(f"{k}: {v}")
h.finish("metrics endpoint")
