// Database URL splitting: which backend a revocation database URL names.
#pragma once

#include <string>

#include "base/error.h"

namespace moxel::identity {

struct Connstr {
  std::string driver;
  std::string source;
};

// Splits url at its first "://" into the driver and the source; the source of "postgres" is
// the whole URL. Without "://" fails with "Could not parse DB URL <url>" (no class), the URL's
// passwords masked.
Result<Connstr> SplitConnstr(std::string_view url);

}  // namespace moxel::identity
