#include "process/debug.h"

#include <httplib.h>

#include <memory>
#include <mutex>

#include "metrics/registry.h"
#include "process/debug_server.h"
#include "version/build.h"

namespace moxel::process {
namespace {

std::mutex mu;
std::unique_ptr<DebugServer> server;  // guarded by mu

// /version/: the build information as JSON and a line feed, whatever the method and path. The
// server writes the body after the handler returns.
void ServeBuild(const httplib::Request&, httplib::Response& res) {
  auto json = version::Build().Marshal();
  if (!json) {
    res.status = 500;
    return;
  }
  res.status = 200;
  res.set_content(*json + "\n", "application/json");
}

}  // namespace

Error initDebug(const log::Logger& log, std::string_view addr) {
  if (addr.empty()) return {};
  auto s = DebugServer::Listen(addr, log, metrics::Default(), ServeBuild);
  if (!s) return s.error();
  std::lock_guard lock(mu);
  server = std::move(*s);
  return {};
}

void stopDebug() {
  std::unique_ptr<DebugServer> s;
  {
    std::lock_guard lock(mu);
    s = std::move(server);
  }
}

}  // namespace moxel::process
