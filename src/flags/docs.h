// Documentation generated from a command tree: a section-1 manual page and bash, zsh and fish
// completion, so that none of them can drift from --help.
//
// A program's tree is first described as a DocTree: plain data that a program can also hand to
// the documentation tool as JSON (DescribeIfAsked), so that the pages of every program are made
// by one generator. A flag whose value is one of a few words says so with the annotation
// kValuesAnnotation; completion then offers those words. Other flags of type "string" (paths,
// mostly) complete file names, the rest (numbers, durations, addresses) nothing. All functions
// are pure, apart from DescribeIfAsked's output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flags/command.h"

namespace moxel::flags {

// The annotation of a flag that lists the words its value may be.
inline constexpr std::string_view kValuesAnnotation = "values";

struct DocFlag {
  std::string name;  // without the leading "--"
  std::string type;  // as help shows it: "string", "int", "duration", ...
  std::string usage;
  std::string def;  // the default in text form
  bool is_bool = false;
  std::vector<std::string> values;  // the words the value may be; empty when open
};

struct DocCommand {
  std::string name;  // the first word of `use`; for the root, the program's name
  std::string use;
  std::string short_help;
  std::string long_help;
  bool runnable = false;
  std::vector<DocFlag> flags;        // its own, visible ones, sorted by name
  std::vector<DocCommand> commands;  // sorted by name
};

struct DocTree {
  DocCommand root;
  // Flags accepted by every command (the root's persistent flags and the global set), sorted.
  std::vector<DocFlag> global;
};

// The tree as the documents show it. The program name is the basename of root's name.
DocTree Describe(Command& root);

std::string DocTreeJSON(const DocTree& tree);
Result<DocTree> ParseDocTree(std::string_view json);

// The first argument that asks a program for its tree.
inline constexpr std::string_view kDescribeArg = "__command-tree";

// For a program's main: when the only argument is kDescribeArg, writes DocTreeJSON of the tree
// to standard output and returns the exit status; otherwise returns nothing and the program
// goes on.
std::optional<int> DescribeIfAsked(Command& root, int argc, char** argv);

// The sections of a manual page that the tree cannot tell. Each text is roff, put in as it is.
struct ManInfo {
  std::string date;    // e.g. "2026-12-22"
  std::string source;  // e.g. "identity v0.15.4"
  std::string manual = "User Commands";
  std::string description{};  // DESCRIPTION, before the commands
  std::string exit_status{};  // EXIT STATUS
  std::string environment{};  // ENVIRONMENT
  std::string files{};        // FILES
  std::string examples{};     // EXAMPLES
  // Extra sections appended verbatim (already roff, with their .SH lines), e.g. SEE ALSO.
  std::string extra{};
};

// The page of the program and every command below it, with their arguments and flags (visible
// ones, with defaults and their words), then the sections of `info` that are not empty.
std::string ManPage(const DocTree& tree, const ManInfo& info);
std::string ManPage(Command& root, const ManInfo& info);

// Completion scripts. bash: `complete -F _<prog> <prog>`, sourced or installed under
// bash-completion's completions directory. zsh: a `#compdef` function file (`_<prog>`), to be
// put in $fpath or sourced after compinit. fish: `complete -c <prog>` lines, sourced or
// installed in a vendor_completions.d directory. Each completes the commands of each level,
// the flags that the command takes, and the value after a flag as described above.
std::string BashCompletion(const DocTree& tree);
std::string BashCompletion(Command& root);
std::string ZshCompletion(const DocTree& tree);
std::string FishCompletion(const DocTree& tree);

// Escapes text for roff: backslashes, hyphens and leading dots or quotes.
std::string RoffEscape(std::string_view text);

}  // namespace moxel::flags
