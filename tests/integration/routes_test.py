"""Subnet routes against the kernel's real table, in private network and mount namespaces with
wireguard-go: the agent reconciles with the table it finds, keeps to its own interface, and
never displaces a route that the host has for the same prefix, whatever its metric, and takes
a route of another table for no clash.

A host that is not tidy: a LAN with a DHCP-style default route (metric 600), a static route,
routes with metrics 0, 100 and 1024 for prefixes a controller advertises, routes in table 100
for two more, and a second agent on a second interface in the same namespace.
"""
import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

TAG = str(os.getpid() % 100000)
shims = h.Shims()
lan = "lan" + TAG
h.run("ip", "link", "add", lan, "type", "veth", "peer", "name", "far" + TAG)
h.run("ip", "addr", "add", "192.0.2.1/24", "dev", lan)
h.run("ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", lan, "nodad")
for dev in (lan, "far" + TAG):
    h.run("ip", "link", "set", dev, "addrgenmode", "none", "up")
h.run("ip", "route", "add", "default", "via", "192.0.2.254", "metric", "600", "proto", "dhcp")
h.run("ip", "-6", "route", "add", "default", "via", "2001:db8:1::fe", "metric", "600", "proto", "ra")
for prefix, metric in (("10.30.0.0/16", "0"), ("10.31.0.0/16", "100"), ("10.32.0.0/16", "1024")):
    h.run("ip", "route", "add", prefix, "via", "192.0.2.253", "metric", metric)
h.run("ip", "-6", "route", "add", "fd31::/48", "via", "2001:db8:1::fd", "metric", "100")
# Policy routing keeps routes in tables of its own (wg-quick's 51820, VRFs, other VPNs): they
# route nothing through main, so they are no clash.
h.run("ip", "route", "add", "10.50.0.0/16", "via", "192.0.2.253", "table", "100")
h.run("ip", "-6", "route", "add", "fd50::/48", "via", "2001:db8:1::fd", "table", "100")


def marked(dev):
    out = set()
    for family in ("-4", "-6"):
        for line in h.run("ip", family, "route", "show", "table", "main", "proto", h.MARKER, "dev", dev).splitlines():
            out.add(line.split()[0])
    return out


def host_routes():
    """Every unmarked route of every table, but those through the agents' own interfaces."""
    return {r for r in h.routes()[0] if json.loads(r).get("dev") not in (a.ifname, b.ifname)}


def leaves_by(address):
    words = h.run("ip", "route", "get", address).split()
    return words[words.index("dev") + 1]


class Node:
    """One agent with its own wireguard-go interface and its own controller connection."""

    def __init__(self, ifname, name):
        self.ifname = ifname
        self.wg = h.WireguardGo(ifname)
        self.server = h.Server()
        self.agent = None
        self.name = name

    def start(self):
        self.agent = h.Agent(["-name", self.name, "-controller", self.server.address, "-interface", self.ifname],
                             shims.path)
        self.conn = self.server.next()
        self.conn.handshake()
        self.conn.read_message()
        self.conn.send_text(h.register_reply(node_id=self.name, ip="10.77.0." + str(len(self.name))))
        h.check(f"{self.name} registered", self.agent.wait_log(f"WireGuard interface {self.ifname} configured"),
                self.agent.log()[-3:])
        self.count = 0

    def update(self, *subnets):
        """Sends one subnet update and returns the log lines it caused."""
        mark = self.agent.mark()
        routes = [{"node_id": "r", "node_name": "gw", "subnets": list(subnets), "active": True}]
        self.conn.send_text(h.envelope("subnet_update", {"subnet_routes": routes}))
        self.count += 1
        word = f"done-{self.count}"
        self.conn.send_text(h.envelope(word, None))
        h.check(f"{self.name} handled {word}", self.agent.wait_log(f"Unknown message type: {word}", timeout=20),
                self.agent.log()[-5:])
        out = self.agent.since(mark)
        return out[:out.index(f"Unknown message type: {word}")] if f"Unknown message type: {word}" in out else out

    def stop(self):
        if self.agent:
            h.check(f"{self.name} exits 0", self.agent.terminate() == 0)


a = Node("wga" + TAG, "alpha")
b = Node("wgb" + TAG, "beta")
host0 = host_routes()
try:
    a.start()
    a.update("10.10.0.0/16", "fd10::/48")
    h.check("a's routes installed", marked(a.ifname) == {"10.10.0.0/16", "fd10::/48"}, marked(a.ifname))

    # A link bounce drops every route through the link; the same update brings them back.
    h.run("ip", "link", "set", a.ifname, "down")
    h.run("ip", "link", "set", a.ifname, "up")
    h.check("bounce dropped the routes", marked(a.ifname) == set(), marked(a.ifname))
    a.update("10.10.0.0/16", "fd10::/48")
    h.check("routes back after a bounce", marked(a.ifname) == {"10.10.0.0/16", "fd10::/48"}, marked(a.ifname))

    # Deleted by hand, as the README's own clean-up does: back with the same update.
    for family in ("-4", "-6"):
        h.run("ip", family, "route", "flush", "proto", h.MARKER)
    h.check("flushed by hand", marked(a.ifname) == set(), marked(a.ifname))
    a.update("10.10.0.0/16", "fd10::/48")
    h.check("routes back after a flush by hand", marked(a.ifname) == {"10.10.0.0/16", "fd10::/48"}, marked(a.ifname))

    # The device cannot be read for one update (its control socket is away), then a withdrawal:
    # the routes go.
    sock = f"/run/wireguard/{a.ifname}.sock"
    os.rename(sock, sock + ".away")
    a.update("10.10.0.0/16")
    os.rename(sock + ".away", sock)
    a.update()
    h.check("withdrawal after a failed read removes the routes", marked(a.ifname) == set(), marked(a.ifname))
    a.update("10.10.0.0/16", "fd10::/48")

    # A second agent on a second interface: its start (and its first update's flush) and its
    # later updates leave a's routes alone, and a's updates leave b's alone.
    b.start()
    b.update("10.20.0.0/16", "10.10.0.0/16")
    h.check("b routes its own prefix only", marked(b.ifname) == {"10.20.0.0/16"}, marked(b.ifname))
    h.check("a's routes survive b's start", marked(a.ifname) == {"10.10.0.0/16", "fd10::/48"}, marked(a.ifname))
    a.update("10.10.0.0/16")
    h.check("b's routes survive a's withdrawal", marked(b.ifname) == {"10.20.0.0/16"}, marked(b.ifname))
    b.stop()
    b.start()
    b.update("10.21.0.0/16")
    h.check("a's routes survive b's restart", marked(a.ifname) == {"10.10.0.0/16"}, marked(a.ifname))
    h.check("b reconciled after its restart", marked(b.ifname) == {"10.21.0.0/16"}, marked(b.ifname))

    # Host routes for the same prefix, at any metric, and the host's defaults: nothing added,
    # traffic still leaves by the host's device, and each case has its warning. Prefixes that
    # only table 100 routes are free in main.
    got = a.update("10.30.0.0/16", "10.31.0.0/16", "10.32.0.0/16", "fd31::/48", "0.0.0.0/0", "::/0", "10.40.0.0/16",
                   "10.50.0.0/16", "fd50::/48")
    h.check("only the free prefixes routed", marked(a.ifname) == {"10.40.0.0/16", "10.50.0.0/16", "fd50::/48"},
            marked(a.ifname))
    for address in ("10.30.1.1", "10.31.1.1", "10.32.1.1", "fd31::1", "203.0.113.9", "2001:db8:77::1"):
        h.check(f"{address} leaves by the host's device", leaves_by(address) == lan, leaves_by(address))
    for address in ("10.40.1.1", "10.50.1.1", "fd50::1"):
        h.check(f"{address} leaves by the tunnel", leaves_by(address) == a.ifname, leaves_by(address))
    want = [f"Warning: Failed to add route for {p}: the host already routes it via dev {lan}"
            for p in ("10.30.0.0/16", "10.31.0.0/16", "10.32.0.0/16", "fd31::/48")]
    want += [f"Warning: Failed to add route for {p}: a default route is left to the host" for p in ("0.0.0.0/0", "::/0")]
    h.check("one warning per clash", sorted(l for l in got if l.startswith("Warning")) == sorted(want), got)

    # A host route that appears after the agent's: the agent's gives way at the next update.
    h.run("ip", "route", "add", "10.40.0.0/16", "via", "192.0.2.253", "metric", "100")
    a.update("10.40.0.0/16")
    h.check("ours gave way to the host's", marked(a.ifname) == set() and leaves_by("10.40.1.1") == lan,
            (marked(a.ifname), leaves_by("10.40.1.1")))
    h.run("ip", "route", "del", "10.40.0.0/16", "via", "192.0.2.253", "metric", "100")

    h.check("no host route changed", host_routes() == host0, host_routes() ^ host0)
    h.check_argv(shims, [a.ifname, b.ifname])
finally:
    a.stop()
    b.stop()
    for node in (a, b):
        node.wg.stop()
        node.server.close()
h.finish("routes")
