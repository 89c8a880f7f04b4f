"""A small fleet (12 agents in the package's production profile, wireguard-go, a wss://
controller) built by the fleet tool (tools/fleet/fleet.py), on an IPv4 and on an IPv6-only
underlay: every node holds every other and every pair handshakes; joins reach every node; a
controller killed and started again costs no ping between sampled pairs and no peer; a node
that leaves is pruned everywhere; then two minutes of random faults, each healed within its
bound, with no agent exiting by itself, no key changed, no state file unreadable and no agent
growing. The machine's own links and routes, and its namespace list, are as before.

The full figures (N = 100, a 15-minute soak) come from the tool, not from this test.
Needs root, wireguard-go, wg, ip, ping, nstat, openssl. Env: WGNODE_BIN, WGNODE_SOURCE_DIR."""

import json
import os
import subprocess
import sys
import tempfile

SOURCE_DIR = os.environ.get("WGNODE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "mesh"))
FLEET = os.path.join(SOURCE_DIR, "tools", "fleet", "fleet.py")

import mesh as m  # noqa: E402

NODES = 12


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def fleet(*args, timeout):
    """Runs the tool; returns its JSON report. Its output goes to ours, for the log."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        proc = subprocess.Popen(["/usr/bin/python3", FLEET, *args, "--json", out.name,
                                 "--wgnode", os.environ["WGNODE_BIN"]], stdin=subprocess.DEVNULL)
        try:
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.terminate()  # it tears down on SIGTERM as on Ctrl-C
            proc.wait(60)
            raise AssertionError(f"fleet {' '.join(args)} did not end within {timeout}s")
        left = [ns for ns in m.run("ip", "netns", "list").stdout.split() if ns.startswith(f"wfl{proc.pid % 100000}-")]
        check(not left, f"the fleet left namespaces behind: {left}")
        report = json.load(open(out.name))
    check("error" not in report, f"fleet {' '.join(args)} failed: {report.get('error')}")
    check(status == 0, f"fleet {' '.join(args)} exited {status}")
    return report


def check_measure(report, joins, leaves):
    formation = report["formation"]
    check(formation["nodes"] == NODES, formation)
    check(formation["all_pairs_handshaken_s"] >= formation["all_hold_n_minus_1_s"] > 0, formation)
    join = report["join"]
    check(join["joins"] == joins and join["members_after"] == NODES + joins, join)
    check(join["fleet_agent_cpu_ms"]["median"] > 0, f"a join cost the fleet no CPU: {join}")
    restart = report["controller_restart"]
    # Ten pairs at 100 ms through at least the agents' 5-second wait.
    check(restart["pings_sent"] >= 10 * 40, f"too few pings to mean anything: {restart}")
    check(restart["pings_lost"] == 0, f"pings lost over a controller restart: {restart['pairs_with_loss']}")
    check(not restart["peers_removed"] and not restart["agents_logging_removal"],
          f"peers removed over a controller restart: {restart}")
    if leaves:
        check(report["leave"]["leaves"] == leaves, report["leave"])
        # The hold-down (2 s) and a list: well within seconds.
        check(report["leave"]["to_no_node_s"]["max"] < 10, report["leave"])
    memory = report["memory"]
    check(0 < memory["agent_rss_max_kib"] < 64 * 1024, memory)


def main():
    if os.geteuid() != 0 or not os.environ.get("WGNODE_BIN"):
        print("FAIL: needs root and WGNODE_BIN", file=sys.stderr)
        return 1
    before = m.host_snapshot()
    common = ["--nodes", str(NODES), "--joins", "2", "--outage", "0", "--prune-delay", "15",
              "--restart-watch", "20"]
    print("--- IPv4 underlay", flush=True)
    check_measure(fleet(*common, "--leaves", "1", timeout=400), joins=2, leaves=1)
    print("--- IPv6-only underlay", flush=True)
    report = fleet(*common, "--leaves", "0", "--ipv6", timeout=400)
    check_measure(report, joins=2, leaves=0)
    check(report["underlay"] == "ipv6", report["underlay"])
    print("--- chaos, 2 minutes", flush=True)
    # The suite shares two cores with a sanitizer tree's build: the bounds, set for a machine of
    # the fleet's own, get twice the time here; an unhealed fault still fails at the bound.
    chaos = fleet("chaos", "--nodes", str(NODES), "--minutes", "2", "--every", "4", "--slack", "2",
                  timeout=600)["chaos"]
    check(chaos["faults"] >= 15, f"only {chaos['faults']} faults in two minutes")
    check(not chaos["violations"], "invariants broken: " + "; ".join(v["what"] for v in chaos["violations"]))
    for kind, figures in chaos["by_kind"].items():
        check(figures["not_healed"] == 0, f"{kind}: {figures}")
    check(m.host_snapshot() == before, "the machine's own links or routes changed")
    print("fleet: all checks passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as err:
        print(f"FAIL: {err}", file=sys.stderr)
        sys.exit(1)
