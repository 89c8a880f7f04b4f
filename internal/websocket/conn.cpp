#include "internal/websocket/conn.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace wgnode::websocket {

namespace {

enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xa,
};

constexpr size_t kMaxFramePayload = 4096;
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxHeader = 14;
constexpr uint64_t kMaxReserve = 64 << 20;
// How long a watch for control frames waits at a time before it looks whether the next read
// wants the stream back.
constexpr auto kWatchSlice = std::chrono::milliseconds(20);  // 2 + 8 bytes of length + 4 of mask
constexpr auto kControlWriteLimit = std::chrono::seconds(1);
constexpr int kGoingAway = 1001;
constexpr int kProtocolError = 1002;
constexpr int kNoStatus = 1005;

std::string_view closeLabel(int code) {
    switch (code) {
        case 1000: return "(normal)";
        case 1001: return "(going away)";
        case 1002: return "(protocol error)";
        case 1003: return "(unsupported data)";
        case 1005: return "(no status)";
        case 1006: return "(abnormal closure)";
        case 1007: return "(invalid payload data)";
        case 1008: return "(policy violation)";
        case 1009: return "(message too big)";
        case 1010: return "(mandatory extension missing)";
        case 1011: return "(internal server error)";
        case 1015: return "(TLS handshake error)";
        default: return {};
    }
}

bool validCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp, min;
        if ((c & 0xe0) == 0xc0) {
            n = 1, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

class FrameConn final : public Conn {
public:
    explicit FrameConn(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}

    ~FrameConn() override {
        if (watching()) {
            stopWatch_ = true;
            reader_->socket().shutdown();  // also a watch stuck inside a frame
            waitForWatch();
        }
    }

    Result<Message> readMessage() override {
        // The watch ends between frames (its timed wait for the next head is woken), or once
        // it has met a data frame or a failure; inside a control frame it reads on, as this
        // read would.
        if (watching()) {
            stopWatch_ = true;
            reader_->socket().wakeTimedReads();
            waitForWatch();
            reader_->socket().clearWake();
            stopWatch_ = false;
        }
        std::lock_guard lock(readMu_);
        if (readErr_) return std::unexpected(*readErr_);
        auto message = readLoop(nullptr);
        if (!message) readErr_ = message.error();
        return message;
    }

    void watchControlFrames() override {
        std::lock_guard watchLock(watchMu_);
        if (watching_) return;
        try {
            std::thread([this] {
                {
                    std::lock_guard lock(readMu_);
                    if (!readErr_ && !(pendingHead_ && pendingHead_->size() == 2)) {
                        bool dataFrame = false;
                        auto r = readLoop(&dataFrame);
                        if (!r) readErr_ = r.error();
                    }
                }
                // The last use of the connection: whoever waits may destroy it once this lock is
                // let go.
                std::lock_guard lock(watchMu_);
                watching_ = false;
                watchEnded_.notify_all();
            }).detach();
            watching_ = true;
        } catch (const std::system_error&) {
            // No thread to be had: control frames wait for the next read, as they always could.
        }
    }

    Result<void> writeText(std::string_view payload) override {
        size_t offset = 0;
        uint8_t opcode = kText;
        do {
            size_t chunk = std::min(kMaxFramePayload, payload.size() - offset);
            bool fin = offset + chunk == payload.size();
            if (auto r = writeFrame(opcode, fin, payload.substr(offset, chunk), kNoDeadline); !r) return r;
            offset += chunk;
            opcode = kContinuation;
        } while (offset < payload.size());
        return {};
    }

    std::mutex& messageLock() override { return messageLock_; }

    void close() override { reader_->socket().shutdown(); }

    void closeGoingAway() override {
        const char payload[2] = {char(kGoingAway >> 8), char(kGoingAway & 0xff)};
        writeControl(kClose, std::string_view(payload, 2));
        close();
    }

private:
    // Writes one whole frame under the frame lock, so that a control frame written by the
    // reader never lands inside a data frame.
    Result<void> writeFrame(uint8_t opcode, bool fin, std::string_view payload, Deadline deadline) {
        FrameTurn turn(*this, deadline);
        if (!turn) return fail("i/o timeout");
        if (writeErr_) return std::unexpected(*writeErr_);
        if (closeSent_) return fail("websocket: close sent");

        uint8_t* out = frame_.data();
        size_t n = 0;
        out[n++] = uint8_t((fin ? 0x80 : 0) | opcode);
        if (payload.size() <= 125) {
            out[n++] = uint8_t(0x80 | payload.size());
        } else if (payload.size() <= 0xffff) {
            out[n++] = 0x80 | 126;
            out[n++] = uint8_t(payload.size() >> 8);
            out[n++] = uint8_t(payload.size());
        } else {
            out[n++] = 0x80 | 127;
            for (int i = 7; i >= 0; --i) out[n++] = uint8_t(uint64_t(payload.size()) >> (8 * i));
        }
        uint8_t mask[4];
        randombytes_buf(mask, sizeof mask);
        std::copy(mask, mask + 4, out + n);
        n += 4;
        for (size_t i = 0; i < payload.size(); ++i) out[n + i] = uint8_t(payload[i]) ^ mask[i % 4];
        n += payload.size();

        size_t written = 0;
        auto r = reader_->socket().writeAll(reinterpret_cast<const char*>(out), n, deadline, &written);
        if (!r) {
            // A frame cut short would corrupt the stream: no later frame may follow it.
            if (written > 0 || r.error().code != ETIMEDOUT) writeErr_ = r.error();
            return r;
        }
        if (opcode == kClose) closeSent_ = true;
        return {};
    }

    // Pong and close replies: written within a second, and a failure does not stop reading.
    void writeControl(uint8_t opcode, std::string_view payload) {
        (void)writeFrame(opcode, true, payload, Clock::now() + kControlWriteLimit);
    }

    Error protocolFailure(const std::vector<std::string>& faults) {
        std::string list = join(faults);
        std::string payload;
        payload.push_back(char(kProtocolError >> 8));
        payload.push_back(char(kProtocolError & 0xff));
        payload += std::string_view(list).substr(0, kMaxControlPayload - 2);
        writeControl(kClose, payload);
        return Error{"websocket: " + list, 0};
    }

    static Error readFailure(const Error& e) {
        if (e.text == kEOF || e.text == kUnexpectedEOF) return Error{closeErrorText(1006, kUnexpectedEOF), 0};
        return e;
    }

    // Reads frames up to the end of a message. With `controlOnly` (the watch), it reads only
    // well-formed ping, pong and close frames: at the first other frame it keeps that frame's
    // head for the next read, sets *controlOnly and returns.
    Result<Message> readLoop(bool* controlOnly) {
        Message message;
        bool inMessage = false;
        for (;;) {
            std::string head;
            if (pendingHead_) {
                head = std::move(*pendingHead_);
                pendingHead_.reset();
            }
            while (head.size() < 2) {
                // The watch waits in slices, so that the caller's next read can take over
                // between frames; the bytes of a head it has begun stay in `head`.
                const Deadline deadline = controlOnly ? Clock::now() + kWatchSlice : kNoDeadline;
                auto r = reader_->readFull(head, 2 - head.size(), deadline);
                if (r) break;
                if (!controlOnly || r.error().code != ETIMEDOUT) return std::unexpected(readFailure(r.error()));
                if (stopWatch_) {
                    if (!head.empty()) pendingHead_ = std::move(head);
                    *controlOnly = true;
                    return message;
                }
            }
            auto b0 = uint8_t(head[0]), b1 = uint8_t(head[1]);
            bool fin = b0 & 0x80;
            uint8_t opcode = b0 & 0x0f;
            bool masked = b1 & 0x80;
            uint64_t length = b1 & 0x7f;
            if (controlOnly) {
                const bool plainControl = (b0 & 0x70) == 0 && fin && !masked && length <= kMaxControlPayload &&
                                          (opcode == kClose || opcode == kPing || opcode == kPong);
                if (!plainControl) {
                    pendingHead_ = std::move(head);
                    *controlOnly = true;
                    return message;
                }
            }

            std::vector<std::string> faults;
            if (b0 & 0x40) faults.emplace_back("rsv1 set");
            if (b0 & 0x20) faults.emplace_back("rsv2 set");
            if (b0 & 0x10) faults.emplace_back("rsv3 set");
            bool control = opcode & 0x08;
            bool known = opcode <= kBinary || (opcode >= kClose && opcode <= kPong);
            if (!known) {
                faults.push_back(fmt::format("unknown opcode {}", opcode));
            } else if (control) {
                if (length > kMaxControlPayload) faults.emplace_back("control frame too long");
                if (!fin) faults.emplace_back("fragmented control frame");
            } else if (opcode == kContinuation && !inMessage) {
                faults.emplace_back("unexpected continuation frame");
            } else if (opcode != kContinuation && inMessage) {
                faults.emplace_back("expected continuation frame");
            }
            if (masked) faults.emplace_back("masked frame from server");
            if (!faults.empty()) return std::unexpected(protocolFailure(faults));

            if (length >= 126) {
                std::string ext;
                size_t size = length == 126 ? 2 : 8;
                if (auto r = reader_->readFull(ext, size, kNoDeadline); !r) {
                    return std::unexpected(readFailure(r.error()));
                }
                length = 0;
                for (char c : ext) length = length << 8 | uint8_t(c);
                if (length >> 63) return std::unexpected(protocolFailure({"invalid payload length"}));
            }

            if (!control) {
                // The payload is read into its final buffer once, not regrown as it comes.
                // A header alone reserves at most kMaxReserve (address space, not memory
                // until the bytes arrive); a longer frame grows past it as before.
                message.data.reserve(message.data.size() + size_t(std::min<uint64_t>(length, kMaxReserve)));
                if (auto r = reader_->readFull(message.data, length, kNoDeadline); !r) {
                    return std::unexpected(readFailure(r.error()));
                }
                if (opcode != kContinuation) message.binary = opcode == kBinary;
                if (fin) return message;
                inMessage = true;
                continue;
            }

            std::string payload;
            if (auto r = reader_->readFull(payload, length, kNoDeadline); !r) {
                return std::unexpected(readFailure(r.error()));
            }
            if (opcode == kPing) {
                writeControl(kPong, payload);
                continue;
            }
            if (opcode == kPong) continue;

            // A close frame: check it, answer with its code, and end reading.
            int code = kNoStatus;
            std::string_view reason;
            if (payload.size() == 1) {
                faults.emplace_back("close frame too short");
            } else if (payload.size() >= 2) {
                code = uint8_t(payload[0]) << 8 | uint8_t(payload[1]);
                reason = std::string_view(payload).substr(2);
                if (!validCloseCode(code)) faults.push_back(fmt::format("invalid close code {}", code));
                if (!validUTF8(reason)) faults.emplace_back("invalid utf-8 in close reason");
            }
            if (!faults.empty()) return std::unexpected(protocolFailure(faults));
            std::string reply;
            if (code != kNoStatus) {
                reply.push_back(char(code >> 8));
                reply.push_back(char(code & 0xff));
            }
            writeControl(kClose, reply);
            return std::unexpected(Error{closeErrorText(code, reason), 0});
        }
    }

    std::unique_ptr<Reader> reader_;
    std::mutex messageLock_;

    // The read side: one reader at a time, and a failure that sticks.
    std::mutex readMu_;
    std::optional<Error> readErr_;
    // The head (or the part of it read) of the frame at which a watch stopped.
    std::optional<std::string> pendingHead_;
    std::atomic<bool> stopWatch_{false};
    // The watch: reads control frames while the caller handles a message; only the reading
    // thread (the one calling readMessage) starts it and waits for its end. Detached and waited
    // for through `watching_`, not joined: a process that ends while its agent handles a
    // message (a stop) would otherwise leave a finished thread that nobody joins.
    std::mutex watchMu_;
    std::condition_variable watchEnded_;
    bool watching_ = false;

    bool watching() {
        std::lock_guard lock(watchMu_);
        return watching_;
    }
    void waitForWatch() {
        std::unique_lock lock(watchMu_);
        watchEnded_.wait(lock, [this] { return !watching_; });
    }

    // The frame lock: one whole frame at a time, waited for with or without a deadline.
    // (A mutex and a flag rather than std::timed_mutex, whose deadline wait ThreadSanitizer
    // cannot follow.) The fields below it belong to whoever holds the turn.
    class FrameTurn {
    public:
        FrameTurn(FrameConn& conn, Deadline deadline) : conn_(conn) {
            std::unique_lock lock(conn_.frameMu_);
            auto free = [this] { return !conn_.frameBusy_; };
            if (deadline == kNoDeadline) {
                conn_.frameFree_.wait(lock, free);
            } else if (!conn_.frameFree_.wait_until(lock, deadline, free)) {
                return;
            }
            conn_.frameBusy_ = true;
            held_ = true;
        }
        ~FrameTurn() {
            if (!held_) return;
            {
                std::lock_guard lock(conn_.frameMu_);
                conn_.frameBusy_ = false;
            }
            conn_.frameFree_.notify_one();
        }
        FrameTurn(const FrameTurn&) = delete;
        FrameTurn& operator=(const FrameTurn&) = delete;
        explicit operator bool() const { return held_; }

    private:
        FrameConn& conn_;
        bool held_ = false;
    };

    std::mutex frameMu_;
    std::condition_variable frameFree_;
    bool frameBusy_ = false;
    std::array<uint8_t, kMaxHeader + kMaxFramePayload> frame_{};
    std::optional<Error> writeErr_;
    bool closeSent_ = false;
};

}  // namespace

std::string closeErrorText(int code, std::string_view reason) {
    std::string text = fmt::format("websocket: close {}", code);
    if (auto label = closeLabel(code); !label.empty()) text.append(" ").append(label);
    if (!reason.empty()) text.append(": ").append(reason);
    return text;
}

std::shared_ptr<Conn> newConn(std::unique_ptr<Reader> reader) {
    return std::make_shared<FrameConn>(std::move(reader));
}

}  // namespace wgnode::websocket
