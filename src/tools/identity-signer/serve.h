// `identity-signer serve`: the signing service as a long-running process.
//
// It answers signing requests until SIGTERM or SIGINT. SIGHUP reads the token file again: the
// new tokens are accepted from then on, and calls in flight go on as they were; a token file
// that cannot be read leaves the tokens as they were; a SIGHUP while the service starts is done
// once it serves. SIGTERM refuses new calls, waits up to the shutdown timeout for the calls in
// flight to be answered, then stops the server; Serve then returns ok. Before the service
// listens, SIGTERM ends the process at once. Only one serve may use a directory at a time.
#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace moxel::signer {

struct ServeSettings {
  std::string dir, addr, tokens;
  int max_connections = 500;
  Duration handshake_timeout = std::chrono::minutes(2);
  Duration idle_timeout = std::chrono::minutes(5);
  Duration write_timeout = std::chrono::seconds(20);
  Duration shutdown_timeout = std::chrono::seconds(10);
};

// The first setting that is out of range, as a usage error's message; ok when all are fine.
Error CheckServeSettings(const ServeSettings& set);

// Runs the service until it is told to stop; prints "listening on HOST:PORT" on standard output
// once it accepts connections. Logs to the process-wide logger.
Error Serve(const ServeSettings& set);

}  // namespace moxel::signer
