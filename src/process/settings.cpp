/*
 * Registers the process-wide flags at start-up and owns the record they write into. A static
 * registration object hands over a callback that binds each flag to a field of Settings(),
 * choosing defaults by whether the build's defaults type is "release". Since the flags hold
 * pointers to those fields, the record is created on first use, whichever side asks first, and
 * lives until the process ends.
 */
#include "process/settings.h"

#include <chrono>

#include "config/early.h"
#include "flags/docs.h"
#include "flags/flagset.h"

namespace moxel::process {

// Text that does not parse returns the parser's error and leaves level unchanged.
Error LevelFlag::Set(std::string_view text) {
  auto l = log::ParseLevel(text);
  if (!l) return l.error();
  level = *l;
  return {};
}

ProcessSettings& Settings() {
  static ProcessSettings* settings = new ProcessSettings();  // Flags point into it; never freed.
  return *settings;
}

namespace {

// The part of the program path after the last slash: "/usr/bin/tool" gives "tool", and a path
// without a slash is used whole. With no recorded arguments the result is empty.
std::string ProgramBaseName() {
  const auto& args = config::RawArgs();
  if (args.empty()) return "";
  const std::string& p = args[0];
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

const flags::Registration registration([](flags::FlagSet& fs) {
  ProcessSettings& s = Settings();
  // Any type other than exactly "release" gets the development defaults.
  bool release = config::DefaultsType() == "release";
  fs.Var(&s.trace_out, "debug.trace-out", std::string(),
         "If set, a path to write a process trace SVG to");
  // Add takes no default argument, unlike Var, so the default level has to be in the record before
  // the flag is built over it.
  s.log_level.level = release ? log::Level::Info : log::Level::Debug;
  fs.Add(std::make_unique<flags::CustomValue<LevelFlag>>(&s.log_level), "log.level",
         "the minimum log level to log")
      ->annotations[std::string(flags::kValuesAnnotation)] = {"debug",  "info",  "warn", "error",
                                                              "dpanic", "panic", "fatal"};
  fs.Var(&s.log_development, "log.development", !release,
         "if true, set logging to development mode");
  fs.Var(&s.log_caller, "log.caller", !release, "if true, log function filename and line number");
  fs.Var(&s.log_stack, "log.stack", !release, "if true, log stack traces");
  fs.Var(&s.log_encoding, "log.encoding", std::string("console"),
         "configures log encoding. can either be 'console' or 'json'")
      ->annotations[std::string(flags::kValuesAnnotation)] = {"console", "json"};
  fs.Var(&s.log_output, "log.output", std::string("stderr"),
         "can be stdout, stderr, or a filename");

  // Under release defaults no debug endpoint: any local user could read the command line (an
  // authorization token, a Redis password) and profiles from it.
  fs.Var(&s.debug_addr, "debug.addr", std::string(release ? "" : "127.0.0.1:0"),
         "address to listen on for debug endpoints");
  fs.Var(&s.metrics_interval, "metrics.interval", Duration(std::chrono::minutes(1)),
         "how frequently to send up telemetry");
  fs.Var(&s.metrics_addr, "metrics.addr",
         std::string(release ? "collector.moxel.example:9000" : ""),
         "address to send telemetry to");
  // The name is computed here, at registration, so the raw arguments must be recorded by then for
  // the default to be non-empty.
  fs.Var(&s.metrics_app, "metrics.app", ProgramBaseName(),
         "application name for telemetry identification");
  fs.Var(&s.metrics_app_suffix, "metrics.app-suffix", std::string(release ? "-release" : "-dev"),
         "application suffix");
  fs.Var(&s.metrics_instance_prefix, "metrics.instance-prefix", std::string(),
         "instance id prefix");
});

}  // namespace
}  // namespace moxel::process
