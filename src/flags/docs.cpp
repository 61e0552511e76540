/*
 * Turns a command tree into documentation: JSON, a manual page, and bash, zsh and fish completion
 * scripts. Describe first copies the live commands into a plain DocTree, with the flags every
 * command shares listed once and left out of each command's own list; the generators then read
 * that tree alone. DocTreeJSON and ParseDocTree carry the tree as text, so a program can print its
 * description and the pages can be rendered from it elsewhere. The three scripts work alike: they
 * replay the typed words to find the command path, then offer a flag's value, the flags or the
 * subcommands.
 */
#include "flags/docs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace moxel::flags {
namespace {

// Gives the part after the last slash, so "/usr/bin/tool" becomes "tool"; a name without a slash
// is returned whole.
std::string BaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char may hold for non-ASCII bytes,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

DocFlag Doc(const Flag& f) {
  DocFlag d{.name = f.name,
            .type = f.value->Type(),
            .usage = f.usage,
            .def = f.def_value,
            .is_bool = f.value->IsBool(),
            .values = {}};
  // The allowed words come from an annotation on the flag; without it the list stays empty, and
  // completion goes by the flag's type instead.
  if (auto it = f.annotations.find(std::string(kValuesAnnotation)); it != f.annotations.end()) {
    d.values = it->second;
  }
  return d;
}

void SortFlags(std::vector<DocFlag>& flags) {
  std::sort(flags.begin(), flags.end(),
            [](const DocFlag& a, const DocFlag& b) { return a.name < b.name; });
}

DocCommand DescribeCommand(Command& cmd, const std::set<std::string>& global) {
  DocCommand d{.name = cmd.Name(),
               .use = cmd.use,
               .short_help = cmd.short_help,
               .long_help = cmd.long_help,
               .runnable = cmd.Runnable(),
               .flags = {},
               .commands = {}};
  for (const Flag* f : cmd.AllFlags()) {
    // Global flags are matched by name, since Describe has already put them in the tree's shared
    // list. Persistent flags of a command between the root and this one are not global and are
    // repeated here.
    if (!f->hidden && !global.contains(f->name)) d.flags.push_back(Doc(*f));
  }
  SortFlags(d.flags);
  for (Command* c : cmd.SortedCommands()) d.commands.push_back(DescribeCommand(*c, global));
  return d;
}

// --- JSON ---

nlohmann::ordered_json FlagJSON(const DocFlag& f) {
  // The ordered type writes keys in this order, which keeps the output stable. FlagFrom reads
  // these same keys, so the two must change together.
  return {{"name", f.name},   {"type", f.type},    {"usage", f.usage},
          {"default", f.def}, {"bool", f.is_bool}, {"values", f.values}};
}

nlohmann::ordered_json CommandJSON(const DocCommand& c) {
  nlohmann::ordered_json j = {{"name", c.name},
                              {"use", c.use},
                              {"short_help", c.short_help},
                              {"long_help", c.long_help},
                              {"runnable", c.runnable}};
  // The array is made before the loop so that an empty list is still written as []; otherwise the
  // key would be absent and at() in CommandFrom would throw.
  j["flags"] = nlohmann::ordered_json::array();
  for (const DocFlag& f : c.flags) j["flags"].push_back(FlagJSON(f));
  j["commands"] = nlohmann::ordered_json::array();
  for (const DocCommand& s : c.commands) j["commands"].push_back(CommandJSON(s));
  return j;
}

DocFlag FlagFrom(const nlohmann::json& j) {
  // at() throws on a missing key and the conversions throw on a wrong type; ParseDocTree turns
  // both into an Error. Extra keys are ignored.
  return DocFlag{.name = j.at("name"),
                 .type = j.at("type"),
                 .usage = j.at("usage"),
                 .def = j.at("default"),
                 .is_bool = j.at("bool"),
                 .values = j.at("values")};
}

DocCommand CommandFrom(const nlohmann::json& j) {
  DocCommand c{.name = j.at("name"),
               .use = j.at("use"),
               .short_help = j.at("short_help"),
               .long_help = j.at("long_help"),
               .runnable = j.at("runnable"),
               .flags = {},
               .commands = {}};
  for (const auto& f : j.at("flags")) c.flags.push_back(FlagFrom(f));
  for (const auto& s : j.at("commands")) c.commands.push_back(CommandFrom(s));
  return c;
}

// --- manual page ---

std::string Defaulted(const DocFlag& f) {
  const std::string& d = f.def;
  // Defaults that mean nothing was set are not worth printing. A duration of "30s" gives (default
  // 30s), and a string "json" gives (default "json") with quotes.
  if (d.empty() || d == "false" || d == "0" || d == "0s" || d == "[]") return "";
  return f.type == "string" ? " (default \"" + d + "\")" : " (default " + d + ")";
}

void FlagEntries(std::string& out, const std::vector<DocFlag>& flags) {
  for (const DocFlag& f : flags) {
    // .TP takes the next single line as the tag, so the name and its values must stay on one line,
    // with the usage text on the line after.
    out += ".TP\n\\fB" + RoffEscape("--" + f.name) + "\\fR";
    if (!f.values.empty()) {
      out += " ";
      for (size_t i = 0; i < f.values.size(); i++) {
        // With the values json and text the tag reads --output json|text, each word in italics.
        // The std::string in the middle is what makes the concatenation work on character
        // literals.
        out += (i ? "|" : "") + std::string("\\fI") + RoffEscape(f.values[i]) + "\\fR";
      }
    } else if (!f.is_bool) {
      out += " \\fI" + RoffEscape(f.type) + "\\fR";
    }
    // The default is joined before escaping, as it may contain dashes or backslashes too.
    out += "\n" + RoffEscape(f.usage + Defaulted(f)) + "\n";
  }
}

// Writes plain text as roff paragraphs, escaping each one.
void Paragraphs(std::string& out, std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find("\n\n");
    std::string_view para = rest.substr(0, end);
    // Longer runs of newlines leave stray ones at the edges of a piece: "a\n\n\nb" gives "a" and
    // "\nb". They are trimmed, and a piece left empty is skipped.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    while (para.ends_with('\n')) para.remove_suffix(1);
    while (para.starts_with('\n')) para.remove_prefix(1);
    if (!para.empty()) out += ".PP\n" + RoffEscape(para) + "\n";
  }
}

void CommandEntries(std::string& out, const DocCommand& cmd, const std::string& parent) {
  std::string path = parent + " " + cmd.name;
  // What follows the name in the use string, with its leading blank: "create <service>" gives "
  // <service>". The min keeps substr from throwing when the use string is shorter than the name,
  // which a parsed tree allows.
  std::string args = cmd.use.substr(std::min(cmd.use.size(), cmd.name.size()));
  out += ".SS \"" + RoffEscape(path + args) + "\"\n";
  out += RoffEscape(cmd.short_help) + "\n";
  Paragraphs(out, cmd.long_help);
  if (!cmd.commands.empty()) {
    out += ".PP\nSubcommands: ";
    for (size_t i = 0; i < cmd.commands.size(); i++) {
      out += (i ? ", " : "") + std::string("\\fB") + RoffEscape(cmd.commands[i].name) + "\\fR";
    }
    out += ".\n";
  }
  // A group's flags are not listed under the group itself; those its subcommands inherit are
  // already in the subcommands' own lists.
  if (cmd.runnable && !cmd.flags.empty()) {
    out += ".PP\nFlags:\n.RS\n";
    FlagEntries(out, cmd.flags);
    out += ".RE\n";
  }
  // Passing the path down makes each heading show the full command, with a parent directly before
  // its children.
  for (const DocCommand& c : cmd.commands) CommandEntries(out, c, path);
}

// The body goes out unescaped, so it must already be roff. An empty one produces no heading, and
// the closing newline lets the next request start on its own line.
void Section(std::string& out, std::string_view title, const std::string& body) {
  if (body.empty()) return;
  out += ".SH " + std::string(title) + "\n" + body;
  if (!body.ends_with('\n')) out += "\n";
}

// --- completion ---

// Every command's path below the root ("" for the root, "a b" for b under a), depth-first.
void Walk(const DocCommand& cmd, const std::string& path,
          const std::function<void(const DocCommand&, const std::string&)>& fn) {
  // The root's path is the empty string, and the program name never enters a path; the scripts
  // build their path variable in the same form, which is why the two can be compared.
  fn(cmd, path);
  for (const DocCommand& c : cmd.commands) Walk(c, path.empty() ? c.name : path + " " + c.name, fn);
}

// What follows a flag: nothing (a boolean), one of its words, a file name, or a value that
// completion cannot guess (a number, a duration, an address).
enum class Follow { kNothing, kWords, kFiles, kOpen };

Follow FollowOf(const DocFlag& f) {
  // The order matters: a boolean takes no separate word even if it lists values, and a string flag
  // with listed values offers those rather than files.
  if (f.is_bool) return Follow::kNothing;
  if (!f.values.empty()) return Follow::kWords;
  if (f.type == "string" || f.type == "stringSlice" || f.type == "strings") return Follow::kFiles;
  return Follow::kOpen;
}

// Every flag the tree has, by name: a name means one thing throughout a program.
std::map<std::string, DocFlag> FlagsByName(const DocTree& tree) {
  std::map<std::string, DocFlag> out;
  // emplace keeps the first entry for a name, so the shared flags win over a command's. The map
  // also sorts the names, which makes the order of the generated arms stable.
  for (const DocFlag& f : tree.global) out.emplace(f.name, f);
  Walk(tree.root, "", [&](const DocCommand& c, const std::string&) {
    for (const DocFlag& f : c.flags) out.emplace(f.name, f);
  });
  return out;
}

// The arms of a bash or zsh `case` on a flag's name that set follow to what its value is;
// `words` gives what else an arm of a flag with words sets (each shell keeps them its own way).
std::string ShellFollowCases(const DocTree& tree,
                             const std::function<std::string(const DocFlag&)>& words) {
  std::string out;
  for (const auto& [name, f] : FlagsByName(tree)) {
    switch (FollowOf(f)) {
      case Follow::kNothing:
        // A flag without a value gets no arm, so it reaches the catch-all arm the callers append,
        // which sets follow to empty.
        break;
      case Follow::kWords:
        // For a flag "output" with json and text, bash gets: --output) follow=words words='json
        // text' ;; while zsh gets reply=('json' 'text') after a semicolon.
        out += "    --" + name + ") follow=words" + words(f) + " ;;\n";
        break;
      case Follow::kFiles:
        out += "    --" + name + ") follow=files ;;\n";
        break;
      case Follow::kOpen:
        out += "    --" + name + ") follow=open ;;\n";
        break;
    }
  }
  return out;
}

// The flags a command takes, "--help" first and the rest sorted.
std::vector<DocFlag> CompletedFlags(const DocTree& tree, const DocCommand& cmd) {
  std::vector<DocFlag> all = cmd.flags;
  all.insert(all.end(), tree.global.begin(), tree.global.end());
  SortFlags(all);
  // ParseFlags handles help itself rather than through a flag set, so it is added here, after the
  // sort, to stay first.
  all.insert(all.begin(), DocFlag{.name = "help",
                                  .type = "bool",
                                  .usage = "help for " + cmd.name,
                                  .def = "",
                                  .is_bool = true,
                                  .values = {}});
  return all;
}

// A name usable in a shell function.
std::string ShellWord(std::string_view s) {
  std::string out;
  // "my-tool" becomes "my_tool". Distinct names can map to the same word.
  for (char c : s) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Text inside single quotes for sh, bash and zsh.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes in these shells, so the string is closed, a
      // quoted apostrophe added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      // A newline becomes a blank so that each entry of a script stays on one line.
      out += c == '\n' ? ' ' : c;
    }
  }
  return out + "'";
}

// Text inside single quotes for fish, where a backslash escapes too.
std::string FishQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Here the quote is escaped in place: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) out += (i ? std::string(sep) : "") + words[i];
  return out;
}

// The first line of a help text, as a completion menu shows it.
std::string Summary(std::string_view help) { return std::string(help.substr(0, help.find('\n'))); }

// A line of a completion menu: the word offered and its summary.
using Row = std::pair<std::string, std::string>;
using RowsOf = std::vector<Row> (*)(const DocTree&, const DocCommand&);

// The commands directly below cmd.
std::vector<Row> CommandRows(const DocTree&, const DocCommand& cmd) {
  // The tree is not needed for commands; the parameter is there so that this function and FlagRows
  // both fit RowsOf.
  std::vector<Row> rows;
  for (const DocCommand& s : cmd.commands) rows.emplace_back(s.name, Summary(s.short_help));
  return rows;
}

// The flags cmd takes, as CompletedFlags orders them.
std::vector<Row> FlagRows(const DocTree& tree, const DocCommand& cmd) {
  std::vector<Row> rows;
  for (const DocFlag& f : CompletedFlags(tree, cmd))
    rows.emplace_back("--" + f.name, Summary(f.usage));
  return rows;
}

// zsh's loop over the words before CURRENT, shared by the completion function `fn`; its
// result goes in the variable `kind`.
std::string ZshCandidates(const std::string& fn, const std::string& kind) {
  // `path` is zsh's own array for PATH: the command path is `cmdpath`.
  std::string out = "# What to offer for the words before CURRENT: sets " + kind +
                    " (commands, flags, words, files or\n# open) and reply (name:description "
                    "pairs for commands and flags, else words).\n";
  out += fn + "_candidates() {\n";
  out += "  local cur=${words[CURRENT]} prev=${words[CURRENT-1]} cmdpath='' w follow i skip=0\n";
  out += "  local -a cmds\n";
  // In zsh the first element of words is the program, so the arguments start at 2.
  out += "  for ((i = 2; i < CURRENT; i++)); do\n";
  out += "    w=${words[i]}\n";
  out += "    if (( skip )); then skip=0; continue; fi\n";
  out += "    case $w in\n";
  // A flag with its value attached takes no further word. This arm must come before the general -*
  // one, because case stops at the first match.
  out += "      --*=*) ;;\n";
  out += "      -*) " + fn + "_follow $w; [[ -n $follow ]] && skip=1 ;;\n";
  // The rows are name:description pairs, so everything from the first colon is cut off before the
  // word is compared. A word that is no subcommand leaves the path as it is.
  out += "      *) " + fn + "_commands \"$cmdpath\"; cmds=(${reply%%:*})\n";
  out += "         (( ${cmds[(Ie)$w]} )) && cmdpath=${cmdpath:+$cmdpath }$w ;;\n";
  out += "    esac\n  done\n";
  // Below position 3 the previous word is the program itself, never a flag.
  out += "  if (( CURRENT > 2 )) && [[ $prev == -* ]]; then\n";
  out += "    " + fn + "_follow $prev\n";
  // A flag still waiting for its value decides the offer alone, so the function returns before
  // looking at flags or commands.
  out += "    if [[ -n $follow ]]; then " + kind + "=$follow; return; fi\n";
  out += "  fi\n";
  out += "  if [[ $cur == -* ]]; then\n";
  out += "    " + kind + "=flags; " + fn + "_flags \"$cmdpath\"\n";
  out += "  else\n";
  out += "    " + kind + "=commands; " + fn + "_commands \"$cmdpath\"\n";
  out += "  fi\n}\n";
  return out;
}

// A zsh function `name` that sets reply to the rows of the command at the path it is given, as
// name:description pairs.
std::string ZshRowsFunction(const DocTree& tree, const std::string& name, RowsOf rows_of) {
  std::string out = name + "() {\n  case $1 in\n";
  Walk(tree.root, "", [&](const DocCommand& c, const std::string& path) {
    std::vector<std::string> items;
    for (const auto& [word, summary] : rows_of(tree, c)) {
      // Word and summary are quoted as one string, so each pair is one array element whatever
      // blanks the summary has.
      items.push_back(SingleQuoted(word + ":" + summary));
    }
    out += "    " + SingleQuoted(path) + ") reply=(" + Join(items) + ") ;;\n";
  });
  out += "    *) reply=() ;;\n  esac\n}\n";
  return out;
}

// zsh's `fn`_follow: sets follow to what the value of the flag it is given is, and reply to its
// words.
std::string ZshFollow(const DocTree& tree, const std::string& fn) {
  // Clearing reply first drops the rows left by an earlier call, which would otherwise be offered
  // as the flag's words.
  std::string out = fn + "_follow() {\n  reply=()\n  case $1 in\n";
  out += ShellFollowCases(tree, [](const DocFlag& f) {
    std::vector<std::string> quoted;
    for (const std::string& v : f.values) quoted.push_back(SingleQuoted(v));
    return "; reply=(" + Join(quoted) + ")";
  });
  out += "    *) follow='' ;;\n  esac\n}\n";
  return out;
}

// The completion function `fn` itself, which offers what `fn`_candidates found, and the lines
// that make the file work both autoloaded and sourced.
std::string ZshEntry(const std::string& fn, const std::string& kind, const std::string& prog) {
  std::string out = fn + "() {\n";
  // These are local to the entry function, yet the helpers it calls can set them, since zsh
  // variables are visible to called functions.
  out += "  local " + kind + "\n  local -a reply\n";
  out += "  " + fn + "_candidates\n";
  out += "  case $" + kind + " in\n";
  out += "    commands) _describe -t commands command reply ;;\n";
  out += "    flags) _describe -t flags flag reply ;;\n";
  out += "    words) compadd -a reply ;;\n";
  out += "    files) _files ;;\n";
  // For an open value the function offers nothing and reports failure.
  out += "    *) return 1 ;;\n";
  out += "  esac\n}\n\n";
  // Autoloaded from $fpath the file is the function's body; sourced, it registers itself.
  out += "if [[ ${funcstack[1]} == " + fn + " ]]; then\n  " + fn + " \"$@\"\nelse\n  compdef " +
         fn + " " + prog + "\nfi\n";
  return out;
}

// A fish function `name` that prints the rows of the command at the path it is given, a word
// and its summary, tab-separated, a line.
std::string FishRowsFunction(const DocTree& tree, const std::string& name, RowsOf rows_of) {
  // The quotes keep an empty path as one argument, which then matches the root's case ''.
  std::string out = "function " + name + " --argument-names cmdpath\n    switch \"$cmdpath\"\n";
  Walk(tree.root, "", [&](const DocCommand& c, const std::string& path) {
    out += "        case " + FishQuoted(path) + "\n";
    for (const auto& [word, summary] : rows_of(tree, c)) {
      // Words and summaries are passed as arguments to a fixed format, so a percent sign in a help
      // text is printed as it stands.
      out +=
          "            printf '%s\\t%s\\n' " + FishQuoted(word) + " " + FishQuoted(summary) + "\n";
    }
  });
  out += "    end\nend\n";
  return out;
}

// fish's `fn`_follow: prints what follows the flag it is given.
std::string FishFollow(const DocTree& tree, const std::string& fn) {
  std::string out =
      "# What follows a flag: the kind (words, files, open), then the words; nothing for a\n"
      "# flag without a value.\n";
  out += "function " + fn + "_follow --argument-names flag\n    switch $flag\n";
  for (const auto& [name, f] : FlagsByName(tree)) {
    Follow follow = FollowOf(f);
    // No case means no output, and FishComplete reads empty output as a flag that takes no value.
    if (follow == Follow::kNothing) continue;
    out += "        case " + FishQuoted("--" + name) + "\n";
    switch (follow) {
      case Follow::kWords: {
        std::vector<std::string> quoted;
        for (const std::string& v : f.values) quoted.push_back(FishQuoted(v));
        // printf repeats its format for each argument, so the kind and then every word come out on
        // lines of their own.
        out += "            printf '%s\\n' words " + Join(quoted) + "\n";
        break;
      }
      case Follow::kFiles:
        out += "            echo files\n";
        break;
      default:
        out += "            echo open\n";
    }
  }
  out += "    end\nend\n";
  return out;
}

// fish's `fn`_complete: walks the command line to the command path, then offers a flag's value,
// the command's flags or its commands.
std::string FishComplete(const std::string& fn) {
  std::string out = "function " + fn + "_complete\n";
  // These are the complete words before the cursor; the one being typed is read separately below,
  // so it never changes the path.
  out += "    set -l tokens (commandline -opc)\n";
  out += "    set -l cur (commandline -ct)\n";
  out += "    set -l cmdpath ''\n";
  out += "    set -l skip 0\n";
  out += "    for w in $tokens[2..]\n";
  out += "        if test $skip = 1\n            set skip 0\n            continue\n        end\n";
  out += "        switch $w\n";
  out += "            case '--*=*'\n";
  out += "            case '-*'\n";
  // The quoted substitution yields one string even when nothing is printed, which the -n test
  // needs.
  out += "                if test -n \"$(" + fn + "_follow $w)\"\n";
  out += "                    set skip 1\n                end\n";
  out += "            case '*'\n";
  // The rows hold a tab and a summary after the word; they are stripped so that only names are
  // compared.
  out += "                if contains -- $w (" + fn +
         "_commands \"$cmdpath\" | string replace -r '\\t.*' '')\n";
  // At the root the joined text is " get"; trimming drops the leading blank so that it equals the
  // path written by Walk.
  out += "                    set cmdpath (string trim -- \"$cmdpath $w\")\n";
  out += "                end\n";
  out += "        end\n    end\n";
  out += "    if test (count $tokens) -gt 1; and string match -q -- '-*' $tokens[-1]\n";
  // fish splits the output at newlines, so the first element is the kind and the rest are the
  // words.
  out += "        set -l follow (" + fn + "_follow $tokens[-1])\n";
  out += "        switch \"$follow[1]\"\n";
  out +=
      "            case words\n                printf '%s\\n' $follow[2..]\n"
      "                return\n";
  out +=
      "            case files\n                __fish_complete_path \"$cur\"\n"
      "                return\n";
  out += "            case open\n                return\n";
  out += "        end\n    end\n";
  out += "    if string match -q -- '-*' \"$cur\"\n";
  out += "        " + fn + "_flags \"$cmdpath\"\n";
  out += "    else\n";
  out += "        " + fn + "_commands \"$cmdpath\"\n";
  out += "    end\nend\n";
  return out;
}

}  // namespace

DocTree Describe(Command& root) {
  DocTree tree;
  std::set<std::string> global;
  for (const auto& f : root.PersistentFlags().All()) {
    if (!f->hidden) tree.global.push_back(Doc(*f));
    // Hidden names are recorded too, although they are not listed, so DescribeCommand leaves out
    // every flag bearing a shared name.
    global.insert(f->name);
  }
  // The root has no ancestors, so this yields the process-wide flags, minus those whose names the
  // root defines itself.
  for (const Flag* f : root.InheritedFlags()) {
    if (!f->hidden) tree.global.push_back(Doc(*f));
    global.insert(f->name);
  }
  SortFlags(tree.global);
  tree.root = DescribeCommand(root, global);
  tree.root.name = BaseName(root.Name());
  tree.root.use = tree.root.name + root.use.substr(root.Name().size());
  return tree;
}

std::string DocTreeJSON(const DocTree& tree) {
  nlohmann::ordered_json j;
  j["root"] = CommandJSON(tree.root);
  j["global"] = nlohmann::ordered_json::array();
  for (const DocFlag& f : tree.global) j["global"].push_back(FlagJSON(f));
  return j.dump(1) + "\n";
}

Result<DocTree> ParseDocTree(std::string_view json) {
  // The JSON library reports syntax errors, missing keys and wrong types by exceptions; they stop
  // here and become one Error for the caller.
  try {
    nlohmann::json j = nlohmann::json::parse(json);
    DocTree tree;
    tree.root = CommandFrom(j.at("root"));
    for (const auto& f : j.at("global")) tree.global.push_back(FlagFrom(f));
    return tree;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::New("command tree: %s", e.what()));
  }
}

std::optional<int> DescribeIfAsked(Command& root, int argc, char** argv) {
  // The request must be the sole argument. An empty result means the program should carry on as
  // usual; a number is its exit status.
  if (argc != 2 || argv[1] != kDescribeArg) return std::nullopt;
  std::string json = DocTreeJSON(Describe(root));
  bool ok = std::fwrite(json.data(), 1, json.size(), stdout) == json.size();
  // stdout is buffered, so a failed write may show up only at the flush. The flush comes first in
  // the condition and therefore runs even after a short write.
  return std::fflush(stdout) == 0 && ok ? 0 : 1;
}

std::string RoffEscape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // A dot or apostrophe at the start of a line would be read as a roff request; the zero-width
    // \& before it makes it text. The start of the input counts as a line start, so ".conf"
    // becomes "\&.conf".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        // An escaped dash prints as a plain minus, so option names can be copied from the page.
        out += "\\-";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ManPage(const DocTree& tree, const ManInfo& info) {
  const DocCommand& root = tree.root;
  const std::string& name = root.name;
  std::string out = ".TH " + Upper(name) + " 1 \"" + RoffEscape(info.date) + "\" \"" +
                    RoffEscape(info.source) + "\" \"" + RoffEscape(info.manual) + "\"\n";
  out += ".SH NAME\n" + RoffEscape(name) + " \\- " + RoffEscape(root.short_help) + "\n";
  out += ".SH SYNOPSIS\n\\fB" + RoffEscape(name) + "\\fR";
  if (!root.commands.empty()) out += " \\fIcommand\\fR";
  out += " [\\fIflags\\fR]";
  std::string args = root.use.substr(std::min(root.use.size(), name.size()));
  // The argument synopsis is shown only for a program without subcommands; otherwise the word
  // "command" stands in its place.
  if (root.commands.empty() && !args.empty()) out += RoffEscape(args);
  out += "\n";
  if (!info.description.empty()) {
    // The supplied description is roff and goes out unchanged, while the root's long help is plain
    // text and is escaped by Paragraphs.
    Section(out, "DESCRIPTION", info.description);
  } else if (!root.long_help.empty()) {
    out += ".SH DESCRIPTION\n";
    Paragraphs(out, root.long_help);
  }
  if (!root.commands.empty()) {
    out += ".SH COMMANDS\n";
    for (const DocCommand& c : root.commands) CommandEntries(out, c, name);
  }
  if (!root.flags.empty()) {
    // These are the root's own flags that subcommands do not accept; the shared ones follow in the
    // next section.
    out += ".SH FLAGS\n";
    FlagEntries(out, root.flags);
  }
  out += ".SH GLOBAL FLAGS\nAccepted by every command.\n";
  FlagEntries(out, tree.global);
  // Written by hand because help is handled by the parser and is not taken from the tree's flag
  // lists.
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for the command\n";
  Section(out, "EXIT STATUS", info.exit_status);
  Section(out, "ENVIRONMENT", info.environment);
  Section(out, "FILES", info.files);
  Section(out, "EXAMPLES", info.examples);
  out += info.extra;
  return out;
}

std::string ManPage(Command& root, const ManInfo& info) { return ManPage(Describe(root), info); }

std::string BashCompletion(const DocTree& tree) {
  const std::string& prog = tree.root.name;
  std::string fn = "_" + ShellWord(prog);
  std::string out = "# bash completion for " + prog + "; generated from its command tree.\n";
  out += fn + "() {\n";
  // The helper functions set cmds, flags, follow and words, which are local to this function; bash
  // lets called functions assign their caller's locals.
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\"\n";
  out += "  [ \"$COMP_CWORD\" -gt 0 ] && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += "  local path=\"\" i w skip=0 cmds flags follow words\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    w=\"${COMP_WORDS[i]}\"\n";
  out += "    if [ $skip -eq 1 ]; then skip=0; continue; fi\n";
  out += "    case \"$w\" in\n";
  out += "      --*=*) ;;\n";
  out += "      -*) " + fn + "_follow \"$w\"; [ -n \"$follow\" ] && skip=1 ;;\n";
  // Blanks around both the list and the word make the match cover whole names, so "get" is not
  // found inside "target".
  out += "      *) " + fn +
         "_commands \"$path\"; [[ \" $cmds \" == *\" $w \"* ]] && "
         "path=\"${path:+$path }$w\" ;;\n";
  out += "    esac\n  done\n";
  out += "  if [ \"$COMP_CWORD\" -gt 1 ] && [[ \"$prev\" == -* ]]; then\n";
  out += "    " + fn + "_follow \"$prev\"\n";
  // An empty follow matches no arm, so after a boolean flag completion goes on to flags or
  // commands.
  out += "    case \"$follow\" in\n";
  // compgen keeps the words that begin with what has been typed so far.
  out += "      words) COMPREPLY=($(compgen -W \"$words\" -- \"$cur\")); return ;;\n";
  out += "      files) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  out += "      open) COMPREPLY=(); return ;;\n";
  out += "    esac\n  fi\n";
  out += "  if [[ \"$cur\" == -* ]]; then\n";
  out += "    " + fn + "_flags \"$path\"\n";
  out += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  out += "  else\n";
  out += "    " + fn + "_commands \"$path\"\n";
  out += "    COMPREPLY=($(compgen -W \"$cmds\" -- \"$cur\"))\n";
  out += "  fi\n}\n";

  out += fn + "_commands() {\n  case \"$1\" in\n";
  Walk(tree.root, "", [&](const DocCommand& c, const std::string& path) {
    std::vector<std::string> names;
    for (const DocCommand& s : c.commands) names.push_back(s.name);
    // Each arm sets a blank-separated list; the root's arm has the pattern "".
    out += "    \"" + path + "\") cmds=\"" + Join(names) + "\" ;;\n";
  });
  out += "    *) cmds=\"\" ;;\n  esac\n}\n";
  out += fn + "_flags() {\n  case \"$1\" in\n";
  Walk(tree.root, "", [&](const DocCommand& c, const std::string& path) {
    std::vector<std::string> names;
    for (const DocFlag& f : CompletedFlags(tree, c)) names.push_back("--" + f.name);
    out += "    \"" + path + "\") flags=\"" + Join(names) + "\" ;;\n";
  });
  out += "    *) flags=\"\" ;;\n  esac\n}\n";
  // What a flag's value is: words, files, open, or nothing for a flag without a value.
  out += fn + "_follow() {\n  words=\"\"\n  case \"$1\" in\n";
  // The values are joined into one string because compgen -W splits its list itself.
  out += ShellFollowCases(
      tree, [](const DocFlag& f) { return " words=" + SingleQuoted(Join(f.values)); });
  out += "    *) follow=\"\" ;;\n  esac\n}\n";
  out += "complete -F " + fn + " " + prog + "\n";
  return out;
}

std::string BashCompletion(Command& root) { return BashCompletion(Describe(root)); }

std::string ZshCompletion(const DocTree& tree) {
  const std::string& prog = tree.root.name;
  // Named as its file, so that autoloading from $fpath finds it.
  std::string fn = "_" + prog;
  // A variable's name is a plain word.
  std::string kind = "_" + ShellWord(prog) + "_kind";
  // The #compdef tag has to be the first line, where zsh's completion setup looks for it.
  std::string out = "#compdef " + prog + "\n";
  out += "# zsh completion for " + prog + "; generated from its command tree.\n\n";
  out += ZshCandidates(fn, kind) + "\n";
  out += ZshRowsFunction(tree, fn + "_commands", CommandRows);
  out += ZshRowsFunction(tree, fn + "_flags", FlagRows);
  out += ZshFollow(tree, fn) + "\n";
  // The entry comes last: when the file is autoloaded its closing lines call the function at once,
  // and the helpers must be defined by then.
  out += ZshEntry(fn, kind, prog);
  return out;
}

std::string FishCompletion(const DocTree& tree) {
  const std::string& prog = tree.root.name;
  std::string fn = "__" + ShellWord(prog);
  std::string out = "# fish completion for " + prog + "; generated from its command tree.\n\n";
  // These helper names are fixed by FishComplete, which builds its calls from the same prefix.
  out += FishRowsFunction(tree, fn + "_commands", CommandRows) + "\n";
  out += FishRowsFunction(tree, fn + "_flags", FlagRows) + "\n";
  out += FishFollow(tree, fn) + "\n";
  out += FishComplete(fn) + "\n";
  // The -f turns off fish's own file offers, so files appear only where a flag takes them. The
  // single quotes delay the call until completion is asked for.
  out += "complete -c " + prog + " -f -a '(" + fn + "_complete)'\n";
  return out;
}

}  // namespace moxel::flags
