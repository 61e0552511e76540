// The authorization token that `authorize` sends.
//
// Given as the argument itself, the token is visible to every local user for as long as the
// command runs (/proc/PID/cmdline, ps). The argument "-" instead reads it from standard input:
// the first line, of at most kMaxAuthTokenSize bytes, its line ending ("\n" or "\r\n") not part
// of it; what follows that line is not read. When standard input is a terminal, a prompt goes
// to standard error and the terminal does not echo what is typed; its settings are put back
// however the reading ends: Enter, an error, or a signal (an interrupt or termination signal
// cancels ctx and ends the reading; hang-up and quit end the process as they would, and a stop
// shows the terminal as it was until the command continues).
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace moxel::cli {

inline constexpr size_t kMaxAuthTokenSize = 4096;

// The argument, or for "-" the token read from `in`; an empty or over-long line is an error
// that does not show the input.
Result<std::string> ReadAuthToken(std::string_view arg, std::istream& in);

// As above, reading "-" from the terminal on descriptor `fd` when it is one (see the top of
// this file), and from `in` otherwise. ctx's end stops the reading with its error.
Result<std::string> ReadAuthToken(const Context& ctx, std::string_view arg, std::istream& in,
                                  int fd);

}  // namespace moxel::cli
