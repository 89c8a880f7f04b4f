// The WebSocket client against real peers: the python3-websockets library for framing it
// must accept, and byte-level scripted servers for what a library hides (request bytes,
// frame layout, protocol violations, bad handshakes). Runs in a network namespace of its
// own, so port 80 and loopback are ours alone.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "internal/websocket/websocket.h"
#include "support/websocket_fixtures.h"
#include "support/websocket_peers.h"

namespace ws = wgnode::websocket;
using namespace std::chrono_literals;
using namespace std::string_literals;
using wstest::LibraryServer;
using wstest::mustDial;
using wstest::pattern;
using wstest::writeText;
using wstest::Frame;
using wstest::Listener;
using wstest::ScriptedPeer;
using wstest::serverFrame;
using wstest::closePayload;

namespace {

// gtest takes ownership of the environment, so nothing deletes it here. The variable exists for
// its initializer: it registers the environment during static initialization, before the tests
// start, and its set-up then runs ahead of the first test.
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new wstest::PrivateNetwork());

std::string urlFor(uint16_t port, std::string_view path = "/ws") {
    return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// ---- the library peer -------------------------------------------------------------------

TEST(WebSocketLibraryPeer, EchoesTextOfEverySizeAndReadsBinary) {
    LibraryServer server;
    auto conn = mustDial(server.url("/echo"));
    // 4096 and 4097 sit on either side of the frame size the client splits at, 5000 ends in a
    // partly filled frame, and 1 << 20 is 256 frames' worth. Size 0 must still come back as a
    // message, not be skipped.
    for (size_t size : {0u, 5u, 4096u, 4097u, 5000u, 1u << 20}) {
        std::string text = pattern(size);
        ASSERT_TRUE(writeText(*conn, text)) << size;
        auto echo = conn->readMessage();
        // The streamed text is evaluated only when the check fails, so error() is not asked of a
        // successful result.
        ASSERT_TRUE(echo) << size << ": " << echo.error().text;
        EXPECT_FALSE(echo->binary);
        EXPECT_EQ(echo->data.size(), size);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte of text.
        EXPECT_TRUE(std::string_view(echo->data) == text) << size;
    }

    auto binConn = mustDial(server.url("/binary"));
    auto bin = binConn->readMessage();
    ASSERT_TRUE(bin) << bin.error().text;
    EXPECT_TRUE(bin->binary);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \x01 escape. The length, 2 + 6 = 8, is given because the leading zero byte would end a C
    // string at once.
    EXPECT_EQ(std::string_view(bin->data), std::string_view("\x00\x01" "binary", 8));
}

TEST(WebSocketLibraryPeer, AnswersPingWithSameData) {
    LibraryServer server;
    auto conn = mustDial(server.url("/ping"));
    auto message = conn->readMessage();  // the pong is sent on the way to this message
    ASSERT_TRUE(message) << message.error().text;
    EXPECT_EQ(message->data, "done");
    // Only the server can confirm the pong and its payload, as readMessage returns the data
    // message and says nothing of the ping it handled on the way.
    EXPECT_EQ(server.report(), "pong x");
}

TEST(WebSocketLibraryPeer, ServerCloseIsEchoedWithCodeOnlyAndReadFailsForGood) {
    LibraryServer server;
    auto conn = mustDial(server.url("/close"));
    // This one call receives the close frame, answers it and turns it into an error. No separate
    // step is needed to finish the closing handshake.
    auto read = conn->readMessage();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "websocket: close 1001 (going away): bye");

    auto again = conn->readMessage();
    ASSERT_FALSE(again);
    // A close is final for the reader: later reads repeat the same error and do not go on to
    // report a network failure.
    EXPECT_EQ(again.error().text, read.error().text);
    auto write = writeText(*conn, "late");
    ASSERT_FALSE(write);
    // The write's error differs from the read's. The reply to the server's close was the client's
    // own close frame, and no data frame may follow that.
    EXPECT_EQ(write.error().text, "websocket: close sent");

    // The server ends its closing handshake once the TCP connection goes, which the agent
    // does when it lets the connection go.
    conn->close();
    EXPECT_EQ(server.report(), "close-reply 1001 ''");
}

TEST(WebSocketLibraryPeer, DroppedConnectionReadsAsAbnormalClosure) {
    LibraryServer server;
    auto conn = mustDial(server.url("/drop"));
    ASSERT_TRUE(writeText(*conn, "hello"));
    auto read = conn->readMessage();
    ASSERT_FALSE(read);
    // Code 1006 does not travel in a close frame. The client makes it up locally when the stream
    // ends without one.
    EXPECT_EQ(read.error().text, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(server.report(), "dropped");
}

// ---- the request and the frames on the wire ---------------------------------------------

TEST(WebSocketWire, RequestLineAndHeadersInOrder) {
    struct Case {
        std::string url;
        uint16_t port;  // 0: any free port, put into the URL
        // The host is the expected Host header value, which carries the port only when it is not
        // the scheme's default.
        std::string requestLine, host;
    };
    Listener any;
    // The first two cases share one listener, with its port both in the URL and in Host. The third
    // names no port, so the client must dial 80 and send a bare localhost without :80.
    std::vector<Case> cases = {
        {urlFor(any.port(), "/ws"), any.port(), "GET /ws HTTP/1.1", "127.0.0.1:" + std::to_string(any.port())},
        {urlFor(any.port(), "/base/ws"), any.port(), "GET /base/ws HTTP/1.1",
         "127.0.0.1:" + std::to_string(any.port())},
        {"ws://localhost/ws", 80, "GET /ws HTTP/1.1", "localhost"},
    };
    for (const auto& c : cases) {
        // Bound only for the case that needs it and released at the end of the iteration. It is
        // declared before the peer that refers to it, so it is destroyed after the peer.
        std::optional<Listener> port80;
        if (c.port == 80) port80.emplace("127.0.0.1", 80);
        Listener& listener = port80 ? *port80 : any;
        std::string head;
        {
            // The script fills head on the server's side, and the test looks at it only after this
            // block has destroyed first the connection and then the peer.
            ScriptedPeer peer(listener, [&](int fd) {
                head = wstest::readRequestHead(fd);
                wstest::writeAll(fd, wstest::switchingProtocols(head));
            });
            auto conn = ws::dial(c.url);
            ASSERT_TRUE(conn) << c.url << ": " << conn.error().text;
        }
        std::string key = wstest::headerValue(head, "Sec-WebSocket-Key");
        // Comparing the whole head pins the order of the headers and also rules out extra ones.
        // The key is cut out of the same head and put back in because it differs from dial to
        // dial.
        EXPECT_EQ(head, c.requestLine + "\r\nHost: " + c.host +
                            "\r\nUser-Agent: wgnode/0.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                            "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket")
            << c.url;
        unsigned char raw[64];
        size_t rawLen = 0;
        // With no characters to ignore and no end pointer, libsodium fails unless the whole string
        // is valid base64. The key must therefore decode completely, and to 16 bytes.
        EXPECT_EQ(sodium_base642bin(raw, sizeof raw, key.c_str(), key.size(), nullptr, &rawLen, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0);
        EXPECT_EQ(rawLen, 16u);
    }
}

TEST(WebSocketWire, LongMessageSplitsInto4096ByteFramesWithFreshMasks) {
    Listener listener;
    std::vector<Frame> frames;
    std::string text = pattern(5000);
    {
        ScriptedPeer peer(listener, [&](int fd) {
            wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)));
            // Four writes make five frames: 5000 bytes take two, and 125, 126 and 0 bytes take one
            // each. The count must follow the writes below, or the script waits for a frame that
            // does not come or misses one.
            for (int i = 0; i < 5; ++i) frames.push_back(wstest::readFrame(fd));
        });
        auto conn = mustDial(urlFor(listener.port()));
        ASSERT_TRUE(writeText(*conn, text));
        ASSERT_TRUE(writeText(*conn, pattern(125)));
        ASSERT_TRUE(writeText(*conn, pattern(126)));
        ASSERT_TRUE(writeText(*conn, ""));
    }
    // This must stop the test on a mismatch, since the checks below index the vector.
    ASSERT_EQ(frames.size(), 5u);
    for (const auto& f : frames) {
        ASSERT_TRUE(f.complete);
        EXPECT_TRUE(f.masked);
    }
    EXPECT_FALSE(frames[0].fin);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_EQ(frames[0].payload.size(), 4096u);
    // Lengths from 126 to 65535 use the 16-bit extended form, and 4096 falls in that range.
    EXPECT_EQ(frames[0].lengthForm, 16);
    EXPECT_TRUE(frames[1].fin);
    // Only the first frame of a message names its type. Later ones carry opcode 0, continuation,
    // and the last one has fin set: 5000 - 4096 leaves 904 bytes for it.
    EXPECT_EQ(frames[1].opcode, 0);
    EXPECT_EQ(frames[1].payload.size(), 904u);
    EXPECT_TRUE(frames[0].payload + frames[1].payload == text);
    // 125 is the largest length that fits in the 7-bit field. The next frame, at 126, is the first
    // to need the 16-bit form.
    EXPECT_EQ(frames[2].lengthForm, 7);
    EXPECT_EQ(frames[2].payload, pattern(125));
    EXPECT_EQ(frames[3].lengthForm, 16);
    EXPECT_EQ(frames[3].payload, pattern(126));
    // An empty message still puts one frame on the wire, final and marked as text, so the peer
    // sees a message and not silence.
    EXPECT_TRUE(frames[4].fin);
    EXPECT_EQ(frames[4].opcode, 1);
    EXPECT_EQ(frames[4].payload, "");
    // Fresh keys: five random 4-byte masks are all different but for a 1 in ~2^27 chance.
    for (size_t i = 0; i < frames.size(); ++i) {
        for (size_t j = i + 1; j < frames.size(); ++j) EXPECT_NE(frames[i].mask, frames[j].mask) << i << " " << j;
    }
}

TEST(WebSocketWire, ReadsEveryLengthFormFragmentsAndBytesSentWithTheHandshake) {
    Listener listener;
    std::vector<Frame> replies;
    // These are the edges of the three length forms: 125 is the last for 7 bits, 126 and 65535 are
    // the first and last for 16 bits, and 65536 is the first that needs 64 bits.
    std::vector<size_t> sizes = {125, 126, 65535, 65536};
    {
        ScriptedPeer peer(listener, [&](int fd) {
            // The first frame travels in the same write as the 101 answer.
            wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)) +
                                     serverFrame(0x81, "first"));
            // 0x82 is the fin bit 0x80 plus opcode 2, binary, which is why the reads below expect
            // the binary flag.
            for (size_t n : sizes) wstest::writeAll(fd, serverFrame(0x82, std::string(n, 'z')));
            // A fragmented text message with a ping and a pong between its fragments.
            wstest::writeAll(fd, serverFrame(0x01, "frag") + serverFrame(0x89, "x") + serverFrame(0x8a, "ignored") +
                                     serverFrame(0x00, "men") + serverFrame(0x80, "ted"));
            replies.push_back(wstest::readFrame(fd));
        });
        auto conn = mustDial(urlFor(listener.port()));
        // The dial may already have read this frame's bytes along with the response head. They
        // must be kept for this read and not dropped with the head.
        auto first = conn->readMessage();
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(first->data, "first");
        EXPECT_FALSE(first->binary);
        for (size_t n : sizes) {
            auto m = conn->readMessage();
            ASSERT_TRUE(m) << n << ": " << m.error().text;
            EXPECT_TRUE(m->binary);
            EXPECT_EQ(m->data.size(), n);
        }
        // The fragments frag, men and ted must join although control frames arrive between them.
        // Neither the ping's x nor the pong's payload may leak into the text.
        auto joined = conn->readMessage();
        ASSERT_TRUE(joined) << joined.error().text;
        EXPECT_EQ(joined->data, "fragmented");
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].complete);
    // Opcode 0xa is a pong. It is the first frame the client sends after the handshake, and it
    // repeats the ping's payload.
    EXPECT_EQ(replies[0].opcode, 0xa);
    EXPECT_TRUE(replies[0].fin);
    EXPECT_TRUE(replies[0].masked);
    EXPECT_EQ(replies[0].payload, "x");
}

TEST(WebSocketWire, CloseFramesAreAnsweredWithTheirCodeOnly) {
    struct Case {
        std::string payload;
        // What the client must send back: the code alone. For 1001 with bye that is two bytes,
        // with the three bytes of the reason left out.
        std::string replyPayload;
        std::string error;
    };
    // An empty close has no code to repeat, so the reply is empty too and 1005 appears only in the
    // local error. 4000 has no known name, so its error goes straight from the number to the
    // reason, with no parentheses.
    std::vector<Case> cases = {
        {closePayload(1001, "bye"), closePayload(1001), "websocket: close 1001 (going away): bye"},
        {closePayload(1000), closePayload(1000), "websocket: close 1000 (normal)"},
        {"", "", "websocket: close 1005 (no status)"},
        {closePayload(4000, "custom"), closePayload(4000), "websocket: close 4000: custom"},
        {closePayload(1011, "oops"), closePayload(1011), "websocket: close 1011 (internal server error): oops"},
    };
    for (const auto& c : cases) {
        Listener listener;
        Frame reply;
        std::string error;
        {
            ScriptedPeer peer(listener, [&](int fd) {
                wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)));
                wstest::writeAll(fd, serverFrame(0x88, c.payload));
                reply = wstest::readFrame(fd);
            });
            auto conn = mustDial(urlFor(listener.port()));
            auto read = conn->readMessage();
            ASSERT_FALSE(read);
            error = read.error().text;
        }
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(reply.complete);
        EXPECT_EQ(reply.opcode, 0x8);
        EXPECT_TRUE(reply.masked);
        EXPECT_EQ(reply.payload, c.replyPayload) << c.error;
    }
}

TEST(WebSocketWire, ProtocolViolationsCloseWith1002AndFailTheReadForGood) {
    struct Case {
        std::string bytes;
        // The faults found in one frame, joined with commas in a fixed order. The same text serves
        // as the read error and as the reason in the close frame.
        std::string faults;
    };
    // A masking key for the frames that claim to be masked, which a server must not send.
    std::string mask = "\x01\x02\x03\x04";
    // The first byte of a frame holds fin 0x80, the reserved bits 0x40, 0x20 and 0x10, and the
    // opcode in the low four bits. So 0xc1 is fin, rsv1 and text, while 0xf3 is fin, all three
    // reserved bits and opcode 3, and its faults are gathered into one list. The s suffix keeps
    // the zero length byte that a plain C string would end at.
    std::vector<Case> cases = {
        {"\xc1\x00"s, "rsv1 set"},
        {"\xf1\x00"s, "rsv1 set, rsv2 set, rsv3 set"},
        {"\x83\x00"s, "unknown opcode 3"},
        {"\x8b\x00"s, "unknown opcode 11"},
        {serverFrame(0x89, std::string(126, 'p')), "control frame too long"},
        {"\x09\x00"s, "fragmented control frame"},
        {"\x81\x81" + mask + "a", "masked frame from server"},
        {"\x80\x01" "a", "unexpected continuation frame"},
        {serverFrame(0x01, "a") + serverFrame(0x81, "b"), "expected continuation frame"},
        {serverFrame(0x88, closePayload(1004)), "invalid close code 1004"},
        {serverFrame(0x88, closePayload(1005)), "invalid close code 1005"},
        {serverFrame(0x88, closePayload(999)), "invalid close code 999"},
        {serverFrame(0x88, closePayload(1000, "\xff\xfe")), "invalid utf-8 in close reason"},
        {serverFrame(0x88, closePayload(5000, "\xc0\xaf")), "invalid close code 5000, invalid utf-8 in close reason"},
        {serverFrame(0x88, "\x03"), "close frame too short"},
        {"\xf3\x80" + mask, "rsv1 set, rsv2 set, rsv3 set, unknown opcode 3, masked frame from server"},
    };
    for (const auto& c : cases) {
        Listener listener;
        Frame reply;
        std::string first, second, write;
        {
            ScriptedPeer peer(listener, [&](int fd) {
                wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)));
                wstest::writeAll(fd, c.bytes);
                reply = wstest::readFrame(fd);
            });
            auto conn = mustDial(urlFor(listener.port()));
            auto read = conn->readMessage();
            ASSERT_FALSE(read) << c.faults;
            first = read.error().text;
            // The second read must return the first one's error, not parse on from whatever
            // follows the bad frame.
            auto again = conn->readMessage();
            ASSERT_FALSE(again);
            second = again.error().text;
            auto w = writeText(*conn, "after");
            ASSERT_FALSE(w) << c.faults;
            write = w.error().text;
        }
        EXPECT_EQ(first, "websocket: " + c.faults);
        EXPECT_EQ(second, first);
        // The 1002 close has already gone out as part of the failing read, so data can no longer
        // follow it.
        EXPECT_EQ(write, "websocket: close sent");
        EXPECT_TRUE(reply.complete) << c.faults;
        EXPECT_EQ(reply.opcode, 0x8);
        // The reason has to fit in a control frame, at most 125 bytes with 2 of them for the code.
        // The longest list here is 72 characters, so it goes out whole.
        EXPECT_EQ(reply.payload, closePayload(1002, c.faults));
    }
}

TEST(WebSocketWire, EndOfStreamReadsAsAbnormalClosure) {
    // At a frame boundary and in the middle of a frame alike.
    for (std::string tail : {std::string(), std::string("\x81\x05" "ab")}) {
        Listener listener;
        ScriptedPeer peer(listener, [&](int fd) {
            wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)) + tail);
            ::shutdown(fd, SHUT_WR);
            // Only the sending side was shut down. Waiting here keeps the socket open until the
            // client goes, so the client sees an orderly end of stream.
            wstest::readExact(fd, 1);
        });
        auto conn = mustDial(urlFor(listener.port()));
        auto read = conn->readMessage();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, "websocket: close 1006 (abnormal closure): unexpected EOF");
        conn->close();
    }
}

// ---- the dial's failures ----------------------------------------------------------------

TEST(WebSocketDial, BadHandshakesAreRefused) {
    // Computes the right accept value for the request's key, so the cases that use it fail for the
    // one thing they get wrong and not for the accept header.
    auto accepted = [](const std::string& head) { return wstest::acceptFor(wstest::headerValue(head, "Sec-WebSocket-Key")); };
    struct Case {
        std::string name;
        // The answer is built from the request head because a right accept value depends on the
        // key sent in it.
        std::function<std::string(const std::string&)> answer;
        bool ok;
    };
    // The redirect must be refused, not followed. The last case is the one that succeeds: header
    // names and tokens match in any letter case and inside comma lists, the reason phrase after
    // 101 does not matter, and a protocol header nobody asked for is tolerated.
    std::vector<Case> cases = {
        {"wrong accept",
         [](const std::string&) {
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         false},
        {"200", [&](const std::string& h) { return "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + accepted(h) + "\r\nContent-Length: 0\r\n\r\n"; }, false},
        {"302", [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\nLocation: ws://elsewhere/ws\r\n\r\n"); }, false},
        {"no upgrade", [&](const std::string& h) { return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accepted(h) + "\r\n\r\n"; }, false},
        {"no connection token", [&](const std::string& h) { return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " + accepted(h) + "\r\n\r\n"; }, false},
        {"garbage", [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }, false},
        {"token lists in any case", [&](const std::string& h) { return "HTTP/1.1 101 OK\r\nupgrade: h2c, WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\nsec-websocket-accept: " + accepted(h) + "\r\nSec-WebSocket-Protocol: ignored\r\n\r\n"; }, true},
    };
    for (const auto& c : cases) {
        Listener listener;
        ScriptedPeer peer(listener, [&](int fd) {
            wstest::writeAll(fd, c.answer(wstest::readRequestHead(fd)));
            // Holds the connection open for up to two seconds, so a refusal comes from what the
            // answer says and not from the server hanging up.
            wstest::readExact(fd, 1, 2s);
        });
        auto conn = ws::dial(urlFor(listener.port()), {.timeout = 5s});
        if (c.ok) {
            EXPECT_TRUE(conn) << c.name << ": " << conn.error().text;
            // The result wraps a pointer to the connection, hence the two steps. Closing also ends
            // the script's wait at once.
            if (conn) (*conn)->close();
        } else {
            ASSERT_FALSE(conn) << c.name;
            EXPECT_EQ(conn.error().text, "websocket: bad handshake") << c.name;
        }
    }
}

TEST(WebSocketDial, SilentServerTimesOutAtTheDeadline) {
    Listener listener;  // accepts (the kernel does) and never answers
    auto start = wstest::Clock::now();
    auto conn = ws::dial(urlFor(listener.port()), {.timeout = 300ms});
    auto took = wstest::Clock::now() - start;
    ASSERT_FALSE(conn);
    // The client's own port is picked by the system, so the text is matched by pattern. The local
    // address comes first and the server's second.
    EXPECT_THAT(conn.error().text, ::testing::MatchesRegex(
                                       "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout"));
    // The lower bound shows that the dial did not give up early. The upper one leaves ample room
    // for a slow machine while still catching a dial that ignores its deadline.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

TEST(WebSocketDial, NetworkFailuresNameTheOperation) {
    uint16_t closedPort;
    {
        // Binding a port and letting it go yields a number with no listener behind it. In this
        // private namespace no other program can take it in the meantime.
        Listener l;
        closedPort = l.port();
    }
    auto refused = ws::dial(urlFor(closedPort), {.timeout = 2s});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused");

    // No route exists in this namespace but loopback's.
    auto unreachable = ws::dial("ws://10.99.0.1:8080/ws", {.timeout = 2s});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text, "dial tcp 10.99.0.1:8080: connect: network is unreachable");

    auto badPort = ws::dial("ws://127.0.0.1:99999/ws");
    ASSERT_FALSE(badPort);
    // 99999 is above 65535, the largest port, so there is no address to connect to and the error
    // names only the port.
    EXPECT_EQ(badPort.error().text, "dial tcp: address 99999: invalid port");
}

// ---- threads ------------------------------------------------------------------------------

TEST(WebSocketThreads, CloseUnblocksAReadAndFailsLaterWrites) {
    Listener listener;
    std::promise<void> done;
    auto finished = done.get_future();
    ScriptedPeer peer(listener, [&](int fd) {
        wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)));
        finished.wait();  // silent until the test is over
    });
    auto conn = mustDial(urlFor(listener.port()));
    // The explicit async policy forces a thread. A deferred task would not start until get(), and
    // wait_for would report deferred and not timeout.
    auto reading = std::async(std::launch::async, [&] { return conn->readMessage(); });
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);  // really blocked
    conn->close();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    auto read = reading.get();
    ASSERT_FALSE(read);
    // Only the two ends of the text are checked, since the ports in the middle change from run to
    // run.
    EXPECT_THAT(read.error().text, ::testing::EndsWith(": use of closed network connection"));
    EXPECT_THAT(read.error().text, ::testing::StartsWith("read tcp 127.0.0.1:"));
    auto write = writeText(*conn, "x");
    ASSERT_FALSE(write);
    // No closing handshake took place here, so the write fails with a network error and not with
    // the close sent text.
    EXPECT_THAT(write.error().text, ::testing::StartsWith("write tcp 127.0.0.1:"));
    conn->close();  // again: harmless
    // Lets the script finish before the peer is destroyed at the end of the test.
    done.set_value();
}

TEST(WebSocketThreads, CloseUnblocksAWriteToAPeerThatDoesNotRead) {
    Listener listener;
    std::promise<void> done;
    auto finished = done.get_future();
    ScriptedPeer peer(listener, [&](int fd) {
        wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)));
        finished.wait();
    });
    auto conn = mustDial(urlFor(listener.port()));
    // 64 << 20 is 64 MiB. Once the buffers on both sides are full, the write can go no further
    // because the script reads nothing after the handshake.
    std::string big(64 << 20, 'w');  // far more than the socket buffers hold
    auto writing = std::async(std::launch::async, [&] { return writeText(*conn, big); });
    EXPECT_EQ(writing.wait_for(200ms), std::future_status::timeout);
    conn->close();
    ASSERT_EQ(writing.wait_for(2s), std::future_status::ready);
    // Only the failure counts here; the error's wording is left open.
    EXPECT_FALSE(writing.get());
    done.set_value();
}

// While the caller handles a message, the pings and the close that follow it are answered;
// a data frame stops the watch and waits, with the ping behind it, for the next read.
TEST(WebSocketThreads, ControlFramesAreAnsweredWhileAMessageIsHandled) {
    Listener listener;
    // Each promise carries one frame from the script's thread to the test, which can then wait for
    // it with a limit.
    std::promise<Frame> pong1, pong2, closeReply;
    // Lets the test ask whether the second pong has arrived without waiting for it.
    std::atomic<bool> pong2Seen{false};
    std::promise<void> readTwo;
    auto twoRead = readTwo.get_future();
    ScriptedPeer peer(listener, [&](int fd) {
        // The ping travels with the message, so it may already be in the client's buffer when the
        // watch starts. The watch must serve buffered bytes as well as those still to come from
        // the socket.
        wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)) + serverFrame(0x81, "one") +
                                 serverFrame(0x89, "p1"));
        // The script goes on only once the pong is in, so the second message cannot reach the
        // client before the watch has answered p1.
        pong1.set_value(wstest::readFrame(fd));
        // A data message, then a ping behind it: the ping waits for the next read.
        wstest::writeAll(fd, serverFrame(0x01, "tw") + serverFrame(0x80, "o") + serverFrame(0x89, "p2"));
        Frame f = wstest::readFrame(fd);
        pong2Seen = true;
        pong2.set_value(f);
        wstest::writeAll(fd, serverFrame(0x88, closePayload(1001, "bye")));
        closeReply.set_value(wstest::readFrame(fd));
        twoRead.wait();
    });
    auto conn = mustDial(urlFor(listener.port()));
    auto one = conn->readMessage();
    ASSERT_TRUE(one) << one.error().text;
    EXPECT_EQ(one->data, "one");
    // The watch covers the time between two reads. It has to be started again after each message,
    // as is done below after the second.
    conn->watchControlFrames();
    // "Handling" message one: the pong comes meanwhile.
    auto p1 = pong1.get_future();
    ASSERT_EQ(p1.wait_for(5s), std::future_status::ready);
    Frame f1 = p1.get();
    EXPECT_EQ(f1.opcode, 0xa);
    EXPECT_EQ(f1.payload, "p1");
    // Gives a pong sent too early time to arrive, so that the check after it means something.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(pong2Seen);  // behind the data frame

    // This read takes over from the stopped watch and gets the data frame intact, joining the
    // fragments tw and o. The ping behind them is left for the next watch.
    auto two = conn->readMessage();
    ASSERT_TRUE(two) << two.error().text;
    EXPECT_EQ(two->data, "two");
    conn->watchControlFrames();
    // "Handling" message two: the ping behind it is answered, and the close after it too.
    auto p2 = pong2.get_future();
    ASSERT_EQ(p2.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(p2.get().payload, "p2");
    auto c = closeReply.get_future();
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    Frame cf = c.get();
    EXPECT_EQ(cf.opcode, 0x8);
    EXPECT_EQ(cf.payload, closePayload(1001));

    // The close is what the next read returns, and every read after it.
    auto three = conn->readMessage();
    ASSERT_FALSE(three);
    // The watch has already received and answered this close, so it must have kept the error for
    // the reader.
    EXPECT_EQ(three.error().text, "websocket: close 1001 (going away): bye");
    EXPECT_FALSE(conn->readMessage());
    readTwo.set_value();
}

// A connection released while its watch waits for a frame that never comes ends the watch.
TEST(WebSocketThreads, ReleasingTheConnectionEndsAWaitingWatch) {
    Listener listener;
    std::promise<void> done;
    auto finished = done.get_future();
    ScriptedPeer peer(listener, [&](int fd) {
        wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)) + serverFrame(0x81, "one"));
        finished.wait();
    });
    auto conn = mustDial(urlFor(listener.port()));
    ASSERT_TRUE(conn->readMessage());
    conn->watchControlFrames();
    // The script sends nothing more, so destruction itself has to end the watch. Running it on
    // another thread lets the test put a limit on it.
    auto released = std::async(std::launch::async, [&] { conn.reset(); });
    EXPECT_EQ(released.wait_for(2s), std::future_status::ready);
    done.set_value();
}

TEST(WebSocketThreads, ConcurrentWritersNeverInterleaveWhileTheReaderAnswersPings) {
    LibraryServer server;
    constexpr int kPerWriter = 20;
    // The path tells the server how many messages to collect: 2 * 20 = 40, the number its report
    // must show.
    auto conn = mustDial(server.url("/collect/" + std::to_string(2 * kPerWriter)));
    auto writer = [&](char letter, size_t size) {
        // Each message consists of one letter apart from the colon, so a frame from the other
        // writer landing inside it would show. With the sizes below, a message of a is 300002
        // bytes or 74 frames, and one of b is 9002 bytes or 3 frames, which gives mixing many
        // chances to happen.
        std::string message = std::string(1, letter) + ":" + std::string(size, letter);
        for (int i = 0; i < kPerWriter; ++i) {
            if (!writeText(*conn, message)) return false;
        }
        return true;
    };
    // The reader answers the server's pings meanwhile; its pongs must fall between frames.
    auto reading = std::async(std::launch::async, [&] { return conn->readMessage(); });
    auto a = std::async(std::launch::async, writer, 'a', 300000);
    auto b = std::async(std::launch::async, writer, 'b', 9000);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    // The report is taken before the close, so the connection stays up until the server has
    // counted the messages.
    EXPECT_EQ(server.report(), "collected 40 bad 0");
    // The server sends no data message, so the reader is still waiting and only this close ends
    // its read.
    conn->close();
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().text, ::testing::EndsWith(": use of closed network connection"));
}

}  // namespace
