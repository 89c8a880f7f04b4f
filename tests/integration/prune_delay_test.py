"""Pruning that waits for the truth, on wireguard-go in private network and mount namespaces: a
controller that restarts hands the node a list of one, then the full list a few seconds later;
no peer goes in between (the tunnels stay). A peer left out of every list for the delay is
removed by then, with no further message.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

IF = "wgd" + str(os.getpid() % 100000)
DELAY = 4
A, B, C = h.random_key(), h.random_key(), h.random_key()
FULL = [h.peer(A, ["10.77.0.6/32"]), h.peer(B, ["10.77.0.7/32"]), h.peer(C, ["10.77.0.8/32"])]

wg = h.WireguardGo(IF)
server = h.Server()
agent = h.Agent(["-name", "delay", "-controller", server.address, "-interface", IF], os.environ["PATH"],
                {"WGNODE_PRUNE_PEERS": "true", "WGNODE_PRUNE_DELAY": f"{DELAY}s"})
try:
    conn = server.next()
    conn.handshake()
    conn.read_message()
    conn.send_text(h.register_reply(peers=FULL))
    h.check("set up", agent.wait_log(f"WireGuard interface {IF} configured"), agent.log()[-5:])
    everyone = {h.key_b64(k) for k in (A, B, C)}
    h.check("all three peers", wg.peers() == everyone, wg.peers())

    # The controller restarted: the first list it sends names only A, the full one follows.
    conn.close()
    conn = server.next(timeout=30)
    conn.handshake()
    conn.read_message()
    conn.send_text(h.register_reply(peers=FULL[:1]))
    h.check("short list applied", agent.wait_log("Updated 1 peers", timeout=10), agent.log()[-5:])
    time.sleep(DELAY / 2)
    h.check("nothing removed from a short list at once", wg.peers() == everyone, wg.peers())
    conn.send_text(h.envelope("peers", FULL))
    h.check("full list applied", agent.wait_log("Updated 3 peers", count=2, timeout=10), agent.log()[-5:])
    time.sleep(DELAY)
    h.check("named again: kept past the delay", wg.peers() == everyone, wg.peers())
    h.check("no removal logged", not any("Removed" in line for line in agent.log()), agent.log())

    # C is left out for good: it goes once the delay is over, with no message to trigger it.
    t0 = time.monotonic()
    conn.send_text(h.envelope("peers", FULL[:2]))
    h.check("C held for a moment", h.wait_for(lambda: agent.count("Updated 2 peers") == 1, 5) and
            h.key_b64(C) in wg.peers(), wg.peers())
    gone = h.wait_for(lambda: h.key_b64(C) not in wg.peers(), DELAY + 5, 0.1)
    took = time.monotonic() - t0
    h.check("C removed after the delay", gone and took >= DELAY - 0.5, f"{took:.1f}s, {wg.peers()}")
    h.check("removal logged", agent.wait_log("Removed 1 peers", timeout=3), agent.log()[-5:])
    h.check("the others stay", wg.peers() == {h.key_b64(A), h.key_b64(B)}, wg.peers())
    h.check("exits 0", agent.terminate() == 0)
finally:
    agent.kill()
    server.close()
    wg.stop()

h.finish("prune_delay_test")
