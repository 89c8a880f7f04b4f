// Envelope reading. The controller's messages are read the way the controller's own reader
// would read them, which is more tolerant than a strict JSON parser: bytes that are not UTF-8
// and unpaired surrogate escapes become U+FFFD, keys match regardless of ASCII letter case,
// members the envelope does not know are skipped unconverted, and a wrongly typed "type"
// fails the message only once the whole text has been checked. A small parser of our own does
// this in one pass (nlohmann's parser rejects such strings, fails on huge numbers even where
// they are skipped, and forgets member order, which decides between "type" and "TYPE").
// It keeps its own stack, so nesting costs heap, not call depth.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/types/json.h"
#include "internal/types/keys.h"
#include "internal/types/utf8.h"

namespace wgnode::types {
namespace {

// Deeper nesting is refused before anything is built, so a message cannot make the reader
// hold more than a few bytes per level of its own size.
constexpr std::size_t maxDepth = 10000;

constexpr std::string_view envelopeKeys[] = {"type", "payload"};

// Where the value being read goes.
enum class Sink {
    Build,  // into a JSON value (the payload and everything inside it)
    Skip,   // checked, then dropped (unknown members, values already known to be wrong)
    Type,   // the envelope's "type": a string or null
    Top,    // the whole message: the envelope object or null
};

enum class FrameKind : unsigned char { BuildObject, BuildArray, SkipObject, SkipArray, Envelope };

struct Frame {
    JsonValue* container;  // for BuildObject and BuildArray
    FrameKind kind;
    bool first;  // no element read yet
};

bool isObjectFrame(FrameKind k) {
    return k == FrameKind::BuildObject || k == FrameKind::SkipObject || k == FrameKind::Envelope;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte for an error text, quoted, never raw outside printable ASCII.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", char(c));
    switch (c) {
        case '\b': return "'\\b'";
        case '\t': return "'\\t'";
        case '\n': return "'\\n'";
        case '\f': return "'\\f'";
        case '\r': return "'\\r'";
        default: return fmt::format("'\\x{:02x}'", c);
    }
}

// A number text for an error text; a huge one is cut so that the log line stays readable.
std::string quoteNumber(std::string_view token) {
    constexpr std::size_t limit = 40;
    if (token.size() <= limit) return std::string(token);
    return fmt::format("{}... ({} digits)", token.substr(0, limit), token.size());
}

// strtod in the C locale whatever the process's locale is.
double strtodC(const std::string& text) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c ? strtod_l(text.c_str(), nullptr, c) : strtod(text.c_str(), nullptr);
}

class EnvelopeReader {
public:
    explicit EnvelopeReader(std::string_view bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

    Result<Message> read() {
        skipSpace();
        if (!value(Sink::Top, nullptr)) return fail(std::move(syntaxError_));
        while (!stack_.empty()) {
            if (!nextElement()) return fail(std::move(syntaxError_));
        }
        skipSpace();
        if (p_ != end_) return fail(fmt::format("invalid character {} after top-level value", quoteChar(*p_)));
        if (typeError_) return fail(std::move(*typeError_));
        return std::move(message_);
    }

private:
    const unsigned char* p_;
    const unsigned char* const end_;
    std::vector<Frame> stack_;
    Message message_;
    std::string syntaxError_;                // set when a step returns false
    std::optional<std::string> typeError_;  // the first value that cannot be held; reading goes on

    bool syntax(std::string text) {
        syntaxError_ = std::move(text);
        return false;
    }
    bool unexpectedEnd() { return syntax("unexpected end of JSON input"); }
    void typeError(std::string text) {
        if (!typeError_) typeError_ = std::move(text);
    }

    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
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
        if (!object) {
            if (frame.kind == FrameKind::SkipArray) return value(Sink::Skip, nullptr);
            auto& array = frame.container->get_ref<JsonValue::array_t&>();
            array.emplace_back();
            return value(Sink::Build, &array.back());
        }

        if (p_ == end_) return unexpectedEnd();
        if (*p_ != '"') {
            return syntax(
                fmt::format("invalid character {} looking for beginning of object key string", quoteChar(*p_)));
        }
        std::string key;
        if (!string(frame.kind == FrameKind::SkipObject ? nullptr : &key)) return false;
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ != ':') return syntax(fmt::format("invalid character {} after object key", quoteChar(*p_)));
        ++p_;
        skipSpace();

        switch (frame.kind) {
            case FrameKind::SkipObject: return value(Sink::Skip, nullptr);
            case FrameKind::BuildObject: {
                // A key given twice keeps its later value: value() overwrites the slot.
                auto& object = frame.container->get_ref<JsonValue::object_t&>();
                auto slot = object.try_emplace(std::move(key)).first;
                return value(Sink::Build, &slot->second);
            }
            default:  // the envelope: members count in message order, the later one wins
                switch (fieldIndex(key, envelopeKeys)) {
                    case 0: return value(Sink::Type, nullptr);
                    case 1: message_.Payload = nullptr; return value(Sink::Build, &message_.Payload);
                    default: return value(Sink::Skip, nullptr);
                }
        }
    }

    // Reads one value at p_ into the sink; an object or array is only opened here, its
    // elements follow through nextElement().
    bool value(Sink sink, JsonValue* slot) {
        if (p_ == end_) return unexpectedEnd();
        const unsigned char c = *p_;
        switch (c) {
            case '{':
            case '[': return open(c == '{', sink, slot);
            case '"': {
                std::string text;
                const bool keep = sink == Sink::Build || sink == Sink::Type;
                if (!string(keep ? &text : nullptr)) return false;
                if (sink == Sink::Build) *slot = std::move(text);
                else if (sink == Sink::Type) message_.Type = std::move(text);
                else if (sink == Sink::Top) typeError("cannot unmarshal string into a message envelope");
                return true;
            }
            case 't': return literal("true", sink, slot);
            case 'f': return literal("false", sink, slot);
            case 'n': return literal("null", sink, slot);
            default:
                if (c == '-' || isDigit(c)) return number(sink, slot);
                return syntax(fmt::format("invalid character {} looking for beginning of value", quoteChar(c)));
        }
    }

    bool open(bool object, Sink sink, JsonValue* slot) {
        if (stack_.size() >= maxDepth) return syntax("exceeded max depth");
        ++p_;
        const char* what = object ? "object" : "array";
        FrameKind kind = object ? FrameKind::SkipObject : FrameKind::SkipArray;
        switch (sink) {
            case Sink::Build:
                *slot = object ? JsonValue::value_t::object : JsonValue::value_t::array;
                kind = object ? FrameKind::BuildObject : FrameKind::BuildArray;
                break;
            case Sink::Skip: break;
            case Sink::Type: typeError(fmt::format("cannot unmarshal {} into the \"type\" field (a string)", what)); break;
            case Sink::Top:
                if (object) kind = FrameKind::Envelope;
                else typeError("cannot unmarshal array into a message envelope");
                break;
        }
        stack_.push_back(Frame{slot, kind, true});
        return true;
    }

    bool literal(std::string_view word, Sink sink, JsonValue* slot) {
        for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
            if (p_ == end_) return unexpectedEnd();
            if (*p_ != word[i]) {
                return syntax(fmt::format("invalid character {} in literal {} (expecting '{}')", quoteChar(*p_), word,
                                          word[i]));
            }
        }
        const bool isNull = word == "null";
        switch (sink) {
            case Sink::Build:
                if (isNull) *slot = nullptr;
                else *slot = word == "true";
                break;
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

    bool number(Sink sink, JsonValue* slot) {
        const unsigned char* start = p_;
        if (*p_ == '-') {
            ++p_;
            if (p_ == end_) return unexpectedEnd();
            if (!isDigit(*p_)) return syntax(fmt::format("invalid character {} in numeric literal", quoteChar(*p_)));
        }
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_) return unexpectedEnd();
            if (!isDigit(*p_)) {
                return syntax(
                    fmt::format("invalid character {} after decimal point in numeric literal", quoteChar(*p_)));
            }
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return unexpectedEnd();
            if (!isDigit(*p_)) {
                return syntax(fmt::format("invalid character {} in exponent of numeric literal", quoteChar(*p_)));
            }
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        const std::string_view token(reinterpret_cast<const char*>(start), std::size_t(p_ - start));
        switch (sink) {
            case Sink::Skip: return true;  // skipped numbers are never converted, so never out of range
            case Sink::Type: typeError("cannot unmarshal number into the \"type\" field (a string)"); return true;
            case Sink::Top: typeError("cannot unmarshal number into a message envelope"); return true;
            case Sink::Build: break;
        }
        // Every number is a 64-bit float, integers included, so large integers round.
        double d = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Too small rounds to zero (or a subnormal); too large cannot be held.
            d = strtodC(std::string(token));
            if (std::abs(d) == HUGE_VAL) {
                typeError(fmt::format("cannot unmarshal number {} into a 64-bit float", quoteNumber(token)));
                d = 0;
            }
        }
        *slot = d;
        return true;
    }

    // Reads a string at p_ (on its opening quote). With `out`, the text is decoded into it:
    // escapes resolved, each byte that is not UTF-8 and each unpaired surrogate escape turned
    // into U+FFFD. Without, it is only checked.
    bool string(std::string* out) {
        ++p_;
        const unsigned char* run = p_;  // start of bytes not yet copied to out
        auto flush = [&] {
            if (out) out->append(reinterpret_cast<const char*>(run), std::size_t(p_ - run));
        };
        for (;;) {
            if (p_ == end_) return unexpectedEnd();
            const unsigned char c = *p_;
            if (c == '"') {
                flush();
                ++p_;
                return true;
            }
            if (c == '\\') {
                flush();
                if (!escape(out)) return false;
                run = p_;
                continue;
            }
            if (c < 0x20) return syntax(fmt::format("invalid character {} in string literal", quoteChar(c)));
            if (c < 0x80 || !out) {
                ++p_;
                continue;
            }
            const utf8::Rune r = utf8::decode(p_, std::size_t(end_ - p_));
            if (r.size == 1) {
                flush();
                utf8::append(*out, utf8::replacementChar);
                ++p_;
                run = p_;
            } else {
                p_ += r.size;
            }
        }
    }

    // Four hex digits at p_, or -1 (p_ unchanged) when they are not there.
    int peekHex4(const unsigned char* at) const {
        if (end_ - at < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(at[i]);
            if (h < 0) return -1;
            v = v << 4 | h;
        }
        return v;
    }

    bool escape(std::string* out) {
        ++p_;  // the backslash
        if (p_ == end_) return unexpectedEnd();
        const unsigned char e = *p_++;
        char plain;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': return unicodeEscape(out);
            default: return syntax(fmt::format("invalid character {} in string escape code", quoteChar(e)));
        }
        if (out) out->push_back(plain);
        return true;
    }

    bool unicodeEscape(std::string* out) {
        char32_t r = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return unexpectedEnd();
            const int h = hexValue(*p_);
            if (h < 0) {
                return syntax(
                    fmt::format("invalid character {} in \\u hexadecimal character escape", quoteChar(*p_)));
            }
            r = r << 4 | char32_t(h);
        }
        if (!out) return true;
        if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate directly followed by an escaped low one makes a character;
            // anything else is U+FFFD, and what follows is read on its own.
            char32_t decoded = utf8::replacementChar;
            if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                const int low = peekHex4(p_ + 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    decoded = 0x10000 + ((r - 0xD800) << 10) + (char32_t(low) - 0xDC00);
                    p_ += 6;
                }
            }
            r = decoded;
        }
        utf8::append(*out, r);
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
