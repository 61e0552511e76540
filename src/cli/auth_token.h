// The authorization token that `authorize` sends.
//
// Given as the argument itself, the token is visible to every local user for as long as the
// command runs (/proc/PID/cmdline, ps). The argument "-" instead reads it from standard input:
// the first line, of at most kMaxAuthTokenSize bytes, its line ending ("\n" or "\r\n") not part
// of it; what follows that line is not read.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::cli {

inline constexpr size_t kMaxAuthTokenSize = 4096;

// The argument, or for "-" the token read from `in`; an empty or over-long line is an error
// that does not show the input.
Result<std::string> ReadAuthToken(std::string_view arg, std::istream& in);

}  // namespace moxel::cli
