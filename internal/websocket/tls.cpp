// The TLS stream. The socket stays non-blocking and every call into the session is made
// under one mutex, never held across a wait: OpenSSL allows one thread at a time in a
// session, while the agent reads on one thread and writes on another, and a close from a
// third must wake both. So a call that would block returns at once, its thread drops the
// mutex, waits in poll(2) on the socket like the plain transport does, and calls again.
#include "internal/websocket/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/websocket/libssl.h"

namespace wgnode::websocket {

namespace {

const OpenSsl& lib() { return openSsl(); }

// What the socket BIO below saw of the descriptor: the errno of a failed call, and whether
// the peer ended the stream.
struct SocketIo {
    int fd = -1;
    int error = 0;
    const char* failedOp = "read";  // the call that set `error`
    bool eof = false;
};

int bioWrite(BIO* bio, const char* data, int length) {
    auto* io = static_cast<SocketIo*>(lib().BIO_get_data(bio));
    lib().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    for (;;) {
        // send(2) with MSG_NOSIGNAL: a write to a peer that has gone must fail, not raise
        // SIGPIPE, which would end the agent.
        ssize_t n = ::send(io->fd, data, size_t(length), MSG_NOSIGNAL);
        if (n >= 0) return int(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            lib().BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
        } else {
            io->error = errno;
            io->failedOp = "write";
        }
        return -1;
    }
}

int bioRead(BIO* bio, char* data, int length) {
    auto* io = static_cast<SocketIo*>(lib().BIO_get_data(bio));
    lib().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    for (;;) {
        ssize_t n = ::recv(io->fd, data, size_t(length), 0);
        if (n > 0) return int(n);
        if (n == 0) {
            io->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            lib().BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        } else {
            io->error = errno;
            io->failedOp = "read";
        }
        return -1;
    }
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<SocketIo*>(lib().BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = lib().BIO_meth_new(lib().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wgnode socket");
        lib().BIO_meth_set_write(m, bioWrite);
        lib().BIO_meth_set_read(m, bioRead);
        lib().BIO_meth_set_ctrl(m, bioCtrl);
        return m;
    }();
    return method;
}

// The first fault that certificate verification met: its code and the certificate it
// concerns, kept for the error text (OpenSSL does not keep a certificate that failed).
struct VerifyFailure {
    int code = X509_V_OK;
    X509* cert = nullptr;  // owned
    ~VerifyFailure() { lib().X509_free(cert); }
};

int verifyFailureIndex() {
    static int index =
        lib().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int noteVerifyFailure(int ok, X509_STORE_CTX* store) {
    if (ok) return ok;
    auto* ssl =
        static_cast<SSL*>(lib().X509_STORE_CTX_get_ex_data(store, lib().SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* failure = ssl ? static_cast<VerifyFailure*>(lib().SSL_get_ex_data(ssl, verifyFailureIndex())) : nullptr;
    if (failure && failure->code == X509_V_OK) {
        failure->code = lib().X509_STORE_CTX_get_error(store);
        if (X509* cert = lib().X509_STORE_CTX_get_current_cert(store)) {
            lib().X509_up_ref(cert);
            failure->cert = cert;
        }
    }
    return ok;
}

std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || lib().ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string nowText() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
    char text[INET6_ADDRSTRLEN] = "";
    int length = lib().ASN1_STRING_length(ip);
    if (length == 4) inet_ntop(AF_INET, lib().ASN1_STRING_get0_data(ip), text, sizeof text);
    if (length == 16) inet_ntop(AF_INET6, lib().ASN1_STRING_get0_data(ip), text, sizeof text);
    return text;
}

// The names (or the addresses) that `cert` is valid for, as its alternative names list
// them: the only names a certificate is checked against.
std::vector<std::string> validFor(X509* cert, bool addresses) {
    std::vector<std::string> out;
    if (!cert) return out;
    auto* names = static_cast<GENERAL_NAMES*>(lib().X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);  // what sk_GENERAL_NAME_* cast to
    for (int i = 0; names && i < lib().OPENSSL_sk_num(stack); ++i) {
        auto* name = static_cast<const GENERAL_NAME*>(lib().OPENSSL_sk_value(stack, i));
        if (!addresses && name->type == GEN_DNS) {
            out.emplace_back(reinterpret_cast<const char*>(lib().ASN1_STRING_get0_data(name->d.dNSName)),
                             size_t(lib().ASN1_STRING_length(name->d.dNSName)));
        } else if (addresses && name->type == GEN_IPADD) {
            out.push_back(ipText(name->d.iPAddress));
        }
    }
    lib().GENERAL_NAMES_free(names);
    return out;
}

bool hasAlternativeNames(X509* cert) {
    auto* names = static_cast<GENERAL_NAMES*>(lib().X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    lib().GENERAL_NAMES_free(names);
    return names != nullptr;
}

bool asciiEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
           });
}

// Whether `pattern` (a name, or "*." and a name) names `host`: a wildcard stands for one
// whole label. Only for wording a refusal; OpenSSL made the decision.
bool namesHost(std::string_view pattern, std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (pattern.ends_with('.')) pattern.remove_suffix(1);
    if (pattern.starts_with("*.")) {
        const size_t dot = host.find('.');
        return dot != 0 && dot != std::string_view::npos && asciiEqual(pattern.substr(1), host.substr(dot));
    }
    return asciiEqual(pattern, host);
}

// A certificate without any alternative names whose subject's common name is the host: once
// accepted by the common name alone, which current clients no longer do.
bool reliesOnCommonName(X509* cert, const std::string& host) {
    if (!cert || hasAlternativeNames(cert)) return false;
    char cn[256] = "";
    const int n = lib().X509_NAME_get_text_by_NID(lib().X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return n > 0 && namesHost(std::string_view(cn, size_t(n)), host);
}

std::string joinList(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// Verification failures worded as operators know them from Go programs and browsers.
std::string verifyText(const VerifyFailure& failure, const std::string& host) {
    std::string why;
    switch (failure.code) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            why = "x509: certificate signed by unknown authority";
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            why = fmt::format("x509: certificate has expired or is not yet valid: current time {} is after {}",
                              nowText(), timeText(failure.cert ? lib().X509_get0_notAfter(failure.cert) : nullptr));
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            why = fmt::format("x509: certificate has expired or is not yet valid: current time {} is before {}",
                              nowText(), timeText(failure.cert ? lib().X509_get0_notBefore(failure.cert) : nullptr));
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH: {
            auto names = validFor(failure.cert, false);
            if (reliesOnCommonName(failure.cert, host)) {
                why = "x509: certificate relies on legacy Common Name field, use SANs instead";
            } else if (names.empty()) {
                why = fmt::format("x509: certificate is not valid for any names, but wanted to match {}", host);
            } else {
                why = fmt::format("x509: certificate is valid for {}, not {}", joinList(names), host);
            }
            break;
        }
        case X509_V_ERR_IP_ADDRESS_MISMATCH: {
            auto addresses = validFor(failure.cert, true);
            why = addresses.empty()
                      ? fmt::format("x509: cannot validate certificate for {} because it doesn't contain any IP SANs",
                                    host)
                      : fmt::format("x509: certificate is valid for {}, not {}", joinList(addresses), host);
            break;
        }
        default:
            why = fmt::format("x509: {}", lib().X509_verify_cert_error_string(failure.code));
    }
    return "tls: failed to verify certificate: " + why;
}

// The reason OpenSSL gives for the fault at the head of this thread's error queue.
std::string sslReason() {
    unsigned long code = lib().ERR_peek_last_error();
    const char* reason = code ? lib().ERR_reason_error_string(code) : nullptr;
    return reason ? reason : "internal error";
}

// An address literal without its zone ("fe80::1%eth0"), or empty for a name.
std::string addressLiteral(const std::string& host) {
    std::string bare = host.substr(0, host.find('%'));
    unsigned char buf[16];
    if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1) return bare;
    return {};
}

// OpenSSL skips a CA file named by SSL_CERT_FILE that it cannot read or that holds no
// certificate, without a word, and the dial then fails as "signed by unknown authority".
// Read and parsed here as OpenSSL would load it, the file's own fault is the dial's error.
Result<void> checkCertFile() {
    const char* path = std::getenv("SSL_CERT_FILE");
    if (!path || !*path) return {};
    // Far above any bundle of CAs; a device or a runaway file is not read to its end.
    constexpr size_t kMaxSize = 16 << 20;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(fmt::format("tls: cannot read SSL_CERT_FILE {}: {}", path, errnoText(errno)));
    std::string pem;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(fmt::format("tls: cannot read SSL_CERT_FILE {}: {}", path, errnoText(err)));
        }
        if (n == 0) break;
        pem.append(chunk, size_t(n));
        if (pem.size() > kMaxSize) {
            ::close(fd);
            return fail(fmt::format("tls: cannot read SSL_CERT_FILE {}: larger than {} bytes", path, kMaxSize));
        }
    }
    ::close(fd);

    lib().ERR_clear_error();
    BIO* bio = lib().BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio) return fail("tls: " + sslReason());
    auto* infos = lib().PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    lib().BIO_free(bio);
    int certs = 0;
    auto* stack = reinterpret_cast<OPENSSL_STACK*>(infos);  // what sk_X509_INFO_* cast to
    for (int i = 0; infos && i < lib().OPENSSL_sk_num(stack); ++i)
        if (static_cast<const X509_INFO*>(lib().OPENSSL_sk_value(stack, i))->x509) ++certs;
    if (infos) {
        lib().OPENSSL_sk_pop_free(stack, reinterpret_cast<OPENSSL_sk_freefunc>(lib().X509_INFO_free));
    }
    // Like OpenSSL's own loader: a file that does not parse whole yields no certificate at all.
    if (!infos) {
        std::string reason = sslReason();
        lib().ERR_clear_error();
        return fail(fmt::format("tls: SSL_CERT_FILE {} holds no usable PEM certificate: {}", path, reason));
    }
    if (certs == 0) return fail(fmt::format("tls: SSL_CERT_FILE {} holds no PEM certificate", path));
    return {};
}

class TlsStream final : public Stream {
public:
    TlsStream(std::shared_ptr<Socket> socket, SSL* ssl) : sock_(std::move(socket)), ssl_(ssl) {}

    ~TlsStream() override {
        shutdown();
        lib().SSL_free(ssl_);
    }

    SocketIo& io() { return io_; }

    Result<size_t> readSome(char* buf, size_t n, Deadline deadline) override {
        for (;;) {
            if (sock_->isShutdown()) return std::unexpected(sock_->closedError("read"));
            short want;
            {
                std::lock_guard lock(mu_);
                auto step = call(lib().SSL_read_ex, buf, n);
                if (step.done) return step.count;
                if (step.error == SSL_ERROR_ZERO_RETURN) return size_t(0);  // close_notify
                if (step.error == SSL_ERROR_SYSCALL && io_.error == 0) return size_t(0);  // TCP ended
                if (step.error != SSL_ERROR_WANT_READ && step.error != SSL_ERROR_WANT_WRITE) {
                    return std::unexpected(failure("read", step.error));
                }
                want = step.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            }
            if (auto r = sock_->wait(want, deadline, "read"); !r) return std::unexpected(r.error());
        }
    }

    Result<void> writeAll(const char* buf, size_t n, Deadline deadline, size_t* written) override {
        size_t done = 0;
        auto report = [&](size_t count) {
            if (written) *written = count;
        };
        while (done < n) {
            if (sock_->isShutdown()) {
                report(done);
                return std::unexpected(sock_->closedError("write"));
            }
            short want;
            {
                std::lock_guard lock(mu_);
                if (writeErr_) {
                    report(done);
                    return std::unexpected(*writeErr_);
                }
                auto step = call(lib().SSL_write_ex, const_cast<char*>(buf + done), n - done);
                if (step.done) {
                    writePending_ = false;
                    done += step.count;
                    continue;
                }
                if (step.error != SSL_ERROR_WANT_READ && step.error != SSL_ERROR_WANT_WRITE) {
                    writeErr_ = failure("write", step.error);
                    report(done);
                    return std::unexpected(*writeErr_);
                }
                writePending_ = true;
                want = step.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            }
            if (auto r = sock_->wait(want, deadline, "write"); !r) {
                // The session holds the rest of a record whose start may be on the wire: the
                // stream can carry no other byte in order, so this write counts as begun and
                // every later one fails.
                std::lock_guard lock(mu_);
                writeErr_ = r.error();
                report(done + 1);
                return std::unexpected(r.error());
            }
        }
        report(done);
        return {};
    }

    void shutdown() override {
        {
            std::lock_guard lock(mu_);
            // close_notify as a best effort: only between records, only on a sound session,
            // and only what the socket takes at once.
            if (!notified_ && handshaken_ && !fatal_ && !writePending_ && !sock_->isShutdown()) {
                notified_ = true;
                lib().ERR_clear_error();
                (void)lib().SSL_shutdown(ssl_);
                lib().ERR_clear_error();
            }
        }
        sock_->shutdown();
    }

    void wakeTimedReads() override { sock_->wakeTimedReads(); }
    void clearWake() override { sock_->clearWake(); }

    // Runs the handshake; on failure the text says why.
    Result<void> handshake(const std::string& host, VerifyFailure& verify, Deadline deadline) {
        for (;;) {
            short want;
            {
                std::lock_guard lock(mu_);
                io_.error = 0;
                lib().ERR_clear_error();
                int rc = lib().SSL_connect(ssl_);
                if (rc == 1) {
                    handshaken_ = true;
                    return {};
                }
                int error = lib().SSL_get_error(ssl_, rc);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    fatal_ = true;
                    if (verify.code != X509_V_OK) return fail(verifyText(verify, host));
                    if (error == SSL_ERROR_SYSCALL && io_.error != 0) {
                        return std::unexpected(
                            prefixed(sock_->opError(io_.failedOp, errnoText(io_.error), io_.error)));
                    }
                    if (error == SSL_ERROR_SSL && lib().ERR_peek_last_error() != 0) {
                        return fail("tls: handshake failed: " + sslReason());
                    }
                    return fail("tls: handshake failed: EOF");
                }
                want = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            }
            if (auto r = sock_->wait(want, deadline, want == POLLIN ? "read" : "write"); !r) {
                return std::unexpected(prefixed(r.error()));
            }
        }
    }

private:
    struct Step {
        bool done = false;
        size_t count = 0;
        int error = SSL_ERROR_NONE;
    };

    template <typename Fn>
    Step call(Fn fn, char* buf, size_t n) {
        io_.error = 0;
        lib().ERR_clear_error();
        size_t count = 0;
        int rc = fn(ssl_, buf, n, &count);
        if (rc == 1) return {true, count, SSL_ERROR_NONE};
        return {false, 0, lib().SSL_get_error(ssl_, rc)};
    }

    static Error prefixed(Error e) {
        e.text = "tls: handshake failed: " + e.text;
        return e;
    }

    // A failed read or write of the session; called with the mutex held.
    Error failure(std::string_view op, int error) {
        fatal_ = true;
        if (sock_->isShutdown()) return sock_->closedError(op);
        if (error == SSL_ERROR_SYSCALL && io_.error != 0) return sock_->opError(op, errnoText(io_.error), io_.error);
        return sock_->opError(op, "tls: " + sslReason(), EPROTO);
    }

    std::shared_ptr<Socket> sock_;
    SSL* ssl_;
    SocketIo io_;
    std::mutex mu_;  // every call into ssl_, and the fields below
    bool handshaken_ = false;
    bool fatal_ = false;         // the session failed: no close_notify on it
    bool writePending_ = false;  // a record is half written
    bool notified_ = false;      // close_notify sent (or tried)
    std::optional<Error> writeErr_;
};

}  // namespace

Result<std::shared_ptr<Stream>> startTLS(std::shared_ptr<Socket> tcp, const std::string& hostname,
                                         Deadline deadline) {
    if (auto loaded = loadOpenSsl(); !loaded) return std::unexpected(loaded.error());
    if (auto usable = checkCertFile(); !usable) return std::unexpected(usable.error());
    SSL_CTX* ctx = lib().SSL_CTX_new(lib().TLS_client_method());
    if (!ctx) return fail("tls: " + sslReason());
    // A fresh context per dial: the trust store is read anew, so a CA file changed on the host
    // counts from the next connection, and a ws:// agent never holds one.
    lib().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    lib().SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    lib().SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                       nullptr);
    lib().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, noteVerifyFailure);
    if (lib().SSL_CTX_set_default_verify_paths(ctx) != 1) {
        std::string reason = sslReason();
        lib().SSL_CTX_free(ctx);
        return fail("tls: cannot load the system's trusted certificates: " + reason);
    }
    SSL* ssl = lib().SSL_new(ctx);
    lib().SSL_CTX_free(ctx);  // the session holds its own reference
    if (!ssl) return fail("tls: " + sslReason());

    auto stream = std::make_shared<TlsStream>(tcp, ssl);
    BIO* bio = lib().BIO_new(socketMethod());
    if (!bio) return fail("tls: " + sslReason());
    stream->io().fd = tcp->fd();
    lib().BIO_set_data(bio, &stream->io());
    lib().BIO_set_init(bio, 1);
    lib().SSL_set_bio(ssl, bio, bio);

    // A name is sent as SNI and checked against the certificate's DNS names; an address
    // literal (never sent as SNI) against its IP addresses. The subject's common name never
    // counts (OpenSSL would fall back to it for a certificate without DNS names): a name
    // holds only through the alternative names, as with current clients.
    lib().SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    std::string literal = addressLiteral(hostname);
    bool set = literal.empty()
                   ? lib().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                    const_cast<char*>(hostname.c_str())) == 1 &&
                         lib().SSL_set1_host(ssl, hostname.c_str()) == 1
                   : lib().X509_VERIFY_PARAM_set1_ip_asc(lib().SSL_get0_param(ssl), literal.c_str()) == 1;
    if (!set) return fail(fmt::format("tls: cannot verify a certificate for {}", hostname));

    VerifyFailure verify;
    lib().SSL_set_ex_data(ssl, verifyFailureIndex(), &verify);
    auto shaken = stream->handshake(hostname, verify, deadline);
    lib().SSL_set_ex_data(ssl, verifyFailureIndex(), nullptr);
    if (!shaken) {
        stream->shutdown();
        return std::unexpected(shaken.error());
    }
    return stream;
}

}  // namespace wgnode::websocket
