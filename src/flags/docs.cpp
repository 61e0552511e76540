/*
 * Builds documentation text from a command tree: a roff manual page, a manual page around existing
 * help text, and a bash completion script. ManPage and BashCompletion visit the tree through Walk,
 * each parent before its children and siblings by name, and both leave hidden flags out.
 * Descriptions pass through RoffEscape before they enter a page, while the extra text of ManInfo
 * goes in as it is and must already be roff. The results are returned as strings.
 */
#include "flags/docs.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace moxel::flags {
namespace {

std::string ProgramName(Command& root) {
  std::string name = root.Name();
  return name.substr(name.rfind('/') + 1);
}

// The command's path with the program's basename in front.
std::string DisplayPath(Command& cmd) {
  std::string path = cmd.CommandPath();
  std::string root_name = cmd.Root()->Name();
  // For the root name "/usr/bin/tool" and the path "/usr/bin/tool create" the first 13 characters
  // are cut and "tool" is put in front, giving "tool create".
  return ProgramName(*cmd.Root()) + path.substr(root_name.size());
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Defaulted(const Flag& f) {
  const std::string& d = f.def_value;
  // The test looks at the text alone, so a string flag with the default "0" shows no default
  // either.
  if (d.empty() || d == "false" || d == "0" || d == "0s" || d == "[]") return "";
  return f.value->Type() == "string" ? " (default \"" + d + "\")" : " (default " + d + ")";
}

void FlagEntries(std::string& out, std::vector<const Flag*> flags) {
  std::erase_if(flags, [](const Flag* f) { return f->hidden; });
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : flags) {
    out += ".TP\n\\fB" + RoffEscape("--" + f->name) + "\\fR";
    if (!f->value->IsBool()) out += " \\fI" + RoffEscape(f->value->Type()) + "\\fR";
    out += "\n" + RoffEscape(f->usage + Defaulted(*f)) + "\n";
  }
}

void Walk(Command& cmd, const std::function<void(Command&)>& fn) {
  fn(cmd);
  for (Command* c : cmd.SortedCommands()) Walk(*c, fn);
}

std::string Header(std::string_view name, const ManInfo& info) {
  return ".TH " + Upper(name) + " 1 \"" + RoffEscape(info.date) + "\" \"" +
         RoffEscape(info.source) + "\" \"" + RoffEscape(info.manual) + "\"\n";
}

// A name usable in a shell function or variable.
std::string ShellWord(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

}  // namespace

std::string RoffEscape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // roff reads a line beginning with a dot or an apostrophe as a request; the zero-width \& in
    // front makes it text, so ".profile" becomes "\&.profile". The start of the text counts as a
    // line start.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ManPage(Command& root, const ManInfo& info) {
  std::string name = ProgramName(root);
  std::string out = Header(name, info);
  out += ".SH NAME\n" + RoffEscape(name) + " \\- " + RoffEscape(root.short_help) + "\n";
  out += ".SH SYNOPSIS\n\\fB" + RoffEscape(name) + "\\fR \\fIcommand\\fR [\\fIflags\\fR]\n";
  out += ".SH COMMANDS\n";
  Walk(root, [&](Command& cmd) {
    if (&cmd == &root) return;
    // Keeps the argument synopsis with its leading blank: "create <service>" leaves " <service>",
    // ready to follow the path.
    std::string use = cmd.use.substr(cmd.Name().size());
    out += ".SS \"" + RoffEscape(DisplayPath(cmd) + use) + "\"\n";
    out += RoffEscape(cmd.short_help) + "\n";
    for (std::string_view rest = cmd.long_help; !rest.empty();) {
      // Blank lines separate paragraphs. Four newlines in a row yield an empty paragraph, which is
      // dropped below; with no separator left, npos makes para the whole rest.
      size_t end = rest.find("\n\n");
      std::string_view para = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      while (para.ends_with('\n')) para.remove_suffix(1);
      if (!para.empty()) out += ".PP\n" + RoffEscape(para) + "\n";
    }
    if (!cmd.Runnable()) {
      out += ".PP\nSubcommands: ";
      bool first = true;
      for (Command* c : cmd.SortedCommands()) {
        out += (first ? "" : ", ") + std::string("\\fB") + RoffEscape(c->Name()) + "\\fR";
        first = false;
      }
      out += ".\n";
      return;
    }
    std::vector<const Flag*> own;
    for (const auto& f : cmd.Flags().All()) own.push_back(f.get());
    if (std::any_of(own.begin(), own.end(), [](const Flag* f) { return !f->hidden; })) {
      out += ".PP\nFlags:\n.RS\n";
      FlagEntries(out, own);
      out += ".RE\n";
    }
  });
  out += ".SH GLOBAL FLAGS\nAccepted by every command.\n";
  std::vector<const Flag*> global;
  for (const auto& f : root.PersistentFlags().All()) global.push_back(f.get());
  // The root has no ancestors, so this adds just the global set, less the names the root already
  // declares.
  for (const Flag* f : root.InheritedFlags()) global.push_back(f);
  FlagEntries(out, global);
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for the command\n";
  out += info.extra;
  return out;
}

std::string ManPageFromHelp(std::string_view name, std::string_view summary, std::string_view help,
                            const ManInfo& info) {
  std::string out = Header(name, info);
  out += ".SH NAME\n" + RoffEscape(name) + " \\- " + RoffEscape(summary) + "\n";
  out += ".SH DESCRIPTION\n.nf\n" + RoffEscape(help);
  // The closing .fi must begin its own line to be read as a request.
  if (!help.empty() && help.back() != '\n') out += "\n";
  out += ".fi\n" + info.extra;
  return out;
}

std::string BashCompletion(Command& root) {
  std::string prog = ProgramName(root);
  std::string fn = "_" + ShellWord(prog);
  std::string out = "# bash completion for " + prog + "; generated from its command tree.\n";
  out += fn + "() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\"\n";
  out += "  [ \"$COMP_CWORD\" -gt 0 ] && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // The table functions assign cmds, flags and values without declaring them; bash's dynamic
  // scoping makes the words land in these locals.
  out += "  local path=\"\" i w skip=0 cmds flags values\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    w=\"${COMP_WORDS[i]}\"\n";
  out += "    if [ $skip -eq 1 ]; then skip=0; continue; fi\n";
  out += "    case \"$w\" in\n";
  out += "      --*=*) ;;\n";
  // A flag that takes a value makes the loop skip the next word, so the value is not taken for a
  // subcommand. The blanks on both sides force whole-word matches: "--name" does not match
  // "--names".
  out += "      -*) " + fn + "_values \"$path\"; [[ \" $values \" == *\" $w \"* ]] && skip=1 ;;\n";
  out += "      *) " + fn +
         "_commands \"$path\"; [[ \" $cmds \" == *\" $w \"* ]] && "
         "path=\"${path:+$path }$w\" ;;\n";
  out += "    esac\n  done\n";
  out += "  " + fn + "_values \"$path\"\n";
  out += "  if [[ \"$prev\" == --* && \" $values \" == *\" $prev \"* ]]; then\n";
  out += "    COMPREPLY=($(compgen -f -- \"$cur\"))\n    return\n  fi\n";
  out += "  if [[ \"$cur\" == -* ]]; then\n";
  out += "    " + fn + "_flags \"$path\"\n";
  out += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  out += "  else\n";
  out += "    " + fn + "_commands \"$path\"\n";
  out += "    COMPREPLY=($(compgen -W \"$cmds\" -- \"$cur\"))\n";
  out += "  fi\n}\n";

  std::map<std::string, std::string> cmds, flags, values;
  Walk(root, [&](Command& cmd) {
    // The key must equal the path that the generated loop builds from the typed words: "tool
    // create" becomes "create", and the root becomes the empty string.
    std::string path = cmd.CommandPath().substr(root.Name().size());
    if (!path.empty()) path.erase(0, 1);
    std::string c;
    for (Command* child : cmd.SortedCommands()) c += (c.empty() ? "" : " ") + child->Name();
    cmds[path] = c;
    // ParseFlags handles --help without a Flag, so it is added by hand; it needs no value and
    // stays out of v.
    std::string f = "--help", v;
    std::vector<Flag*> all = cmd.AllFlags();
    std::sort(all.begin(), all.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    for (Flag* flag : all) {
      if (flag->hidden) continue;
      f += " --" + flag->name;
      if (!flag->value->IsBool()) v += (v.empty() ? "--" : " --") + flag->name;
    }
    flags[path] = f;
    values[path] = v;
  });
  auto table = [&](const std::string& suffix, const std::string& var,
                   const std::map<std::string, std::string>& m) {
    out += fn + "_" + suffix + "() {\n  case \"$1\" in\n";
    for (const auto& [path, words] : m) {
      out += "    \"" + path + "\") " + var + "=\"" + words + "\" ;;\n";
    }
    // The fallback clears the variable, so words from an earlier call for another path do not
    // remain.
    out += "    *) " + var + "=\"\" ;;\n  esac\n}\n";
  };
  table("commands", "cmds", cmds);
  table("flags", "flags", flags);
  table("values", "values", values);
  out += "complete -F " + fn + " " + prog + "\n";
  return out;
}

}  // namespace moxel::flags
