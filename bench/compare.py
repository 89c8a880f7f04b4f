"""The benchmarks on two builds side by side in one run (scripts/bench-compare): an older
commit's ("base") and this tree's ("now"). Every round runs each benchmark on both builds,
alternating which goes first, and the table gives each figure's median over the rounds, base
and now, and the ratio now/base, with the load average at the start and the end.

  bench_diff    the real wgnode binaries, each driven by this tree's bench_diff (--wgnode),
                so the harness is the same on both sides;
  bench_state   each build's own (the map file and the message handler, in process);
  bench_agent   each build's own, stand-in daemon only (--no-daemon): the agent's own cost;
  footprint     bench/footprint.py on each build's wgnode, in a namespace of its own.

The figures are the agent's own columns of each benchmark's tables (not those of its
reference, `wg`, nor ratios); figures in a run's labels (the time a list took) are dropped
from the labels. Last, callgrind's instruction count of the wgnode processes of one
bench_diff run on each side (--runs 1): repeatable where the machine is busy.

usage: compare.py NOW_BUILD BASE_BUILD [--rounds 3] [--peers 10000] [--sizes 10000,50000]
                  [--footprint-sizes 10000] [--no-callgrind]
"""
import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procstat import loadavg  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NUMBER = re.compile(r"^(-?[0-9]+(?:\.[0-9]+)?)(?: (MB|KiB))?(?: \((-?[0-9]+(?:\.[0-9]+)?)\))?$")
# Columns of the reference side, and figures made of two others.
SKIP = re.compile(r"\b(wg|reference|ratio|share|over|goal|met|bytes)\b|/", re.I)


def figures(bench, text):
    """{label: value} of every number in the output's markdown tables that is the agent's own."""
    out = {}
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if not (line.startswith("|") and i + 1 < len(lines) and lines[i + 1].startswith("|--")):
            continue
        header = [c.strip() for c in line.strip("|").split("|")]
        for row in lines[i + 2:]:
            if not row.startswith("|"):
                break
            cells = [c.strip() for c in row.strip("|").split("|")]
            words = [re.sub(r" ?\([^)]*\)", "", c) for c, h in zip(cells, header)
                     if not NUMBER.match(c) and c and not SKIP.search(h) and h not in ("goal", "met")]
            n = [c for c, h in zip(cells, header) if h == "N"]
            label = " / ".join(words + [f"N={x}" for x in n])
            for c, h in zip(cells, header):
                m = NUMBER.match(c)
                if not m or h == "N" or SKIP.search(h):
                    continue
                value = float(m.group(1))
                name = re.sub(r" ?\([^)]*\)", "", h)
                out[f"{bench} | {label} | {name}"] = value
                if m.group(3) is not None:
                    out[f"{bench} | {label} | {name} (cpu)"] = float(m.group(3))
    return out


def run(argv, **kw):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if done.returncode != 0:
        sys.exit(f"compare: {' '.join(argv)} failed ({done.returncode}):\n{done.stdout[-3000:]}")
    return done.stdout


def footprint(wgnode, sizes):
    ns = f"wgcmp{os.getpid()}"
    run(["ip", "netns", "add", ns])
    try:
        run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
        return run(["ip", "netns", "exec", ns, "/usr/bin/python3", os.path.join(HERE, "footprint.py"), wgnode,
                    "--sizes", sizes, "--idle", "5"])
    finally:
        run(["ip", "netns", "del", ns])


def callgrind(diff, wgnode, peers, work, side):
    """Instructions of all the wgnode processes that one bench_diff run starts."""
    wrapper = os.path.join(work, f"wgnode-{side}")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={work}/{side}.%p {wgnode} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    run([diff, "--peers", str(peers), "--runs", "1", "--wgnode", wrapper])
    total = 0
    for out in glob.glob(f"{work}/{side}.*"):
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("now")
    ap.add_argument("base")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers", type=int, default=10000, help="bench_diff's list")
    ap.add_argument("--sizes", default="10000,50000", help="bench_state's and bench_agent's lists")
    ap.add_argument("--footprint-sizes", default="10000")
    ap.add_argument("--no-callgrind", action="store_true")
    args = ap.parse_args()
    builds = {"now": os.path.realpath(args.now), "base": os.path.realpath(args.base)}
    diff = os.path.join(builds["now"], "bench", "bench_diff")
    load_start = loadavg()

    benches = {
        "bench_diff": lambda b: run([diff, "--peers", str(args.peers), "--runs", "1",
                                     "--wgnode", os.path.join(b, "wgnode")]),
        "bench_state": lambda b: run([os.path.join(b, "bench", "bench_state"), "--runs", "1",
                                      "--sizes", args.sizes]),
        "bench_agent": lambda b: run([os.path.join(b, "bench", "bench_agent"), "--runs", "3",
                                      "--sizes", args.sizes, "--no-daemon"]),
        "footprint": lambda b: footprint(os.path.join(b, "wgnode"), args.footprint_sizes),
    }
    values = {"now": {}, "base": {}}
    for r in range(args.rounds):
        for name, bench in benches.items():
            order = ["base", "now"] if r % 2 == 0 else ["now", "base"]
            for side in order:
                print(f"round {r + 1}: {name} on {side} (load {loadavg()})", file=sys.stderr)
                for key, value in figures(name, bench(builds[side])).items():
                    values[side].setdefault(key, []).append(value)

    instructions = {}
    if not args.no_callgrind:
        with tempfile.TemporaryDirectory() as work:
            for side in ("base", "now"):
                print(f"callgrind: bench_diff on {side}", file=sys.stderr)
                instructions[side] = callgrind(diff, os.path.join(builds[side], "wgnode"), args.peers, work, side)

    print(f"\nbase {args.base}, now {args.now}; {args.rounds} rounds, each side once a round, "
          f"alternating; load average at start {load_start}, at end {loadavg()}\n")
    print("| benchmark | figure | base median | now median | ratio now/base |\n|---|---|---:|---:|---:|")
    for key in values["base"]:
        if key not in values["now"]:
            continue
        bench, label, figure = key.split(" | ", 2)
        base, now = statistics.median(values["base"][key]), statistics.median(values["now"][key])
        ratio = f"{now / base:.3f}" if base else "-"
        print(f"| {bench} | {label}: {figure} | {base:g} | {now:g} | {ratio} |")
    if instructions:
        b, n = instructions["base"], instructions["now"]
        print(f"| bench_diff under callgrind | instructions of the agents, {args.peers} peers, one run | "
              f"{b:,} | {n:,} | {n / b:.3f} |")
    for side in ("base", "now"):
        only = sorted(set(values[side]) - set(values["now" if side == "base" else "base"]))
        if only:
            print(f"\nFigures of {side} only: " + "; ".join(
                f"{key} {statistics.median(values[side][key]):g}" for key in only))


if __name__ == "__main__":
    main()
