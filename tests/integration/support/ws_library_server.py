"""A WebSocket server built on the python3-websockets library, as a real peer for the
client. It listens on 127.0.0.1 (or the first argument) on a free port, prints "port N" and
then one line per finding; the request path picks the behaviour. With "--tls CERT KEY" it
serves wss:// with that certificate chain and key; "--report-sni" then adds a line for each
TLS handshake, "sni NAME" or "sni none", before any other line of that connection.

  /echo      echoes every message with its type
  /binary    sends one binary message b"\\x00\\x01binary", then echoes
  /ping      pings with b"x", then reports whether the matching pong arrived
  /close     closes with 1001 "bye" and reports the code and reason of the client's reply
  /drop      after the first message, ends the TCP connection without a close frame
  /collect/N pings every millisecond while it receives N text messages, and reports
             whether each arrived whole

Any protocol fault the library finds in the client's frames is reported as "error ...".
"""
import asyncio
import ssl
import sys

import websockets


def report(line):
    print(line, flush=True)


async def handler(ws, path):
    try:
        if path == "/binary":
            await ws.send(b"\x00\x01binary")
            path = "/echo"
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif path == "/ping":
            waiter = await ws.ping(b"x")
            try:
                await asyncio.wait_for(waiter, 5)
                report("pong x")
            except asyncio.TimeoutError:
                report("pong missing")
            await ws.send("done")
            await ws.wait_closed()
        elif path == "/close":
            await ws.close(1001, "bye")
            rcvd = ws.close_rcvd
            report(f"close-reply {rcvd.code if rcvd else 'none'} {rcvd.reason if rcvd else ''!r}")
        elif path == "/drop":
            await ws.recv()
            ws.transport.close()
            report("dropped")
        elif path.startswith("/collect/"):
            want = int(path.split("/")[2])
            bad = 0

            async def pinger():
                # Pings while the messages arrive, so that pongs meet data frames.
                while True:
                    await ws.ping()
                    await asyncio.sleep(0.001)

            pinging = asyncio.create_task(pinger())
            for _ in range(want):
                message = await ws.recv()
                # Each message is "<letter>:" followed by that letter, so any mix of two
                # messages shows.
                letter = message[0]
                if message[1] != ":" or message[2:] != letter * (len(message) - 2):
                    bad += 1
            pinging.cancel()
            report(f"collected {want} bad {bad}")
            await ws.wait_closed()
    except websockets.exceptions.ConnectionClosedError as e:
        if e.rcvd is not None and e.rcvd.code == 1002:
            report(f"error {e}")
        elif e.rcvd is None and e.sent is not None and e.sent.code in (1002, 1007, 1009):
            report(f"error {e}")
    except websockets.exceptions.ConnectionClosedOK:
        pass


async def main():
    args = sys.argv[1:]
    context = None
    if "--tls" in args:
        at = args.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[at + 1], args[at + 2])
        del args[at:at + 3]
        if "--report-sni" in args:
            args.remove("--report-sni")
            context.sni_callback = lambda sock, name, ctx: report(f"sni {name if name is not None else 'none'}")
    host = args[0] if args else "127.0.0.1"
    async with websockets.serve(handler, host, 0, max_size=None, compression=None, ssl=context) as server:
        port = server.sockets[0].getsockname()[1]
        report(f"port {port}")
        await asyncio.Future()


asyncio.run(main())
