/*
 * Holds at most one debug server per process in a mutex-guarded slot that initDebug fills and
 * stopDebug empties, after which initDebug can start another.
 */
#include "process/debug.h"

#include <memory>
#include <mutex>

#include "metrics/registry.h"
#include "process/debug_server.h"
#include "version/build.h"
#include "version/debug_handler.h"
#include "version/report.h"

namespace moxel::process {
namespace {

std::mutex mu;
std::unique_ptr<DebugServer> server;  // guarded by mu

}  // namespace

Error initDebug(const log::Logger& log, std::string_view addr, bool asked) {
  if (addr.empty()) return {};
  // The build information is part of what /metrics shows.
  static std::once_flag build_stats;
  std::call_once(build_stats, [] {
    metrics::Default().Scope("version").Source(
        "build", [](const metrics::StatFunc& f) { version::Stats(version::Build(), f); });
  });
  std::lock_guard lock(mu);
  // While a server runs, a further call succeeds without listening on its own address.
  if (server) return {};
  auto s = DebugServer::Listen(addr, log, metrics::Default(), version::DebugHandler,
                               asked ? log::Level::Info : log::Level::Debug);
  if (!s) return s.error();
  server = std::move(*s);
  return {};
}

void stopDebug() {
  // Declared outside the locked block so that the destructor, which joins the serving thread, runs
  // after mu is released.
  std::unique_ptr<DebugServer> s;
  {
    std::lock_guard lock(mu);
    s = std::move(server);
  }
}

}  // namespace moxel::process
