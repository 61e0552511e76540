#include "process/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "config/early.h"
#include "config/expand.h"
#include "fpath/fpath.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "metrics/trace.h"
#include "process/debug.h"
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

// The items of a list flag's text form "[a,b]".
std::vector<std::string> ListItems(std::string_view text) {
  std::vector<std::string> items;
  if (text.size() < 2) return items;
  std::string_view inner = text.substr(1, text.size() - 2);
  while (!inner.empty()) {
    size_t comma = inner.find(',');
    items.emplace_back(inner.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return items;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string EnvName(std::string_view key) {
  std::string out = "MOXEL_";
  for (char c : key) {
    out.push_back(c == '.' || c == '-'
                      ? '_'
                      : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// A plain (unquoted) YAML 1.1 boolean word in its canonical "true"/"false" form.
std::string ScalarText(const YAML::Node& n) {
  const std::string& v = n.Scalar();
  if (n.Tag() != "?") return v;
  static const std::set<std::string> yes = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string> no = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.contains(v)) return "true";
  if (no.contains(v)) return "false";
  return v;
}

// Whether n nests at most depth levels and holds at most *budget nodes in all, counting a node
// reached through several aliases each time. An alias that refers back to its own anchor nests
// without end, and aliases of aliases can stand for more nodes than memory holds; both are
// refused before anything walks the document.
bool WithinLimits(const YAML::Node& n, int depth, int64_t* budget) {
  if (depth < 0 || --*budget < 0) return false;
  if (n.IsMap()) {
    for (const auto& kv : n) {
      if (!WithinLimits(kv.first, depth - 1, budget) ||
          !WithinLimits(kv.second, depth - 1, budget)) {
        return false;
      }
    }
  } else if (n.IsSequence()) {
    for (const auto& item : n) {
      if (!WithinLimits(item, depth - 1, budget)) return false;
    }
  }
  return true;
}

void Flatten(const YAML::Node& n, const std::string& key, config::Settings& out) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      for (const auto& kv : n) {
        // A key that is not text (a list, say) can match no setting; it is reported as written.
        std::string k = kv.first.IsScalar() ? Lower(kv.first.Scalar()) : YAML::Dump(kv.first);
        Flatten(kv.second, key.empty() ? k : key + "." + k, out);
      }
      break;
    case YAML::NodeType::Sequence: {
      std::vector<std::string> items;
      for (const auto& item : n) {
        items.push_back(item.IsScalar() ? ScalarText(item) : YAML::Dump(item));
      }
      out[key] = config::Setting{"", std::move(items)};
      break;
    }
    case YAML::NodeType::Scalar:
      out[key] = config::Setting{ScalarText(n), std::nullopt};
      break;
    default:
      out[key] = config::Setting{};
  }
}

Result<config::Settings> ReadConfigFile(const std::string& path) {
  config::Settings settings;
  // Read here rather than by the YAML library, whose stream lets a read error (a directory,
  // say) escape as an exception of another kind.
  auto text = fpath::ReadFile(path);
  if (!text) return Fail(text.error());
  try {
    YAML::Node doc = YAML::Load(*text);
    if (!doc.IsNull() && !doc.IsMap()) {
      return Fail(Error::New("While parsing config: %s: top level is not a mapping", path));
    }
    int64_t budget = 100000;
    if (!WithinLimits(doc, 64, &budget)) {
      return Fail(Error::New(
          "While parsing config: %s: nested too deeply or too large (an alias of itself?)", path));
    }
    // An empty (or comment-only) file holds no settings.
    if (doc.IsMap()) Flatten(doc, "", settings);
  } catch (const YAML::Exception& e) {
    return Fail(Error::New("While parsing config: %s", e.what()));
  }
  return settings;
}

void Flush() {
  std::cout.flush();
  std::fflush(nullptr);
}

// The wrapped handler: resolves settings, installs the logger, starts the debug endpoint and
// runs `handler`.
Error RunWrapped(const flags::Handler& handler, flags::Command& cmd, const flags::Args& args) {
  // The whole run is the timed task "root"; with --debug.trace-out its spans are collected.
  // Whether the setting is given is known only once the environment and the file have been
  // read, so collection starts now and stops there unless it is.
  const ProcessSettings& ps = Settings();
  bool tracing = true;
  metrics::StartTrace();
  auto root_task = metrics::Default().Scope("process").Task("root");
  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  struct EndRun {
    bool tracing;
    ~EndRun() {
      stopDebug();
      if (tracing) metrics::StopTrace();
    }
  } end_run{tracing};

  // Every key the command knows: its flags, then the file's keys.
  std::vector<flags::Flag*> all = cmd.AllFlags();
  std::map<std::string, flags::Flag*> by_key;
  for (flags::Flag* f : all) by_key.emplace(Lower(f->name), f);

  config::Settings file;
  std::string file_path;
  if (flags::Flag* dir = cmd.LookupFlag("config-dir"); dir != nullptr) {
    std::string d = dir->value->String();
    if (!d.empty()) {
      std::string path = config::ExpandEnv(d);
      path += path.ends_with('/') ? "config.yaml" : "/config.yaml";
      struct stat st;
      bool exists = ::stat(path.c_str(), &st) == 0;
      if (!exists && errno != ENOENT && errno != ENOTDIR) {
        log::L().Info(Format("failed to check for file existence: %s", std::strerror(errno)));
        Flush();
        std::_Exit(1);
      }
      auto type = cmd.annotations.find("type");
      if (exists || type == cmd.annotations.end() || type->second != "setup") {
        auto read = ReadConfigFile(path);
        if (!read) return read.error();
        file = std::move(*read);
        file_path = path;
      }
    }
  }

  // Resolve: command line, environment, file, default.
  config::Settings resolved;
  std::set<std::string> keys;
  for (const auto& [k, f] : by_key) keys.insert(k);
  for (const auto& [k, v] : file) keys.insert(k);
  for (const std::string& k : keys) {
    auto fit = by_key.find(k);
    flags::Flag* f = fit == by_key.end() ? nullptr : fit->second;
    const char* env = std::getenv(EnvName(k).c_str());
    config::Setting s;
    if (f != nullptr && f->changed) {
      s.text = f->value->String();
      if (f->value->Type() == "strings") s.list = ListItems(s.text);
    } else if (env != nullptr && *env != '\0') {
      s.text = env;
    } else if (auto it = file.find(k); it != file.end()) {
      s = it->second;
    } else if (f != nullptr) {
      s.text = f->def_value;
      if (f->value->Type() == "strings") s.list = std::vector<std::string>{};
    }
    resolved[k] = std::move(s);
  }

  // Keys of older configuration files.
  for (auto [from, to] : {std::pair{"api-key", "client.api-key"},
                          std::pair{"coordinator-addr", "client.coordinator-addr"}}) {
    auto it = resolved.find(from);
    if (it == resolved.end()) continue;
    if (!resolved.contains(to)) resolved[to] = it->second;
    resolved.erase(it);
  }

  std::set<std::string> used, missing, broken;
  for (const auto& decode : exec_detail::DecodersOf(cmd)) {
    config::DecodeReport r = decode(resolved);
    used.insert(r.used.begin(), r.used.end());
    missing.insert(r.missing.begin(), r.missing.end());
    broken.insert(r.broken.begin(), r.broken.end());
  }
  // Without records every key is left to the flags, so that the process-wide settings still
  // come from the environment and the file.
  if (exec_detail::DecodersOf(cmd).empty()) {
    for (const auto& [k, v] : resolved) missing.insert(k);
  }
  std::vector<std::string> unknown;
  for (const std::string& k : missing) {
    if (used.contains(k)) continue;
    flags::Flag* f = cmd.LookupFlag(k);
    if (f == nullptr) {
      unknown.push_back(k);
      continue;
    }
    bool changed = f->changed;
    const config::Setting& s = resolved[k];
    std::string text = s.text;
    if (s.list) {
      text.clear();
      for (size_t i = 0; i < s.list->size(); i++) text += (i > 0 ? "," : "") + (*s.list)[i];
    }
    if (Error e = f->value->Set(text)) broken.insert(k);
    f->changed = changed;
  }

  if (ps.trace_out.empty()) {
    tracing = end_run.tracing = false;
    metrics::StopTrace();
  }

  // The logger.
  log::Options lo{.level = ps.log_level.level,
                  .development = ps.log_development,
                  .caller = ps.log_caller,
                  .stack = ps.log_stack,
                  .encoding = ps.log_encoding,
                  .output = ps.log_output};
  auto logger = log::New(lo);
  if (!logger) return logger.error();
  if (!file_path.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(file_path, ec);
    if (ec) {
      logger->Debug("unable to resolve path", {log::F("error", Error::Msg(ec.message()))});
    }
    logger->Info("Configuration loaded from: " + (ec ? file_path : abs.string()));
  }
  log::Logger previous = log::SetGlobal(*logger);
  struct Restore {
    log::Logger previous;
    ~Restore() {
      log::L().Sync();
      log::SetGlobal(previous);
    }
  } restore{previous};

  auto type = cmd.annotations.find("type");
  if (type == cmd.annotations.end() || type->second != "helper") {
    for (const std::string& k : unknown) logger->Info("Invalid configuration file key: " + k);
  }
  for (const std::string& k : broken)
    logger->Info("Invalid configuration file value for key: " + k);

  if (Error e = initDebug(*logger, ps.debug_addr)) {
    logger->Error("failed to start debug endpoints", {log::F("error", e)});
  }

  if (tracing) {
    int fd = ::open(ps.trace_out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::New("open %s: %s", ps.trace_out, std::strerror(errno));
    ::close(fd);
  }
  SetRunContext(cmd, &run_ctx);
  Error err = handler(cmd, args);
  SetRunContext(cmd, nullptr);
  cancel_run();
  root_task.Done(err);
  if (tracing) {
    metrics::StopTrace();
    if (Error werr = metrics::WriteTraceSVG(ps.trace_out)) {
      logger->Error("failed to write svg", {log::F("error", werr)});
    }
  }

  if (err) {
    logger->Fatal(err.String());
    logger->Sync();
    Flush();
    std::_Exit(1);
  }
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
                                    flags::AnyArgs(), cmdVersion);
  version_cmd.annotations["type"] = "setup";
  if (version_cmd.Parent() == nullptr) root.AddCommand(version_cmd);
  root.SetGlobalFlags(&flags::ProcessFlags());
}

int ExecArgs(flags::Command& root, const flags::Args& args, std::ostream& out, std::ostream& err) {
  PrepareTree(root);
  if (std::string exe = ExecutablePath(); !exe.empty()) root.use = exe;
  Wrap(root);

  flags::ExecResult r = root.Execute(args, out, err);
  Flush();
  switch (r.outcome) {
    case flags::Outcome::kRan:
    case flags::Outcome::kHelp:
      return 0;
    case flags::Outcome::kUsageError:
      return 2;
    case flags::Outcome::kRunError:
      return 1;
  }
  return 1;
}

int Exec(flags::Command& root) {
  const auto& raw = config::RawArgs();
  flags::Args args(raw.empty() ? raw.begin() : raw.begin() + 1, raw.end());
  return ExecArgs(root, args, std::cout, std::cerr);
}

}  // namespace moxel::process
