#include "identity/db_url.h"

#include <chrono>

#include "base/duration.h"
#include "base/redact.h"
#include "flags/flagset.h"

namespace moxel::identity {
namespace {

// Database tuning flags, accepted by every command for compatibility with deployments that
// pass them; no store of this program reads them.
int max_idle_conns = 0;
int max_open_conns = 0;
Duration conn_max_lifetime{};

flags::Registration registration([](flags::FlagSet& fs) {
  fs.Var(&max_idle_conns, "db.max_idle_conns", 20,
         "Maximum Amount of Idle Database connections, -1 means the stdlib default");
  fs.Var(&max_open_conns, "db.max_open_conns", 25,
         "Maximum Amount of Open Database connections, -1 means the stdlib default");
  fs.Var(&conn_max_lifetime, "db.conn_max_lifetime", Duration(std::chrono::nanoseconds(-1)),
         "Maximum Database Connection Lifetime, -1ns means the stdlib default");
});

}  // namespace

Result<Connstr> SplitConnstr(std::string_view url) {
  size_t sep = url.find("://");
  // The URL may carry a password; it is shown masked.
  if (sep == std::string_view::npos) {
    return Fail(Error::New("Could not parse DB URL %s", RedactUrl(url)));
  }
  Connstr out{std::string(url.substr(0, sep)), std::string(url.substr(sep + 3))};
  if (out.driver == "postgres") out.source = std::string(url);
  return out;
}

}  // namespace moxel::identity
