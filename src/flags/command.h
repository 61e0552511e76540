// The command tree: nested commands with flags, argument rules, handlers and generated help.
//
// A Command is declared once at start-up (use string, short help, argument rule, handler,
// annotations), attached to its parent with AddCommand, and then executed from the root with
// Execute, which picks the command named by the leading words, parses its flags (local, its own
// persistent ones, the persistent flags of its ancestors and the process-wide flags), checks the
// argument rule and runs the handler. Commands are not owned by their parent: they must outlive
// the tree (in practice they are static). Not synchronised; build and run from one thread.
//
// Command line: "--name=value" and "--name value"; a boolean flag alone means true; "-h" or
// "--help" prints help; "--" ends the flags. A group (no handler) prints its help when run.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flags/flagset.h"

namespace moxel::flags {

class Command;
using Args = std::vector<std::string>;
using Handler = std::function<Error(Command& cmd, const Args& args)>;
// Checks the positional arguments; an error is a usage error.
using ArgRule = std::function<Error(const Command& cmd, const Args& args)>;

// Marks an error as a usage error: one of the command line or the settings, found before any
// work. It prints as the error it marks. A handler that returns one gets the "Error:" and usage
// reply of the parser's own errors, and status 2.
inline constexpr ErrorClass ErrUsage{""};

// No rule: any arguments are accepted ("any"), except that a command with subcommands and no
// handler rejects an unknown first word.
ArgRule AnyArgs();
ArgRule ExactArgs(size_t n);
ArgRule MaximumNArgs(size_t n);

// What Execute did, so that the caller can choose the exit status.
enum class Outcome {
  kRan,         // the handler ran and returned ok
  kHelp,        // help was printed (--help, or a group run alone)
  kUsageError,  // unknown command or flag, bad flag value, argument rule, an ErrUsage of the
                // handler; printed with usage
  kRunError,    // the handler returned an error; printed with usage
};

struct ExecResult {
  Outcome outcome = Outcome::kRan;
  Error err;
};

// The process exit status for an outcome: 0 after a run or help, 2 after a usage error, 1 after
// a handler's error.
constexpr int ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRan:
    case Outcome::kHelp:
      return 0;
    case Outcome::kUsageError:
      return 2;
    case Outcome::kRunError:
      return 1;
  }
  return 1;
}

class Command {
 public:
  explicit Command(std::string use = {}, std::string short_help = {}, ArgRule args = nullptr,
                   Handler run = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The name followed by an argument synopsis, e.g. "create <service>".
  std::string use;
  std::string short_help;
  // A longer description for the command's help and manual page, in its place and after it;
  // paragraphs are separated by blank lines. Empty for most commands.
  std::string long_help;
  ArgRule args;
  Handler run;
  std::map<std::string, std::string> annotations;

  void AddCommand(Command& child);
  Command* Parent() const { return parent_; }
  // Subcommands in attach order.
  const std::vector<Command*>& Commands() const { return children_; }
  // Subcommands sorted by name.
  std::vector<Command*> SortedCommands() const;
  Command* Root();

  // The first word of the use string.
  std::string Name() const;
  // The names from the root down to this command, separated by blanks.
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(run); }

  // Flags of this command only.
  FlagSet& Flags() { return flags_; }
  // Flags of this command inherited by its subcommands.
  FlagSet& PersistentFlags() { return persistent_; }
  // A flag set merged into the inherited flags of every command of this root's tree.
  void SetGlobalFlags(FlagSet* global) { global_ = global; }

  // The flag of that name as this command sees it: its own, its own persistent ones, those of
  // its ancestors (nearest first), then the global ones.
  Flag* LookupFlag(std::string_view name);
  std::vector<const Flag*> LocalFlags();
  std::vector<const Flag*> InheritedFlags();
  // Every flag the command sees (local first), each name once.
  std::vector<Flag*> AllFlags();

  // "Usage:" and the lists of commands and flags.
  std::string UsageString();
  // The long help (the short one when there is none), a blank line and the usage.
  std::string HelpString();

  // Runs the command line `argv` (without the program name) on this root: help goes to `out`,
  // errors ("Error: ..." and usage) to `err`.
  ExecResult Execute(const Args& argv, std::ostream& out, std::ostream& err);

 private:
  Command* FindChild(std::string_view name) const;
  // The command named by the leading words of `argv` below this one; the other words (flags,
  // their values, positional arguments) are appended to `rest` in order.
  Command* Route(const Args& argv, Args& rest);
  // Parses this command's flags in `words` into their values; help requests set `help`, the
  // remaining words are appended to `positionals`. An error is a usage error.
  Error ParseFlags(const Args& words, Args& positionals, bool& help);

  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  FlagSet flags_;
  FlagSet persistent_;
  FlagSet* global_ = nullptr;
};

}  // namespace moxel::flags
