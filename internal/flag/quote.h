// Quoting of untrusted text for messages: double quotes around it, a backslash before any
// double quote or backslash, and escapes for control and other invisible characters, so a
// value typed by a user or sent by a peer can never forge or hide part of a line.
#pragma once

#include <string>
#include <string_view>

namespace wgnode::flag {

// "\"a\\\"b\\n\"" for a"b<newline>. Valid UTF-8 that prints passes unchanged; a byte that is
// not valid UTF-8 becomes \xNN; C0 controls use \a \b \f \n \r \t \v or \xNN; DEL is \x7f;
// C1 controls, non-ASCII spaces and the invisible format characters become \uNNNN.
std::string quote(std::string_view text);

}  // namespace wgnode::flag
