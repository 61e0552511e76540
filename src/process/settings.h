// Process-wide settings: the flags that every command inherits (logging, trace output, debug
// endpoint, telemetry). They are registered on flags::ProcessFlags() during start-up with
// defaults that follow config::DefaultsType() ("release" or not) at that moment.
//
// The telemetry flags are accepted and ignored: this tool sends no telemetry.
#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "log/level.h"

namespace moxel::process {

// A flag value over a log level ("debug", "info", ...).
struct LevelFlag {
  log::Level level = log::Level::Info;
  Error Set(std::string_view text);
  std::string String() const { return log::LevelText(level); }
  std::string Type() const { return "level"; }
};

struct ProcessSettings {
  std::string trace_out;                // --debug.trace-out
  LevelFlag log_level;                  // --log.level
  bool log_development = false;         // --log.development
  bool log_caller = false;              // --log.caller
  bool log_stack = false;               // --log.stack
  std::string log_encoding;             // --log.encoding
  std::string log_output;               // --log.output
  std::string debug_addr;               // --debug.addr
  Duration metrics_interval{};          // --metrics.interval
  std::string metrics_addr;             // --metrics.addr
  std::string metrics_app;              // --metrics.app
  std::string metrics_app_suffix;       // --metrics.app-suffix
  std::string metrics_instance_prefix;  // --metrics.instance-prefix
};

// The settings, as resolved for the running command once the runner's wrapper has run.
ProcessSettings& Settings();

}  // namespace moxel::process
