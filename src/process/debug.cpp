#include "process/debug.h"

#include <memory>
#include <mutex>

#include "metrics/registry.h"
#include "process/debug_server.h"
#include "version/debug_handler.h"

namespace moxel::process {

Error initDebug(const log::Logger& log, std::string_view addr) {
  if (addr.empty()) return {};
  // One endpoint per run, serving until the process ends: the server is never destroyed, so
  // requests may still be answered while the process exits.
  static std::mutex mu;
  static DebugServer* server = nullptr;
  std::lock_guard lock(mu);
  if (server != nullptr) return {};
  auto s = DebugServer::Listen(addr, log, metrics::Default(), version::DebugHandler);
  if (!s) return s.error();
  server = s->release();
  return {};
}

}  // namespace moxel::process
