"""The real binary with WGNODE_STATE_DIR: the same public key in the register message of every
start, the files and their modes, the refusals that stop a start, and nothing kept without it.

A stand-in controller on loopback records each register message and never answers, so the
agent changes nothing on the host.
"""
import asyncio
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

import websockets

BIN = os.environ["WGNODE_BIN"]
DATED = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class StandIn:
    """A WebSocket server that records register payloads and stays silent."""

    def __init__(self):
        self.registers = []
        self.changed = threading.Condition()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=self._run, args=(started,), daemon=True).start()
        started.wait(10)

    def _run(self, started):
        asyncio.set_event_loop(self.loop)

        async def serve(conn):
            try:
                async for raw in conn:
                    message = json.loads(raw)
                    if message.get("type") == "register":
                        with self.changed:
                            self.registers.append(message["payload"])
                            self.changed.notify_all()
            except websockets.ConnectionClosed:
                pass  # every agent here ends without a close frame

        async def main():
            async with websockets.serve(serve, "127.0.0.1", 0) as server:
                self.port = server.sockets[0].getsockname()[1]
                started.set()
                await asyncio.Future()

        self.loop.run_until_complete(main())

    def wait_register(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.registers) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no register message #{count}")
                self.changed.wait(left)
            return self.registers[count - 1]


def environment(state_dir):
    env = {k: v for k, v in os.environ.items() if not k.startswith("WGNODE_")}
    if state_dir is not None:
        env["WGNODE_STATE_DIR"] = state_dir
    return env


def run_once(standin, state_dir, count):
    """Starts the agent, takes its register message, stops it with SIGTERM."""
    agent = subprocess.Popen([BIN, "-controller", f"127.0.0.1:{standin.port}", "-name", "keeper",
                              "-interface", "wgstate0"], env=environment(state_dir),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    started = threading.Event()

    def collect():
        for line in agent.stderr:
            lines.append(line)
            if "Client started" in line:
                started.set()

    reader = threading.Thread(target=collect, daemon=True)
    reader.start()
    try:
        payload = standin.wait_register(count)
        # The stop signal is taken only once the start has been logged.
        check(started.wait(10), "the agent never logged its start: " + "".join(lines))
        agent.send_signal(signal.SIGTERM)
        status = agent.wait(10)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
    reader.join(5)
    stderr = "".join(lines)
    check(status == 0, f"agent ended with {status}: {stderr}")
    return payload["public_key"], stderr


def run_refused(state_dir, env_value=None):
    env = environment(state_dir if env_value is None else env_value)
    p = subprocess.run([BIN, "-controller", "127.0.0.1:9", "-name", "keeper", "-interface", "wgstate0"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    return p.returncode, p.stderr.decode()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def main():
    standin = StandIn()
    with tempfile.TemporaryDirectory(prefix="wgnode-state-") as root:
        state = os.path.join(root, "state")
        key_file = os.path.join(state, "private-key")

        first, log1 = run_once(standin, state, 1)
        second, log2 = run_once(standin, state, 2)
        check(re.fullmatch(r"[0-9a-f]{64}", first), f"registered key {first!r}")
        check(first == second, f"a restart registered another key: {first} then {second}")
        check(mode(state) == 0o700, f"directory mode {mode(state):o}")
        check(sorted(os.listdir(state)) == ["machine-id", "private-key"], f"files {os.listdir(state)}")
        check(mode(key_file) == 0o600, f"key mode {mode(key_file):o}")
        with open(key_file) as f:
            private = f.read()
        check(re.fullmatch(r"[0-9a-f]{64}\n", private), "key file is not 64 hex digits and a newline")
        check(private.strip() != first, "the file holds the public key")
        for log in (log1, log2):
            check(private.strip() not in log, "the private key was logged")
            check("Warning" not in log, f"a warning on a plain start: {log}")

        # Refusals: one dated line naming the file and the reason, exit 1, the key untouched.
        os.chmod(key_file, 0o644)
        status, err = run_refused(state)
        check(status == 1, f"group-readable key: status {status}")
        check(re.fullmatch(DATED + re.escape(
            f"Failed to create client: failed to load the kept key: {key_file}: "
            "is open to group or others (mode 0644, want 0600)") + "\n", err), f"group-readable key: {err!r}")
        with open(key_file) as f:
            check(f.read() == private, "a refused key was replaced")

        os.chmod(key_file, 0o600)
        with open(key_file, "w") as f:
            f.write("not a key\n")
        status, err = run_refused(state)
        check(status == 1 and err.endswith(
            f"{key_file}: does not hold a key (want 64 hexadecimal digits and a newline)\n"), f"corrupt key: {err!r}")

        # A malformed setting is a command-line error.
        status, err = run_refused(state, env_value="relative/state")
        check((status, err) == (2, 'invalid value "relative/state" for WGNODE_STATE_DIR: must be an absolute path\n'),
              f"relative path: {status} {err!r}")

        # Without the setting: a new key at every start and no file anywhere in the tree.
        os.chdir(root)
        before = sorted(os.listdir(root))
        plain1, _ = run_once(standin, None, 3)
        plain2, _ = run_once(standin, None, 4)
        check(plain1 != plain2 and plain1 != first, "without the setting the key was kept")
        check(sorted(os.listdir(root)) == before, f"files appeared without the setting: {os.listdir(root)}")
    print("state dir: all checks passed")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as err:
        print(f"FAIL: {err}", file=sys.stderr)
        sys.exit(1)
