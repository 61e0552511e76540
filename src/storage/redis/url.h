// The parts of a redis:// URL that the client needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::storage::redis {

struct ParsedUrl {
  std::string scheme;  // as written, without "://"
  std::string host;    // host and optional port, as written
  std::string query;   // the raw text after "?", without the fragment
};

// Splits a URL of the form scheme://[userinfo@]host[/path][?query][#fragment]. Errors read
// `parse "<url>": <reason>` with the URL in its redacted form.
Result<ParsedUrl> ParseUrl(std::string_view url);

// The first value of key in a raw query, percent-decoded ("+" as blank); nullopt when the key
// is absent. A bad escape fails.
Result<std::optional<std::string>> QueryValue(std::string_view query, std::string_view key);

}  // namespace moxel::storage::redis
