"""The README's "Run it by hand", word for word, on the hosts it describes: a controller host, two
nodes and a subnet router with a LAN behind it, plus one node that follows the wss:// part.

The section's shell blocks are marked `<!-- by-hand: NAME -->` just before their fence; this test
takes them out of README.md and fails when one is missing or a new one is not run here. Each host
is a network namespace of its own on one bridge, and the addresses are the README's own: the
controller host is 192.0.2.10 and the router's LAN is 192.168.1.0/24 with a host 192.168.1.10 that
has no route back to the overlay. The nodes run the userspace block (this machine's kernel has no
WireGuard); the kernel path needs no command of its own.

What a real host has by itself and namespaces on one machine share is given to each node, not
written into the blocks: its own host name (a UTS namespace: the blocks name the node after it)
and, in a mount namespace of its own, its own /run/wireguard (wireguard-go's socket folder, so
every node's interface can be wg0) and /var/lib (so every node keeps its own key in
/var/lib/wgnode). Every block runs with bash -e from a scratch folder that stands for the
checkout: `tools` is the source tree's and `build/wgnode` the binary under test.

The one substitution in the text: `/etc/wgnode/ca.pem` in the wss:// node's block becomes the
ca.pem that the certificate block made in the scratch folder, because a test must not write to
the machine's /etc (the README copies it there with `install`, which is prose, not a block).

Checks: every agent registers with the settings of the settings block in force and keeps its key
in its state directory; the nodes reach each other over the overlay and the LAN host through the
router; the check block passes on a node; the certificate verifies for the controller's name and
address, and the wss:// node registers with the TLS controller through it. Nothing on the machine
itself changes.

Needs root, wireguard-go, wg, ip, nft, openssl, unshare and ping. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))

import mesh as m  # noqa: E402

BLOCKS = {"controller", "settings", "userspace", "node", "router", "check", "certificate", "controller-tls",
          "node-tls"}
CONTROLLER_HOST = "192.0.2.10"
CONTROLLER_WG_PORT = 51820  # the development controller's --wg-port: where it tells peers to go
LAN_HOST = "192.168.1.10"
LAN_ROUTER = "192.168.1.1"
# host name (= node name), address on the controller's network
HOSTS = [("node-a", "192.0.2.11"), ("node-b", "192.0.2.12"), ("router", "192.0.2.13"), ("node-tls", "192.0.2.14")]
MESH = ["node-a", "node-b", "router"]  # the nodes of the plain controller's mesh


def readme_blocks():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    start = text.index("\n## Run it by hand\n")
    section = text[start:text.index("\n## ", start + 1)]
    blocks = {}
    for name, body in re.findall(r"^<!-- by-hand: ([a-z-]+) -->\n```sh\n(.*?)^```$", section, re.M | re.S):
        if name in blocks:
            raise m.MeshError(f"README: two blocks marked by-hand: {name}")
        blocks[name] = body
    if set(blocks) != BLOCKS:
        raise m.MeshError(f"README's Run it by hand has blocks {sorted(blocks)}, this test runs {sorted(BLOCKS)}")
    return blocks


def check(condition, what):
    if not condition:
        raise m.MeshError(what)


def step(title):
    print(f"--- {title}", flush=True)


class Hosts:
    def __init__(self, tag, scratch, wgnode_bin):
        self.tag = tag
        self.scratch = scratch
        self.work = os.path.join(scratch, "checkout")
        self.ns = {name: f"{tag}-{name}" for name, _ in HOSTS}
        self.ns["controller"] = f"{tag}-ctl"
        self.ns["lan"] = f"{tag}-lan"
        self.created = []
        self.processes = []
        # The checkout as the README's commands see it from its top.
        os.makedirs(os.path.join(self.work, "build"))
        os.symlink(os.path.join(os.path.abspath(SOURCE_DIR), "tools"), os.path.join(self.work, "tools"))
        os.symlink(os.path.abspath(wgnode_bin), os.path.join(self.work, "build", "wgnode"))
        # A clean environment: only what the blocks export reaches the agents.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("WGNODE_", "SSL_CERT_", "LD_")) and not k.lower().endswith("_proxy")}

    def build(self):
        for netns in self.ns.values():
            m.run("ip", "netns", "add", netns)
            self.created.append(netns)
            m.run("ip", "-n", netns, "link", "set", "lo", "up")
        ctl = ("ip", "-n", self.ns["controller"])
        m.run(*ctl, "link", "add", "br0", "type", "bridge")
        m.run(*ctl, "addr", "add", f"{CONTROLLER_HOST}/24", "dev", "br0")
        m.run(*ctl, "link", "set", "br0", "up")
        for name, address in HOSTS:
            netns = self.ns[name]
            m.run(*ctl, "link", "add", f"to-{name}", "type", "veth", "peer", "name", "eth0", "netns", netns)
            m.run(*ctl, "link", "set", f"to-{name}", "master", "br0", "up")
            m.run("ip", "-n", netns, "addr", "add", f"{address}/24", "dev", "eth0")
            m.run("ip", "-n", netns, "link", "set", "eth0", "up")
        router, lan = self.ns["router"], self.ns["lan"]
        m.run("ip", "-n", router, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", lan)
        m.run("ip", "-n", router, "addr", "add", f"{LAN_ROUTER}/24", "dev", "lan0")
        m.run("ip", "-n", router, "link", "set", "lan0", "up")
        m.run("ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
        m.run("ip", "-n", lan, "addr", "add", f"{LAN_HOST}/24", "dev", "eth0")
        m.run("ip", "-n", lan, "link", "set", "eth0", "up")
        # The mount point for each node's own socket folder (wireguard-go makes it anyway).
        os.makedirs("/run/wireguard", mode=0o755, exist_ok=True)

    def shell(self, host, script, log_name):
        """Runs script with bash -e on host, in the background: in the host's network namespace
        and, for a node, with its own host name, /run/wireguard and /var/lib."""
        argv = ["unshare", "--mount", "--uts", "--", "/bin/bash", "-c",
                'set -e; mount -t tmpfs -o mode=0755 wgnode-by-hand /run/wireguard;'
                ' mount -t tmpfs -o mode=0755 wgnode-by-hand /var/lib; hostname "$1"; cd "$2"; exec /bin/bash -e -c "$3"',
                "by-hand", host, self.work, script]
        if host == "controller":
            argv = ["/bin/bash", "-c", 'cd "$1"; exec /bin/bash -e -c "$2"', "by-hand", self.work, script]
        process = m.Process(self.ns[host], argv, os.path.join(self.scratch, log_name), env=self.env,
                            die_with_parent=True)
        self.processes.append(process)
        return process

    def run(self, host, script):
        """Runs script with bash -e on host (network namespace only) to its end."""
        return subprocess.run(["ip", "netns", "exec", self.ns[host], "/bin/bash", "-e", "-c", script],
                              cwd=self.work, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def status(self, host):
        """The agent's `wgnode status -json`, or None while it does not answer."""
        result = m.run("ip", "netns", "exec", self.ns[host], os.path.join(self.work, "build", "wgnode"), "status",
                       "-json", check=False)
        return json.loads(result.stdout) if result.returncode == 0 else None

    def agent_pid(self, host):
        for pid in m.run("ip", "netns", "pids", self.ns[host]).stdout.split():
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "wgnode":
                        return int(pid)
            except OSError:
                pass
        return None

    def ping(self, host, address):
        return m.run("ip", "netns", "exec", self.ns[host], "ping", "-n", "-c1", "-W1", address,
                     check=False).returncode == 0

    def teardown(self):
        for process in reversed(self.processes):
            process.stop()
        m.delete_namespaces(self.created)


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces)")
        return 0
    for tool in ("wireguard-go", "wg", "ip", "nft", "openssl", "unshare", "ping"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} is missing (run scripts/install-deps)")
            return 1
    blocks = readme_blocks()
    # The only substitution (see the top of this file); it must find its text, or the README moved on.
    check("/etc/wgnode/ca.pem" in blocks["node-tls"], "the wss:// node's block no longer names /etc/wgnode/ca.pem")
    scratch = tempfile.mkdtemp(prefix="wgnode-by-hand-")
    hosts = Hosts(f"byhand{os.getpid()}", scratch, os.environ["WGNODE_BIN"])
    before = m.host_snapshot()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    try:
        step("namespaces: controller host 192.0.2.10, node-a, node-b, router with a LAN, node-tls")
        hosts.build()

        step("the certificate block")
        made = hosts.run("controller", blocks["certificate"])
        check(made.returncode == 0, f"certificate block failed: {made.stderr[-2000:]}")
        for how in (["-verify_ip", CONTROLLER_HOST], ["-verify_hostname", "ctl.example.net"]):
            verified = subprocess.run(["openssl", "verify", "-purpose", "sslserver", *how, "-CAfile", "ca.pem",
                                       "ctl.pem"], cwd=hosts.work, capture_output=True, text=True)
            check(verified.returncode == 0, f"ctl.pem does not verify with {how}: {verified.stdout}{verified.stderr}")
        # ...and only for them: the same check fails for a name the certificate does not carry.
        other = subprocess.run(["openssl", "verify", "-purpose", "sslserver", "-verify_hostname", "other.example.net",
                                "-CAfile", "ca.pem", "ctl.pem"], cwd=hosts.work, capture_output=True, text=True)
        check(other.returncode != 0, "ctl.pem verifies for other.example.net too")

        step("the controllers: plain on :8080, wss:// on :8443")
        controllers = [hosts.shell("controller", blocks["controller"], "controller.log"),
                       hosts.shell("controller", blocks["controller-tls"], "controller-tls.log")]
        for controller in controllers:
            m.wait_until("a controller to listen", lambda c=controller: "listening on" in c.log()
                         or not c.running(), 15)
            check(controller.running(), f"a controller did not start:\n{controller.log()}")

        step("the nodes: settings, userspace WireGuard, then the agent")
        prepare = blocks["settings"] + blocks["userspace"]
        nodes = {
            "node-a": hosts.shell("node-a", prepare + blocks["node"], "node-a.log"),
            "node-b": hosts.shell("node-b", prepare + blocks["node"], "node-b.log"),
            "router": hosts.shell("router", prepare + blocks["router"], "router.log"),
            "node-tls": hosts.shell("node-tls", prepare + blocks["node-tls"].replace(
                "/etc/wgnode/ca.pem", os.path.join(hosts.work, "ca.pem")), "node-tls.log"),
        }

        def registered(host):
            shell = nodes[host]
            if not shell.running():
                raise m.MeshError(f"{host}'s shell ended with {shell.popen.returncode}:\n{shell.log()[-3000:]}")
            answer = hosts.status(host)
            want = len(MESH) - 1 if host in MESH else 0
            return answer if answer and answer["connected"] and len(answer["peers"]) == want else None

        answers = {host: m.wait_until(f"{host} to register and hold its peers", lambda h=host: registered(h), 30)
                   for host in nodes}

        step("the settings block is in force, and each node keeps its own key")
        exported = dict(re.findall(r"^export (WGNODE_[A-Z_]+)=(\S+)$", blocks["settings"], re.M))
        check(len(exported) >= 5, f"settings block exports {exported}")
        keys = set()
        for host, answer in answers.items():
            have = answer["settings"]
            for var, value in exported.items():
                check(have.get(var) in (value, value + "s"), f"{host}: {var} is {have.get(var)!r}, want {value}")
            check(answer["listen_port"] == CONTROLLER_WG_PORT,
                  f"{host} listens on {answer['listen_port']}, not where the controller sends its peers")
            pid = hosts.agent_pid(host)
            state_dir = exported.get("WGNODE_STATE_DIR", "(none)")
            key_file = f"/proc/{pid}/root{state_dir}/private-key"
            check(pid and os.path.isfile(key_file) and os.stat(key_file).st_mode & 0o777 == 0o600,
                  f"{host} keeps no key in {state_dir}")
            keys.add(answer["public_key"])
        check(len(keys) == len(answers), "two nodes share a key")
        check(answers["router"]["settings"].get("WGNODE_MASQUERADE") == "true", "the router does not masquerade")
        check(answers["router"]["subnets"] == ["192.168.1.0/24"], f"router advertises {answers['router']['subnets']}")
        check(answers["node-tls"]["controller"] == f"wss://{CONTROLLER_HOST}:8443/ws",
              f"node-tls dialled {answers['node-tls']['controller']}")

        step("pings over the overlay, and to the LAN host through the router")
        overlay = {host: answers[host]["address"] for host in MESH}
        for source in MESH:
            for target in MESH:
                if source != target:
                    m.wait_until(f"{source} to ping {target} at {overlay[target]}",
                                 lambda s=source, t=target: hosts.ping(s, overlay[t]), 20, interval=0.2)
        for source in ("node-a", "node-b"):
            m.wait_until(f"{source} to ping the LAN host {LAN_HOST}",
                         lambda s=source: hosts.ping(s, LAN_HOST), 20, interval=0.2)

        step("the check block on node-a")
        checked = hosts.run("node-a", blocks["check"])
        check(checked.returncode == 0, f"check block failed ({checked.returncode}): {checked.stdout}{checked.stderr}")
        check(re.search(r"^peers: 2 ", checked.stdout, re.M) and "connected      yes" in checked.stdout,
              f"wgnode status on node-a:\n{checked.stdout}")
        print(checked.stdout, flush=True)
    except m.MeshError as error:
        print(f"FAIL: {error}")
        for name in sorted(os.listdir(scratch)):
            if name.endswith(".log"):
                with open(os.path.join(scratch, name), errors="replace") as f:
                    print(f"--- {name}\n{f.read()[-3000:]}")
        return 1
    finally:
        hosts.teardown()
        shutil.rmtree(scratch, ignore_errors=True)
    after = m.host_snapshot()
    if after != before:
        print(f"FAIL: the machine's own links or routes changed:\n before {before}\n after {after}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
