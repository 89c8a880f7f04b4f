// TLS for wss://: a client session over an established TCP stream (direct or tunnelled by a
// proxy), verified against the system's trust store. OpenSSL's default paths are used, so
// SSL_CERT_FILE and SSL_CERT_DIR select another CA the way every OpenSSL program does.
// Nothing switches verification off, and a failed verification never falls back to plain
// text.
#pragma once

#include <memory>
#include <string>

#include "internal/result/result.h"
#include "internal/websocket/netconn.h"

namespace wgnode::websocket {

// Runs the TLS handshake (1.2 at least) on `tcp` before `deadline`: SNI for a host name, and
// the certificate checked for `hostname` (a name, or an IP address for a literal). The
// result is a stream that reads and writes plain text through the session; its shutdown()
// sends close_notify when it can without waiting, then shuts the socket down. Failures name
// "tls" or "certificate": "tls: failed to verify certificate: x509: certificate signed by
// unknown authority", "... x509: certificate is valid for a.example, not b.example", the
// handshake's own reason, or the socket's error.
Result<std::shared_ptr<Stream>> startTLS(std::shared_ptr<Socket> tcp, const std::string& hostname,
                                         Deadline deadline);

}  // namespace wgnode::websocket
