/*
 * Turns each log call into one encoded entry and writes it to a single destination. Logger::Log
 * checks the level, gathers time, caller and stack, encodes them as JSON or console text, then
 * gives the result to the list held back from terminals or writes it under the destination's lock.
 * Loggers and held entries share a Core by shared_ptr, so an opened file stays open while any of
 * them needs it. The lock on the held list comes before a Core's write_mu when both are taken.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/writer.h"
#include "log/stack.h"

namespace moxel::log {

// Apart from level and write_mu, the fields are set while the logger is being made and only read
// afterwards, which is why Log reads them without a lock.
struct Logger::Core {
  AtomicLevel level;
  int fd = STDERR_FILENO;
  bool owns_fd = false;
  bool tty = false;  // the destination is a terminal, whose entries a TerminalHold holds back
  bool json = false;
  bool notime = false;
  bool caller = false;
  bool stack = false;
  Level stack_from = Level::Error;
  std::mutex write_mu;

  // Runs when the last logger or held entry lets go of the Core. Standard output and error are not
  // owned and stay open.
  ~Core() {
    if (owns_fd) ::close(fd);
  }
};

namespace {

// The entries held back from terminals, with the loggers that write them.
struct Held {
  std::mutex mu;
  int holds = 0;
  std::vector<std::pair<std::shared_ptr<Logger::Core>, std::string>> entries;
  size_t bytes = 0;
  uint64_t dropped = 0;

  // Keeps out while a hold lasts; false when it must be written now.
  bool Keep(const std::shared_ptr<Logger::Core>& core, std::string& out) {
    std::lock_guard lock(mu);
    if (holds == 0) return false;
    // An entry that would take the total past kMaxHeld is only counted, yet the result is still
    // true, so that Log does not write it to the busy terminal.
    if (bytes + out.size() > TerminalHold::kMaxHeld) {
      ++dropped;
    } else {
      // Counted before the move, which leaves the size of out unspecified.
      bytes += out.size();
      entries.emplace_back(core, std::move(out));
    }
    return true;
  }
};

Held& Holding() {
  static Held* held = new Held();  // Never destroyed, as the global logger.
  return *held;
}

bool NoTime() {
  const char* v = std::getenv("MOXEL_LOG_NOTIME");
  // Any non-empty value counts as set, even "0".
  return v != nullptr && *v != '\0';
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += Format("\\u%04x", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendValue(std::string& out, const Field::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for NaN or the infinities, so these are written as strings.
          if (std::isfinite(v)) {
            out += Format("%g", v);
          } else {
            AppendJSONString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
          }
        } else if constexpr (std::is_same_v<T, Duration>) {
          AppendJSONString(out, FormatDuration(v));
        } else if constexpr (std::is_same_v<T, moxel::Error>) {
          AppendJSONString(out, v.String());
        } else {
          out += Format("%d", v);
        }
      },
      value);
}

std::string TimeText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The part of the second that to_time_t leaves out: 1564085696123 ms since the epoch gives 123.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  return Format("%s.%03d%s", date, static_cast<int>(ms), zone);
}

// "dir/file.cpp:42": the file's directory and name, as a reader finds it under src/.
std::string CallerText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  // With last at 0, last - 1 would wrap round to the largest size_t. For "../src/log/logger.cpp"
  // the slashes found are at 10 and 6, which leaves "log/logger.cpp"; a path with a single slash
  // is kept whole.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return Format("%s:%d", file, loc.line());
}

std::string StackText() { return StackTrace(); }

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  // Reached only by a value outside the enumerators, such as one cast from an int.
  return "UNKNOWN";
}

std::string LevelText(Level level) {
  std::string s(LevelName(level));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic, Level::Panic,
                  Level::Fatal}) {
    // Both sides are in lower case, so "WaRn" matches, while "warning" or an empty text runs
    // through the whole list and fails.
    if (lower == LevelText(l)) return l;
  }
  return Fail(Error::New("unrecognized level: %q", text));
}

// The Core's defaults already describe this logger; only tty has to be asked of the system.
// MOXEL_LOG_NOTIME is not read here.
Logger::Logger() : Logger(std::make_shared<Core>()) { core_->tty = ::isatty(core_->fd) == 1; }

Result<Logger> New(const Options& opts) {
  auto core = std::make_shared<Logger::Core>();
  core->level.Set(opts.level);
  // Checked before the output is opened, so an unknown encoding does not create a file.
  if (opts.encoding == "json") {
    core->json = true;
  } else if (opts.encoding != "console") {
    return Fail(ErrLog.New("no encoder registered for name %q", opts.encoding));
  }
  if (opts.output == "stdout") {
    core->fd = STDOUT_FILENO;
  } else if (opts.output == "stderr" || opts.output.empty()) {
    core->fd = STDERR_FILENO;
  } else {
    // O_APPEND puts each write at the file's current end, even when another process appends too;
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::open(opts.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      return Fail(ErrLog.New("open %s: %s", opts.output, std::strerror(errno)));
    }
    core->fd = fd;
    // Set only after a successful open, so that a failed one leaves the destructor nothing to
    // close.
    core->owns_fd = true;
  }
  core->tty = ::isatty(core->fd) == 1;
  core->notime = NoTime();
  core->caller = opts.caller;
  core->stack = opts.stack;
  core->stack_from = opts.development ? Level::Warn : Level::Error;
  return Logger(std::move(core));
}

bool Logger::Enabled(Level level) const { return core_->level.Enabled(level); }
AtomicLevel& Logger::level() const { return core_->level; }

void Logger::Sync() const {
  if (core_->owns_fd) ::fsync(core_->fd);
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  // Naming a logger "a" and then its child "b" gives "a.b"; the fields come along with the copy.
  child.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return child;
}

Logger Logger::With(Fields fields) const {
  Logger child = *this;
  // Appended without looking for equal keys: a repeated key is written twice.
  child.fields_.insert(child.fields_.end(), fields.begin(), fields.end());
  return child;
}

namespace {

// One entry as the encoders see it; empty texts are left out.
struct Entry {
  // The texts and fields are views, so what they refer to must outlive the entry, as the locals in
  // Log do.
  Level level;
  std::string_view time;
  std::string_view name;
  std::string_view caller;
  std::string_view msg;
  std::string_view stack;
  // The logger's own fields (from With) first, then the entry's.
  std::span<const Field> own_fields;
  std::span<const Field> fields;
  bool HasFields() const { return !own_fields.empty() || !fields.empty(); }
};

// The fields as JSON members separated by commas.
void AppendFields(std::string& out, const Entry& e) {
  // Shared by both lists, so that a comma also separates the last own field from the entry's
  // first.
  bool first = true;
  for (std::span<const Field> list : {e.own_fields, e.fields}) {
    for (const Field& f : list) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, f.key);
      out.push_back(':');
      AppendValue(out, f.value);
    }
  }
}

// One JSON object per line.
std::string EncodeJSON(const Entry& e) {
  std::string out;
  out.reserve(128 + e.msg.size());
  // The key comes with its punctuation and is not escaped. The level is written unconditionally
  // and opens the object, so each later member can begin with a comma.
  auto member = [&out](std::string_view key, std::string_view value) {
    out += key;
    AppendJSONString(out, value);
  };
  member("{\"L\":", LevelName(e.level));
  if (!e.time.empty()) member(",\"T\":", e.time);
  if (!e.name.empty()) member(",\"N\":", e.name);
  if (!e.caller.empty()) member(",\"C\":", e.caller);
  member(",\"M\":", e.msg);
  if (e.HasFields()) {
    out.push_back(',');
    AppendFields(out, e);
  }
  if (!e.stack.empty()) member(",\"S\":", e.stack);
  out += "}\n";
  return out;
}

// Tab-separated time, level, name, caller and message, then the fields as one JSON object, then
// the stack on the following lines.
std::string EncodeConsole(const Entry& e) {
  std::string out;
  out.reserve(128 + e.msg.size());
  auto column = [&out](std::string_view s) {
    // Without a time the level becomes the first column, and the line begins without a tab.
    if (!out.empty()) out.push_back('\t');
    out += s;
  };
  if (!e.time.empty()) column(e.time);
  column(LevelName(e.level));
  if (!e.name.empty()) column(e.name);
  if (!e.caller.empty()) column(e.caller);
  column(e.msg);
  if (e.HasFields()) {
    out += "\t{";
    AppendFields(out, e);
    out += "}";
  }
  out += "\n";
  if (!e.stack.empty()) {
    out += e.stack;
    out += "\n";
  }
  return out;
}

}  // namespace

void Logger::Log(Level level, std::string_view msg, Fields fields, Loc loc) const {
  const Core& c = *core_;
  // Comes first, so that a disabled entry costs neither time formatting nor a stack walk.
  if (!c.level.Enabled(level)) return;
  std::string time = c.notime ? std::string() : TimeText();
  std::string caller = c.caller ? CallerText(loc) : std::string();
  std::string stack = c.stack && level >= c.stack_from ? StackText() : std::string();
  Entry entry{level, time,  name_,   caller,
              msg,   stack, fields_, std::span<const Field>(fields.begin(), fields.size())};
  std::string out = c.json ? EncodeJSON(entry) : EncodeConsole(entry);
  // True means the entry was kept or counted as dropped; on false, out is untouched and is written
  // below.
  if (c.tty && Holding().Keep(core_, out)) return;
  std::lock_guard lock(core_->write_mu);
  // A logger has nowhere to report its own output failing.
  (void)WriteAll(c.fd, out);
}

namespace {
// Guards the slot's content: L copies the logger under it, so SetGlobal cannot swap halfway
// through. A copy taken earlier keeps its old destination.
std::mutex global_mu;
Logger& GlobalSlot() {
  static Logger* logger = new Logger();  // Never destroyed: usable during static destruction.
  return *logger;
}
}  // namespace

Logger L() {
  std::lock_guard lock(global_mu);
  return GlobalSlot();
}

Logger SetGlobal(Logger logger) {
  std::lock_guard lock(global_mu);
  std::swap(GlobalSlot(), logger);
  return logger;
}

TerminalHold::TerminalHold() {
  Held& h = Holding();
  std::lock_guard lock(h.mu);
  ++h.holds;
}

// Written under the hold's lock, so that an entry logged meanwhile waits and comes after them.
TerminalHold::~TerminalHold() {
  Held& h = Holding();
  std::lock_guard lock(h.mu);
  // With two holds alive, the first to go lowers the count to 1 and returns; the second writes the
  // entries.
  if (--h.holds > 0) return;
  for (auto& [core, text] : h.entries) {
    // Taken per entry, because the entries may belong to different Cores.
    std::lock_guard write(core->write_mu);
    (void)WriteAll(core->fd, text);
  }
  // The note goes to the destination of the last kept entry, so there must be one: back() on an
  // empty vector is undefined.
  if (h.dropped > 0 && !h.entries.empty()) {
    const auto& core = h.entries.back().first;
    std::lock_guard write(core->write_mu);
    (void)WriteAll(core->fd,
                   Format("%d more log entries dropped while the terminal was busy\n", h.dropped));
  }
  // Lets go of the Cores as well, and the reset counters give the next hold its full allowance.
  h.entries.clear();
  h.bytes = 0;
  h.dropped = 0;
}

}  // namespace moxel::log
