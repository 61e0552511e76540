// Settings of the version check against the version server.
#pragma once

#include <string>

#include "base/duration.h"

namespace moxel::version {

// A new Config starts with an empty address and zero durations; the defaults are only text in the
// tags below.
struct Config {
  std::string ServerAddress;
  // Zero or less makes HttpGet set no time limit.
  Duration RequestTimeout{};
  Duration CheckInterval{};

  // Passes each field by reference, so the visitor can fill it in.
  template <typename V>
  void visit(V& v) {
    v("ServerAddress", ServerAddress,
      R"t(help:"server address to check its version against" default:"https://version.moxel.example/")t");
    v("RequestTimeout", RequestTimeout,
      R"t(help:"Request timeout for version checks" default:"0h1m0s")t");
    v("CheckInterval", CheckInterval,
      R"t(help:"Interval to check the version" default:"0h15m0s")t");
  }
};

}  // namespace moxel::version
