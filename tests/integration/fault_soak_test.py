"""Faults and soak for the real agent, in private network and mount namespaces.

1. The controller is SIGKILLed and restarted at chosen and at random moments (mid-handshake,
   mid-register, mid-reply, mid-message, while serving; sometimes staying down long enough
   for a reconnection to fail). Three agents must reconnect every time and never exit; each
   keeps 3 threads and the same descriptor count whenever it is registered.
2. SIGTERM at random moments: before start-up has finished it ends the process by the
   signal's default action (no shutdown line); once "Client started" is logged it ends with
   "Shutting down client..." and exit status 0, also while a handler is busy.
3. Soak: a message every 100 ms; VmRSS stays flat and descriptors and threads constant.

Bounded by default (the agent's reconnection wait is a fixed 5 s, so each restart costs
about 5 s). WGNODE_LONG=1 runs the long variant: 200 restarts, a 10-minute soak and 100
SIGTERM trials of each kind.
"""
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

LONG = os.environ.get("WGNODE_LONG") == "1"
RESTARTS = 200 if LONG else 7
SOAK_SECONDS = 600 if LONG else 15
TRIALS = 100 if LONG else 8
SEED = int(os.environ.get("WGNODE_SEED", str(int(time.time()))))
rng = random.Random(SEED)
print(f"seed {SEED} (set WGNODE_SEED to repeat)", flush=True)
TAG = str(os.getpid() % 100000)
FLAKY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "flaky_controller.py")
figures = {}

dns = h.DnsStub(delay=3.0)
shims = h.Shims()
h.host_lan(TAG)


def free_port():
    s = h.socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------- 1. controller restarts

class Controller:
    def __init__(self, port, stage):
        self.stage = stage
        self.proc = subprocess.Popen([h.PYTHON, FLAKY, str(port), stage], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True)
        self.registered = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        h.check("controller ready", self.ready.wait(10))

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("ready"):
                self.ready.set()
            elif line.startswith("registered "):
                self.registered.append(line.split()[1])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


port = free_port()
address = f"127.0.0.1:{port}"
wgs = [h.WireguardGo(f"wgf{TAG}{i}") for i in range(3)]
controller = Controller(port, "serve")
agents = [h.Agent(["-name", f"f{i}", "-controller", address, "-interface", wgs[i].name], shims.path)
          for i in range(3)]
names = [f"f{i}" for i in range(3)]
h.check("first registrations", h.wait_for(lambda: sorted(controller.registered) == names, 15), controller.registered)
h.check("configured", all(a.wait_log(f"WireGuard interface {w.name} configured") for a, w in zip(agents, wgs)),
        [a.log()[-3:] for a in agents])
# Descriptors while idle: a configure call or a command briefly holds one more.
h.check("first peer list applied", all(a.wait_log("Updated 2000 peers") for a in agents), [a.log()[-3:] for a in agents])
time.sleep(0.5)
base_fds = [a.fds() for a in agents]


def fds_settle(a, fds):
    return h.wait_for(lambda: a.fds() == fds, 10)

figures["fds per agent"] = base_fds
figures["rss per agent at start (kB)"] = [a.rss_kb() for a in agents]
restarts = 0
stages = {}
started = time.monotonic()
STAGES = ["handshake", "register", "reply", "message", "serve", "serve"]
# Every stage at least once in a bounded run; random choices after that.
plan = rng.sample(STAGES, len(STAGES)) + [rng.choice(STAGES) for _ in range(RESTARTS)]
for cycle in range(RESTARTS):
    if controller.stage == "serve":
        # Up until every agent has registered, then killed at a random moment (often while
        # the agents read or apply the 300 kB peer list that follows the reply).
        h.check("agents registered", h.wait_for(lambda: sorted(set(controller.registered)) == names, 20),
                (cycle, controller.registered))
        for a, fds in zip(agents, base_fds):
            h.check("descriptors constant", fds_settle(a, fds), (cycle, a.fds(), fds))
        time.sleep(rng.uniform(0, 1.0))
        controller.kill()
    else:
        # It dies by itself when the first agent reaches its stage.
        h.check(f"controller died at {controller.stage}", h.wait_for(lambda: controller.proc.poll() is not None, 20),
                controller.stage)
        controller.kill()
    restarts += 1
    stages[controller.stage] = stages.get(controller.stage, 0) + 1
    for a in agents:
        h.check("agent alive", a.alive(), (cycle, a.log()[-3:]))
        # A ping-answering thread of a reply being handled ends as its connection does.
        h.check("three threads", h.wait_for(lambda: a.threads() == 3, 2), (cycle, a.threads()))
    # Sometimes stay down past the agents' next attempt, so a reconnection fails.
    if rng.random() < 0.2:
        time.sleep(rng.uniform(5, 6))
    last = cycle + 1 == RESTARTS
    controller = Controller(port, "serve" if last else plan[cycle])
controller.registered.clear()
h.check("all agents back after the last restart", h.wait_for(lambda: sorted(set(controller.registered)) == names, 20),
        controller.registered)
for a, fds in zip(agents, base_fds):
    h.check("alive after restarts", a.alive())
    h.check("descriptors constant after restarts", fds_settle(a, fds), (a.fds(), fds))
    h.check("threads constant after restarts", h.wait_for(lambda: a.threads() == 3, 2), a.threads())
    h.check("no read error without a reconnection attempt",
            a.count("WebSocket read error: ") >= a.count("Failed to reconnect: "), a.log()[-5:])
figures["controller restarts"] = restarts
figures["deaths by stage"] = stages
figures["reconnections per agent"] = [a.count("Registered with controller: ") - 1 for a in agents]
figures["failed reconnections per agent"] = [a.count("Failed to reconnect: ") for a in agents]
figures["restart phase (s)"] = round(time.monotonic() - started, 1)
figures["rss per agent after restarts (kB)"] = [a.rss_kb() for a in agents]
for a in agents:
    rc = a.terminate()
    h.check("exit 0 after restarts", rc == 0 and "Shutting down client..." in a.log(), (rc, a.log()[-2:]))
controller.kill()
for w in wgs:
    w.stop()

# ---------------------------------------------------------------- 2. SIGTERM at random moments

def hold(c):
    c.read_request()
    time.sleep(30)  # never answers: the dial is still going when the signal comes


def answer(c):
    c.handshake()
    c.read_message()
    c.send_text(h.register_reply(peers=[h.peer(h.random_key(), ["10.77.0.6/32"], "slow.test:1")]))
    try:
        while True:
            c.read_message(timeout=30)
    except (EOFError, OSError):
        pass


holding, answering = h.Server(handler=hold), h.Server(handler=answer)
outcomes = {"before start": [], "running": [], "random": []}


def trial(kind, i):
    if kind == "before start":
        a = h.Agent(["-name", f"t{i}", "-controller", holding.address, "-interface", f"nxt{i}"], shims.path)
        time.sleep(rng.uniform(0, 0.3))
    elif kind == "running":
        a = h.Agent(["-name", f"t{i}", "-controller", answering.address, "-interface", f"nxt{i}"], shims.path)
        h.check("started", a.wait_log("Client started, connected to "), a.log())
        # Random moments after start, some while the handler waits on a slow name lookup.
        time.sleep(rng.uniform(0, 1.5))
    else:
        a = h.Agent(["-name", f"t{i}", "-controller", answering.address, "-interface", f"nxt{i}"], shims.path)
        time.sleep(rng.uniform(0, 0.05))
    rc = a.terminate()
    log = a.log()
    outcomes[kind].append(rc)
    if rc == 0:
        h.check(f"{kind}: exit 0 only once started", "Client started, connected to " + answering.address in log, log)
        h.check(f"{kind}: shutdown line", "Shutting down client..." in log, log)
    else:
        h.check(f"{kind}: ended by SIGTERM", rc == -signal.SIGTERM, (rc, log))
        h.check(f"{kind}: no shutdown line", "Shutting down client..." not in log, log)
        h.check(f"{kind}: signal came before start-up finished", not any(l.startswith("Client started") for l in log),
                log)


threads = []
for kind in outcomes:
    for i in range(TRIALS):
        threads.append(threading.Thread(target=trial, args=(kind, len(threads))))
for batch in range(0, len(threads), 8):
    for t in threads[batch:batch + 8]:
        t.start()
    for t in threads[batch:batch + 8]:
        t.join()
h.check("before start: always by the signal", outcomes["before start"] == [-signal.SIGTERM] * TRIALS,
        outcomes["before start"])
h.check("running: always exit 0", outcomes["running"] == [0] * TRIALS, outcomes["running"])
figures["SIGTERM trials (before start, running, random)"] = {k: len(v) for k, v in outcomes.items()}
figures["random trials that ended by the signal"] = sum(1 for rc in outcomes["random"] if rc != 0)
holding.close()
answering.close()

# ---------------------------------------------------------------- 3. soak

wg = h.WireguardGo(f"wgs{TAG}")
server = h.Server()
agent = h.Agent(["-name", "soak", "-controller", server.address, "-interface", wg.name], shims.path)
conn = server.next()
conn.handshake()
conn.read_message()
soak_peers = [h.random_key() for _ in range(50)]
conn.send_text(h.register_reply(peers=[h.peer(k, [f"10.77.1.{i}/32"]) for i, k in enumerate(soak_peers)]))
h.check("soak agent configured", agent.wait_log(f"WireGuard interface {wg.name} configured"), agent.log())
messages = [
    lambda n: h.envelope("peers", [h.peer(k, [f"10.77.1.{i}/32", f"10.78.{n % 200}.{i}/32"],
                                          f"127.0.0.1:{51000 + n % 2}", n % 30) for i, k in enumerate(soak_peers)]),
    lambda n: h.envelope("subnet_update", {"subnet_routes": [
        {"node_id": "r", "node_name": "r", "active": True,
         "subnets": [f"10.{90 + n % 2}.0.0/16", "default", "fd90::/64" if n % 4 == 1 else "fd91::/64"]}]}),
    lambda n: h.envelope("register", {"node_id": "soak", "ip": "10.77.0.5", "network": "10.77.0.0/16",
                                      "peers": [h.peer(soak_peers[n % 50], ["10.77.1.200/32"])]}),
    lambda n: '{"type":"peers","payload":[' * 3,
    lambda n: h.envelope("pong", "z" * 65536),
    lambda n: h.envelope(f"unknown-{n}", None),
]
samples = []
# A marker first: while a reply is being handled a short-lived thread answers the
# controller's pings, and it is gone once the next message has been read.
conn.send_text(h.envelope("soak-start", None))
h.check("soak: marker handled", agent.wait_log("Unknown message type: soak-start", timeout=30), agent.log()[-3:])
fds0, threads0 = agent.fds(), agent.threads()
h.check("soak: three threads between messages", threads0 == 3, threads0)
start = time.monotonic()
n = 0
next_send = start
while time.monotonic() - start < SOAK_SECONDS:
    conn.send_text(messages[n % len(messages)](n))
    n += 1
    if n % 10 == 0:
        samples.append(agent.rss_kb())
        h.check("soak: alive", agent.alive())
    next_send += 0.1
    time.sleep(max(0.0, next_send - time.monotonic()))
conn.send_text(h.envelope("soak-end", None))
h.check("soak: every message handled", agent.wait_log("Unknown message type: soak-end", timeout=30), agent.log()[-3:])
samples.append(agent.rss_kb())
warm = samples[len(samples) // 5:]
figures["soak messages"] = n
figures["soak rss first/after warm-up/min/max/last (kB)"] = [samples[0], warm[0], min(warm), max(warm), samples[-1]]
if not h.SANITIZED:
    h.check("soak: rss flat", max(warm) - warm[0] <= 1024, figures["soak rss first/after warm-up/min/max/last (kB)"])
h.check("soak: descriptors constant", agent.fds() == fds0, (agent.fds(), fds0))
h.check("soak: threads constant", agent.threads() == threads0, (agent.threads(), threads0))
rc = agent.terminate()
h.check("soak: exit 0", rc == 0, rc)
wg.stop()
server.close()

commands = h.check_argv(shims, [w.name for w in wgs] + [wg.name] + [f"nxt{i}" for i in range(len(threads))])
figures["command lines checked"] = commands
for k, v in figures.items():
    print(f"{k}: {v}")
h.finish("fault and soak")
