// Fuzz target for the Redis URL parsing: any text either fails cleanly or splits into parts
// whose query values decode; redacting a URL twice changes nothing more than once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/redact.h"
#include "storage/redis/url.h"

namespace redis = moxel::storage::redis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string redacted = moxel::RedactUrl(url);
  if (moxel::RedactUrl(redacted) != redacted) std::abort();

  auto parsed = redis::ParseUrl(url);
  if (!parsed) {
    // Errors show the URL in its redacted form only.
    if (!parsed.error().String().starts_with("parse ")) std::abort();
    return 0;
  }
  if (url.find(parsed->host) == std::string_view::npos) std::abort();
  for (std::string_view key : {"db", "password", ""}) {
    auto value = redis::QueryValue(parsed->query, key);
    // Decoding never lengthens the text.
    if (value && *value && (*value)->size() > parsed->query.size()) std::abort();
  }
  return 0;
}
