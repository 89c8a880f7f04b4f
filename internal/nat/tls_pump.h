// TURN over TLS (turns:). The relay's loop works on non-blocking descriptors in one epoll set;
// driving a TLS session there would thread OpenSSL's want-read and want-write states through
// every read and write of its stream path. Instead the relay talks to one end of a local
// stream pair exactly as it talks to a TCP server, and this pump carries the bytes between
// the other end and a TLS session with the server. The session is the controller's wss://
// one (websocket::startTLS): the same trust store (SSL_CERT_FILE, SSL_CERT_DIR), the same
// verification and the same error texts.
//
// Two threads per connection: one dials, shakes hands and then reads from the server; the
// other, started after the handshake, writes what the relay sends. What the relay sends
// before the handshake ends waits in the pair, as it would in a TCP socket that is still
// connecting. OpenSSL is loaded at the first handshake, never while no turns: relay runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/netip/netip.h"
#include "internal/result/result.h"

namespace wgnode::websocket {
class Socket;
class Stream;
}  // namespace wgnode::websocket

namespace wgnode::nat {

class TlsPump {
public:
    // Starts connecting to `server` and verifying its certificate for `hostname` (a name, or
    // an address literal). Fails only when the local pair cannot be had.
    static Result<std::unique_ptr<TlsPump>> start(const netip::Endpoint& server, std::string hostname);
    // Ends the session and waits for the threads (each is woken at once, whatever it waits for).
    ~TlsPump();
    TlsPump(const TlsPump&) = delete;
    TlsPump& operator=(const TlsPump&) = delete;

    // The relay's end of the pair (non-blocking, close-on-exec), once: the caller owns it and
    // closes it before destroying the pump. The end reads as closed when the session ends.
    int takeFd();
    // Why the session ended, once the relay's end reads as closed: the dial's, the
    // handshake's (a certificate refused: "tls: failed to verify certificate: x509: ...") or
    // the session's error; empty when the server closed the connection.
    std::string error() const;

private:
    TlsPump(netip::Endpoint server, std::string hostname) : server_(server), hostname_(std::move(hostname)) {}
    void dialAndRead();
    void write();
    Result<std::shared_ptr<websocket::Socket>> connect();
    void end(std::string why);

    netip::Endpoint server_;
    std::string hostname_;
    int relayEnd_ = -1, pumpEnd_ = -1;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::string error_;
    std::shared_ptr<websocket::Socket> socket_;   // once connected
    std::shared_ptr<websocket::Stream> session_;  // once the handshake is done
    std::thread reader_, writer_;
};

}  // namespace wgnode::nat
