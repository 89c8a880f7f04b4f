"""A scripted controller on python3-websockets. Listens on 127.0.0.1 (path /ws) on a free
port and prints "port N". Then one line per event, connections numbered from 1:

  open N            a client connected
  recv N <text>     a message arrived on connection N (text as received)
  closed N CODE     connection N ended, with the close code it saw (1006: no close frame)

Commands on standard input act on the newest connection:

  send <text>           send a text message
  close <code> <reason> close with that code and reason
  drop                  end the TCP stream without a close frame
"""
import asyncio
import sys

import websockets

connections = []


def report(line):
    print(line, flush=True)


async def handler(ws, path):
    connections.append(ws)
    number = len(connections)
    report(f"open {number} {path}")
    try:
        async for message in ws:
            if isinstance(message, bytes):
                message = message.decode("utf-8", "replace")
            report(f"recv {number} {message}")
    except websockets.exceptions.ConnectionClosed:
        pass
    report(f"closed {number} {ws.close_code}")


async def commands():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        word, _, rest = line.decode().rstrip("\n").partition(" ")
        if not connections:
            report("error no connection")
            continue
        ws = connections[-1]
        if word == "send":
            await ws.send(rest)
        elif word == "close":
            code, _, reason = rest.partition(" ")
            await ws.close(int(code), reason)
        elif word == "drop":
            ws.transport.close()
        report(f"done {word}")


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None) as server:
        report(f"port {server.sockets[0].getsockname()[1]}")
        await commands()


asyncio.run(main())
