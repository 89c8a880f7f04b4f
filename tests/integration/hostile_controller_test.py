"""The real agent against a hostile controller, in private network and mount namespaces with
wireguard-go, a DNS stub on loopback and recording `ip`/`sysctl` shims.

Sent: malformed JSON, deep JSON (10,000 and 10,001 levels), keys of every wrong length,
hostile subnet texts, endpoints that resolve slowly, never or not at all, a 64 MB message
(with a ping flood inside it), 100,000 peers, malformed frames and close codes of every class,
and a ping flood while the agent writes a large register message.

A subnet router with pruning and masquerade on gets faulty keys, duplicates, all-invalid lists,
a payload that is no list and a list that memory runs out in the middle of; its interface must
hold exactly the peers each whole list names, and a list cut short removes nothing.

Asserted: the agent stays up and reconnects, logs the specified lines, runs only command
lines of the allowed shapes (every controller-derived word a canonical prefix; the only ruleset
its own masquerade table), changes no
route without the marker, keeps its descriptors and threads, and returns near its memory
baseline (VmRSS within baseline + 16 MB: the agent holds the 64 MB message, its parsed form
and the 100,000-peer list only while handling them; 16 MB leaves room for the allocator's
retained arenas, far below what one unreleased copy of either input would cost).
"""
import os
import re
import resource
import struct
import sys
import threading
import time
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

TAG = str(os.getpid() % 100000)
IFNAME = "wgh" + TAG
RSS_SLACK_KB = 16 * 1024
HOSTILE_SUBNETS = ["default", "-6", "0.0.0.0/0 dev eth0", "table", "", "all", "10.1.0.0/16 ", " 10.1.0.0/16",
                   "10.2.0.0/16\t", "10.3.0.0/33", "::/129", "1.2.3.4", "fd00::/64%eth0", "--help", "$(reboot)",
                   "10.4.0.0/16;reboot", "proto", "via", "dev", "0x0a000000/8", "010.005.0.0/16", "10.6.0/24",
                   "10.0.0.0/8\n2030/01/01 00:00:00 Registered with controller: x at 1.2.3.4", "10.7.0.0/16\r\x1b[2K"]
FORGED = "Registered with controller: x at 1.2.3.4"


def escaped(text):
    """A text as the logger writes it: control characters escaped, one record one line."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return "".join(named.get(c, f"\\x{ord(c):02x}") if ord(c) < 0x20 or ord(c) == 0x7f else c for c in text)

figures = {}

dns = h.DnsStub(delay=1.0)
shims = h.Shims()
h.host_lan(TAG)
wg = h.WireguardGo(IFNAME)
server = h.Server()


def sentinel(conn, agent, word, timeout=60):
    """A marker message; when its line shows, everything sent before it has been handled."""
    conn.send_text(h.envelope(word, None))
    return h.check(f"agent handled {word}", agent.wait_log(f"Unknown message type: {word}", timeout=timeout),
                   agent.log()[-5:])


def lines_between(agent, mark, word):
    out = agent.since(mark)
    return out[:out.index(f"Unknown message type: {word}")] if f"Unknown message type: {word}" in out else out


def memory_ok(agent, label, baseline):
    if h.SANITIZED:
        figures[f"rss after {label} (kB)"] = "not measured: sanitizer build"
        return
    # Freed memory reaches the kernel a moment after the handler returns; poll briefly.
    h.wait_for(lambda: agent.rss_kb() <= baseline + RSS_SLACK_KB, 5)
    rss = agent.rss_kb()
    figures[f"rss after {label} (kB)"] = rss
    h.check(f"rss back near baseline after {label}", rss <= baseline + RSS_SLACK_KB, f"{rss} kB vs baseline {baseline} kB")


# ---------------------------------------------------------------- the main agent

agent = h.Agent(["-name", "main", "-controller", server.address, "-interface", IFNAME], shims.path)
conn = server.next()
conn.handshake()
register = conn.read_message()
h.check("register message", register.startswith(b'{"type":"register","payload":{"node_name":"main"'), register)
first_peer = h.random_key()
conn.send_text(h.register_reply(peers=[h.peer(first_peer, ["10.77.0.6/32"], "127.0.0.1:51820", 25)]))
h.check("registered", agent.wait_log(f"WireGuard interface {IFNAME} configured"), agent.log())
sentinel(conn, agent, "ready")
routes0, _ = h.routes()
rss0, fds0, threads0 = agent.rss_kb(), agent.fds(), agent.threads()
figures.update({"baseline rss (kB)": rss0, "baseline fds": fds0, "baseline threads": threads0})
h.check("three threads", threads0 == 3, threads0)
bad_inputs = 0

# Malformed JSON and envelope faults: each is one "Failed to unmarshal message" line and no
# handler; unknown types are logged as received.
junk = [b"", b" ", b"{", b"}", b"[]", b"nul", b"truex", b'"register"', b"5", b"true",
        b'{"type":5}', b'{"type":["peers"]}', b'{"type":{"a":1}}', b'{"type":"peers"} x', b'{"type":"peers",}',
        b'{"type":"peers","payload":1e400}', b'{"type":"peers","payload":[1e400]}', b'{"type":"\\ud800\\x"}',
        b'{"type":"peers","payload":"\x01"}', b"\xff\xfe", b'{"type":"peers"' + b"," * 10000,
        b'{"a":' * 5000, b"[" * 20000, b'{"type":"register","payload":{"node_id":' + b"9" * 100000 + b"e9999}}"]
unknown = [(b"null", "Unknown message type: "), (b"{}", "Unknown message type: "),
           (b'{"type":null}', "Unknown message type: "), (b'{"type":"Register"}', "Unknown message type: Register"),
           (b'{"type":"subnet-update"}', "Unknown message type: subnet-update"),
           (b'{"TYPE":"pong"}', None), (b'{"type":"pong","payload":{"x":[1,2,{"y":null}]}}', None)]
mark = agent.mark()
for text in junk:
    conn.send(0x1, text)
for text, _ in unknown:
    conn.send(0x2, text)  # binary messages are read like text ones
sentinel(conn, agent, "after-junk")
got = lines_between(agent, mark, "after-junk")
want_unknown = [line for _, line in unknown if line is not None]
h.check("one unmarshal line per bad message",
        [l.startswith("Failed to unmarshal message: ") and len(l) > len("Failed to unmarshal message: ")
         for l in got[:len(junk)]] == [True] * len(junk) and got[len(junk):] == want_unknown, got)
h.check("unmarshal lines stay short", all(len(l) < 300 for l in got), max(map(len, got), default=0))
bad_inputs += len(junk) + len(unknown)

# Deep JSON: the envelope object plus N-1 arrays is N levels.
def nested_peers(levels):
    return b'{"type":"peers","payload":' + b"[" * (levels - 1) + b"]" * (levels - 1) + b"}"

mark = agent.mark()
conn.send(0x1, nested_peers(10000))
conn.send(0x1, nested_peers(10001))
conn.send(0x1, b'{"type":"subnet_update","payload":' + b'{"a":' * 9999 + b"1" + b"}" * 9999 + b"}")
conn.send(0x1, b'{"type":"subnet_update","payload":' + b'{"a":' * 10000 + b"1" + b"}" * 10000 + b"}")
sentinel(conn, agent, "after-deep")
got = lines_between(agent, mark, "after-deep")
h.check("10,000 levels read, 10,001 refused",
        len(got) == 5 and got[:2] == ["Failed to create peer key: wrong key length: got 0 bytes, want 32",
                                      "Updated 0 peers"] and got[3] == "Received subnet update: 0 routes"
        and all(got[i].startswith("Failed to unmarshal message: ") for i in (2, 4)), got)
bad_inputs += 4

# Keys of every wrong length, bad digits, and two good keys (one in capitals).
good = h.random_key()
upper = h.random_key().upper()
keys, want = [], []
for n in range(0, 67):
    if n == 64:
        continue
    keys.append(("a1" * 40)[:n])
    if n % 2:
        want.append("Invalid peer public key: hex string must have even length")
    else:
        want.append(f"Failed to create peer key: wrong key length: got {n // 2} bytes, want 32")
for text, bad in [("g" + "0" * 63, "g"), ("0" * 62 + "z0", "z"), ("0x" + "0" * 62, "x"),
                  ("A" * 42 + "==", "="),  # base64 form: "A" is a hex digit, "=" is not
                  ("00" * 31 + " 0", " "), ("é" + "0" * 62, "Ã")]:
    keys.append(text)
    want.append(f"Invalid peer public key: invalid hex character: {bad}")
keys += [good, upper]
mark = agent.mark()
conn.send_text(h.envelope("peers", [h.peer(k, ["10.77.1.1/32"]) for k in keys]))
sentinel(conn, agent, "after-keys")
got = lines_between(agent, mark, "after-keys")
h.check("key faults logged exactly", got == want + ["Updated 2 peers"], [(a, b) for a, b in zip(got, want + ["Updated 2 peers"]) if a != b] or got[-3:])
present = wg.peers()
h.check("good keys applied, bad ones not", {h.key_b64(good), h.key_b64(upper.lower())} <= present and len(present) == 3,
        present)
bad_inputs += len(keys) - 2

# Subnet texts: only canonical prefixes reach ip; the host's routes win over the agent's.
mark = agent.mark()
valid = ["10.50.1.7/16", "fd50::1/48", "10.60.0.0/24", "0.0.0.0/0", "::/0", "192.0.2.0/24", "198.51.100.0/24",
         "198.51.101.0/24", "198.51.102.0/24"]
update = {"subnet_routes": [
    {"node_id": "r1", "node_name": "gw", "subnets": HOSTILE_SUBNETS + valid, "active": True},
    {"node_id": "r2", "node_name": "gw2", "subnets": ["default", "10.70.0.0/16"], "active": False},
    {"node_id": 7, "node_name": None, "subnets": "10.80.0.0/16", "active": "yes"},
]}
conn.send_text(h.envelope("subnet_update", update))
sentinel(conn, agent, "after-subnets")
got = lines_between(agent, mark, "after-subnets")
h.check("subnet update count", got[:1] == ["Received subnet update: 3 routes"], got[:1])
invalid_lines = [l for l in got if l.startswith("Warning: Invalid subnet ")]
h.check("one warning per invalid subnet", len(invalid_lines) == len(HOSTILE_SUBNETS)
        and all(l.startswith(f"Warning: Invalid subnet {escaped(t)}: ") for l, t in zip(invalid_lines, HOSTILE_SUBNETS)),
        invalid_lines)
h.check("no forged record", not any(l.startswith(FORGED) for l in agent.log()) and not agent.undated, agent.undated)
clashes = [l for l in got if l.startswith("Warning: Failed to add route for ")]
h.check("host routes win, defaults stay the host's",
        sorted(l[len("Warning: Failed to add route for "):].split(": ")[0] for l in clashes) ==
        sorted(["0.0.0.0/0", "::/0", "192.0.2.0/24", "198.51.100.0/24", "198.51.101.0/24", "198.51.102.0/24"]),
        clashes)
h.check("marked routes installed", h.marked_destinations() == {"10.50.0.0/16", "fd50::/48", "10.60.0.0/24"},
        h.marked_destinations())
conn.send_text(h.envelope("subnet_update", {"subnet_routes": [{"subnets": ["10.61.0.0/24", "-4", "10.60.0.0/24"],
                                                                 "active": True}]}))
sentinel(conn, agent, "after-subnets-2")
h.check("unwanted marked routes removed", h.marked_destinations() == {"10.61.0.0/24", "10.60.0.0/24"},
        h.marked_destinations())
h.check("unmarked routes untouched", h.routes()[0] == routes0, h.routes()[0] ^ routes0)
bad_inputs += len(HOSTILE_SUBNETS) + 6

# Lists of scalars, nulls and empty objects: every element is an (empty) entry with its own
# log line, but none may cost the agent more than a small constant times the message.
JUNK_SIZE = 2 * 1024 * 1024
junk_list = b"[" + b",".join([b"0", b"null", b"{}"] * (JUNK_SIZE // 12)) + b"]"
for kind, message in (("peers", b'{"type":"peers","payload":' + junk_list + b"}"),
                      ("register", b'{"type":"register","payload":{"node_id":"id-1","ip":"10.77.0.5","peers":' +
                       junk_list + b',"subnet_routes":' + junk_list + b"}}"),
                      ("subnet_update", b'{"type":"subnet_update","payload":{"subnet_routes":' + junk_list + b"}}")):
    if not h.SANITIZED:
        with open(f"/proc/{agent.pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current VmRSS
    conn.send_text(message)
    # Half a million log lines each: reading them through this harness's pipe is most of the
    # time, and it swings with the machine's load.
    sentinel(conn, agent, f"after-junk-{kind}", timeout=180)
    if kind == "subnet_update":
        h.check("junk subnet list: every entry counted", agent.count(f"Received subnet update: {junk_list.count(b',') + 1} routes"),
                agent.log()[-3:])
    else:
        h.check(f"junk {kind} list: one line per entry", agent.count("Failed to create peer key: ") >= len(junk_list) // 4,
                agent.count("Failed to create peer key: "))
    if not h.SANITIZED:
        peak = agent.status("VmHWM")
        figures[f"peak rss, 2 MB list of scalars in {kind} (kB)"] = peak
        h.check(f"junk {kind} list: peak within 3 x message + 4 MB", peak * 1024 <= 3 * len(message) + 4 * 1024 * 1024,
                f"{peak} kB for a {len(message)} byte message")
bad_inputs += 2

# Endpoints: slow (answers after 1 s), never answered, NXDOMAIN, and malformed.
slow, black, nx, noport, badport, dash = (h.random_key() for _ in range(6))
endpoints = [(slow, "slow.test:51820"), (black, "black.test:51820"), (nx, "nx.test:51820"),
             (noport, "127.0.0.1"), (badport, "[::1]:70000"), (dash, "-v:1")]
mark = agent.mark()
started = time.monotonic()
conn.send_text(h.envelope("peers", [h.peer(k, [], e) for k, e in endpoints]))
sentinel(conn, agent, "after-endpoints")
figures["endpoint message handled in (s)"] = round(time.monotonic() - started, 2)
got = lines_between(agent, mark, "after-endpoints")
h.check("endpoint faults logged", [l.split(":")[0] for l in got] == ["Invalid endpoint"] * 5 + ["Updated 6 peers"], got)
h.check("endpoint lines name the text", all(t.split(":")[0].strip("[") in l for l, (_, t) in zip(got, endpoints[1:])), got)
dump = {row[0]: row for row in wg.dump()[1:]}
h.check("slow name resolved through the stub", dump.get(h.key_b64(slow), [""] * 3)[2] == "127.0.0.2:51820",
        dump.get(h.key_b64(slow)))
h.check("unresolved peers have no endpoint", all(dump.get(h.key_b64(k), [""] * 3)[2] == "(none)"
                                                  for k, _ in endpoints[1:]), dump)
names = dns.names()
h.check("lookups went to the stub", {"slow.test", "black.test", "nx.test"} <= set(names), names)
bad_inputs += len(endpoints)

# A 64 MB message, fragmented, with 1,000 pings among its fragments, then 64 MB that never
# closes its string.
SIZE = 64 << 20
payload = b'{"type":"pong","payload":"' + b"x" * (SIZE - 28) + b'"}'
pings = [f"ping-{i}".encode() for i in range(1000)]
chunk = len(payload) // len(pings) + 1
conn.controls.clear()
for i, p in enumerate(pings):
    part = payload[i * chunk:(i + 1) * chunk]
    conn.send(0x1 if i == 0 else 0x0, part, fin=(i + 1) * chunk >= len(payload))
    conn.send(0x9, p)
pongs = []
reader_done = threading.Event()


def read_pongs():
    try:
        while len(pongs) < len(pings):
            fin, opcode, data, masked = conn.read_frame(30)
            if opcode == 0xA:
                pongs.append(data)
    except Exception as e:
        pongs.append(repr(e).encode())
    reader_done.set()


threading.Thread(target=read_pongs, daemon=True).start()
reader_done.wait(60)
h.check("every ping answered in order", pongs == pings, pongs[:3] + pongs[-3:])
mark = agent.mark()
conn.send_text(b'{"type":"peers","payload":"' + b"y" * SIZE)
sentinel(conn, agent, "after-64mb")
got = lines_between(agent, mark, "after-64mb")
h.check("64 MB messages: pong silent, unterminated one refused", len(got) == 1 and
        got[0].startswith("Failed to unmarshal message: ") and len(got[0]) < 300, [l[:200] for l in got])
figures["peak rss (kB)"] = agent.status("VmHWM")
memory_ok(agent, "64 MB messages", rss0)
bad_inputs += 2

# Close 1001 and a reconnection: the reply's peers are applied again and nothing leaked.
conn.send(0x8, struct.pack("!H", 1001) + b"bye")
h.check("close echoed", conn.close_frame() == (1001, b""))
h.check("close logged", agent.wait_log("WebSocket read error: websocket: close 1001 (going away): bye", exact=True))
conn = server.next(20)
conn.handshake()
conn.read_message()
again = h.random_key()
configured = agent.count(f"WireGuard interface {IFNAME} configured")
conn.send_text(h.register_reply(peers=[h.peer(again, ["10.77.0.9/32"])]))
h.check("registered again", agent.wait_log(f"WireGuard interface {IFNAME} configured", count=configured + 1),
        agent.log()[-5:])
h.check("reply peers applied after reconnection", h.key_b64(again) in wg.peers())
sentinel(conn, agent, "final")
h.check("alive", agent.alive())
figures.update({"final fds": agent.fds(), "final threads": agent.threads()})
h.check("descriptors constant", agent.fds() == fds0, f"{agent.fds()} vs {fds0}")
h.check("threads constant", agent.threads() == threads0, f"{agent.threads()} vs {threads0}")
memory_ok(agent, "everything", rss0)
h.check("unmarked routes untouched at the end", h.routes()[0] == routes0, h.routes()[0] ^ routes0)

# ---------------------------------------------------------------- pruning and masquerade on
# A subnet router with WGNODE_PRUNE_PEERS and WGNODE_MASQUERADE: every list is the whole truth,
# whatever it holds, and the only ruleset it ever writes is its own table.
PRUNE = "wgp" + TAG
prune_wg = h.WireguardGo(PRUNE)
h.run("nft", "add table ip operator; add chain ip operator in { type filter hook input priority 0; }; "
             "add rule ip operator in tcp dport 22 counter accept")
operator_table = h.run("nft", "-a", "list", "table", "ip", "operator")
prune_server = h.Server()
PRUNE_METRICS = "127.0.0.1:9476"  # inside the private network
pruner = h.Agent(["-name", "pruner", "-controller", prune_server.address, "-interface", PRUNE, "-subnet-router",
                  "-subnets", "192.168.77.0/24,fd77::/64,192.168.77.128/25"], shims.path,
                 {"WGNODE_PRUNE_PEERS": "true", "WGNODE_PRUNE_DELAY": "0", "WGNODE_MASQUERADE": "true",
                  "WGNODE_METRICS_ADDR": PRUNE_METRICS})
pconn = prune_server.next()
pconn.handshake()
pconn.read_message()
kept, dropped = h.random_key(), h.random_key()
pconn.send_text(h.register_reply(node_id="p", ip="10.78.0.5", peers=[h.peer(kept, ["10.78.0.6/32"]),
                                                                     h.peer(dropped, ["10.78.0.7/32"])]))
h.check("pruner set up with masquerade", pruner.wait_log("Subnet routing setup complete for: "), pruner.log())
h.check("no masquerade warning", not any("masquerading" in l for l in pruner.log()), pruner.log())
sentinel(pconn, pruner, "prune-ready")


def prune_case(word, peers):
    mark = pruner.mark()
    pconn.send_text(h.envelope("peers", peers))
    sentinel(pconn, pruner, word)
    return lines_between(pruner, mark, word)


# Faulty keys, a key twice (its first entry replaces what it had, 10.78.0.6, and the later one
# adds: the union stays), hostile allowed IPs.
fresh = h.random_key()
got = prune_case("prune-keys", [h.peer("ab" * 31, ["10.78.0.8/32"]), h.peer(kept.upper(), ["10.78.0.9/32"]),
                                h.peer("g" * 64, []), h.peer(fresh, ["default", "10.78.0.10/32", "0.0.0.0/0 dev x"]),
                                h.peer(kept, ["10.78.0.11/32"])])
h.check("unnamed peer removed", got[-2:] == ["Updated 3 peers", "Removed 1 peers"], got)
dump = {row[0]: set(row[3].split(",")) for row in prune_wg.dump()[1:]}
h.check("exactly the named peers with exactly their addresses",
        dump == {h.key_b64(kept): {"10.78.0.9/32", "10.78.0.11/32"}, h.key_b64(fresh): {"10.78.0.10/32"}}, dump)
# Entries that are all invalid name no peer: everything goes.
got = prune_case("prune-invalid", [h.peer("", []), h.peer("zz" * 32, ["10.78.0.6/32"]), {"allowed_ips": 5}])
h.check("all-invalid list prunes every peer", got[-2:] == ["Updated 0 peers", "Removed 2 peers"], got)
h.check("interface empty", prune_wg.peers() == set(), prune_wg.peers())
# A non-list payload is no peer list at all: it names nobody, and it removes nobody either.
prune_wg_key = h.random_key()
prune_case("prune-one", [h.peer(prune_wg_key, ["10.78.0.12/32"])])
got = prune_case("prune-object", {"peers": [h.peer(prune_wg_key, ["10.78.0.12/32"])]})
h.check("a payload that is no list prunes nothing", got[-1:] == ["Updated 0 peers"] and
        prune_wg.peers() == {h.key_b64(prune_wg_key)}, (got, prune_wg.peers()))
# A list cut short: memory runs out in its middle (an address-space limit that lets the
# message in but not a copy of its 24 MB endpoint). The entries before the fault stay, nothing
# is removed, and the message is an error in the log and in the metrics.
def message_errors():
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(f"http://{PRUNE_METRICS}/metrics", timeout=5) as r:
        text = r.read().decode()
    return int(re.search(r"^wgnode_message_errors_total (\d+)$", text, re.M).group(1))


if h.SANITIZED:
    figures["list cut short by memory"] = "not run: a sanitizer's allocator ends the process instead of failing"
else:
    first, second, third = h.random_key(), h.random_key(), h.random_key()
    prune_case("prune-before-cut", [h.peer(prune_wg_key, ["10.78.0.12/32"]), h.peer(third, ["10.78.0.15/32"])])
    errors0 = message_errors()
    cut = h.envelope("peers", [h.peer(first, ["10.78.0.13/32"]), h.peer(second, ["10.78.0.14/32"]),
                               h.peer(h.random_key(), [], "9" * (24 << 20)), h.peer(third, ["10.78.0.16/32"])])
    limit = (pruner.status("VmSize") + len(cut) // 1024 + 8 * 1024) * 1024
    resource.prlimit(pruner.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    mark = pruner.mark()
    pconn.send_text(cut)
    sentinel(pconn, pruner, "prune-after-cut")
    resource.prlimit(pruner.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    got = lines_between(pruner, mark, "prune-after-cut")
    h.check("a list cut short is a failure, not an update", got == [
        "Failed to update WireGuard peers: failed to update peers: peer list cut short at entry 3: out of memory"], got)
    h.check("a list cut short removes nothing", prune_wg.peers() == {h.key_b64(k) for k in
                                                                      (prune_wg_key, third, first, second)},
            prune_wg.peers())
    h.check("a list cut short counts as a message error", message_errors() == errors0 + 1, (errors0, message_errors()))
# Reconnection: the reply's list prunes and the table is written whole again.
pconn.send(0x8, struct.pack("!H", 1001))
pconn.close_frame()
pconn = prune_server.next(20)
pconn.handshake()
pconn.read_message()
pconn.send_text(h.register_reply(node_id="p", ip="10.78.0.5", peers=[h.peer(kept, ["10.78.0.6/32"])]))
h.check("pruner registered again", pruner.wait_log("Subnet routing setup complete for: ", count=2), pruner.log()[-5:])
h.check("reply's peers are the whole truth", prune_wg.peers() == {h.key_b64(kept)}, prune_wg.peers())
nft_records = [r for r in shims.records() if r["prog"] == "nft"]
h.check("masquerade table written at each setup", len(nft_records) == 2, len(nft_records))
h.check("the table holds the router's subnets, covered ones left out",
        all(r["stdin"].count("{ 192.168.77.0/24 }") == 1 and "{ fd77::/64 }" in r["stdin"] for r in nft_records),
        nft_records[:1])
h.check("the operator's table unchanged", h.run("nft", "-a", "list", "table", "ip", "operator") == operator_table)
h.check("only the operator's table and the agent's", h.run("nft", "list", "tables").split("\n")[:2] ==
        ["table ip operator", "table inet wgnode"], h.run("nft", "list", "tables"))
h.check("pruner alive", pruner.alive())
rc = pruner.terminate()
h.check("pruner exits 0", rc == 0, rc)
h.check("table left in place at stop", "table inet wgnode" in h.run("nft", "list", "tables"))
prune_wg.stop()
prune_server.close()

# ---------------------------------------------------------------- 100,000 peers
# Its own agent, on a control socket that takes any list (wireguard-go holds at most 65,536
# peers and needs minutes for that many); the agent reads, checks and writes all 100,000.
N = 100000
BULK = "wgb" + TAG
bulk_wg = h.UapiStub(BULK)
bulk_server = h.Server()
bulk = h.Agent(["-name", "bulk", "-controller", bulk_server.address, "-interface", BULK], shims.path)
bconn = bulk_server.next()
bconn.handshake()
bconn.read_message()
bconn.send_text(h.register_reply(node_id="bulk", ip="10.79.0.5"))
h.check("bulk agent registered", bulk.wait_log(f"WireGuard interface {BULK} configured"), bulk.log())
sentinel(bconn, bulk, "bulk-ready")
bulk_rss0 = bulk.rss_kb()
raw = os.urandom(32 * N).hex()
many = [h.peer(raw[64 * i:64 * (i + 1)], [f"10.{100 + i // 65536}.{i // 256 % 256}.{i % 256}/32"], "127.0.0.1:51820", 25)
        for i in range(N)]
mark = bulk.mark()
started = time.monotonic()
bconn.send_text(h.envelope("peers", many))
del many, raw
sentinel(bconn, bulk, "after-100k")
figures["100,000 peers handled in (s)"] = round(time.monotonic() - started, 1)
got = lines_between(bulk, mark, "after-100k")
h.check("100,000 peers applied", got == [f"Updated {N} peers"], got)
h.check("100,000 peers written", bulk_wg.peers == N, bulk_wg.peers)
figures["bulk agent peak rss (kB)"] = bulk.status("VmHWM")
memory_ok(bulk, "100,000 peers", bulk_rss0)
h.check("bulk agent alive", bulk.alive())
rc = bulk.terminate()
h.check("bulk agent exits 0", rc == 0, rc)
bulk_wg.stop()

# ---------------------------------------------------------------- frames and close codes
# One agent per case, all at once (each fault costs a 5-second reconnection wait).
PROTOCOL = [  # (name, frames, expected read error, expected close reply)
    ("rsv1", [h.WsConn.frame(0x1, b"{}", rsv=4)], "websocket: rsv1 set", (1002, b"rsv1 set")),
    ("rsv23", [h.WsConn.frame(0x1, b"{}", rsv=3)], "websocket: rsv2 set, rsv3 set", (1002, b"rsv2 set, rsv3 set")),
    ("op3", [h.WsConn.frame(0x3, b"x")], "websocket: unknown opcode 3", (1002, b"unknown opcode 3")),
    ("op11", [h.WsConn.frame(0xB, b"x")], "websocket: unknown opcode 11", (1002, b"unknown opcode 11")),
    ("longping", [h.WsConn.frame(0x9, b"p" * 126)], "websocket: control frame too long",
     (1002, b"control frame too long")),
    ("fragping", [h.WsConn.frame(0x9, b"p", fin=False)], "websocket: fragmented control frame",
     (1002, b"fragmented control frame")),
    ("cont", [h.WsConn.frame(0x0, b"x")], "websocket: unexpected continuation frame",
     (1002, b"unexpected continuation frame")),
    ("newtext", [h.WsConn.frame(0x1, b"{", fin=False), h.WsConn.frame(0x1, b"}")],
     "websocket: expected continuation frame", (1002, b"expected continuation frame")),
    ("masked", [h.WsConn.frame(0x1, b"{}", mask=True)], "websocket: masked frame from server",
     (1002, b"masked frame from server")),
    ("many", [h.WsConn.frame(0xC, b"x", fin=False, rsv=7, mask=True)],
     "websocket: rsv1 set, rsv2 set, rsv3 set, unknown opcode 12, masked frame from server",
     (1002, b"rsv1 set, rsv2 set, rsv3 set, unknown opcode 12, masked frame from server")),
    ("hugelen", [b"\x81\x7f" + struct.pack("!Q", 1 << 63)], "websocket: invalid payload length",
     (1002, b"invalid payload length")),
    ("close1byte", [h.WsConn.frame(0x8, b"\x03")], "websocket: close frame too short", (1002, b"close frame too short")),
    ("badutf8", [h.WsConn.frame(0x8, struct.pack("!H", 1000) + b"\xc3\x28")], "websocket: invalid utf-8 in close reason",
     (1002, b"invalid utf-8 in close reason")),
    ("truncated", [b"\x81\x7e\x10\x00" + b"x" * 100, None], "websocket: close 1006 (abnormal closure): unexpected EOF",
     None),
    ("drop", [None], "websocket: close 1006 (abnormal closure): unexpected EOF", None),
]
for code in (0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535):
    PROTOCOL.append((f"badcode{code}", [h.WsConn.frame(0x8, struct.pack("!H", code))],
                     f"websocket: invalid close code {code}", (1002, f"invalid close code {code}".encode())))
LABELS = {1000: " (normal)", 1001: " (going away)", 1002: " (protocol error)", 1003: " (unsupported data)",
          1007: " (invalid payload data)", 1008: " (policy violation)", 1009: " (message too big)",
          1010: " (mandatory extension missing)", 1011: " (internal server error)"}
for code, reason in [(1000, ""), (1001, "bye"), (1002, ""), (1003, "no"), (1007, ""), (1008, "policy"), (1009, ""),
                     (1010, "ext"), (1011, "oops"), (1012, "restart"), (1013, ""), (1014, None), (3000, "app"),
                     (3999, ""), (4000, "private"), (4999, "ü")]:
    if reason is None:
        continue
    text = f"websocket: close {code}{LABELS.get(code, '')}" + (f": {reason}" if reason else "")
    PROTOCOL.append((f"close{code}", [h.WsConn.frame(0x8, struct.pack("!H", code) + reason.encode())], text,
                     (code, b"")))
PROTOCOL.append(("closeempty", [h.WsConn.frame(0x8, b"")], "websocket: close 1005 (no status)", (None, b"")))
HANDSHAKE = {  # a fault on the reconnection's handshake: the reconnection fails, the next one works
    "hs-accept": lambda c: c.send_raw(c.handshake_response(accept=b"AAAAAAAAAAAAAAAAAAAAAAAAAAA=")),
    "hs-200": lambda c: c.send_raw(c.handshake_response(status=b"200 OK")),
    "hs-302": lambda c: c.send_raw(c.handshake_response(status=b"302 Found")),
    "hs-drop": lambda c: None,
    "hs-garbage": lambda c: c.send_raw(b"\x00\xff garbage\r\n\r\n"),
}
cases = {name: (frames, error, reply) for name, frames, error, reply in PROTOCOL}
for name, (frames, error, reply) in cases.items():
    assert len(name) <= 12, name
seen = {}  # name -> list of connection numbers' outcomes
lock = threading.Lock()


def case_handler(c):
    c.read_request()
    c.send_raw(c.handshake_response())
    name = h.json.loads(c.read_message())["payload"]["node_name"]
    with lock:
        n = len(seen.setdefault(name, []))
        seen[name].append(None)
    frames, _, _ = cases[name]
    if n == 0:
        for f in frames:
            if f is None:
                c.sock.shutdown(h.socket.SHUT_RDWR)
                c.close()
                return
            c.send_raw(f)
        seen[name][n] = c.close_frame()
    else:
        seen[name][n] = "ok"
        time.sleep(60)


case_server = h.Server(handler=case_handler)
# One interface each: one agent per interface is the rule, and several names share a prefix.
agents = {name: h.Agent(["-name", name, "-controller", case_server.address, "-interface", f"nx{TAG}-{i}"], shims.path)
          for i, name in enumerate(cases)}
h.check("all frame cases registered and reconnected",
        h.wait_for(lambda: all(len(seen.get(n, [])) >= 2 and seen[n][1] == "ok" for n in cases), 30),
        {n: seen.get(n) for n in cases if len(seen.get(n, [])) < 2})
for name, (frames, error, reply) in cases.items():
    a = agents[name]
    h.check(f"{name}: read error logged", a.count(f"WebSocket read error: {error}", exact=True) == 1,
            [l for l in a.log() if "WebSocket" in l])
    if reply is not None:
        h.check(f"{name}: close reply", seen[name][0] == reply, seen[name][0])
    h.check(f"{name}: alive", a.alive())
bad_inputs += len(cases)

# Handshake faults on reconnection, each agent on a server of its own (all at once): a clean
# close, then the fault on the next dial, then a working connection.
def hs_handler(name):
    state = []

    def handle(c):
        n = len(state)
        state.append(c)
        if n == 1:
            c.read_request()
            HANDSHAKE[name](c)
            time.sleep(0.2)
            c.close()
            seen[name].append("faulted")
            return
        c.handshake()
        c.read_message()
        if n == 0:
            seen[name] = []
            c.send(0x8, struct.pack("!H", 1000))
            seen[name].append(c.close_frame())
        else:
            seen[name].append("ok")
            time.sleep(60)
    return handle


hs_servers = {name: h.Server(handler=hs_handler(name)) for name in HANDSHAKE}
hs_agents = {name: h.Agent(["-name", name, "-controller", hs_servers[name].address, "-interface", "nx" + name],
                           shims.path) for name in HANDSHAKE}
h.check("handshake cases reconnected after the faulty handshake",
        h.wait_for(lambda: all(len(seen.get(n, [])) >= 3 for n in HANDSHAKE), 25), {n: seen.get(n) for n in HANDSHAKE})
for name, a in hs_agents.items():
    fails = [l for l in a.log() if l.startswith("Failed to reconnect: ")]
    h.check(f"{name}: one failed reconnection", len(fails) == 1, a.log())
    if name in ("hs-accept", "hs-200", "hs-302", "hs-garbage"):
        h.check(f"{name}: bad handshake", fails == ["Failed to reconnect: websocket: bad handshake"], fails)
    h.check(f"{name}: the first read error repeats", a.count("WebSocket read error: websocket: close 1000 (normal)",
                                                             exact=True) == 2, a.log())
    h.check(f"{name}: close echoed", seen[name][0] == (1000, b""), seen[name])
bad_inputs += len(HANDSHAKE)
for a in list(agents.values()) + list(hs_agents.values()):
    rc = a.terminate()
    h.check("case agent exits 0 on SIGTERM", rc == 0 and "Shutting down client..." in a.log(), (rc, a.log()[-2:]))

# ---------------------------------------------------------------- ping flood during a large write
# A subnet router advertising 9,000 subnets writes a ~120 kB register message into a receive
# buffer kept small, while the controller sends 2,000 pings.
big_subnets = [f"10.{i // 256}.{i % 256}.0/24" for i in range(9000)]
slow_server = h.Server(rcvbuf=4096)
router = h.Agent(["-name", "router", "-controller", slow_server.address, "-interface", "nxrouter",
                  "-subnet-router", "-subnets", ",".join(big_subnets)], shims.path)
rc_conn = slow_server.next()
rc_conn.handshake()
pings = [f"flood-{i}".encode() for i in range(2000)]
for p in pings:
    rc_conn.send(0x9, p)
frames = []
try:
    while sum(1 for f in frames if f[1] == 0xA) < len(pings):
        frames.append(rc_conn.read_frame(10))
except Exception as e:
    h.check("frames after the flood", False, repr(e))
data_frames = [f for f in frames if f[1] in (0x0, 0x1)]
message = b"".join(f[2] for f in data_frames)
expected = ('{"type":"register","payload":{"node_name":"router","public_key":"'
            ).encode()
h.check("register whole and first", frames and frames[0][1] == 0x1 and data_frames[-1][0]
        and all(f[1] in (0x0, 0x1) for f in frames[:len(data_frames)]), [(f[0], f[1]) for f in frames[:3]])
h.check("register carries every subnet",
        message.startswith(expected) and h.json.loads(message)["payload"]["subnets"] == big_subnets, message[:100])
h.check("frames at most 4096 bytes, all masked", all(len(f[2]) <= 4096 and f[3] for f in frames))
h.check("every ping answered in order", [f[2] for f in frames if f[1] == 0xA] == pings)
rc_conn.send_text(h.register_reply(node_id="r", ip="10.77.0.50"))
h.check("router handled the reply", router.wait_log("Subnet routing setup complete for: [10.0.0.0/24", timeout=20),
        router.log()[-3:])
h.check("router forwarding on", open("/proc/sys/net/ipv4/ip_forward").read().strip() == "1")
rc = router.terminate()
h.check("router exits 0", rc == 0, rc)

# ---------------------------------------------------------------- commands and the end
commands = h.check_argv(shims, [IFNAME, BULK, PRUNE, "nxrouter"] + ["nx" + n[:10] for n in cases] + ["nx" + n for n in HANDSHAKE])
figures["command lines checked"] = commands
h.check("main agent alive at the end", agent.alive())
rc = agent.terminate()
h.check("main agent exits 0", rc == 0 and agent.log()[-1] in ("Shutting down client...",) or
        "Shutting down client..." in agent.log(), (rc, agent.log()[-2:]))
figures["bad inputs tried"] = bad_inputs
wg.stop()
server.close()
bulk_server.close()
case_server.close()
for srv in hs_servers.values():
    srv.close()
slow_server.close()
for k, v in figures.items():
    print(f"{k}: {v}")
h.finish("hostile controller")
