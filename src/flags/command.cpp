/*
 * Runs a command line against a tree of commands and prints help built from that same tree.
 * Execute lets Route walk the words down to one command, hands the remaining words to that
 * command's ParseFlags, which writes flag values and collects positionals, and then checks the
 * argument rule and calls the handler. Flag lookup and the help listings climb the same parent
 * pointers, nearest command first, so a shadowed flag is resolved and listed alike. The
 * process-wide flag set is read from the root alone.
 */
#include "flags/command.h"

#include <algorithm>
#include <optional>
#include <set>

namespace moxel::flags {

// The null rule is an empty std::function, so Execute tests a rule before calling it; a group with
// this rule still gets the unknown-command check.
ArgRule AnyArgs() { return nullptr; }

ArgRule ExactArgs(size_t n) {
  return [n](const Command&, const Args& args) -> Error {
    if (args.size() != n) return Error::New("accepts %d arg(s), received %d", n, args.size());
    return {};
  };
}

ArgRule MaximumNArgs(size_t n) {
  return [n](const Command&, const Args& args) -> Error {
    if (args.size() > n) {
      return Error::New("accepts at most %d arg(s), received %d", n, args.size());
    }
    return {};
  };
}

Command::Command(std::string use_, std::string short_help_, ArgRule args_, Handler run_)
    : use(std::move(use_)),
      short_help(std::move(short_help_)),
      args(std::move(args_)),
      run(std::move(run_)) {}

void Command::AddCommand(Command& child) {
  child.parent_ = this;
  children_.push_back(&child);
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> sorted = children_;
  // Sorting a copy of the pointers leaves the attach order intact, and the stable sort keeps equal
  // names in that order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return sorted;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

// Without a blank, find gives npos and substr returns the whole use string.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command* Command::FindChild(std::string_view name) const {
  for (Command* c : children_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = flags_.Lookup(name)) return f;
  // The walk starts at this command, so its own persistent flags come before an ancestor's, and
  // the first match hides farther flags of the same name.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  FlagSet* global = Root()->global_;
  return global != nullptr ? global->Lookup(name) : nullptr;
}

std::vector<const Flag*> Command::LocalFlags() {
  std::vector<const Flag*> out;
  for (const auto& f : flags_.All()) out.push_back(f.get());
  for (const auto& f : persistent_.All()) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() {
  std::vector<const Flag*> out;
  std::set<std::string_view> seen;
  // Seeding the set with the local names drops inherited flags that a local one shadows; the views
  // point into the flags' own names.
  for (const Flag* f : LocalFlags()) seen.insert(f->name);
  auto take = [&](const FlagSet& fs) {
    for (const auto& f : fs.All()) {
      if (seen.insert(f->name).second) out.push_back(f.get());
    }
  };
  for (Command* c = parent_; c != nullptr; c = c->parent_) take(c->persistent_);
  if (FlagSet* global = Root()->global_) take(*global);
  return out;
}

std::vector<Flag*> Command::AllFlags() {
  std::vector<Flag*> out;
  for (const Flag* f : LocalFlags()) out.push_back(const_cast<Flag*>(f));
  for (const Flag* f : InheritedFlags()) out.push_back(const_cast<Flag*>(f));
  return out;
}

std::string Command::UsageString() {
  std::string out = "Usage:\n";
  bool has_children = !children_.empty();
  if (Runnable()) {
    // The use string carries the argument synopsis, which CommandPath lacks, so only the parent's
    // path is put before it.
    std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
    out += "  " + line + " [flags]\n";
  }
  if (has_children) out += "  " + CommandPath() + " [command]\n";
  if (has_children) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (Command* c : children_) width = std::max(width, c->Name().size());
    for (Command* c : SortedCommands()) {
      std::string name = c->Name();
      // The width is the longest child name, so the subtraction cannot wrap. With "get" and
      // "create" it is 6: "get" gets 6 blanks, "create" 3, and both help texts start in the same
      // column.
      out += "  " + name + std::string(width - name.size() + 3, ' ') + c->short_help + "\n";
    }
  }
  // The root's name may be the executable's path; the help line names the program only.
  std::string name = Name();
  out += "\nFlags:\n" + FlagUsages(LocalFlags(), name.substr(name.rfind('/') + 1));
  std::vector<const Flag*> inherited = InheritedFlags();
  // A heading over hidden flags alone would stand above nothing, so at least one visible flag is
  // required.
  if (std::any_of(inherited.begin(), inherited.end(), [](const Flag* f) { return !f->hidden; })) {
    out += "\nGlobal Flags:\n" + FlagUsages(inherited);
  }
  if (has_children) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpString() {
  std::string out;
  const std::string& help = long_help.empty() ? short_help : long_help;
  // A help text that already ends in a newline gets one more, others two, which leaves one blank
  // line before the usage.
  if (!help.empty()) out += help + (help.ends_with('\n') ? "\n" : "\n\n");
  return out + UsageString();
}

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Command* Command::Route(const Args& argv, Args& rest) {
  // Flags may come before or between the command words; the value of a non-boolean flag given
  // as a separate word is skipped.
  Command* cmd = this;
  bool positional = false;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& a = argv[i];
    if (a == "--") {
      // The "--" itself is kept, because ParseFlags needs it to know where flags end.
      rest.insert(rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    if (StartsWith(a, "--") && a.find('=') == std::string::npos) {
      Flag* f = cmd->LookupFlag(std::string_view(a).substr(2));
      rest.push_back(a);
      // The value is moved along with its flag so that it is not taken for a command word: with a
      // string flag "config", "--config get list" selects "list", not "get".
      if (f != nullptr && !f->value->IsBool() && i + 1 < argv.size()) rest.push_back(argv[++i]);
      continue;
    }
    if (StartsWith(a, "-") && a.size() > 1) {
      rest.push_back(a);
      continue;
    }
    if (!positional) {
      if (Command* child = cmd->FindChild(a)) {
        cmd = child;
        continue;
      }
      // From the first word that names no subcommand on, later words stay arguments even if they
      // match a command's name.
      positional = true;
    }
    rest.push_back(a);
  }
  return cmd;
}

Error Command::ParseFlags(const Args& words, Args& positionals, bool& help) {
  for (size_t i = 0; i < words.size(); i++) {
    std::string_view a = words[i];
    if (a == "--") {
      positionals.insert(positionals.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (StartsWith(a, "--")) {
      std::string_view name = a.substr(2);
      std::optional<std::string_view> value;
      // The first "=" splits, so "--a=b=c" has the value "b=c". "--a=" gives an empty value, which
      // is distinct from no value and does not consume the next word.
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "help") {
        auto on = value ? ParseBool(*value) : Result<bool>(true);
        if (!on) {
          return Error::New("invalid argument %q for %q flag: %v", *value, "-h, --help",
                            on.error());
        }
        // Once asked for, help stays on; a later "--help=false" does not take it back.
        help = help || *on;
        continue;
      }
      Flag* f = name.empty() ? nullptr : LookupFlag(name);
      if (f == nullptr) return Error::New("unknown flag: --%s", name);
      if (!value) {
        if (f->value->IsBool()) {
          value = "true";
        } else if (i + 1 < words.size()) {
          // The next word is taken whatever it looks like, even when it begins with a dash, as
          // Route does.
          value = words[++i];
        } else {
          return Error::New("flag needs an argument: --%s", name);
        }
      }
      // Values are stored as the words are read, so an error leaves the flags before it set;
      // changed is marked only after Set succeeds.
      if (Error e = f->value->Set(*value)) {
        return Error::New("invalid argument %q for %q flag: %v", *value, "--" + f->name, e);
      }
      f->changed = true;
      continue;
    }
    if (StartsWith(a, "-") && a.size() > 1) {
      if (a == "-h") {
        help = true;
        continue;
      }
      return Error::New("unknown shorthand flag: %q in %s", a.substr(1, 1), a);
    }
    positionals.emplace_back(a);
  }
  return {};
}

ExecResult Command::Execute(const Args& argv, std::ostream& out, std::ostream& err) {
  Args rest;
  Command* cmd = Route(argv, rest);
  auto usage_error = [&](const Error& e) {
    err << "Error: " << e.String() << "\n" << cmd->UsageString();
    return ExecResult{Outcome::kUsageError, e};
  };

  Args positionals;
  bool help = false;
  // Flags are parsed before help is considered, so a bad flag is reported even when "--help" is
  // also given.
  if (Error e = cmd->ParseFlags(rest, positionals, help)) return usage_error(e);

  // A group names no command by an unknown first word: a mistyped subcommand is an error, not a
  // request for help.
  if (!cmd->Runnable() && !cmd->args && !cmd->children_.empty() && !positionals.empty()) {
    Error e = Error::New("unknown command %q for %q", positionals[0], cmd->CommandPath());
    err << "Error: " << e.String() << "\n"
        << "Run '" << cmd->CommandPath() << " --help' for usage.\n";
    return {Outcome::kUsageError, e};
  }
  // Help is answered before the argument rule runs, so "create --help" works without the required
  // argument.
  if (help || !cmd->Runnable()) {
    out << cmd->HelpString();
    return {Outcome::kHelp, {}};
  }
  if (cmd->args) {
    if (Error e = cmd->args(*cmd, positionals)) return usage_error(e);
  }
  if (Error e = cmd->run(*cmd, positionals)) {
    // The handler's own usage errors join the parser's path; both branches print the same text and
    // differ in the outcome.
    if (ErrUsage.Has(e)) return usage_error(e);
    err << "Error: " << e.String() << "\n" << cmd->UsageString();
    return {Outcome::kRunError, e};
  }
  return {Outcome::kRan, {}};
}

}  // namespace moxel::flags
