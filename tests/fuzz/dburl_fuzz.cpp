// Fuzz target for the database URL splitting: any text either fails with "Could not parse DB
// URL" or splits at its first "://" into a driver and a source that give the URL back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/db_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto c = moxel::identity::SplitConnstr(url);
  if (!c) {
    if (url.find("://") != std::string_view::npos) std::abort();
    if (!c.error().String().starts_with("Could not parse DB URL")) std::abort();
    return 0;
  }
  if (url.find("://") != c->driver.size()) std::abort();
  std::string whole = c->driver == "postgres" ? c->source : c->driver + "://" + c->source;
  if (whole != url) std::abort();
  return 0;
}
