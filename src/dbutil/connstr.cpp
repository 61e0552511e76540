/*
 * Splits a database URL at its first "://" into driver and source.
 */
#include "dbutil/connstr.h"

namespace moxel::dbutil {

Result<Connstr> SplitConnstr(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Error::New("Could not parse DB URL %s", url));
  Connstr out{std::string(url.substr(0, sep)), std::string(url.substr(sep + 3))};
  if (out.driver == "postgres") out.source = std::string(url);
  return out;
}

}  // namespace moxel::dbutil
