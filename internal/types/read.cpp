// Envelope reading. The controller's messages are read the way the controller's own reader
// would read them, which is more tolerant than a strict JSON parser: bytes that are not UTF-8
// and unpaired surrogate escapes become U+FFFD, keys match regardless of ASCII letter case,
// members the envelope does not know are skipped unconverted, and a wrongly typed "type"
// fails the message only once the whole text has been checked. A small parser of our own does
// this in one pass (nlohmann's parser rejects such strings, fails on huge numbers even where
// they are skipped, and forgets member order, which decides between "type" and "TYPE").
// It keeps its own stack, so nesting costs heap, not call depth.
//
// The payload is checked here as the controller would read it (numbers included) but not
// built: the message keeps it as the text it came in, and conversion reads that text straight
// into its record. A large peer list is then never held as a tree beside its records.
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/types/json.h"
#include "internal/types/keys.h"
#include "internal/types/lexer.h"

namespace wgnode::types {
namespace {

// Deeper nesting is refused before anything is built, so a message cannot make the reader
// hold more than a few bytes per level of its own size.
constexpr std::size_t maxDepth = 10000;

constexpr std::string_view envelopeKeys[] = {"type", "payload"};

// Where the value being read goes.
enum class Sink {
    Check,  // checked as the controller would convert it (the payload and everything inside)
    Skip,   // checked, then dropped (unknown members, values already known to be wrong)
    Type,   // the envelope's "type": a string or null
    Top,    // the whole message: the envelope object or null
};

enum class FrameKind : unsigned char { CheckObject, CheckArray, SkipObject, SkipArray, Envelope };

struct Frame {
    FrameKind kind;
    bool first;    // no element read yet
    bool payload;  // the payload's own container: its end ends the payload text
};

bool isObjectFrame(FrameKind k) {
    return k == FrameKind::CheckObject || k == FrameKind::SkipObject || k == FrameKind::Envelope;
}

// A number text for an error text; a huge one is cut so that the log line stays readable.
std::string quoteNumber(std::string_view token) {
    constexpr std::size_t limit = 40;
    if (token.size() <= limit) return std::string(token);
    return fmt::format("{}... ({} digits)", token.substr(0, limit), token.size());
}

class EnvelopeReader : Lexer {
public:
    explicit EnvelopeReader(std::string_view bytes) : Lexer(bytes) {}

    Result<Message> read() {
        skipSpace();
        if (!value(Sink::Top)) return fail(std::move(syntaxError_));
        while (!stack_.empty()) {
            if (!nextElement()) return fail(std::move(syntaxError_));
        }
        skipSpace();
        if (p_ != end_) return fail(fmt::format("invalid character {} after top-level value", quoteChar(*p_)));
        if (typeError_) return fail(std::move(*typeError_));
        return std::move(message_);
    }

private:
    std::vector<Frame> stack_;
    Message message_;
    const unsigned char* payloadStart_ = nullptr;
    std::optional<std::string> typeError_;  // the first value that cannot be held; reading goes on

    void typeError(std::string text) {
        if (!typeError_) typeError_ = std::move(text);
    }

    void endPayload() {
        message_.Payload = JsonValue(
            std::string_view(reinterpret_cast<const char*>(payloadStart_), std::size_t(p_ - payloadStart_)));
    }

    // Reads past the separator and the next element of the innermost open container, or
    // closes it. The element's value may open a new container.
    bool nextElement() {
        const Frame frame = stack_.back();
        const bool object = isObjectFrame(frame.kind);
        const unsigned char close = object ? '}' : ']';
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ == close) {  // an empty container, or the end after an element
            ++p_;
            stack_.pop_back();
            if (frame.payload) endPayload();
            return true;
        }
        if (frame.first) {
            stack_.back().first = false;
        } else {
            if (*p_ != ',') {
                return syntax(fmt::format("invalid character {} after {}", quoteChar(*p_),
                                          object ? "object key:value pair" : "array element"));
            }
            ++p_;
            skipSpace();
        }
        if (!object) return value(frame.kind == FrameKind::CheckArray ? Sink::Check : Sink::Skip);

        if (p_ == end_) return unexpectedEnd();
        if (*p_ != '"') {
            return syntax(
                fmt::format("invalid character {} looking for beginning of object key string", quoteChar(*p_)));
        }
        std::string key;
        if (!string(frame.kind == FrameKind::Envelope ? &key : nullptr)) return false;
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ != ':') return syntax(fmt::format("invalid character {} after object key", quoteChar(*p_)));
        ++p_;
        skipSpace();

        switch (frame.kind) {
            case FrameKind::SkipObject: return value(Sink::Skip);
            case FrameKind::CheckObject: return value(Sink::Check);
            default:  // the envelope: members count in message order, the later one wins
                switch (fieldIndex(key, envelopeKeys)) {
                    case 0: return value(Sink::Type);
                    case 1: {
                        payloadStart_ = p_;
                        const std::size_t depth = stack_.size();
                        if (!value(Sink::Check)) return false;
                        if (stack_.size() == depth) endPayload();  // a scalar
                        else stack_.back().payload = true;         // ends with its container
                        return true;
                    }
                    default: return value(Sink::Skip);
                }
        }
    }

    // Reads one value at p_ into the sink; an object or array is only opened here, its
    // elements follow through nextElement().
    bool value(Sink sink) {
        if (p_ == end_) return unexpectedEnd();
        const unsigned char c = *p_;
        switch (c) {
            case '{':
            case '[': return open(c == '{', sink);
            case '"': {
                std::string text;
                if (!string(sink == Sink::Type ? &text : nullptr)) return false;
                if (sink == Sink::Type) message_.Type = std::move(text);
                else if (sink == Sink::Top) typeError("cannot unmarshal string into a message envelope");
                return true;
            }
            case 't': return word("true", sink);
            case 'f': return word("false", sink);
            case 'n': return word("null", sink);
            default:
                if (c == '-' || isDigit(c)) return numberValue(sink);
                return syntax(fmt::format("invalid character {} looking for beginning of value", quoteChar(c)));
        }
    }

    bool open(bool object, Sink sink) {
        if (stack_.size() >= maxDepth) return syntax("exceeded max depth");
        ++p_;
        const char* what = object ? "object" : "array";
        FrameKind kind = object ? FrameKind::SkipObject : FrameKind::SkipArray;
        switch (sink) {
            case Sink::Check: kind = object ? FrameKind::CheckObject : FrameKind::CheckArray; break;
            case Sink::Skip: break;
            case Sink::Type: typeError(fmt::format("cannot unmarshal {} into the \"type\" field (a string)", what)); break;
            case Sink::Top:
                if (object) kind = FrameKind::Envelope;
                else typeError("cannot unmarshal array into a message envelope");
                break;
        }
        stack_.push_back(Frame{kind, true, false});
        return true;
    }

    bool word(std::string_view text, Sink sink) {
        if (!literal(text)) return false;
        const bool isNull = text == "null";
        switch (sink) {
            case Sink::Check:
            case Sink::Skip: break;
            case Sink::Type:  // null leaves the type as it is
                if (!isNull) typeError("cannot unmarshal bool into the \"type\" field (a string)");
                break;
            case Sink::Top:  // null is an empty envelope
                if (!isNull) typeError("cannot unmarshal bool into a message envelope");
                break;
        }
        return true;
    }

    bool numberValue(Sink sink) {
        std::string_view token;
        if (!number(token)) return false;
        switch (sink) {
            case Sink::Skip: return true;  // skipped numbers are never converted, so never out of range
            case Sink::Type: typeError("cannot unmarshal number into the \"type\" field (a string)"); return true;
            case Sink::Top: typeError("cannot unmarshal number into a message envelope"); return true;
            case Sink::Check: break;
        }
        // Every payload number is held as a 64-bit float; one too large for it fails the message.
        if (!types::numberValue(token)) {
            typeError(fmt::format("cannot unmarshal number {} into a 64-bit float", quoteNumber(token)));
        }
        return true;
    }
};

}  // namespace

Result<Message> readEnvelope(std::string_view bytes) {
    try {
        return EnvelopeReader(bytes).read();
    } catch (const std::bad_alloc&) {
        return fail("out of memory while reading the message");
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot read the message: {}", e.what()));
    }
}

}  // namespace wgnode::types
