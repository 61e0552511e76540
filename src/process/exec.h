// The process runner: runs one command of a command tree as a well-behaved process.
//
// Exec attaches the `version` command (also run by a leading "--version"), merges the
// process-wide flags into every command, wraps every handler and runs the command line. Before a
// wrapped handler runs, every setting of the command is resolved (command line > MOXEL_ environment
// variable > config.yaml in the configuration directory > default; see config/resolve.h) into the
// records bound with Bind and the flags, the logger is built from the --log.* settings and
// installed as the process-wide logger, and the debug endpoint is started. A handler's error is
// logged at fatal level and ends the process with status 1.
//
// Exit statuses: 0 after a successful command or printed help; 2 after a usage error (unknown
// command or flag, bad flag value, wrong argument count), reported as "Error:" and the usage on
// standard error; 1 when the command fails, or when the runner cannot prepare it (unreadable or
// invalid config.yaml, logger or trace file that cannot be made, signal watcher thread that
// cannot be started), or when what it wrote to standard output could not be written.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>

#include "base/context.h"
#include "config/bind.h"
#include "config/decode.h"
#include "flags/command.h"

namespace moxel::process {

// Runs the process's command line on `root` and returns the exit status.
int Exec(flags::Command& root);
// The tree as Exec runs it, without running anything: the `version` command attached and the
// process-wide flags merged in. For tools that document the tree.
void PrepareTree(flags::Command& root);
// As Exec, for the given arguments (without the program path) and output streams.
int ExecArgs(flags::Command& root, const flags::Args& args, std::ostream& out, std::ostream& err);

// Binds the record to the command's local flags with the options (see config::Bind) and
// registers it to receive the command's resolved settings. Call during start-up registration.
template <Record R>
void Bind(flags::Command& cmd, R& record, const std::vector<config::BindOpt>& opts = {});

// A context for the command's run that is cancelled by the first interrupt or termination
// signal; the signal is logged as "Got a signal from the OS: %q". A second signal ends the
// process. Safe from any thread.
Context Ctx(flags::Command& cmd);

// While a SignalHold of Keep::kAll lives, SIGINT and SIGTERM never end the process, so that a
// command can finish the set of files it is writing. The first such signal still cancels the
// run contexts of Ctx, as it would have without the hold; a signal that would have ended the
// process is kept and takes its default effect when the last hold ends. A command takes a hold
// before it writes its first file, then checks its context: cancelled, it stops having changed
// nothing; otherwise every signal from then on waits for the writing to end.
//
// A hold of Keep::kFirst is for a call whose answer must not be thrown away once asked for
// (a single-use token): the first signal is kept, without cancelling anything, until the hold
// ends, and then has its usual effect; a second one ends the process at once.
//
// Holds may nest; safe from any thread.
class SignalHold {
 public:
  enum class Keep { kAll, kFirst };
  explicit SignalHold(Keep keep = Keep::kAll);
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  Keep keep_;
};

// For a long-running service that acts on signals itself (stops, reloads): each signal it has
// taken is queued for Next instead of having its usual effect (ending the process, cancelling
// the contexts of Ctx); a signal it has not taken is untouched. The signals stay taken until it
// goes, so that a stop asked for twice waits for the first one's cleanup. At most one lives at a
// time. Safe from any thread.
class SignalInbox {
 public:
  SignalInbox();
  ~SignalInbox();
  SignalInbox(const SignalInbox&) = delete;
  SignalInbox& operator=(const SignalInbox&) = delete;

  // Takes SIGINT, SIGTERM or SIGHUP (the last after WatchHangups) from now on. Fails when the
  // signal watch cannot be started, or for another signal.
  Error Take(std::initializer_list<int> signals);
  // The oldest taken signal not yet returned, waiting for one. A signal that comes again while
  // it waits here is queued once.
  int Next();
};

// The word the log gives a signal the runner watches ("hangup", "interrupt", "terminated").
const char* SignalName(int signo);

// Adds SIGHUP to the signals that the runner watches, for a tool with a service that reloads on
// it. Call at the start of main, while the process has one thread: the threads started after it
// inherit SIGHUP blocked, so that it reaches only the watch. Until a SignalInbox takes it,
// SIGHUP still has its usual effect (the disposition in place when it comes).
void WatchHangups();

namespace exec_detail {
using Decoder = std::function<config::DecodeReport(const config::Settings&)>;
std::mutex& ConfigLock();
void AddDecoder(flags::Command& cmd, Decoder decoder);
}  // namespace exec_detail

template <Record R>
void Bind(flags::Command& cmd, R& record, const std::vector<config::BindOpt>& opts) {
  std::lock_guard lock(exec_detail::ConfigLock());
  config::Bind(cmd.Flags(), record, opts);
  exec_detail::AddDecoder(
      cmd, [&record](const config::Settings& s) { return config::Decode(record, s); });
}

}  // namespace moxel::process
