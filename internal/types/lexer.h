// The JSON tokens of the controller's messages, read the way the controller's own reader
// reads them: strings decoded with every byte that is not UTF-8 and every unpaired surrogate
// escape turned into U+FFFD, numbers as 64-bit floats. Shared by envelope reading (which
// checks a whole message and words its faults) and payload conversion (which reads text the
// envelope reader has already checked). Internal to internal/types.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/types/utf8.h"

namespace wgnode::types {

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Past the bytes from p on that need no look inside a string: none of '"', '\\', a control
// byte, or (with `stopAtHigh`) a byte of 0x80 or more. Eight bytes at a time, stopping on the
// first such byte; the last few bytes of the text are for the caller's own loop.
inline const unsigned char* skipPlainString(const unsigned char* p, const unsigned char* end, bool stopAtHigh) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const uint64_t high = stopAtHigh ? highs : 0;
    while (end - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        const uint64_t quote = v ^ (ones * '"'), backslash = v ^ (ones * '\\');
        // A byte below 0x20, or a byte equal to '"' or '\\' (zero after the xor): the usual
        // has-zero-byte tests, which never miss one.
        const uint64_t special = ((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
        const uint64_t hit = (special & highs) | (v & high);
        if (hit != 0) {
            // The lowest flagged byte is exact (borrows only flag bytes above a real hit).
            if constexpr (std::endian::native == std::endian::little) return p + (std::countr_zero(hit) >> 3);
            break;
        }
        p += 8;
    }
    return p;
}

// A byte for an error text, quoted, never raw outside printable ASCII.
inline std::string quoteChar(unsigned char c) {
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

// The value of a number token as the controller holds every number: a 64-bit float, so large
// integers round and tiny magnitudes become 0. None when the magnitude is too large to hold.
inline std::optional<double> numberValue(std::string_view token) {
    double d = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves d alone here; strtod (in the C locale whatever the process's
        // locale is) tells a subnormal or zero from an overflow.
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
        const std::string text(token);
        d = c ? strtod_l(text.c_str(), nullptr, c) : strtod(text.c_str(), nullptr);
        if (std::abs(d) == HUGE_VAL) return std::nullopt;
    }
    return d;
}

class Lexer {
protected:
    Lexer(std::string_view bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

    const unsigned char* p_;
    const unsigned char* const end_;
    std::string syntaxError_;  // set when a step returns false

    bool syntax(std::string text) {
        syntaxError_ = std::move(text);
        return false;
    }
    bool unexpectedEnd() { return syntax("unexpected end of JSON input"); }

    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // The rest of `word` at p_ (its first byte already seen there).
    bool literal(std::string_view word) {
        for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
            if (p_ == end_) return unexpectedEnd();
            if (*p_ != word[i]) {
                return syntax(fmt::format("invalid character {} in literal {} (expecting '{}')", quoteChar(*p_), word,
                                          word[i]));
            }
        }
        return true;
    }

    // A number token at p_ (on '-' or a digit).
    bool number(std::string_view& token) {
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
        token = std::string_view(reinterpret_cast<const char*>(start), std::size_t(p_ - start));
        return true;
    }

    // Reads a string at p_ (on its opening quote). With `out`, the text is appended to it
    // decoded: escapes resolved, each byte that is not UTF-8 and each unpaired surrogate
    // escape turned into U+FFFD. Without, it is only checked.
    bool string(std::string* out) {
        ++p_;
        const unsigned char* run = p_;  // start of bytes not yet copied to out
        auto flush = [&] {
            if (out) out->append(reinterpret_cast<const char*>(run), std::size_t(p_ - run));
        };
        for (;;) {
            p_ = skipPlainString(p_, end_, out != nullptr);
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

private:
    // Four hex digits at `at`, or -1 when they are not there.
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

}  // namespace wgnode::types
