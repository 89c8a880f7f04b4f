// Error values. Every fallible operation returns Result<T>; the error text is a chain of
// lowercase prefixes ending in the cause ("failed to create interface: exit status 2"),
// exactly what the log shows after the capitalised message of the outermost caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace wgnode {

struct Error {
    std::string text;
    // The system's errno when the cause was a system call, else 0. Lets callers tell
    // "no such device" apart from other failures without parsing text.
    int code = 0;
    // A line the log gives right after the record that carries `text`, when there is one:
    // what a failed command said on its standard error, or a hint about the cause. It never
    // becomes part of the chain, so the record before it reads as it always has.
    std::string detail = {};

    const std::string& message() const { return text; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, int code = 0) {
    return std::unexpected<Error>(Error{std::move(text), code});
}

// "prefix: cause", keeping the cause's code so a wrapped no-such-device stays recognisable,
// and its detail line.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.text.size());
    text.append(prefix).append(": ").append(cause.text);
    return std::unexpected<Error>(Error{std::move(text), cause.code, cause.detail});
}

}  // namespace wgnode
