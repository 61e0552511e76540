/*
 * Checks the man page and the bash completion script that are generated from a command tree. Page
 * tests look for fragments of roff text, since the page as a whole is free to change around them.
 * Completion tests run the generated script in bash and compare the words it offers, so they
 * depend on its behaviour and not on its wording. Both outputs must leave out the hidden flag.
 */
#include "flags/docs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::flags {
namespace {

struct Tree {
  // The name carries a path so that the tests can check that only its last part, tool, reaches the
  // page and the script.
  Command root{"/usr/bin/tool", "Does things"};
  Command group{"group", "A group"};
  Command leaf{"leaf [x]", "A leaf", MaximumNArgs(1),
               [](Command&, const Args&) { return Error(); }};
  std::string path, secret, level;
  bool verbose = false;
  FlagSet global;

  Tree() {
    root.AddCommand(group);
    group.AddCommand(leaf);
    root.PersistentFlags().Var(&path, "dir", std::string("~/.d"), "the directory");
    leaf.Flags().Var(&verbose, "verbose", false, "talk-more");
    leaf.Flags().Var(&secret, "secret", std::string(), "hidden one");
    // EXPECT is needed here: the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_FALSE(leaf.Flags().MarkHidden("secret"));
    global.Var(&level, "log.level", std::string("info"), "level");
    root.SetGlobalFlags(&global);
  }
};

// A dot or quote at the start of a line would be read as a roff request, so \& goes in front of
// it. This holds after a line break too, as in "x\n.y", but not for a dot inside a line.
TEST(DocsTest, RoffEscape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a-b", "a\\-b"}, {"back\\slash", "back\\eslash"}, {".dot", "\\&.dot"},
               {"'q", "\\&'q"},  {"x\n.y", "x\n\\&.y"},           {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(RoffEscape(c.in), c.out) << c.in;
}

TEST(DocsTest, ManPageListsCommandsAndVisibleFlags) {
  Tree t;
  // The blank line must turn into .PP, and the dot that opens the second paragraph must be
  // escaped.
  t.leaf.long_help = "A leaf, at length.\n\n.Second paragraph\nwith two lines.\n";
  std::string page =
      ManPage(t.root, {.date = "2026-01-02", .source = "tool 1.0", .extra = ".SH X\n"});
  for (const char* part :
       {".TH TOOL 1 \"2026\\-01\\-02\" \"tool 1.0\" \"User Commands\"\n",
        ".SH NAME\ntool \\- Does things\n", ".SS \"tool group\"\n", "Subcommands: \\fBleaf\\fR.\n",
        ".SS \"tool group leaf [x]\"\nA leaf\n.PP\nA leaf, at length.\n.PP\n\\&.Second "
        "paragraph\nwith two lines.\n.PP\nFlags:\n",
        "\\fB\\-\\-verbose\\fR\ntalk\\-more\n",
        "\\fB\\-\\-dir\\fR \\fIstring\\fR\nthe directory (default \"~/.d\")\n",
        "\\fB\\-\\-log.level\\fR \\fIstring\\fR\n", ".SH X\n"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  }
  EXPECT_EQ(page.find("secret"), std::string::npos);
  EXPECT_EQ(page.find("/usr/bin"), std::string::npos);
}

// Completes the words with the generated script in a real bash.
std::string Complete(const std::string& script, const std::string& words) {
  // The words are pasted into a bash array, so '' stands for an empty word under the cursor, and
  // the last index is the word to complete. The stream is a temporary and closes at the end of its
  // statement, which puts the script on disk before bash reads it.
  moxel::testing::TempDir dir("docs");
  std::ofstream(dir / "c.bash") << script << "COMP_WORDS=(" << words
                                << ")\nCOMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n_tool\n"
                                   "echo \"${COMPREPLY[*]}\"\n";
  return moxel::testing::Shell("cd '" + dir.path().string() + "' && touch afile && bash c.bash");
}

TEST(DocsTest, BashCompletionFollowsTheTree) {
  Tree t;
  std::string script = BashCompletion(t.root);
  EXPECT_NE(script.find("complete -F _tool tool\n"), std::string::npos);
  // The value after --dir has to be skipped when the command is looked for, or "/x" would count as
  // an unknown word. An unknown word leaves completion at the root. For the value of --dir file
  // names are offered, and afile is the one name there that starts with "a".
  struct Case {
    const char* words;
    const char* want;
  } cases[] = {
      {"tool ''", "group\n"},
      {"tool group ''", "leaf\n"},
      {"tool --dir /x group ''", "leaf\n"},
      {"tool --dir=/x group l", "leaf\n"},
      {"tool group leaf --v", "--verbose\n"},
      {"tool group leaf --", "--help --dir --log.level --verbose\n"},
      {"tool group leaf --dir a", "afile\n"},
      {"tool nope ''", "group\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Complete(script, c.words), c.want) << c.words;
}

}  // namespace
}  // namespace moxel::flags
