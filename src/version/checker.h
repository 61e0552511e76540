// The version check against the version server.
//
// A release build asks the server (one HTTP GET of Config::ServerAddress) for the minimum
// version allowed per kind of software and is refused when it is older than the minimum for its
// own kind. Any failure to learn the minimum lets the build run, with one warning; a
// development build, or an empty ServerAddress, sends nothing and logs nothing. The check logs to
// the process-wide logger and runs as timed tasks of the metrics scope "version". Service is
// thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sync/cycle.h"
#include "sync/fence.h"
#include "version/allowed.h"
#include "version/build.h"
#include "version/config.h"

namespace moxel::version {

class Service {
 public:
  // A checker of `info` as the kind of software `service` ("Identity"), allowed until a check
  // says otherwise; its Loop repeats the check every config.CheckInterval once Run starts it.
  Service(Config config, Info info, std::string service);

  // Runs one check; fails with "outdated software version (vX.Y.Z), please update" when the
  // build is not allowed.
  Error CheckVersion(const Context& ctx);
  // Waits for the first check to finish, then tells its latest result.
  bool IsAllowed();
  // Checks once unless a check has already finished (returning CheckVersion's error), then
  // repeats the check on Loop until ctx ends or Loop is stopped; later results only update
  // IsAllowed.
  Error Run(const Context& ctx);

  sync::Cycle Loop;

 private:
  bool checkVersion(const Context& ctx);
  Result<AllowedVersions> queryVersionFromControlServer(const Context& ctx);

  Config config_;
  Info info_;
  std::string service_;
  sync::Fence checked_;
  std::mutex mu_;
  bool allowed_ = true;  // guarded by mu_
};

// Runs one check of `info` as `service` with a fresh Service (see CheckVersion).
Error CheckProcessVersion(const Context& ctx, const Config& config, const Info& info,
                          std::string_view service);

}  // namespace moxel::version
