"""The real agent started without CAP_NET_ADMIN in effect (as root it is dropped from the
bounding and inheritable sets with setpriv, so the exec does not regain it; as a plain user
it never had it).

When no command the agent runs could have the capability either, no interface setup could
ever succeed: the agent says why in one line and exits 1 before it dials, so it never joins the
mesh as a peer that does not answer. When its commands can have it (a plain user whose `ip`
carries the file capability), it warns once before the dial and goes on. The dial goes to a
port that listens without accepting: the test sees whether a connection came.

What really works without the capability is shown on a userspace WireGuard interface in a
namespace of its own: its key can be set through wireguard-go's socket, but the overlay
address (`ip addr replace`, which every setup runs before the peers) cannot, and the agent
leaves that interface as it found it.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BIN = os.environ["WGNODE_BIN"]
WARNING = ("Warning: running without CAP_NET_ADMIN: the WireGuard interface, its addresses, "
           "peers and routes cannot be changed")
FATAL = "Failed to start client: the WireGuard interface cannot be set up without CAP_NET_ADMIN: "
DROP = ["setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"]
failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


if os.geteuid() != 0:
    print("capability_test needs root (it drops a capability root has)", flush=True)
    sys.exit(1)

TAG = str(os.getpid() % 100000)
environ = {k: v for k, v in os.environ.items() if not k.startswith(("WGNODE_", "NOTIFY_SOCKET"))}
scratch = tempfile.mkdtemp(prefix="wgnode-cap-")
os.chmod(scratch, 0o755)


def connections(listener):
    """How many connections wait on the listener (taken, so the next count starts at 0)."""
    listener.setblocking(False)
    n = 0
    try:
        while True:
            listener.accept()[0].close()
            n += 1
    except BlockingIOError:
        return n


def start(prefix, interface, listener, env=None):
    """Runs the agent under `prefix`; its exit status and its lines without their dates."""
    p = subprocess.run(prefix + [BIN, "-name", "cap", "-controller", f"127.0.0.1:{listener.getsockname()[1]}",
                                 "-interface", interface],
                       capture_output=True, text=True, timeout=60, env=env or environ, stdin=subprocess.DEVNULL)
    return p.returncode, [line[20:] for line in p.stderr.splitlines()]


# A listener that never accepts: a dial reaches it (and is seen), and then the WebSocket
# handshake waits; the agents here that do dial are given a short way to fail instead.
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)

try:
    # ------------------------------------------------ root without it: no command can have it
    # The controller refuses the dial (a closed port) so that an agent that does dial ends at once.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    rc, lines = start([], "wgcap" + TAG, closed)
    check("with CAP_NET_ADMIN: no word of it, the dial fails", rc == 1 and not any("CAP_NET_ADMIN" in l for l in lines)
          and lines[-1].startswith("Failed to start client: failed to connect to controller: "), (rc, lines))
    closed.close()

    rc, lines = start(DROP, "wgcap" + TAG, listener)
    check("without it: exit 1 with the reason, one line", (rc, lines) == (1, [
        FATAL + "CAP_NET_ADMIN is in neither its inheritable nor its bounding set, so no program it runs can have it"]),
        (rc, lines))
    check("without it: no dial", connections(listener) == 0)

    # ------------------------------------------------ a plain user: only a file capability helps
    bindir = os.path.join(scratch, "bin")
    os.mkdir(bindir)
    os.chmod(bindir, 0o755)
    ip_copy = os.path.join(bindir, "ip")
    shutil.copy(shutil.which("ip"), ip_copy)
    os.chmod(ip_copy, 0o755)
    user = dict(environ, PATH=bindir + ":" + environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"))
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all"]
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    rc, lines = start(nobody, "wgcap" + TAG, listener, env=user)
    check("plain user, ip without a file capability: exit 1 naming ip", (rc, lines) == (1, [
        FATAL + f"the agent does not run as root and {ip_copy} has no file capability that grants it"]), (rc, lines))
    check("plain user: no dial", connections(listener) == 0)
    subprocess.run(["setcap", "cap_net_admin+ep", ip_copy], check=True)
    rc, lines = start(nobody, "wgcap" + TAG, closed, env=user)
    check("plain user, ip with cap_net_admin+ep: the warning, then the dial",
          rc == 1 and lines[:1] == [WARNING] and lines[-1].startswith(
              "Failed to start client: failed to connect to controller: "), (rc, lines))
    closed.close()

    # ------------------------------------------------ a userspace interface: what works without it
    ns, ifname = "capns" + TAG, "wgcu" + TAG
    subprocess.run(["ip", "netns", "add", ns], check=True)
    wg = subprocess.Popen(["ip", "netns", "exec", ns, "wireguard-go", "-f", ifname],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(f"/run/wireguard/{ifname}.sock") and time.monotonic() < deadline:
            time.sleep(0.05)
        in_ns = ["ip", "netns", "exec", ns]
        key = os.path.join(scratch, "key")
        with open(key, "w") as f:
            f.write(subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout)
        set_key = subprocess.run(in_ns + DROP + ["wg", "set", ifname, "private-key", key], capture_output=True, text=True)
        check("the key goes in through wireguard-go's socket without it", set_key.returncode == 0, set_key.stderr)
        add = subprocess.run(in_ns + DROP + ["ip", "addr", "replace", "10.77.0.5/24", "dev", ifname],
                             capture_output=True, text=True)
        check("the address does not", add.returncode != 0 and "Operation not permitted" in add.stderr,
              (add.returncode, add.stderr))
        before = subprocess.run(in_ns + ["wg", "show", ifname, "dump"], capture_output=True, text=True).stdout
        # The agent in the namespace, its controller on the namespace's own loopback.
        subprocess.run(in_ns + ["ip", "link", "set", "lo", "up"], check=True)
        rc, lines = start(in_ns + DROP, ifname, listener)  # the host's listener is out of reach: no dial is seen
        check("the agent ends before it dials", (rc, lines) == (1, [
            FATAL + "CAP_NET_ADMIN is in neither its inheritable nor its bounding set, so no program it runs can have it"]),
            (rc, lines))
        after = subprocess.run(in_ns + ["wg", "show", ifname, "dump"], capture_output=True, text=True).stdout
        check("the interface is as it was", before == after and before != "", (before, after))
    finally:
        wg.terminate()
        wg.wait()
        subprocess.run(["ip", "netns", "del", ns])
finally:
    listener.close()
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    print(f"capability_test: {len(failures)} failure(s)")
    for f in failures:
        print("  " + f)
    sys.exit(1)
print("capability_test: ok")
