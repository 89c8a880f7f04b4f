"""A wss:// server that accepts the upgrade and then neither reads nor writes: the reader
and the writer of the client block inside the TLS session. Small socket buffers, so that a
large write blocks soon. Usage: tls_silent_peer.py CERT KEY; prints "port N", then
"upgraded" once the handshake is answered, then sleeps until it is ended."""
import base64
import hashlib
import socket
import ssl
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print(f"port {listener.getsockname()[1]}", flush=True)

while True:
    raw, _ = listener.accept()
    try:
        tls = context.wrap_socket(raw, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = tls.recv(1)
            if not chunk:
                raise EOFError
            head += chunk
        key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        tls.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        print("upgraded", flush=True)
        time.sleep(3600)
    except (OSError, EOFError, ssl.SSLError, IndexError):
        raw.close()
