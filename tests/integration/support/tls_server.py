"""A scripted controller behind TLS: hostile.Server whose connections are TLS sessions, for
the agent-level wss:// test and the TLS benchmark."""
import os
import socket
import ssl

import hostile as h


class TlsServer(h.Server):
    """hostile.Server behind TLS with the certificate `kind` of the test CA in `certs`
    (test_ca.py). `first_bytes` records the first byte of every connection, before any TLS,
    to show what the agent sent."""

    def __init__(self, certs, kind="good", port=0):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(certs, kind + ".pem"), os.path.join(certs, kind + ".key"))
        # Python ignores a TCP end without close_notify by default; the test wants to see it.
        self.context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        self.first_bytes = []
        super().__init__(port=port)

    def _accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            try:
                raw.settimeout(10)
                # As a real controller does: without it the handshake's last small writes
                # (session tickets) wait for the agent's delayed ACK.
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.first_bytes.append(raw.recv(1, socket.MSG_PEEK))
                # A TCP end without close_notify raises SSLEOFError instead of reading as b"".
                conn = h.WsConn(self.context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False))
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            self.all.append(conn)
            self.connections.put(conn)

    def close(self):
        # Wakes the accepting thread, so that the port is free for the next server at once.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        super().close()
