// The fuzz targets' assertion: names the failed line (reports stay readable without a
// symbolizer), then traps so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <source_location>

inline void check(bool ok, std::source_location where = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s:%u\n", where.file_name(), unsigned(where.line()));
    __builtin_trap();
}
