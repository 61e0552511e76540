// The generated manual pages and completion files of identity, identity-signer and kvfile, used
// as an operator would: pages rendered by man, completion loaded by real bash, zsh and fish,
// which must all offer the same words.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::Outcome;
using moxel::testing::RunProgram;
using moxel::testing::TempDir;
using Words = std::set<std::string>;

// Drives bash, zsh, fish and man against the files under docs in the test binary directory, and
// compares what they show with fixed lists or with the commands a binary's own --help prints. The
// fixture runs each tool in a temporary directory; its three shell helpers turn a list of words
// into a completion request and reduce the output to a set, so order and duplicates do not count.
// One test checks that the completions load, one that the shells agree word for word, and one that
// the manual pages have their sections and command entries.
const fs::path kDocs = fs::path(MOXEL_TEST_BINARY_DIR) / "docs";

struct Program {
  std::string name;
  std::string binary;
};
const Program kPrograms[] = {
    {"identity", IDENTITY_BINARY},
    {"identity-signer", SIGNER_BINARY},
    {"kvfile", KVFILE_BINARY},
};

// Anything after a tab is dropped, because fish prints a description there: "keys", a tab and
// "List keys" yields only "keys". A line without a tab is kept whole, since find then returns
// npos, and blank lines add nothing.
Words Split(const std::string& text) {
  Words out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('\t'));
    std::istringstream words(line);
    for (std::string w; words >> w;) out.insert(w);
  }
  return out;
}

// The commands that `program --help` lists under "Available Commands:".
Words HelpCommands(const std::string& binary) {
  Outcome o = RunProgram({binary, "--help"}, {"HOME=/nonexistent", "PATH=/usr/bin:/bin"});
  Words out;
  std::istringstream in(o.out);
  bool in_list = false;
  for (std::string line; std::getline(in, line);) {
    // Only the first word of each line between this heading and the next blank line counts; the
    // rest is description. If the heading never appears, the result is empty.
    if (line == "Available Commands:") {
      in_list = true;
    } else if (in_list && line.empty()) {
      break;
    } else if (in_list) {
      std::istringstream words(line);
      std::string w;
      if (words >> w) out.insert(w);
    }
  }
  return out;
}

class DocsFilesTest : public ::testing::Test {
 protected:
  // The working directory gets one known file, so completing "af" as a path has exactly one
  // answer.
  void SetUp() override { moxel::testing::WriteFile(dir_ / "afile", ""); }

  // HOME is the temporary directory as well, so what the shells write there, such as the dump file
  // of zsh's compinit, stays out of the real home.
  Outcome Shell(const std::vector<std::string>& argv) {
    return RunProgram(argv, {"HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "TERM=dumb"},
                      dir_.path());
  }
  std::string Script(const std::string& name, const std::string& text) {
    moxel::testing::WriteFile(dir_ / name, text);
    return (dir_ / name).string();
  }

  // Completes the words, the last one being the word under the cursor, in each shell.
  Words Bash(const std::string& program, const std::vector<std::string>& words) {
    std::string list;
    // Quoting keeps an empty last word as an array element. Unquoted it would vanish, and the
    // completion would act on the word before it.
    for (const std::string& w : words) list += " " + moxel::testing::ShellQuote(w);
    // Hyphens become underscores in the bash function name: identity-signer is completed by
    // _identity_signer.
    std::string fn = "_" + program;
    std::replace(fn.begin(), fn.end(), '-', '_');
    // The function is called directly, with the variables bash would set on Tab. COMP_CWORD counts
    // from zero, so the three words kvfile, --hex, ke give 2. An empty COMPREPLY prints one blank
    // line, which Split ignores.
    Outcome o = Shell({"/bin/bash", "--norc", "-c",
                       "source " + (kDocs / (program + ".bash")).string() + "\nCOMP_WORDS=(" +
                           list + ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n" + fn +
                           "\nprintf '%s\\n' \"${COMPREPLY[@]}\""});
    EXPECT_EQ(o.status, 0) << o.err;
    return Split(o.out);
  }
  // zsh: the candidates the completion function hands to _describe, compadd or _files.
  Words Zsh(const std::string& program, const std::vector<std::string>& words, std::string* kind) {
    std::string list;
    for (const std::string& w : words) list += " " + moxel::testing::ShellQuote(w);
    std::string fn = "_" + program;
    std::string var = fn;
    // Only the variable name loses its hyphens, as zsh parameters cannot contain them: the
    // function is _identity-signer_candidates, the variable _identity_signer_kind.
    std::replace(var.begin(), var.end(), '-', '_');
    // CURRENT counts from one, so the length of words is the last word. The kind is printed first,
    // then one candidate per line, cut at its first colon to remove the description.
    Outcome o =
        Shell({"/usr/bin/zsh", "-f", "-c",
               "autoload -U compinit; compinit -u\nsource " + (kDocs / ("_" + program)).string() +
                   "\nwords=(" + list + ")\nCURRENT=${#words}\n" + fn +
                   "_candidates\nprint -r -- $" + var + "_kind\nprint -rl -- ${reply%%:*}"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::string first = o.out.substr(0, o.out.find('\n'));
    *kind = first;
    // Skips the kind and its newline. The min keeps substr from throwing when there is no newline:
    // for a bare "files" it starts at 5, not 6, and yields no words.
    return Split(o.out.substr(std::min(o.out.size(), first.size() + 1)));
  }
  // fish's own completion engine, as a Tab would ask it.
  Words Fish(const std::string& program, const std::vector<std::string>& words) {
    std::string line;
    // Words are joined unquoted, so they must not contain spaces or shell syntax. An empty last
    // word leaves a trailing space, which makes fish complete a new word: "kvfile ".
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    Outcome o = Shell({"/usr/bin/fish", "--no-config", "-c",
                       "source " + (kDocs / (program + ".fish")).string() + "; complete -C" +
                           moxel::testing::ShellQuote(line)});
    EXPECT_EQ(o.status, 0) << o.err;
    return Split(o.out);
  }

  TempDir dir_{"docs-files"};
};

TEST_F(DocsFilesTest, EveryShellLoadsTheCompletionWithoutError) {
  for (const Program& p : kPrograms) {
    struct Load {
      std::vector<std::string> argv;
      std::string says;
    } loads[] = {
        {{"/bin/bash", "--norc", "-c",
          "source /usr/share/bash-completion/bash_completion; source " +
              (kDocs / (p.name + ".bash")).string() + "; complete -p " + p.name},
         " " + p.name + "\n"},
        {{"/usr/bin/zsh", "-f", "-c",
          "autoload -U compinit; compinit -u; source " + (kDocs / ("_" + p.name)).string() +
              "; print -r -- $_comps[" + p.name + "]"},
         "_" + p.name + "\n"},
        // Installed under fpath, the file is autoloaded as the function of its name.
        {{"/usr/bin/zsh", "-f", "-c",
          "fpath=(" + kDocs.string() + " $fpath); autoload -U compinit; compinit -u; " +
              "print -r -- $_comps[" + p.name + "]"},
         "_" + p.name + "\n"},
        {{"/usr/bin/fish", "--no-config", "-c",
          "source " + (kDocs / (p.name + ".fish")).string() + "; complete -c " + p.name},
         " " + p.name + " -a '(__"},
    };
    for (const Load& l : loads) {
      Outcome o = Shell(l.argv);
      EXPECT_EQ(o.status, 0) << l.argv[0] << " " << p.name << "\n" << o.err;
      // The exit status is that of the last command in the script, so an error while sourcing may
      // show only on standard error.
      EXPECT_EQ(o.err, "") << l.argv[0] << " " << p.name;
      EXPECT_NE(o.out.find(l.says), std::string::npos) << l.argv[0] << " " << p.name << "\n"
                                                       << o.out;
    }
  }
}

TEST_F(DocsFilesTest, ShellsCompleteTheSameWords) {
  struct Case {
    std::string program;
    std::vector<std::string> words;
    Words want;  // empty: the commands that the program's --help lists
    bool files = false;
  } cases[] = {
      {"identity", {"identity", ""}, {}},
      {"identity-signer", {"identity-signer", ""}, {}},
      {"identity",
       {"identity", "certificate-authority", ""},
       {"create", "extensions", "id", "revoke", "revoke-peer"}},
      {"identity",
       {"identity", "--log.level", ""},
       {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"}},
      {"identity", {"identity", "revocations", "--output", ""}, {"text", "json"}},
      {"identity", {"identity", "--defaults", "dev", "version", "--output", "j"}, {"json"}},
      {"identity", {"identity", "--defaults", "r"}, {"release"}},
      {"identity", {"identity", "--vers"}, {"--version"}},
      {"identity", {"identity", "--log.encoding", "c"}, {"console"}},
      {"identity", {"identity", "id", "extensions", "--ou"}, {"--output"}},
      {"identity",
       {"identity", "certificate-authority", "id", "--ca.cert-path", "af"},
       {"afile"},
       true},
      {"identity-signer", {"identity-signer", "serve", "--ad"}, {"--addr"}},
      {"kvfile", {"kvfile", ""}, {"buckets", "check", "get", "keys", "pages", "put", "stats"}},
      {"kvfile", {"kvfile", "--h"}, {"--help", "--hex"}},
      {"kvfile", {"kvfile", "--hex", "ke"}, {"keys"}},
  };
  for (const Case& c : cases) {
    std::string binary;
    for (const Program& p : kPrograms) {
      if (p.name == c.program) binary = p.binary;
    }
    Words want = c.want.empty() ? HelpCommands(binary) : c.want;
    // With an empty expectation, a completion that offers nothing would pass.
    ASSERT_FALSE(want.empty()) << c.program;
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(Bash(c.program, c.words), want) << "bash " << shown;
    EXPECT_EQ(Fish(c.program, c.words), want) << "fish " << shown;
    std::string kind;
    Words zsh = Zsh(c.program, c.words, &kind);
    // Here zsh leaves the names to its own file completion, so only the kind can be compared; bash
    // and fish have already been checked for the actual file.
    if (c.files) {
      EXPECT_EQ(kind, "files") << "zsh " << shown;
      continue;
    }
    // zsh filters by the typed prefix itself.
    Words offered;
    const std::string& typed = c.words.back();
    for (const std::string& w : zsh) {
      // rfind from position 0 is a prefix test: with "ke" typed, keys stays and get goes. An empty
      // typed word keeps every candidate.
      if (w.rfind(typed, 0) == 0) offered.insert(w);
    }
    EXPECT_EQ(offered, want) << "zsh " << shown;
  }
}

TEST_F(DocsFilesTest, ManualPagesAreCompleteAndRenderCleanly) {
  for (const Program& p : kPrograms) {
    fs::path page = kDocs / (p.name + ".1");
    // Without pipefail the status of col would hide a failure of man. The fixed width makes the
    // layout independent of the terminal, and col removes overstriking and tabs so that plain
    // searches match. The word "man" fills $0, leaving the page as $1.
    Outcome o = Shell({"/bin/bash", "-c",
                       "set -o pipefail; MANWIDTH=120 man --warnings -E UTF-8 -l \"$1\" | col -bx",
                       "man", page.string()});
    EXPECT_EQ(o.status, 0) << p.name << "\n" << o.err;
    EXPECT_EQ(o.err, "") << p.name;
    const std::string& text = o.out;
    EXPECT_NE(text.find(p.name + " - "), std::string::npos) << text.substr(0, 400);
    for (const char* section : {"SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                                "FILES", "EXAMPLES", "SEE ALSO"}) {
      // The newlines on both sides demand a heading alone at the left margin, so the same word
      // within a sentence does not count.
      EXPECT_NE(text.find("\n" + std::string(section) + "\n"), std::string::npos)
          << p.name << " has no " << section;
    }
    // Each command of the program has its entry.
    Words commands = p.name == "kvfile"
                         ? Words{"buckets", "check", "get", "keys", "pages", "put", "stats"}
                         : HelpCommands(p.binary);
    for (const std::string& c : commands) {
      // The leading spaces ask for an indented entry, such as "   kvfile get", not a mention in
      // running text.
      EXPECT_NE(text.find("   " + p.name + " " + c), std::string::npos) << p.name << " " << c;
    }
  }
}

}  // namespace
