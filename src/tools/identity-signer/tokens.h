// The token file of the signing service: the authorization tokens it accepts, one a line.
//
// Surrounding blanks are ignored, and empty lines and lines starting with '#' are skipped. The
// file is read under a shared flock and appended to under an exclusive one, so that a service
// reloading it never sees half of an append. An append keeps the file's owner and mode; a new
// file is made 0600, as it holds secrets. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace moxel::signer {

// A token file larger than this is refused rather than read.
inline constexpr size_t kMaxTokenFileSize = 64 << 20;

// The tokens of the file at path.
Result<std::set<std::string>> ReadTokens(const std::string& path);

// A new token: 32 bytes of the system's CSPRNG (256 bits) in lower-case hex.
Result<std::string> NewToken();

// Makes `count` new tokens and appends them to the file at path (made when missing) in one
// write, each on a line of its own; returns them.
Result<std::vector<std::string>> AppendTokens(const std::string& path, size_t count);

}  // namespace moxel::signer
