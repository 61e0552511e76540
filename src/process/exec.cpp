#include "process/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "config/early.h"
#include "config/file.h"
#include "config/resolve.h"
#include "flags/docs.h"
#include "fpath/write.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "metrics/trace.h"
#include "process/debug.h"
#include "process/output.h"
#include "process/settings.h"
#include "process/signals.h"
#include "process/version_cmd.h"

namespace moxel::process {
namespace exec_detail {

namespace {
std::map<flags::Command*, std::vector<Decoder>>& Configs() {
  static auto* configs = new std::map<flags::Command*, std::vector<Decoder>>();
  return *configs;
}
}  // namespace

std::mutex& ConfigLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Called under ConfigLock().
void AddDecoder(flags::Command& cmd, Decoder decoder) {
  Configs()[&cmd].push_back(std::move(decoder));
}

std::vector<Decoder> DecodersOf(flags::Command& cmd) {
  std::lock_guard lock(ConfigLock());
  auto it = Configs().find(&cmd);
  return it == Configs().end() ? std::vector<Decoder>{} : it->second;
}

}  // namespace exec_detail

namespace {

void Flush() {
  std::cout.flush();
  std::fflush(nullptr);
}

// Flushes out and says whether everything written to it arrived; for the process's standard
// output, the error of the first write that failed, as far as the C library still knows it.
Error FlushOutput(std::ostream& out) {
  errno = 0;
  out.flush();
  int first = errno;
  if (&out == &std::cout) {
    if (std::fflush(stdout) != 0 && first == 0) first = errno;
    if (!std::ferror(stdout) && out.good()) return {};
  } else if (out.good()) {
    return {};
  }
  return Error::New("write standard output: %s", first != 0 ? std::strerror(first) : "output lost");
}

// A command started with standard input, output or error closed would hand that number to the
// first file it opens, and then print its report or log into that file. Such a descriptor is
// held by /dev/null opened for reading only, so writes to it still fail as they would have.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool HasType(const flags::Command& cmd, std::string_view type) {
  auto it = cmd.annotations.find("type");
  return it != cmd.annotations.end() && it->second == type;
}

struct ConfigFile {
  std::string path;  // empty when no file was read
  config::Settings settings;
};

// config.yaml of the --config-dir directory. A setup command runs without one; any other
// command reads it (and fails when it is missing or damaged).
Result<ConfigFile> LoadConfigFile(flags::Command& cmd) {
  flags::Flag* dir = cmd.LookupFlag("config-dir");
  if (dir == nullptr) return ConfigFile{};
  std::string d = dir->value->String();
  if (d.empty()) return ConfigFile{};
  std::string path = config::ConfigFilePath(d);
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) {
    log::L().Info(Format("failed to check for file existence: %s", std::strerror(errno)));
    Flush();
    std::_Exit(1);
  }
  if (!exists && HasType(cmd, "setup")) return ConfigFile{};
  auto settings = config::ReadYAML(path);
  if (!settings) return Fail(settings.error());
  return ConfigFile{path, std::move(*settings)};
}

// Resolves every setting of the command into its records and flags. A value that does not
// convert, or lies outside its setting's limits, stops the command as a usage error naming
// where the value came from: a mistyped setting must not quietly become another one.
Result<config::Applied> ResolveSettings(flags::Command& cmd, const ConfigFile& file) {
  std::vector<flags::Flag*> all = cmd.AllFlags();
  config::Resolution resolution =
      config::Resolve(all, file.settings, config::ProcessEnv(), file.path);
  std::vector<config::Decoder> decoders = exec_detail::DecodersOf(cmd);
  config::Applied applied = config::Apply(resolution, decoders);
  std::vector<Error> bad;
  for (const std::string& k : applied.broken) {
    const config::Setting& s = resolution.settings.at(k);
    std::string value = s.text;
    if (s.flag != nullptr) value = s.flag->value->String();
    if (s.list) {
      value.clear();
      for (const std::string& item : *s.list) value += (value.empty() ? "" : ",") + item;
    }
    std::string source = s.source.empty() ? "the default of --" + k : s.source;
    auto why = applied.why.find(k);
    bad.push_back(why == applied.why.end()
                      ? Error::New("invalid value %q of %s", value, source)
                      : Error::New("invalid value %q of %s: %s", value, source, why->second));
  }
  // A setting that takes one of a few words (--log.level, --log.encoding, --output, ...) takes
  // no other, from whatever source it came.
  for (flags::Flag* f : all) {
    auto words = f->annotations.find(std::string(flags::kValuesAnnotation));
    if (words == f->annotations.end() || applied.broken.contains(f->name)) continue;
    const std::string value = f->value->String();
    const std::vector<std::string>& allowed = words->second;
    if (value.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end()) {
      continue;
    }
    std::string list;
    for (const std::string& w : allowed) list += (list.empty() ? "" : ", ") + w;
    auto s = resolution.settings.find(f->name);
    std::string source = s == resolution.settings.end() || s->second.source.empty()
                             ? "--" + f->name
                             : s->second.source;
    bad.push_back(Error::New("invalid value %q of %s: one of %s", value, source, list));
  }
  if (!bad.empty()) return Fail(flags::ErrUsage.Wrap(Combine(bad)));
  return applied;
}

// The logger of the --log.* settings, installed as the process-wide logger until the run ends.
class InstalledLogger {
 public:
  static Result<std::unique_ptr<InstalledLogger>> Install(const ProcessSettings& ps) {
    log::Options lo{.level = ps.log_level.level,
                    .development = ps.log_development,
                    .caller = ps.log_caller,
                    .stack = ps.log_stack,
                    .encoding = ps.log_encoding,
                    .output = ps.log_output};
    auto logger = log::New(lo);
    if (!logger) return Fail(logger.error());
    return std::unique_ptr<InstalledLogger>(new InstalledLogger(std::move(*logger)));
  }
  ~InstalledLogger() {
    log::L().Sync();
    log::SetGlobal(previous_);
  }
  const log::Logger& logger() const { return logger_; }

 private:
  explicit InstalledLogger(log::Logger logger)
      : logger_(std::move(logger)), previous_(log::SetGlobal(logger_)) {}
  log::Logger logger_;
  log::Logger previous_;
};

void ReportConfiguration(const log::Logger& logger, const flags::Command& cmd,
                         const std::string& file_path, const config::Applied& applied) {
  if (!file_path.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(file_path, ec);
    if (ec) logger.Debug("unable to resolve path", {log::F("error", Error::Msg(ec.message()))});
    logger.Info("Configuration loaded from: " + (ec ? file_path : abs.string()));
  }
  if (!HasType(cmd, "helper")) {
    for (const std::string& k : applied.unknown)
      logger.Info("Invalid configuration file key: " + k);
  }
}

// The trace of the whole run (the timed task "root"). Whether --debug.trace-out is given is
// known only once the environment and the file have been read, so collection starts with the
// run and stops at KeepIf unless it is.
class RunTrace {
 public:
  RunTrace() { metrics::StartTrace(); }
  ~RunTrace() {
    if (on_) metrics::StopTrace();
  }
  void KeepIf(const std::string& out) {
    out_ = out;
    if (out_.empty()) Stop();
  }
  // Makes sure that the file can be written before the handler runs.
  Error CheckOutput() const {
    if (!on_) return {};
    int fd = ::open(out_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::New("open %s: %s", out_, std::strerror(errno));
    ::close(fd);
    return {};
  }
  void Write(const log::Logger& logger) {
    if (!on_) return;
    Stop();
    std::string svg = metrics::TraceSVG();
    if (Error err = fpath::WriteFile(
            out_,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(svg.data()), svg.size()),
            0666)) {
      logger.Error("failed to write svg", {log::F("error", err)});
    }
  }

 private:
  void Stop() {
    on_ = false;
    metrics::StopTrace();
  }
  bool on_ = true;
  std::string out_;
};

// Runs the handler with the run's context as the parent of the command's contexts.
Error RunHandler(const flags::Handler& handler, flags::Command& cmd, const flags::Args& args) {
  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  SetRunContext(cmd, &run_ctx);
  Error err = handler(cmd, args);
  SetRunContext(cmd, nullptr);
  cancel_run();
  return err;
}

[[noreturn]] void ExitFatal(const log::Logger& logger, const Error& err) {
  logger.Fatal(err.String());
  logger.Sync();
  Flush();
  // A setting that cannot be honoured is the user's to mend, like a bad flag.
  std::_Exit(Is(err, ErrBadSetting) ? 2 : 1);
}

// The wrapped handler: resolves settings, installs the logger, starts the debug endpoint and
// runs `handler`. Errors of the preparation are returned (and printed by the command tree);
// the handler's own is logged at fatal level and ends the process.
Error RunWrapped(const flags::Handler& handler, flags::Command& cmd, const flags::Args& args) {
  const ProcessSettings& ps = Settings();
  RunTrace trace;
  auto root_task = metrics::Default().Scope("process").Task("root");
  struct StopDebug {
    ~StopDebug() { stopDebug(); }
  } stop_debug;

  auto file = LoadConfigFile(cmd);
  if (!file) return file.error();
  auto applied = ResolveSettings(cmd, *file);
  if (!applied) return applied.error();
  trace.KeepIf(ps.trace_out);

  auto installed = InstalledLogger::Install(ps);
  if (!installed) return installed.error();
  const log::Logger& logger = (*installed)->logger();
  // Before any thread of the command starts, so that each inherits the watched signals blocked.
  if (Error e = StartSignalWatch()) ExitFatal(logger, e);
  ReportConfiguration(logger, cmd, file->path, *applied);
  if (Error e = initDebug(logger, ps.debug_addr, applied->given.contains("debug.addr"))) {
    logger.Error("failed to start debug endpoints", {log::F("error", e)});
  }
  if (Error e = trace.CheckOutput()) return e;

  Error err = RunHandler(handler, cmd, args);
  root_task.Done(err);
  trace.Write(logger);
  // A usage error found by the handler (a setting that only it can judge) is reported as the
  // tree reports its own.
  if (err && flags::ErrUsage.Has(err)) return err;
  if (err) ExitFatal(logger, err);
  return {};
}

void Wrap(flags::Command& cmd) {
  for (flags::Command* child : cmd.SortedCommands()) Wrap(*child);
  if (!cmd.run) return;
  flags::Handler inner = std::move(cmd.run);
  cmd.run = [inner = std::move(inner)](flags::Command& c, const flags::Args& args) {
    return RunWrapped(inner, c, args);
  };
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

void PrepareTree(flags::Command& root) {
  static flags::Command version_cmd("version", "output the version's build information, if any",
                                    flags::ExactArgs(0), cmdVersion);
  version_cmd.annotations["type"] = "setup";
  if (version_cmd.Parent() == nullptr) {
    AddOutputFlag(version_cmd);
    root.AddCommand(version_cmd);
  }
  root.SetGlobalFlags(&flags::ProcessFlags());
}

int ExecArgs(flags::Command& root, const flags::Args& args, std::ostream& out, std::ostream& err) {
  PrepareTree(root);
  if (std::string exe = ExecutablePath(); !exe.empty()) root.use = exe;
  Wrap(root);

  // "prog --version ..." is "prog version ...", as with most tools.
  flags::Args run = args;
  if (!run.empty() && run[0] == "--version") run[0] = "version";
  flags::ExecResult r = root.Execute(run, out, err);
  // Scripts read what a command prints (they add the batch summaries up): a report that never
  // arrived is a failure, not a success with nothing to show.
  Error lost = FlushOutput(out);
  Flush();
  int status = flags::ExitStatus(r.outcome);
  if (lost && status == 0) {
    err << "Error: " << lost.String() << "\n";
    err.flush();
    status = 1;
  }
  return status;
}

int Exec(flags::Command& root) {
  ReserveStandardDescriptors();
  const auto& raw = config::RawArgs();
  flags::Args args(raw.empty() ? raw.begin() : raw.begin() + 1, raw.end());
  return ExecArgs(root, args, std::cout, std::cerr);
}

}  // namespace moxel::process
