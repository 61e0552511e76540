// DebugServer: the debug HTTP endpoint of a running command.
//
// Serves, on one TCP address:
//   /health                 "OK\n"
//   /version/...            the build information (the handler given to Listen)
//   /metrics                every value of the registry in the text exposition form
//   /mon/...                the registry's browsing pages (metrics/mon.h)
//   /debug/pprof/           an index of the profiling pages below
//   /debug/pprof/cmdline    the command line, arguments separated by NUL bytes
//   /debug/pprof/profile    a CPU profile (?seconds=N, default 30) in the pprof format
//   /debug/pprof/symbol     address-to-symbol lookup (GET: "num_symbols: 1"; POST: addresses)
//   /debug/pprof/trace      the spans of the timed tasks as SVG (?seconds=N when no trace runs)
// Nothing else is served. All members are thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "log/logger.h"
#include "metrics/registry.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace moxel::process {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class DebugServer {
 public:
  // Listens on addr ("host:port"; port 0 picks a free one, an empty host means every
  // interface) and starts serving in a background thread, which logs "debug server listening
  // on HOST:PORT" at `announce` level. `version` serves /version/ with the request path
  // stripped of "/version".
  static Result<std::unique_ptr<DebugServer>> Listen(std::string_view addr, log::Logger logger,
                                                     metrics::Registry& registry,
                                                     HttpHandler version,
                                                     log::Level announce = log::Level::Debug);
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;
  // Stops serving (a running profile ends early) and joins the background thread.
  ~DebugServer();

  // The address actually listened on, "127.0.0.1:41234".
  const std::string& Address() const { return address_; }

 private:
  DebugServer() = default;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<std::atomic<bool>> stopping_;  // set before the server is stopped on purpose
  std::shared_ptr<std::atomic<bool>> done_;      // set when the serving thread ends
  std::string address_;
  std::thread thread_;
};

}  // namespace moxel::process
