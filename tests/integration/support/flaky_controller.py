"""A controller that dies on purpose: it serves the agents that dial it and SIGKILLs itself at
the stage named on its command line, the first time any connection reaches it:

  handshake  after reading the upgrade request, halfway through the 101 answer
  register   after reading part of an agent's register frame
  reply      halfway through the registration reply
  message    partway into a 300 kB "peers" message that follows the reply
  serve      never: it serves until the test kills it

Usage: flaky_controller.py PORT STAGE. Prints "ready", then "registered NAME" whenever an
agent's registration reply has gone out in full.
"""
import os
import random
import signal
import sys
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile as h  # noqa: E402

port, stage = int(sys.argv[1]), sys.argv[2]
# The same peers from every incarnation: the agents' interfaces are updated, not filled up
# (wireguard-go holds at most 65,536 peers and slows down long before).
keys = random.Random(port)
peer_list = [h.peer(keys.randbytes(32).hex(), [f"10.88.{i // 256}.{i % 256}/32"], "127.0.0.1:51820", 25)
             for i in range(2000)]
big = h.envelope("peers", peer_list).encode()
out_lock = threading.Lock()


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def say(text):
    with out_lock:
        print(text, flush=True)


def handle(c):
    c.read_request()
    answer = c.handshake_response()
    if stage == "handshake":
        c.send_raw(answer[:len(answer) // 2])
        die()
    c.send_raw(answer)
    if stage == "register":
        c.read_exact(6)
        die()
    name = h.json.loads(c.read_message())["payload"]["node_name"]
    reply = h.WsConn.frame(0x1, h.register_reply(node_id=name, ip="10.77.0.5",
                                                 peers=peer_list[:3]).encode())
    if stage == "reply":
        c.send_raw(reply[:len(reply) // 2])
        die()
    c.send_raw(reply)
    say(f"registered {name}")
    if stage == "message":
        frame = h.WsConn.frame(0x1, big)
        c.send_raw(frame[:len(frame) // 3])
        die()
    c.send_text(big)
    while True:
        c.read_message(timeout=3600)


server = h.Server(handler=handle, port=port)
say("ready")
threading.Event().wait()
