"""The real agent under a stand-in service manager: a unix datagram socket of the test's own
named by NOTIFY_SOCKET (abstract and path forms), in private network and mount namespaces.

Asserted: STATUS= with the connection state from the first connection on; READY=1 only
after the registration reply has been handled, and only once; WATCHDOG=1 every half interval
while the controller is quiet and during the reconnection wait, held back while a handler is
stuck in a command that never ends, and again once it ends; text from the controller cannot
add an assignment of its own; WATCHDOG_PID of another process means no pings; the programs
the agent runs never see the variables; without NOTIFY_SOCKET no socket and no thread.
"""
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

scratch = h.scratch_dir()
HANG = os.path.join(scratch, "hang")
SLOW = os.path.join(scratch, "slow")
LEAK = os.path.join(scratch, "leaked-env")
shims = os.path.join(scratch, "notify-shims")
os.makedirs(shims, exist_ok=True)
real_ip = h.run("sh", "-c", "command -v ip").strip()
with open(os.path.join(shims, "ip"), "w") as f:
    # Waits while the hang file exists: a command that does not end is a wedged handler.
    f.write(f"""#!/bin/sh
env | grep -E '^(NOTIFY_SOCKET|WATCHDOG_USEC|WATCHDOG_PID)=' >> {LEAK}
while [ -e {HANG} ]; do sleep 0.05; done
if [ -e {SLOW} ]; then sleep 0.9; fi
exec {real_ip} "$@"
""")
os.chmod(os.path.join(shims, "ip"), 0o755)
PATH = shims + ":" + os.environ["PATH"]


class Manager:
    """The service manager's end: every datagram with the time it came."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.notices = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.cond:
                self.notices.append((time.monotonic(), data.decode()))
                self.cond.notify_all()

    def all(self, since=0.0):
        with self.cond:
            return [text for t, text in self.notices if t >= since]

    def pings(self, since=0.0, until=float("inf")):
        with self.cond:
            return [t for t, text in self.notices if text == "WATCHDOG=1" and since <= t <= until]

    def wait(self, pred, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(pred(text) for _, text in self.notices):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def readies(notices):
    """Datagrams that hold the assignment READY=1 as one of their lines."""
    return sum("READY=1" in text.split("\n") for text in notices)


def sockets_and_threads(pid):
    fds = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    return sum(1 for link in fds if link.startswith("socket:")), len(os.listdir(f"/proc/{pid}/task"))


def registered_agent(server, env, name):
    a = h.Agent(["-name", name, "-controller", server.address, "-interface", "wgn" + name], PATH, env)
    conn = server.next()
    conn.handshake()
    h.check(f"{name}: register", b'"type":"register"' in conn.read_message())
    return a, conn


# ---------------------------------------------------------------- abstract socket, watchdog

manager = Manager("\0wgnode-notify-test")
server = h.Server()
url = f"ws://{server.address}/ws"
a, conn = registered_agent(server, {"NOTIFY_SOCKET": "@wgnode-notify-test", "WATCHDOG_USEC": "1000000"}, "a")

# Connected, not yet registered: the state, pings, and no READY. The controller stays quiet
# for more than twice the interval: a worker waiting for a message is not wedged.
h.check("STATUS once connected", manager.wait(lambda t: t == f"STATUS=Connected to {url}"), manager.all())
quiet = time.monotonic()
time.sleep(2.6)
h.check("pings every half interval while the controller is quiet", len(manager.pings(quiet)) >= 4,
        manager.pings(quiet))
h.check("no READY before the registration reply", readies(manager.all()) == 0, manager.all())

# The first reply's handler is slow but moving (each command takes most of an interval, and
# ends): before READY the start's time-out is extended, so a long first peer list cannot
# time the start out.
open(SLOW, "w").close()
conn.send_text(h.register_reply(node_id="id-a"))
h.check("READY after the reply, with the state",
        manager.wait(lambda t: t == "READY=1\nSTATUS=Registered with controller as id-a"), manager.all())
os.unlink(SLOW)
notices = manager.all()
first_ready = next(i for i, t in enumerate(notices) if "READY=1" in t.split("\n"))
h.check("the start's time-out extended while the first reply is applied",
        "EXTEND_TIMEOUT_USEC=1000000" in notices[:first_ready], notices)

# A handler stuck in a command that never ends: the pings stop, so systemd would restart it.
open(HANG, "w").close()
stuck = time.monotonic()
conn.send_text(h.register_reply(node_id="id-a"))
time.sleep(3.0)
late = manager.pings(stuck + 1.6)
h.check("no ping once a handler has been stuck for the interval", late == [], [t - stuck for t in late])
h.check("the agent is still running", a.alive())
os.unlink(HANG)
freed = time.monotonic()
h.check("pings again once the command ends", h.wait_for(lambda: manager.pings(freed), 3), manager.all()[-3:])
h.check("READY only once", readies(manager.all()) == 1, manager.all())
h.check("the second reply updates the state",
        manager.wait(lambda t: t == "STATUS=Registered with controller as id-a"), manager.all()[-3:])

# The controller's close reason reaches STATUS as one escaped line, never as an assignment.
closed = time.monotonic()
conn.send(0x8, b"\x03\xe9bye\nREADY=1")
want = "STATUS=Reconnecting: websocket: close 1001 (going away): bye\\nREADY=1"
h.check("STATUS while reconnecting, escaped", manager.wait(lambda t: t == want), manager.all()[-3:])
time.sleep(2.2)
h.check("pings during the reconnection wait", len(manager.pings(closed)) >= 3, manager.pings(closed))
h.check("still READY only once", readies(manager.all()) == 1, manager.all())
h.check("no extension once READY", "EXTEND_TIMEOUT_USEC=1000000" not in manager.all()[first_ready:], manager.all())
with_watchdog = sockets_and_threads(a.pid)
h.check("agent a stops cleanly", a.terminate() == 0)
server.close()

# ---------------------------------------------------------------- path socket, another PID

path = os.path.join(scratch, "notify.sock")
manager2 = Manager(path)
server = h.Server()
b, conn = registered_agent(server, {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "1000000", "WATCHDOG_PID": "1"}, "b")
conn.send_text(h.register_reply(node_id="id-b"))
h.check("path socket: READY", manager2.wait(lambda t: t.startswith("READY=1\n")), manager2.all())
time.sleep(1.2)
h.check("WATCHDOG_PID of another process: no pings", manager2.pings() == [], manager2.all())
notify_only = sockets_and_threads(b.pid)

h.check("the commands run never see the variables", not os.path.exists(LEAK) or open(LEAK).read() == "",
        open(LEAK).read() if os.path.exists(LEAK) else "")

# ---------------------------------------------------------------- without NOTIFY_SOCKET

c, conn_c = registered_agent(server, {"WATCHDOG_USEC": "1000000"}, "c")
conn_c.send_text(h.register_reply(node_id="id-c"))
h.check("c registered", c.wait_log("Registered with controller: id-c"), c.log())
time.sleep(1.2)
plain = sockets_and_threads(c.pid)
h.check("without NOTIFY_SOCKET: no socket and no thread more", plain == (notify_only[0] - 1, notify_only[1]),
        (plain, notify_only))
h.check("the watchdog is one thread", with_watchdog[1] == plain[1] + 1, (with_watchdog, plain))
h.check("nothing sent anywhere", len(manager.all()) > 0 and all("id-c" not in t for t in manager.all() + manager2.all()))
for agent in (b, c):
    h.check("stops cleanly", agent.terminate() == 0)
    h.check("no undated output", not agent.undated, agent.undated)
leaked = open(LEAK).read().splitlines() if os.path.exists(LEAK) else []
h.check("without NOTIFY_SOCKET the environment is passed on as it is",
        leaked != [] and set(leaked) == {"WATCHDOG_USEC=1000000"}, leaked)
server.close()

h.finish("notify_test")
