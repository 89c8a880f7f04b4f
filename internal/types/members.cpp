// The top-level members of one JSON object, each value kept as its text: for files of the
// agent's own whose header fields are not those of a protocol record. The text is meant to
// have passed readEnvelope, but nothing here reads past its end or trusts it to be well formed.
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/json.h"
#include "internal/types/lexer.h"

namespace wgnode::types {
namespace {

class MemberReader : Lexer {
public:
    explicit MemberReader(std::string_view text) : Lexer(text) {}

    std::optional<std::vector<ObjectMember>> read() {
        std::vector<ObjectMember> members;
        skipSpace();
        if (p_ == end_ || *p_ != '{') return std::nullopt;
        ++p_;
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return finish(std::move(members));
        }
        for (;;) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') return std::nullopt;
            ObjectMember m;
            if (!string(&m.key)) return std::nullopt;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return std::nullopt;
            ++p_;
            skipSpace();
            const unsigned char* start = p_;
            if (!skipValue()) return std::nullopt;
            m.value = JsonValue(std::string_view(reinterpret_cast<const char*>(start), std::size_t(p_ - start)));
            members.push_back(std::move(m));
            skipSpace();
            if (p_ == end_) return std::nullopt;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return std::nullopt;
            ++p_;
            return finish(std::move(members));
        }
    }

    std::optional<std::string> stringValue() {
        skipSpace();
        std::string out;
        if (p_ == end_ || *p_ != '"' || !string(&out)) return std::nullopt;
        skipSpace();
        if (p_ != end_) return std::nullopt;
        return out;
    }

    std::optional<int64_t> integerValue() {
        skipSpace();
        std::string_view token;
        if (p_ == end_ || (*p_ != '-' && !isDigit(*p_)) || !number(token)) return std::nullopt;
        skipSpace();
        if (p_ != end_) return std::nullopt;
        const std::optional<double> d = numberValue(token);
        if (!d || std::trunc(*d) != *d) return std::nullopt;
        if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
        return int64_t(*d);
    }

private:
    std::optional<std::vector<ObjectMember>> finish(std::vector<ObjectMember> members) {
        skipSpace();
        if (p_ != end_) return std::nullopt;
        return members;
    }

    // Past one value of any kind; containers by counting, strings by the lexer.
    bool skipValue() {
        std::size_t depth = 0;
        do {
            skipSpace();
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == '"') {
                if (!string(nullptr)) return false;
            } else if (c == '{' || c == '[') {
                ++depth, ++p_;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return false;
                --depth, ++p_;
            } else if ((c == ',' || c == ':') && depth > 0) {
                ++p_;
            } else if (c == '-' || isDigit(c)) {
                std::string_view token;
                if (!number(token)) return false;
            } else if (c == 't') {
                if (!literal("true")) return false;
            } else if (c == 'f') {
                if (!literal("false")) return false;
            } else if (c == 'n') {
                if (!literal("null")) return false;
            } else {
                return false;
            }
        } while (depth > 0);
        return true;
    }
};

}  // namespace

std::optional<std::vector<ObjectMember>> objectMembers(std::string_view text) {
    try {
        return MemberReader(text).read();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> stringValue(JsonValue value) {
    try {
        return MemberReader(value.text()).stringValue();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<int64_t> integerValue(JsonValue value) { return MemberReader(value.text()).integerValue(); }

}  // namespace wgnode::types
