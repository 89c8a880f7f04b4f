// Running the host's network programs (ip, sysctl, nft): PATH search, no shell, the null
// device as standard input and output (or pipes for an input and an output), standard error
// read into the failure's detail line, no inherited descriptors, wait for the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"

namespace wgnode::host {

// The detail line of a failed command from what it wrote to standard error:
// "<program> said: <its first non-blank line>", trimmed and cut at 200 bytes (on a character
// boundary, "..." marking the cut); empty when it wrote nothing. The logger escapes any
// control character left in it.
std::string stderrDetail(std::string_view program, std::string_view errorText);

// The path runCommand would run for `program` (PATH search), or its exec error.
Result<std::string> findProgram(std::string_view program);

// Runs `program` with `args` (each one word, unchanged) and waits for it. Success is exit
// status 0; otherwise the error reads "exit status N", "signal: <description>",
// `exec: "<name>": executable file not found in $PATH`,
// `exec: "<name>": cannot run executable found relative to current directory` or
// "fork/exec <path>: <system error>". A program that ran and failed leaves what it said in
// the error's detail (stderrDetail): the error's text stays the bare status.
Result<void> runCommand(std::string_view program, const std::vector<std::string>& args);

// The same, with `input` as the program's standard input: a pipe that is written whole and
// then closed. A program that exits without reading it all fails by its exit status.
Result<void> runCommandWithInput(std::string_view program, const std::vector<std::string>& args,
                                 std::string_view input);

// The same, giving what the program wrote to its standard output (up to 1 MiB).
Result<std::string> runCommandForOutput(std::string_view program, const std::vector<std::string>& args);

// The seam through which the agent changes the host, so tests can record the exact calls.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual Result<void> run(std::string_view program, const std::vector<std::string>& args) = 0;
    virtual Result<void> runWithInput(std::string_view program, const std::vector<std::string>& args,
                                      std::string_view input) = 0;
    // Reads the host (never changes it): only self-heal uses it.
    virtual Result<std::string> runForOutput(std::string_view program, const std::vector<std::string>& args) {
        return runCommandForOutput(program, args);
    }
};

class HostCommandRunner final : public CommandRunner {
public:
    Result<void> run(std::string_view program, const std::vector<std::string>& args) override {
        return runCommand(program, args);
    }
    Result<void> runWithInput(std::string_view program, const std::vector<std::string>& args,
                              std::string_view input) override {
        return runCommandWithInput(program, args, input);
    }
};

}  // namespace wgnode::host
