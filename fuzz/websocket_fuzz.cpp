// The WebSocket frame reader on an arbitrary byte stream from the server side. The bytes go
// through a socket pair into the real Conn (Reader + frame loop); a helper thread plays the
// server: it writes the bytes, ends its half, and collects every frame the client writes back.
// A small independent decoder of the same byte stream says what must come out:
// - the same messages (payload and text/binary), in order, and then the same ending: the end
//   of the stream, a close frame (echoed with its code) or a protocol fault (answered with
//   close 1002);
// - one pong per ping, with the ping's payload, before anything written later;
// - every frame the client writes is final, masked, and a control frame of at most 125 bytes;
// - once a read has failed, the next one fails with the same text.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "fuzz/check.h"
#include "internal/types/utf8.h"
#include "internal/websocket/conn.h"

using namespace wgnode::websocket;

namespace {

struct Frame {
    uint8_t opcode = 0;
    std::string payload;
};

enum class Ending { Eof, Close, Fault };

struct Expected {
    std::vector<Message> messages;
    std::vector<Frame> replies;  // pongs and the close reply, in order
    Ending ending = Ending::Eof;
    std::string closeText;  // for Ending::Close
};

bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        auto r = wgnode::types::utf8::decode(p + i, s.size() - i);
        if (r.size == 1 && p[i] >= 0x80) return false;
        i += r.size;
    }
    return true;
}

// RFC 6455 §7.4: the codes a close frame may carry.
bool closeCodeAllowed(int code) {
    if (code >= 3000 && code <= 4999) return true;
    switch (code) {
        case 1000: case 1001: case 1002: case 1003:
        case 1007: case 1008: case 1009: case 1010: case 1011: case 1012: case 1013:
            return true;
        default:
            return false;
    }
}

Expected decode(std::string_view in) {
    Expected out;
    size_t pos = 0;
    auto take = [&](size_t n, std::string& into) {
        if (in.size() - pos < n) return false;
        into.assign(in.substr(pos, n));
        pos += n;
        return true;
    };
    bool inMessage = false;
    Message current;
    for (;;) {
        std::string head;
        if (!take(2, head)) return out;  // Eof
        auto b0 = uint8_t(head[0]), b1 = uint8_t(head[1]);
        bool fin = b0 & 0x80;
        uint8_t op = b0 & 0x0f;
        uint64_t length = b1 & 0x7f;
        bool control = op >= 8;
        bool known = op <= 2 || op == 8 || op == 9 || op == 10;
        bool fault = (b0 & 0x70) || !known || (b1 & 0x80) || (control && (length > 125 || !fin)) ||
                     (op == 0 && !inMessage) || ((op == 1 || op == 2) && inMessage);
        if (fault) {
            out.ending = Ending::Fault;
            return out;
        }
        if (length >= 126) {
            std::string ext;
            if (!take(length == 126 ? 2 : 8, ext)) return out;
            length = 0;
            for (char c : ext) length = length << 8 | uint8_t(c);
            if (length >> 63) {
                out.ending = Ending::Fault;
                return out;
            }
        }
        std::string payload;
        if (length > in.size() - pos || !take(size_t(length), payload)) return out;
        if (!control) {
            if (op != 0) current.binary = op == 2;
            current.data += payload;
            inMessage = !fin;
            if (fin) out.messages.push_back(std::exchange(current, Message{}));
            continue;
        }
        if (op == 9) out.replies.push_back({10, payload});
        if (op != 8) continue;
        if (payload.size() == 1) {
            out.ending = Ending::Fault;
            return out;
        }
        int code = 1005;
        std::string reason;
        std::string echo;
        if (payload.size() >= 2) {
            code = uint8_t(payload[0]) << 8 | uint8_t(payload[1]);
            reason = payload.substr(2);
            if (!closeCodeAllowed(code) || !validUtf8(reason)) {
                out.ending = Ending::Fault;
                return out;
            }
            echo = payload.substr(0, 2);
        }
        out.replies.push_back({8, echo});
        out.ending = Ending::Close;
        out.closeText = closeErrorText(code, reason);
        return out;
    }
}

// The client's frames as the server sees them; traps on anything a client must not send.
std::vector<Frame> parseClientFrames(std::string_view in) {
    std::vector<Frame> frames;
    size_t pos = 0;
    while (pos < in.size()) {
        check(in.size() - pos >= 2);
        auto b0 = uint8_t(in[pos]), b1 = uint8_t(in[pos + 1]);
        pos += 2;
        check((b0 & 0xf0) == 0x80);  // final, no reserved bits
        check(b1 & 0x80);            // masked
        uint64_t length = b1 & 0x7f;
        check(length <= 125);        // only control frames and short texts here
        check(in.size() - pos >= 4 + length);
        const char* mask = in.data() + pos;
        pos += 4;
        Frame f{uint8_t(b0 & 0x0f), std::string(in.substr(pos, size_t(length)))};
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = char(f.payload[i] ^ mask[i % 4]);
        pos += size_t(length);
        frames.push_back(std::move(f));
    }
    return frames;
}

// The server half: writes `input`, ends its sending side, and reads until the client closes.
std::string serve(int fd, std::string_view input) {
    std::string received;
    size_t sent = 0;
    bool sendOpen = true;
    if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sendOpen = false;
    }
    for (;;) {
        pollfd p{fd, short(POLLIN | (sendOpen ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) continue;
        if (sendOpen && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            if (n < 0 || sent == input.size()) {
                ::shutdown(fd, SHUT_WR);
                sendOpen = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) received.append(buf, size_t(n));
        }
    }
    ::close(fd);
    return received;
}

// One server thread for the whole run (a thread per input would cost more than the input).
class Server {
public:
    Server() : thread_([this] { loop(); }) { thread_.detach(); }

    std::future<std::string> serve(int fd, std::string_view input) {
        std::lock_guard lock(mutex_);
        job_ = Job{fd, input, {}};
        auto result = job_->done.get_future();
        wake_.notify_one();
        return result;
    }

private:
    struct Job {
        int fd;
        std::string_view input;
        std::promise<std::string> done;
    };

    void loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return job_.has_value(); });
                job = std::move(*job_);
                job_.reset();
            }
            job.done.set_value(::serve(job.fd, job.input));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> job_;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Expected expected = decode(input);

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
    static Server* server = new Server;  // never destroyed: its thread runs to the end
    auto served = server->serve(fds[1], input);

    std::vector<Message> messages;
    std::string failure;
    {
        auto conn = newConn(std::make_unique<Reader>(std::make_shared<Socket>(fds[0], "client", "server")));
        for (;;) {
            auto m = conn->readMessage();
            if (!m) {
                failure = m.error().text;
                break;
            }
            messages.push_back(std::move(*m));
            check(messages.size() <= size);  // every message costs at least two bytes
        }
        auto again = conn->readMessage();
        check(!again && again.error().text == failure);
        conn->close();
    }  // the last owner closes the descriptor, which ends the server's read
    const std::string written = served.get();

    check(messages.size() == expected.messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        check(messages[i].binary == expected.messages[i].binary);
        check(messages[i].data == expected.messages[i].data);
    }

    const std::vector<Frame> frames = parseClientFrames(written);
    std::vector<Frame> replies = expected.replies;
    switch (expected.ending) {
        case Ending::Eof:
            check(failure == "websocket: close 1006 (abnormal closure): unexpected EOF");
            break;
        case Ending::Close:
            check(failure == expected.closeText);
            break;
        case Ending::Fault:
            check(failure.starts_with("websocket: "));
            replies.push_back({8, std::string("\x03\xea", 2) + failure.substr(11, 123)});
            break;
    }
    check(frames.size() == replies.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        check(frames[i].opcode == replies[i].opcode);
        check(frames[i].payload == replies[i].payload);
    }
    return 0;
}
