"""The real binary's command line: exit statuses and the exact bytes on stderr.

Only the paths that end before the client runs (help, command-line errors, the node-name
and subnet checks) are exercised here; nothing is started and nothing touches the network.
"""
import os
import re
import socket
import subprocess
import sys

BIN = os.environ["WGNODE_BIN"]

USAGE = (
    "Usage of {prog}:\n"
    "  -controller string\n"
    "    \tController address (default \"localhost:8080\")\n"
    "  -interface string\n"
    "    \tWireGuard interface name (default \"wg0\")\n"
    "  -name string\n"
    "    \tNode name (required)\n"
    "  -subnet-router\n"
    "    \tEnable subnet router mode\n"
    "  -subnets string\n"
    "    \tComma-separated list of subnets to advertise (e.g., 192.168.1.0/24,10.0.1.0/24)\n"
)

DATED = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

failures = []


def run(args, argv0=None, env=None):
    argv0 = argv0 or BIN
    environ = {k: v for k, v in os.environ.items() if not k.startswith("WGNODE_")}
    environ.update(env or {})
    p = subprocess.run([argv0] + args, executable=BIN, capture_output=True, timeout=20,
                       stdin=subprocess.DEVNULL, env=environ)
    return p.returncode, p.stdout, p.stderr


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


def expect(args, status, stderr, argv0=None, env=None):
    rc, out, err = run(args, argv0, env)
    label = repr(args)
    check(label + " status", rc == status, f"got {rc}, want {status}")
    check(label + " stdout", out == b"", repr(out))
    if isinstance(stderr, bytes):
        check(label + " stderr", err == stderr, f"\n got {err!r}\nwant {stderr!r}")
    else:
        check(label + " stderr", stderr.fullmatch(err) is not None, f"got {err!r}")


usage = USAGE.format(prog=BIN).encode()

# Help: the listing only, exit 0. Later arguments are never looked at.
for args in (["-h"], ["-help"], ["--help"], ["--h"], ["-help=x"], ["-h", "-bogus"],
             ["-name", "n1", "-h"]):
    expect(args, 0, usage)

# The program name in the listing is argv[0] as invoked.
expect(["-h"], 0, USAGE.format(prog="some/other name").encode(), argv0="some/other name")

# Command-line errors: message line, listing, exit 2; nothing else happens.
for args, message in [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["--bogus=1", "-name", "x"], "flag provided but not defined: -bogus"),
    (["-Name", "x"], "flag provided but not defined: -Name"),
    (["---x"], "bad flag syntax: ---x"),
    (["-=x"], "bad flag syntax: -=x"),
    (["-name"], "flag needs an argument: -name"),
    (["-name", "n1", "--interface"], "flag needs an argument: -interface"),
    (["-subnet-router=yes"], 'invalid boolean value "yes" for -subnet-router: parse error'),
    (["-subnet-router="], 'invalid boolean value "" for -subnet-router: parse error'),
    (["-name", "n1", "-subnet-router=on\n"], 'invalid boolean value "on\\n" for -subnet-router: parse error'),
]:
    expect(args, 2, (message + "\n").encode() + usage)

# A malformed opt-in setting: one line naming the variable and the value, exit 2, no
# listing; read after the command line, so a command-line error is reported first.
# The listen port's bounds are in the unit tests (unit_flag_test); one case here.
PORT_RANGE = "port must be a number from 1 to 65535"
for var, value, why in [
    ("WGNODE_LISTEN_PORT", "0", PORT_RANGE),
    ("WGNODE_ENDPOINT", "198.51.100.7", "address 198.51.100.7: missing port in address"),
    ("WGNODE_ENDPOINT", "2001:db8::1:51820", "address 2001:db8::1:51820: too many colons in address"),
    ("WGNODE_ENDPOINT", ":51820", "missing host"),
    ("WGNODE_ENDPOINT", "[2001:db8::1]:0", PORT_RANGE),
    ("WGNODE_ENDPOINT", "node.example:wireguard", PORT_RANGE),
    ("WGNODE_PRUNE_PEERS", "yes", "must be true or false"),
    ("WGNODE_MASQUERADE", "on", "must be true or false"),
    ("WGNODE_METRICS_ADDR", "127.0.0.1", "address 127.0.0.1: missing port in address"),
    ("WGNODE_METRICS_ADDR", "127.0.0.1:99999", PORT_RANGE),
]:
    expect(["-name", "n1"], 2, f'invalid value "{value}" for {var}: {why}\n'.encode(), env={var: value})
expect(["-bogus"], 2, b"flag provided but not defined: -bogus\n" + usage, env={"WGNODE_LISTEN_PORT": "0"})
# Help never looks at the settings.
expect(["-h"], 0, usage, env={"WGNODE_PRUNE_PEERS": "maybe"})

# No node name: one dated log line, exit 1. A word that ends the scanning, "--" and an
# explicit empty value all leave the name empty.
name_required = re.compile(DATED + rb"Node name is required \(use -name flag\)\n")
for args in ([], ["-name="], ["-name", ""], ["-subnets", "10.1.0.0/24", "-interface", "wg9"]):
    expect(args, 1, name_required)
# Arguments the scan left are still ignored, and named in one warning before anything fails.
LEFT = rb" \(give every option before them, as -flag=value or -flag value\)\n"
for args, left in ((["--", "-name", "n1"], b"[-name n1]"), (["extra", "-name", "n1"], b"[extra -name n1]")):
    expect(args, 1, re.compile(DATED + b"Warning: arguments after the options are ignored: " + re.escape(left) + LEFT +
                               DATED + rb"Node name is required \(use -name flag\)\n"))
# A switch given its value in the next argument: the warning shows the "=" form, before the
# failure the lost options cause.
expect(["-name", "n1", "-subnet-router", "true", "-subnets", "10.1.0.0/24"], 1,
       re.compile(DATED + rb'Warning: arguments after the options are ignored: \[true -subnets 10\.1\.0\.0/24\] '
                  rb'\(a switch takes its value only after "=": -subnet-router=true\)\n' +
                  DATED + rb"Subnets are required when subnet router mode is enabled \(use -subnets flag\)\n"))
# A misspelt setting is named, with the nearest known one; known ones pass in silence.
expect([], 1, re.compile(DATED + rb"Warning: unknown setting WGNODE_SELFHEAL is ignored; the nearest known one is "
                                 rb"WGNODE_SELF_HEAL\n" + DATED + rb"Node name is required \(use -name flag\)\n"),
       env={"WGNODE_SELFHEAL": "true", "WGNODE_SELF_HEAL": "true", "WGNODE_SUBNET_ROUTER": "false"})
# Well-formed settings pass on to the next check; an empty value counts as unset.
expect([], 1, name_required, env={"WGNODE_LISTEN_PORT": "51820", "WGNODE_ENDPOINT": "[2001:db8::1]:51820",
                                  "WGNODE_PRUNE_PEERS": "true", "WGNODE_MASQUERADE": "0",
                                  "WGNODE_METRICS_ADDR": "localhost:9586"})
expect([], 1, name_required, env={"WGNODE_LISTEN_PORT": "", "WGNODE_ENDPOINT": ""})

# Subnet-router mode without subnets: the client is built first, then this fatal line.
rc, out, err = run(["-name", "n1", "-subnet-router"])
check("router without subnets status", rc == 1, str(rc))
check("router without subnets line",
      re.search(DATED + rb"Subnets are required when subnet router mode is enabled \(use -subnets flag\)\n\Z",
                err) is not None, repr(err))
check("router without subnets: no shutdown", b"Shutting down" not in err, repr(err))

# Subnets that are no prefixes: advertised as given, each with a warning right after the
# line that lists them. The dial goes to a port that refuses it, so the start ends there.
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
rc, out, err = run(["-name", "n1", "-subnet-router", "-subnets", "192.168.600.0/24, 10.1.0.0/24,",
                    "-controller", f"127.0.0.1:{closed.getsockname()[1]}"])
closed.close()
lines = [line[20:] for line in err.decode().splitlines()]
check("bad subnets status", rc == 1, str(rc))
check("bad subnets lines", lines[:3] == [
    "Subnet router mode enabled, advertising: [192.168.600.0/24 10.1.0.0/24 ]",
    'Warning: -subnets entry "192.168.600.0/24" is not a CIDR prefix; it is advertised as given',
    'Warning: -subnets entry "" is not a CIDR prefix; it is advertised as given',
] and lines[-1].startswith("Failed to start client: failed to connect to controller: "), lines)

# `wgnode version`: what this build is, on standard output, exit 0. The version is the
# project's, the commit the checkout's (when it is a git checkout), the parts those the README
# documents, and the TLS line says whether libssl.so.3 really loads here.
SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("WGNODE_BUILD_DIR", "")


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    return None


def readme_parts():
    """The part names in the README's table for `wgnode version`, in its order."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    table = text.split("<!-- version-parts -->", 1)[1].split("<!-- /version-parts -->", 1)[0]
    return [m.group(1) for m in re.finditer(r"^\| `([a-z-]+)` \|", table, re.M)]


rc, out, err = run(["version"])
check("version status", rc == 0, str(rc))
check("version stderr", err == b"", repr(err))
lines = out.decode().splitlines()
fields = dict(line.split(None, 1) for line in lines[1:] if " " in line)
check("version first line", lines[:1] == [f"wgnode {project_version()}"], repr(lines[:1]))
check("version lines", [line.split(None, 1)[0] for line in lines[1:]] == ["commit", "build", "parts", "tls"],
      repr(lines))
head = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "HEAD"], capture_output=True, text=True)
if head.returncode == 0:
    check("version commit", re.fullmatch(re.escape(head.stdout.strip()) + "(-dirty)?", fields.get("commit", "")),
          f"{fields.get('commit')!r}, checkout at {head.stdout.strip()}")
else:
    check("version commit without git", fields.get("commit") == "unknown", repr(fields.get("commit")))
check("version parts are the README's", fields.get("parts", "").split() == readme_parts(),
      f"{fields.get('parts')!r} vs {readme_parts()}")
check("version tls", fields.get("tls") == "libssl.so.3 loads here: wss:// controllers can be dialled",
      repr(fields.get("tls")))
# A host whose libssl.so.3 cannot load: the same report, the TLS line saying why.
broken = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"wgnode-cli-{os.getpid()}")
os.makedirs(broken, exist_ok=True)
try:
    with open(os.path.join(broken, "libssl.so.3"), "wb") as f:
        f.write(b"not a library")
    rc, out, err = run(["version"], env={"LD_LIBRARY_PATH": broken})
    tls = [line for line in out.decode().splitlines() if line.startswith("tls ")]
    check("version without libssl: status", rc == 0, str(rc))
    check("version without libssl: tls line",
          len(tls) == 1 and tls[0].startswith(f"tls     cannot load libssl.so.3: {broken}/libssl.so.3: ")
          and tls[0].endswith(": a wss:// controller cannot be dialled"), repr(tls))
finally:
    os.unlink(os.path.join(broken, "libssl.so.3"))
    os.rmdir(broken)

# Its command line: help, and nothing else; the forms and messages of the other commands.
version_usage = f"Usage of {BIN} version:\n".encode()
for args in (["version", "-h"], ["version", "--help"], ["version", "-help=1"]):
    expect(args, 0, version_usage)
for args, message in [
    (["version", "extra"], "unexpected argument: extra"),
    (["version", "-"], "unexpected argument: -"),
    (["version", "--", "x"], "unexpected argument: x"),
    (["version", "-json"], "flag provided but not defined: -json"),
    (["version", "--short=1"], "flag provided but not defined: -short"),
    (["version", "---x"], "bad flag syntax: ---x"),
]:
    expect(args, 2, (message + "\n").encode() + version_usage)
rc, out, err = run(["version", "--"])
check("version --", rc == 0 and out.startswith(b"wgnode ") and err == b"", repr((rc, out, err)))
# The agent's option set stays as it is: -version and --version are not among its options.
for args in (["--version"], ["-version"], ["-name", "n1", "--version"]):
    expect(args, 2, b"flag provided but not defined: -version\n" + usage)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
