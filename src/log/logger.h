// The structured logger.
//
// A Logger writes entries (level, time, logger name, caller, message, fields, stack) to one
// destination in the console or JSON encoding. Entry keys are "M" message, "L" level, "T" time,
// "N" logger name, "C" caller, "S" stack; levels are written in capitals and times in ISO 8601
// with milliseconds and zone offset (2019-07-25T20:14:56.123+0000). When the environment
// variable MOXEL_LOG_NOTIME is non-empty at New(), entries carry no time.
//
// Loggers are cheap handles: copies, Named() and With() children share the destination and the
// atomic level. All members are safe to call from any thread; each entry is written with one
// write so that entries of concurrent threads never interleave.
//
// Fatal, DPanic and Panic only log: ending the process is the caller's decision.
#pragma once

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/field.h"
#include "log/level.h"

namespace moxel::log {

struct Options {
  Level level = Level::Info;
  // Development mode: stack traces from warn up instead of from error up.
  bool development = false;
  // Adds the caller ("log/logger.cpp:42") to each entry.
  bool caller = false;
  // Adds a stack trace to entries from error (warn in development) up.
  bool stack = false;
  // "console" or "json".
  std::string encoding = "console";
  // "stdout", "stderr" or a file path (created 0666 before umask, appended to).
  std::string output = "stderr";
};

class Logger {
 public:
  using Fields = std::initializer_list<Field>;
  using Loc = std::source_location;

  // Console logger to standard error at info level.
  Logger();

  void Debug(std::string_view msg, Fields f = {}, Loc l = Loc::current()) const {
    Log(Level::Debug, msg, f, l);
  }
  void Info(std::string_view msg, Fields f = {}, Loc l = Loc::current()) const {
    Log(Level::Info, msg, f, l);
  }
  void Warn(std::string_view msg, Fields f = {}, Loc l = Loc::current()) const {
    Log(Level::Warn, msg, f, l);
  }
  void Error(std::string_view msg, Fields f = {}, Loc l = Loc::current()) const {
    Log(Level::Error, msg, f, l);
  }
  void DPanic(std::string_view msg, Fields f = {}, Loc l = Loc::current()) const {
    Log(Level::DPanic, msg, f, l);
  }
  void Panic(std::string_view msg, Fields f = {}, Loc l = Loc::current()) const {
    Log(Level::Panic, msg, f, l);
  }
  void Fatal(std::string_view msg, Fields f = {}, Loc l = Loc::current()) const {
    Log(Level::Fatal, msg, f, l);
  }
  void Log(Level level, std::string_view msg, Fields fields, Loc loc = Loc::current()) const;

  // A child whose name is this logger's name, a dot and `name` (or `name` alone).
  Logger Named(std::string_view name) const;
  // A child that adds the fields to every entry.
  Logger With(Fields fields) const;

  bool Enabled(Level level) const;
  // The shared level: changing it changes every logger made from the same New().
  AtomicLevel& level() const;
  // Flushes the destination to the operating system.
  void Sync() const;

  struct Core;

 private:
  friend Result<Logger> New(const Options& opts);
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  std::string name_;
  std::vector<Field> fields_;
};

// Holds back the entries bound for a terminal while it lives, and writes them in order when it
// goes: a full-screen display owns the terminal meanwhile, and a line written to it would scroll
// the display (and vanish with it). Entries to files and pipes are written at once as ever.
// Holds nest; the entries are written when the last one goes. At most kMaxHeld bytes are kept,
// the entries after them are counted and only their number is written.
class TerminalHold {
 public:
  static constexpr size_t kMaxHeld = 1 << 20;
  TerminalHold();
  ~TerminalHold();
  TerminalHold(const TerminalHold&) = delete;
  TerminalHold& operator=(const TerminalHold&) = delete;
};

// A logger with the given options; fails for an unknown encoding or an output file that cannot
// be opened.
Result<Logger> New(const Options& opts);

// The process-wide logger: a console logger to standard error at info level until the runner
// installs another one with SetGlobal().
Logger L();
// Installs `logger` as the process-wide logger and returns the one it replaces.
Logger SetGlobal(Logger logger);

}  // namespace moxel::log
