"""Pieces for running the real agent against a hostile controller.

- enter_private_network(): re-runs the calling script in fresh network and mount namespaces
  (nothing it does reaches the host's network), with a private /tmp, /run/wireguard and a
  resolv.conf that points at a DNS stub on loopback.
- DnsStub: answers names starting with "slow" after a delay, never answers names starting with
  "black", and says NXDOMAIN to everything else; it records every query.
- Shims: `ip` and `sysctl` wrappers first on the agent's PATH that record their argv (and the
  parent's PID) and exec the real program; check_argv() holds every recorded command line to the
  only shapes the agent may run, with every controller-derived word a canonical prefix.
- Server / WsConn: a WebSocket server on raw sockets, so a test can send any frame at all.
- Agent: the real binary with its log read line by line, and its /proc figures.
"""
import base64
import hashlib
import ipaddress
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("WGNODE_BIN", "")


def sanitized_binary(path=None):
    """True when the agent is built with a sanitizer: its allocator keeps freed memory in a
    quarantine and never gives it back, so resident-memory figures say nothing about the
    agent's own behaviour there (they are checked in the plain build)."""
    try:
        out = subprocess.run(["ldd", path or BIN], capture_output=True, text=True).stdout
    except OSError:
        return False
    return any(lib in out for lib in ("libasan", "libtsan", "libubsan"))


SANITIZED = sanitized_binary() if BIN else False
PYTHON = "/usr/bin/python3"
MARKER = "87"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DATED = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}"[:2000])
        print(f"FAIL {what}: {detail}"[:2000], flush=True)
    return cond


def finish(name):
    if failures:
        print(f"{name}: {len(failures)} failure(s)", flush=True)
        for f in failures:
            print("  " + f, flush=True)
        sys.exit(1)
    print(f"{name}: ok", flush=True)


def wait_for(condition, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def run(*argv, check_rc=True):
    p = subprocess.run(list(argv), capture_output=True, text=True)
    if check_rc and p.returncode != 0:
        raise RuntimeError(f"{argv}: {p.returncode} {p.stderr}")
    return p.stdout


# ---------------------------------------------------------------- the private network

def enter_private_network():
    """Re-runs this script in new network and mount namespaces, once; returns inside them."""
    if os.environ.get("WGNODE_HOSTILE_NS") == "1":
        return
    if os.geteuid() != 0:
        print("these tests need root (network and mount namespaces)", flush=True)
        sys.exit(1)
    # Scratch files (resolv.conf, the command shims) live in a directory of their own rather
    # than on a tmpfs over /tmp, which would hide a source or build tree that lies under /tmp.
    scratch = tempfile.mkdtemp(prefix="wgnode-hostile.")
    env = dict(os.environ, WGNODE_HOSTILE_NS="1", WGNODE_HOSTILE_SCRATCH=scratch)
    argv = ["unshare", "--net", "--mount", "--propagation", "private", PYTHON] + sys.argv
    try:
        p = subprocess.run(argv, env=env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(p.returncode if p.returncode >= 0 else 128 - p.returncode)


def scratch_dir():
    return os.environ["WGNODE_HOSTILE_SCRATCH"]


def setup_private_network():
    """Inside the namespaces: private /run/wireguard, resolv.conf to 127.0.0.1."""
    assert os.environ.get("WGNODE_HOSTILE_NS") == "1"
    os.makedirs("/run/wireguard", exist_ok=True)
    run("mount", "-t", "tmpfs", "hostile", "/run/wireguard")
    resolv = os.path.join(scratch_dir(), "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
    run("mount", "--bind", resolv, "/etc/resolv.conf")
    run("ip", "link", "set", "lo", "up")


def host_lan(tag):
    """A stand-in for the host's own network: a connected route and a default route."""
    lan, far = "lan" + tag, "far" + tag
    run("ip", "link", "add", lan, "type", "veth", "peer", "name", far)
    run("ip", "addr", "add", "192.0.2.1/24", "dev", lan)
    run("ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", lan, "nodad")
    # No link-local addresses: their routes would appear at a moment of the kernel's choosing.
    run("ip", "link", "set", far, "addrgenmode", "none", "up")
    run("ip", "link", "set", lan, "addrgenmode", "none", "up")
    run("ip", "route", "add", "default", "via", "192.0.2.254")
    run("ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.253")  # an operator's static route
    # Routes with metrics, as NetworkManager (100) and systemd-networkd's DHCP (1024) add them.
    run("ip", "route", "add", "198.51.101.0/24", "via", "192.0.2.253", "metric", "100")
    run("ip", "route", "add", "198.51.102.0/24", "via", "192.0.2.253", "metric", "1024", "proto", "dhcp")
    run("ip", "-6", "route", "add", "2001:db8:99::/48", "via", "2001:db8:1::fe")


def routes():
    """Every route of every table, both families: (unmarked set, marked set)."""
    unmarked, marked = set(), set()
    for family in ("-4", "-6"):
        for r in json.loads(run("ip", "-j", family, "route", "show", "table", "all") or "[]"):
            text = json.dumps(r, sort_keys=True)
            (marked if str(r.get("protocol")) == MARKER else unmarked).add(text)
    return unmarked, marked


def marked_destinations():
    return {json.loads(r)["dst"] for r in routes()[1]}


# ---------------------------------------------------------------- WireGuard

class WireguardGo:
    def __init__(self, name):
        self.name = name
        self.proc = subprocess.Popen(["wireguard-go", "-f", name], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = f"/run/wireguard/{name}.sock"

        def accepting():
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(path)
                return True
            except OSError:
                return False
            finally:
                s.close()
        if not wait_for(accepting, 10):
            raise RuntimeError("wireguard-go did not start")
        run("ip", "link", "set", name, "up")

    def peers(self):
        return set(run("wg", "show", self.name, "peers").split())

    def dump(self):
        return [line.split("\t") for line in run("wg", "show", self.name, "dump").splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class UapiStub:
    """A userspace WireGuard control socket that takes any configuration and counts its peers,
    for lists larger than wireguard-go holds (it stops at 65,536 peers and slows down
    quadratically long before). A TUN link of the same name lets `ip` work on it."""

    def __init__(self, name):
        self.name = name
        self.peers = 0
        self.requests = []
        run("ip", "tuntap", "add", "dev", name, "mode", "tun")
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(f"/run/wireguard/{name}.sock")
        self.sock.listen(8)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                data, start = bytearray(), 0
                while True:
                    chunk = c.recv(1 << 20)
                    if not chunk:
                        break
                    data += chunk
                    end = data.find(b"\n\n", max(0, start - 1))
                    if end >= 0:
                        break
                    start = len(data)
                self.requests.append(bytes(data[:6]))
                self.peers += data.count(b"\npublic_key=")
                c.sendall(b"errno=0\n\n")

    def stop(self):
        self.sock.close()
        os.unlink(f"/run/wireguard/{self.name}.sock")
        run("ip", "link", "del", self.name, check_rc=False)


def key_b64(hexkey):
    return base64.b64encode(bytes.fromhex(hexkey)).decode()


def random_key():
    return os.urandom(32).hex()


# ---------------------------------------------------------------- DNS stub

class DnsStub:
    def __init__(self, address="127.0.0.1", delay=1.0):
        self.delay = delay
        self.queries = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def names(self):
        with self.lock:
            return [q for q, _ in self.queries]

    def _serve(self):
        while True:
            data, peer = self.sock.recvfrom(4096)
            try:
                self._answer(data, peer)
            except Exception as e:  # a malformed query is the agent's fault; keep serving
                print("dns stub:", e, flush=True)

    def _answer(self, data, peer):
        ident, _flags, qd = struct.unpack("!HHH", data[:6])
        pos, labels = 12, []
        while data[pos]:
            n = data[pos]
            labels.append(data[pos + 1:pos + 1 + n].decode("ascii", "replace"))
            pos += 1 + n
        qtype, _qclass = struct.unpack("!HH", data[pos + 1:pos + 5])
        question = data[12:pos + 5]
        name = ".".join(labels).lower()
        with self.lock:
            self.queries.append((name, qtype))
        if name.startswith("black"):
            return
        if name.startswith("slow"):
            answers = b""
            count = 0
            if qtype == 1:  # A: 127.0.0.2
                answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 2])
                count = 1
            reply = struct.pack("!HHHHHH", ident, 0x8180, qd, count, 0, 0) + question + answers
            threading.Timer(self.delay, self.sock.sendto, (reply, peer)).start()
            return
        reply = struct.pack("!HHHHHH", ident, 0x8183, qd, 0, 0, 0) + question  # NXDOMAIN
        self.sock.sendto(reply, peer)


# ---------------------------------------------------------------- command shims

SHIM = """#!/usr/bin/python3 -IS
import json, os, sys
record = json.dumps({{"prog": {prog!r}, "ppid": os.getppid(), "argv": sys.argv[1:]}}) + "\\n"
fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(fd, record.encode("utf-8", "surrogateescape"))
os.close(fd)
os.execv({real!r}, [{real!r}] + sys.argv[1:])
"""

# nft takes its ruleset on standard input: the shim records that too and hands it on.
NFT_SHIM = """#!/usr/bin/python3 -IS
import json, os, subprocess, sys
data = sys.stdin.buffer.read()
record = json.dumps({{"prog": "nft", "ppid": os.getppid(), "argv": sys.argv[1:],
                     "stdin": data.decode("utf-8", "surrogateescape")}}) + "\\n"
fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(fd, record.encode("utf-8", "surrogateescape"))
os.close(fd)
sys.exit(subprocess.run([{real!r}] + sys.argv[1:], input=data).returncode)
"""


class Shims:
    """`ip`, `sysctl` and `nft` that record their argv (and nft's standard input), first on the
    agent's PATH."""

    def __init__(self, directory=None):
        directory = directory or os.path.join(scratch_dir(), "shims")
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.log = os.path.join(directory, "argv.log")
        for prog in ("ip", "sysctl", "nft"):
            real = shutil.which(prog)
            if real is None:
                raise RuntimeError(f"{prog} is not installed (scripts/install-deps)")
            path = os.path.join(directory, prog)
            template = NFT_SHIM if prog == "nft" else SHIM
            with open(path, "w") as f:
                f.write(template.format(prog=prog, log=self.log, real=real))
            os.chmod(path, 0o755)
        self.path = directory + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")

    def records(self, ppid=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8", errors="surrogateescape") as f:
            out = [json.loads(line) for line in f]
        return [r for r in out if ppid is None or r["ppid"] == ppid]


def canonical_prefix(word):
    try:
        net = ipaddress.ip_network(word, strict=True)
    except ValueError:
        return False
    return str(net) == word


def overlay_with_24(word):
    addr, slash, bits = word.partition("/")
    if bits != "24":
        return False
    try:
        return str(ipaddress.ip_address(addr)) == addr
    except ValueError:
        return False


MASQUERADE_HEAD = ("table inet wgnode {}\ndelete table inet wgnode\ntable inet wgnode {\n\tchain postrouting {\n"
                   "\t\ttype nat hook postrouting priority srcnat; policy accept;\n")
# The end of the postrouting chain, then the chain that clamps the MSS toward the tunnel.
MASQUERADE_TAIL = re.compile(r'\t\}\n\tchain forward \{\n\t\ttype filter hook forward priority mangle; policy accept;\n'
                             r'\t\toifname "([^"]*)" tcp flags syn / syn,rst tcp option maxseg size set rt mtu\n\t\}\n\}\n$')
MASQUERADE_RULE = re.compile(r'\t\tiifname "([^"]*)" (ip|ip6) daddr \{ ([^}]*) \} masquerade\n')


def ruleset_fault(text, interfaces):
    """None when an `nft -f -` ruleset is the masquerade table of one of `interfaces`, with a
    canonical prefix of the rule's family wherever a subnet goes; else why not."""
    tail = MASQUERADE_TAIL.search(text)
    if not text.startswith(MASQUERADE_HEAD) or not tail:
        return "not the masquerade table"
    if tail.group(1) not in interfaces:
        return "another interface"
    rules = text[len(MASQUERADE_HEAD):tail.start()]
    families = []
    while rules:
        m = MASQUERADE_RULE.match(rules)
        if not m:
            return "not a masquerade rule"
        if m.group(1) not in interfaces:
            return "another interface"
        version = 4 if m.group(2) == "ip" else 6
        for word in m.group(3).split(", "):
            if not canonical_prefix(word) or ipaddress.ip_network(word).version != version:
                return "not a canonical prefix of the rule's family"
        families.append(m.group(2))
        rules = rules[m.end():]
    return None if families in ([], ["ip"], ["ip6"], ["ip", "ip6"]) else "rules out of order"


def argv_fault(prog, argv, interfaces, stdin=None):
    """None when the command line is one the agent may run; else why not."""
    words = list(argv)
    if prog == "nft":
        if words == ["list", "table", "inet", "wgnode"]:  # self-heal reads its own table back
            return None
        if words != ["-f", "-"]:
            return "unexpected nft"
        return ruleset_fault(stdin or "", interfaces)
    if prog == "sysctl":
        if words in (["-w", "net.ipv4.ip_forward=1"], ["-w", "net.ipv6.conf.all.forwarding=1"]):
            return None
        return "unexpected sysctl"
    if prog != "ip":
        return "unexpected program"
    if len(words) == 5 and words[:2] == ["link", "add"] and words[2] in interfaces and words[3:] == ["type", "wireguard"]:
        return None
    if len(words) == 4 and words[:2] == ["link", "set"] and words[2] in interfaces and words[3] == "up":
        return None
    if len(words) == 5 and words[:2] in (["addr", "replace"], ["addr", "del"]) and overlay_with_24(words[2]) \
            and words[3] == "dev" \
            and words[4] in interfaces:
        return None
    if len(words) == 9 and words[0] in ("-4", "-6") and words[1:7] == ["route", "flush", "table", "main", "proto", MARKER] \
            and words[7] == "dev" and words[8] in interfaces:
        return None
    if len(words) == 7 and words[0] == "route" and words[1] in ("add", "del") and canonical_prefix(words[2]) \
            and words[3] == "dev" and words[4] in interfaces and words[5:] == ["proto", MARKER]:
        return None
    return "not an allowed command line"


def check_argv(shims, interfaces):
    """Every recorded command line has an allowed shape: fixed words where the agent's own
    words go, and a canonical prefix or address wherever a controller text could go."""
    records = shims.records()
    for r in records:
        fault = argv_fault(r["prog"], r["argv"], set(interfaces), r.get("stdin"))
        check("command line", fault is None, f"{fault}: {r['prog']} {r['argv']!r}")
    return len(records)


# ---------------------------------------------------------------- WebSocket, raw

class WsConn:
    """The server side of one connection, frame by frame."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.controls = []  # (opcode, payload) of control frames seen by read_message
        self.request = b""
        self.name = None
        self.send_lock = threading.Lock()

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def read_exact(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            self._fill(max(0.01, deadline - time.monotonic()))
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_request(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(max(0.01, deadline - time.monotonic()))
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        self.buf = bytearray(rest)
        self.request = head
        return head

    def key(self):
        m = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", self.request)
        return m.group(1) if m else b""

    def accept_value(self):
        return base64.b64encode(hashlib.sha1(self.key() + GUID).digest())

    def handshake_response(self, accept=None, status=b"101 Switching Protocols"):
        accept = self.accept_value() if accept is None else accept
        return (b"HTTP/1.1 " + status + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def handshake(self, timeout=10):
        self.read_request(timeout)
        self.send_raw(self.handshake_response())

    def send_raw(self, data):
        with self.send_lock:
            self.sock.settimeout(60)
            self.sock.sendall(data)

    @staticmethod
    def frame(opcode, payload=b"", fin=True, rsv=0, mask=False, length=None):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
        n = len(payload) if length is None else length
        m = 0x80 if mask else 0
        if n <= 125:
            head += bytes([m | n])
        elif n <= 0xffff:
            head += bytes([m | 126]) + struct.pack("!H", n)
        else:
            head += bytes([m | 127]) + struct.pack("!Q", n)
        if mask:
            key = os.urandom(4)
            head += key
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        return head + payload

    def send(self, opcode, payload=b"", **kw):
        self.send_raw(self.frame(opcode, payload, **kw))

    def send_text(self, text):
        self.send(0x1, text)

    def read_frame(self, timeout=10):
        """One frame from the agent: (fin, opcode, payload, masked)."""
        b0, b1 = self.read_exact(2, timeout)
        n = b1 & 0x7f
        if n == 126:
            n = struct.unpack("!H", self.read_exact(2, timeout))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.read_exact(8, timeout))[0]
        masked = bool(b1 & 0x80)
        key = self.read_exact(4, timeout) if masked else b"\0\0\0\0"
        data = self.read_exact(n, timeout)
        if masked:
            data = bytes(b ^ key[i % 4] for i, b in enumerate(data)) if n < 4096 else _unmask(data, key)
        return bool(b0 & 0x80), b0 & 0x0f, data, masked

    def read_message(self, timeout=10):
        """The next data message (control frames go to self.controls)."""
        parts = []
        while True:
            fin, opcode, data, _ = self.read_frame(timeout)
            if opcode >= 0x8:
                self.controls.append((opcode, data))
                if opcode == 0x8:
                    raise EOFError("close frame")
                continue
            parts.append(data)
            if fin:
                return b"".join(parts)

    def close_frame(self, timeout=5):
        """Reads until the agent's close frame; (code, reason) or None when none came."""
        try:
            while True:
                fin, opcode, data, _ = self.read_frame(timeout)
                if opcode == 0x8:
                    if len(data) >= 2:
                        return struct.unpack("!H", data[:2])[0], data[2:]
                    return (None, data)
        except (EOFError, OSError):
            return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _unmask(data, key):
    n = len(data)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


class Server:
    """Accepts on 127.0.0.1; each connection goes to `handler(conn)` on its own thread, or,
    without a handler, into `self.connections` for the test to take."""

    def __init__(self, handler=None, port=0, rcvbuf=None):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.handler = handler
        self.connections = queue.Queue()
        self.all = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            conn = WsConn(s)
            self.all.append(conn)
            if self.handler:
                threading.Thread(target=self._run, args=(conn,), daemon=True).start()
            else:
                self.connections.put(conn)

    def _run(self, conn):
        try:
            self.handler(conn)
        except (EOFError, OSError) as e:
            conn.error = e
        except Exception as e:
            check("controller handler", False, repr(e))

    def next(self, timeout=15):
        return self.connections.get(timeout=timeout)

    def close(self):
        self.sock.close()
        for c in self.all:
            c.close()


def envelope(kind, payload):
    return json.dumps({"type": kind, "payload": payload}, separators=(",", ":"))


def register_reply(node_id="id-1", ip="10.77.0.5", peers=(), subnet_routes=None):
    payload = {"node_id": node_id, "ip": ip, "network": "10.77.0.0/16", "peers": list(peers)}
    if subnet_routes is not None:
        payload["subnet_routes"] = subnet_routes
    return envelope("register", payload)


def peer(key, allowed=(), endpoint="", keep_alive=0):
    p = {"public_key": key, "allowed_ips": list(allowed), "is_subnet_router": False}
    if endpoint:
        p["endpoint"] = endpoint
    if keep_alive:
        p["keep_alive"] = keep_alive
    return p


# ---------------------------------------------------------------- the agent

class Agent:
    """The real binary, its stderr read line by line (date and time cut off)."""

    def __init__(self, args, path, settings=None):
        # The harness's own WGNODE_* variables (WGNODE_BIN, ...) are not the agent's settings:
        # the agent would warn about each one it does not know.
        env = {k: v for k, v in os.environ.items() if not k.startswith("WGNODE_")}
        env.update(PATH=path, **(settings or {}))
        self.proc = subprocess.Popen([BIN] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        self.pid = self.proc.pid
        self.lines = []
        self.undated = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "surrogateescape").rstrip("\n")
            with self.cond:
                if DATED.match(line):
                    self.lines.append(line[20:])
                else:
                    self.undated.append(line)
                self.cond.notify_all()

    def log(self):
        with self.cond:
            return list(self.lines)

    def count(self, needle, exact=False):
        with self.cond:
            return sum(1 for l in self.lines if (l == needle if exact else needle in l))

    def wait_log(self, needle, count=1, timeout=15, exact=False):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                n = sum(1 for l in self.lines if (l == needle if exact else needle in l))
                if n >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))

    def mark(self):
        with self.cond:
            return len(self.lines)

    def since(self, mark):
        with self.cond:
            return list(self.lines[mark:])

    def alive(self):
        return self.proc.poll() is None

    def status(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def rss_kb(self):
        return self.status("VmRSS")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def terminate(self, timeout=10):
        """SIGTERM; the wait status as (exited code or None, signal or None)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
