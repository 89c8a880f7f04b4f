// The few URLs the dial meets (the controller's ws:// URL and a proxy URL from the
// environment), parsed the way Go's net/url does, so that an unusable address fails with a
// familiar text ("parse \"ws://a b/ws\": invalid character \" \" in host name").
#pragma once

#include <string>
#include <string_view>

#include "internal/result/result.h"

namespace wgnode::websocket {

struct URL {
    std::string scheme;    // lowercased
    bool hasUser = false;  // an "@" in the authority
    std::string user;      // percent-decoded
    bool hasPassword = false;
    std::string password;  // percent-decoded
    std::string host;      // the authority's host[:port] exactly as written ("[::1]:8080")
    std::string hostname;  // without brackets and port ("::1")
    std::string port;      // digits, or empty when none is written
    std::string path;      // as written, may be empty
    bool hasQuery = false;
    std::string query;     // as written, without "?"
    bool opaque = false;   // "scheme:rest" without "//"

    // Path and query as they go on a request line: "/" for an empty path, characters
    // that may not stand in a request target percent-encoded.
    std::string requestURI() const;
};

// Parses `text`; a failure reads "parse \"<text>\": <reason>".
Result<URL> parseURL(std::string_view text);

// Whether a and b are the same text when ASCII letters are compared without case (schemes,
// header names and their tokens).
bool equalFold(std::string_view a, std::string_view b);

// Go's %q: the text in double quotes with escapes for quotes, backslashes and control bytes.
std::string quote(std::string_view text);

}  // namespace wgnode::websocket
