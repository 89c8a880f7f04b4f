"""Pruning that waits for the truth, on wireguard-go in private network and mount namespaces: a
controller that restarts hands the node a list of one peer and one subnet router, then the full
lists a few seconds later; no peer and no subnet route goes in between (the tunnels and routes
stay). A peer or a route left out of every list for the delay is removed by then, with no further
message. The same again with self-heal on, whose repairs must not undo the wait either way.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402

h.enter_private_network()
h.setup_private_network()

DELAY = 4
R1, R2 = "10.88.1.0/24", "10.88.2.0/24"


def router(node, subnet):
    return {"node_id": node, "node_name": node, "subnets": [subnet], "active": True}


def run(self_heal):
    name = "wgd" + str(os.getpid() % 100000) + ("h" if self_heal else "")
    tag = "self-heal: " if self_heal else ""
    A, B, C = h.random_key(), h.random_key(), h.random_key()
    full = [h.peer(A, ["10.77.0.6/32"]), h.peer(B, ["10.77.0.7/32"]), h.peer(C, ["10.77.0.8/32"])]
    routers = [router("r1", R1), router("r2", R2)]
    settings = {"WGNODE_PRUNE_PEERS": "true", "WGNODE_PRUNE_DELAY": f"{DELAY}s"}
    if self_heal:
        settings.update({"WGNODE_SELF_HEAL": "true", "WGNODE_HEAL_INTERVAL": "1"})

    wg = h.WireguardGo(name)
    server = h.Server()
    agent = h.Agent(["-name", "delay", "-controller", server.address, "-interface", name], os.environ["PATH"], settings)
    try:
        conn = server.next()
        conn.handshake()
        conn.read_message()
        conn.send_text(h.register_reply(peers=full, subnet_routes=routers))
        h.check(tag + "set up", agent.wait_log(f"WireGuard interface {name} configured"), agent.log()[-5:])
        everyone = {h.key_b64(k) for k in (A, B, C)}
        h.check(tag + "all three peers", wg.peers() == everyone, wg.peers())
        h.check(tag + "both routes", h.wait_for(lambda: h.marked_destinations() == {R1, R2}, 5),
                h.marked_destinations())

        # The controller restarted: its first lists name only A and the first router; the full
        # ones follow.
        conn.close()
        conn = server.next(timeout=30)
        conn.handshake()
        conn.read_message()
        conn.send_text(h.register_reply(peers=full[:1], subnet_routes=routers[:1]))
        h.check(tag + "short list applied", agent.wait_log("Updated 1 peers", timeout=10), agent.log()[-5:])
        time.sleep(DELAY / 2)
        h.check(tag + "no peer removed from a short list at once", wg.peers() == everyone, wg.peers())
        h.check(tag + "no route withdrawn at once", h.marked_destinations() == {R1, R2}, h.marked_destinations())
        conn.send_text(h.envelope("peers", full))
        conn.send_text(h.envelope("subnet_update", {"subnet_routes": routers}))
        h.check(tag + "full list applied", agent.wait_log("Updated 3 peers", count=2, timeout=10), agent.log()[-5:])
        h.check(tag + "full routes applied", agent.wait_log("Received subnet update: 2 routes", timeout=10),
                agent.log()[-5:])
        time.sleep(DELAY)
        h.check(tag + "named again: kept past the delay", wg.peers() == everyone, wg.peers())
        h.check(tag + "named again: routes kept past the delay", h.marked_destinations() == {R1, R2},
                h.marked_destinations())
        h.check(tag + "no removal logged", not any("Removed" in line for line in agent.log()), agent.log())

        # C and the second router are left out for good: they go once the delay is over, with
        # no message to trigger it.
        t0 = time.monotonic()
        conn.send_text(h.envelope("peers", full[:2]))
        conn.send_text(h.envelope("subnet_update", {"subnet_routes": routers[:1]}))
        h.check(tag + "C held for a moment", h.wait_for(lambda: agent.count("Updated 2 peers") == 1, 5) and
                h.key_b64(C) in wg.peers(), wg.peers())
        h.check(tag + "the route held for a moment",
                h.wait_for(lambda: agent.count("Received subnet update: 1 routes") == 1, 5) and
                h.marked_destinations() == {R1, R2}, h.marked_destinations())
        time.sleep(max(0.0, t0 + DELAY - 1 - time.monotonic()))
        h.check(tag + "both held until just before the delay", h.key_b64(C) in wg.peers() and
                h.marked_destinations() == {R1, R2}, (wg.peers(), h.marked_destinations()))
        gone = h.wait_for(lambda: h.key_b64(C) not in wg.peers(), DELAY + 5, 0.1)
        took = time.monotonic() - t0
        h.check(tag + "C removed after the delay", gone and took >= DELAY - 0.5, f"{took:.1f}s, {wg.peers()}")
        h.check(tag + "removal logged", agent.wait_log("Removed 1 peers", timeout=3), agent.log()[-5:])
        h.check(tag + "the others stay", wg.peers() == {h.key_b64(A), h.key_b64(B)}, wg.peers())
        gone = h.wait_for(lambda: h.marked_destinations() == {R1}, DELAY + 5, 0.1)
        took = time.monotonic() - t0
        h.check(tag + "the route removed after the delay", gone and took >= DELAY - 0.5,
                f"{took:.1f}s, {h.marked_destinations()}")
        if self_heal:
            # The wait was the agent's own: no repair put anything back or took anything away.
            time.sleep(2)
            h.check(tag + "no repair", not any(line.startswith("Repaired") for line in agent.log()), agent.log())
            h.check(tag + "still as the lists left it", wg.peers() == {h.key_b64(A), h.key_b64(B)} and
                    h.marked_destinations() == {R1}, (wg.peers(), h.marked_destinations()))
        h.check(tag + "no route warning", not any(line.startswith("Warning") and "route" in line for line in agent.log()),
                agent.log())
        h.check(tag + "exits 0", agent.terminate() == 0)
    finally:
        agent.kill()
        server.close()
        wg.stop()


run(self_heal=False)
run(self_heal=True)
h.finish("prune_delay_test")
