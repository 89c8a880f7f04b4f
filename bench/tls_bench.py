"""What TLS costs the real agent: wss:// against ws:// side by side, runs alternating.

  dial      the real wgnode from its start to the controller's receipt of "register"
            (process start, key pair, dial, upgrade, first message), on loopback
  10k       a 10,000-peer "peers" message from the controller's first byte sent to the
            agent's having applied it (a message of unknown type behind it shows in the
            log once the peers are done): read, TLS decryption, parse, conversion and the
            WireGuard control client's request to a UAPI socket that answers at once, so
            the figure is the agent's own cost, not a daemon's
  callgrind (--callgrind) the instructions of one whole agent run (start, register, the
            10k message, stop) under valgrind, ws against wss: repeatable on a busy machine

Runs in private network and mount namespaces (root). Prints medians, the ratio wss / ws and
the load average.

usage: tls_bench.py WGNODE [--runs N] [--peers N] [--callgrind]
"""
import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration", "support"))
import hostile as h  # noqa: E402
import test_ca  # noqa: E402
from tls_server import TlsServer  # noqa: E402


def peers_message(n):
    rng = random.Random(7)
    peers = []
    for i in range(n):
        a, b, c = (i >> 16) & 255, (i >> 8) & 255, i & 255
        allowed = [f"10.{a}.{b}.{c}/32"] + ([f"172.{a}.{b}.{c}/32"] if i % 2 else [])
        peers.append({"public_key": rng.randbytes(32).hex(), "allowed_ips": allowed,
                      "endpoint": f"192.0.{b}.{c}:51820", "keep_alive": 25, "is_subnet_router": False})
    return h.envelope("peers", peers)


def one_run(secure, certs, message, interface, argv_prefix=()):
    server = TlsServer(certs) if secure else h.Server()
    controller = f"wss://localhost:{server.port}" if secure else server.address
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs, "ca.pem"), SSL_CERT_DIR="/nonexistent")
    started = time.perf_counter()
    proc = subprocess.Popen(list(argv_prefix) + [h.BIN, "-name", "bench", "-controller", controller,
                                                 "-interface", interface],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    conn = server.next(timeout=120)
    conn.handshake(timeout=120)
    conn.read_message(timeout=120)
    dial = time.perf_counter() - started
    dial_cpu = cpu_seconds(proc.pid)
    sent = time.perf_counter()
    conn.send_text(message)
    conn.send_text(h.envelope("bench-done", None))
    applied = None
    for raw in proc.stderr:
        if b"Unknown message type: bench-done" in raw:
            applied = time.perf_counter() - sent
            break
    proc.terminate()
    proc.wait(60)
    proc.stderr.close()
    server.close()
    return dial, dial_cpu, applied


def cpu_seconds(pid):
    """User and system time of a process so far (both count: the handshake is in both)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def callgrind(secure, certs, message, interface, out_dir):
    out = os.path.join(out_dir, f"callgrind.{'wss' if secure else 'ws'}")
    one_run(secure, certs, message, interface,
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"])
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("wgnode")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--peers", type=int, default=10000)
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    os.environ["WGNODE_BIN"] = h.BIN = os.path.abspath(args.wgnode)

    h.enter_private_network()
    h.setup_private_network()
    certs = test_ca.make(h.scratch_dir())
    interface = "wgbench"
    stub = h.UapiStub(interface)
    message = peers_message(args.peers)

    times = {False: ([], [], []), True: ([], [], [])}
    one_run(True, certs, message, interface)  # warm the page cache for both
    for i in range(args.runs):
        for secure in ((False, True) if i % 2 == 0 else (True, False)):
            for k, figure in enumerate(one_run(secure, certs, message, interface)):
                times[secure][k].append(figure)

    load = os.getloadavg()
    print(f"wss:// against ws:// on loopback, {args.runs} runs each, alternating; "
          f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{'':<34} {'ws median':>12} {'wss median':>12} {'wss / ws':>9}")
    labels = ["start to register received (ms)", "agent CPU until then (ms)",
              f"{args.peers:,}-peer message applied (ms)"]
    for k, label in enumerate(labels):
        ws, wss = statistics.median(times[False][k]) * 1000, statistics.median(times[True][k]) * 1000
        print(f"{label:<34} {ws:>12.1f} {wss:>12.1f} {wss / ws if ws else float('nan'):>9.3f}")
    print(f"message size {len(message):,} bytes; the wall-clock dial includes the Python controller's side "
          f"of the handshake; CPU times tick in 1/{os.sysconf('SC_CLK_TCK')} s")

    if args.callgrind:
        ws = callgrind(False, certs, message, interface, h.scratch_dir())
        wss = callgrind(True, certs, message, interface, h.scratch_dir())
        print(f"callgrind, one whole run (start, register, the message, stop): "
              f"ws {ws:,} Ir, wss {wss:,} Ir, wss / ws {wss / ws:.3f}")
    stub.stop()


if __name__ == "__main__":
    main()
