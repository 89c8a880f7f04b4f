// The one logger: records on standard error as "2024/03/09 07:05:02 message\n" in local
// time, no levels, no program name. Each record goes out with a single write(2), so lines
// of different threads never mix.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/result/result.h"

namespace wgnode::log {

// Writes one record.
void print(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the error's detail line as a record of its own, when it has one: called right after
// the record that logged the error's text, so the reason a command gave follows its failure.
void printDetail(const Error& error);

// How a record shows a list of texts: its entries in order, one blank apart, in brackets.
std::string formatList(const std::vector<std::string>& items);

// Records written so far by this process (any thread): lets a caller tell whether a step
// it ran logged anything besides what it expected.
uint64_t records();

// Writes `text` to standard error as it is, with no date: for the command line's messages and
// usage listing, which are not log records.
void writeRaw(std::string_view text);

// The whole record for `message` logged at `when`: date, time, blank, message, newline.
// Every control character of the message (U+0000 to U+001F and U+007F), a final newline
// included, is written escaped, as \n, \r, \t or \x1b, so one record is always one line
// and shows all of its values; all other bytes stay as they are. Messages therefore never
// end in a newline of their own.
std::string formatRecord(std::time_t when, std::string_view message);

// Test seams. A sink receives each finished record instead of standard error; a clock
// replaces time(). Passing an empty function restores the default.
void setSink(std::function<void(std::string_view record)> sink);
void setClock(std::function<std::time_t()> clock);

}  // namespace wgnode::log
