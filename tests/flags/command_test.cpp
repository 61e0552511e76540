/*
 * Runs command lines through a small command tree and checks the outcome, the text on both
 * streams, the variables bound to flags and the exact help layout. Execution leaves its traces in
 * the tree (bound variables, changed marks, the record of the handler that ran), so every table
 * case builds a new Tree. The value parsers under the flags are tested directly at the end.
 */
#include "flags/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace moxel::flags {
namespace {

// A small tree shaped like the tool's: a root with persistent flags, a group, and leaves with
// argument rules.
struct Tree {
  Command root{"tool", "Tool"};
  Command group{"group", "A group"};
  // Record is called here before ran and got are constructed. That works because it only stores
  // the pointer to the tree and the name; the members are touched when the handler runs.
  Command leaf_any{"any", "Any args", AnyArgs(), Record("any")};
  Command leaf_max{"max [a]", "At most one", MaximumNArgs(1), Record("max")};
  Command exact{"exact <a> <b>", "Exactly two", ExactArgs(2), Record("exact")};
  Command failing{"fail", "Fails", AnyArgs(),
                  [](Command&, const Args&) { return Error::Msg("handler failed"); }};

  // Filled by the handlers from Record. It stays empty after help, after a usage error and after
  // the failing command, whose handler records nothing.
  std::string ran;
  Args got;
  // Targets of the flags bound in the constructor. Without a flag on the command line a run leaves
  // the default given to Var there, such as "/d" or five minutes, not the initial value written
  // here.
  std::string dir;
  bool verbose = false;
  Duration wait{};
  unsigned workers = 0;
  std::string global_text;

  // The flags of exact are added after the command has joined the root, and still work when the
  // root is executed: the tree refers to these members and does not copy them. dir is persistent
  // on the root, so the commands below it accept it too.
  Tree() {
    root.AddCommand(group);
    group.AddCommand(leaf_any);
    group.AddCommand(leaf_max);
    root.AddCommand(exact);
    root.AddCommand(failing);
    root.PersistentFlags().Var(&dir, "dir", std::string("/d"), "a directory");
    exact.Flags().Var(&verbose, "verbose", false, "talk more");
    exact.Flags().Var(&wait, "wait", Duration(std::chrono::minutes(5)), "how long");
    exact.Flags().Var(&workers, "workers", 4u, "worker count");
    global.Var(&global_text, "log.level", std::string("info"), "level");
    root.SetGlobalFlags(&global);
  }

  // The handler holds a pointer to this Tree, so the tree must not be copied or moved once it is
  // built. The empty Error it returns means success.
  Handler Record(std::string name) {
    return [this, name](Command&, const Args& args) {
      ran = name;
      got = args;
      return Error();
    };
  }

  FlagSet global;
};

TEST(CommandTest, ArgumentRulesAndCommandSelection) {
  // Wrong argument counts and failing handlers print the error followed by the usage, while an
  // unknown command prints only a hint to use --help. Help goes before the argument rules: "exact
  // -h a" has one argument where two are needed and still gives help.
  struct Case {
    Args argv;
    Outcome outcome;
    std::string ran;
    std::string err_substr;
  } cases[] = {
      {{"exact", "a", "b"}, Outcome::kRan, "exact", ""},
      {{"exact", "a"}, Outcome::kUsageError, "", "Error: accepts 2 arg(s), received 1\nUsage:"},
      {{"exact", "a", "b", "c"}, Outcome::kUsageError, "", "accepts 2 arg(s), received 3"},
      {{"group", "max"}, Outcome::kRan, "max", ""},
      {{"group", "max", "x"}, Outcome::kRan, "max", ""},
      {{"group", "max", "x", "y"},
       Outcome::kUsageError,
       "",
       "accepts at most 1 arg(s), received 2"},
      {{"group", "any", "x", "y", "z"}, Outcome::kRan, "any", ""},
      // A word after a positional is an argument, not a command.
      {{"group", "any", "max"}, Outcome::kRan, "any", ""},
      {{"group"}, Outcome::kHelp, "", ""},
      // A mistyped subcommand is an error, not a request for the group's help.
      {{"group", "nope"},
       Outcome::kUsageError,
       "",
       "Error: unknown command \"nope\" for \"tool group\"\nRun 'tool group --help' for usage.\n"},
      {{"nope"},
       Outcome::kUsageError,
       "",
       "Error: unknown command \"nope\" for \"tool\"\nRun 'tool --help' for usage.\n"},
      {{}, Outcome::kHelp, "", ""},
      {{"exact", "--help"}, Outcome::kHelp, "", ""},
      {{"exact", "-h", "a"}, Outcome::kHelp, "", ""},
      {{"exact", "--bogus", "a", "b"}, Outcome::kUsageError, "", "Error: unknown flag: --bogus"},
      {{"exact", "-x", "a", "b"}, Outcome::kUsageError, "", "unknown shorthand flag"},
      {{"exact", "a", "b", "--workers"},
       Outcome::kUsageError,
       "",
       "flag needs an argument: --workers"},
      {{"exact", "--workers=x", "a", "b"},
       Outcome::kUsageError,
       "",
       "invalid argument \"x\" for \"--workers\" flag"},
      {{"fail"}, Outcome::kRunError, "", "Error: handler failed\nUsage:"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::ostringstream out, err;
    ExecResult r = t.root.Execute(c.argv, out, err);
    std::string label = ::testing::PrintToString(c.argv);
    EXPECT_EQ(r.outcome, c.outcome) << label << "\n" << err.str();
    EXPECT_EQ(t.ran, c.ran) << label;
    // An empty err_substr is found in any text, so for those cases this line checks nothing; the
    // check for an empty error stream below does it for runs and help.
    EXPECT_NE(err.str().find(c.err_substr), std::string::npos) << label << "\n" << err.str();
    if (c.outcome == Outcome::kHelp) {
      EXPECT_NE(out.str().find("Usage:"), std::string::npos);
    }
    if (c.outcome == Outcome::kRan || c.outcome == Outcome::kHelp) {
      EXPECT_EQ(err.str(), "");
    }
  }
}

TEST(CommandTest, FlagForms) {
  // In the second case --dir stands before the command and other flags stand between the
  // arguments. --verbose takes no following word, so "a" remains an argument; 1m30s is 90 seconds
  // and 0x10 is 16. In the third case "--" ends the flags, so "--b" is passed on as an argument.
  struct Case {
    Args argv;
    std::string dir;
    bool verbose;
    Duration wait;
    unsigned workers;
    std::string level;
    Args positionals;
  } cases[] = {
      {{"exact", "a", "b"}, "/d", false, std::chrono::minutes(5), 4, "info", {"a", "b"}},
      {{"--dir", "/x", "exact", "--verbose", "a", "--wait=1m30s", "b", "--workers", "0x10"},
       "/x",
       true,
       std::chrono::seconds(90),
       16,
       "info",
       {"a", "b"}},
      {{"exact", "--dir=/y", "--verbose=false", "--log.level", "debug", "a", "--", "--b"},
       "/y",
       false,
       std::chrono::minutes(5),
       4,
       "debug",
       {"a", "--b"}},
      // The last occurrence wins.
      {{"exact", "--dir=/1", "--dir=/2", "a", "b"},
       "/2",
       false,
       std::chrono::minutes(5),
       4,
       "info",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    Tree t;
    std::ostringstream out, err;
    ExecResult r = t.root.Execute(c.argv, out, err);
    std::string label = ::testing::PrintToString(c.argv);
    ASSERT_EQ(r.outcome, Outcome::kRan) << label << err.str();
    EXPECT_EQ(t.dir, c.dir) << label;
    EXPECT_EQ(t.verbose, c.verbose) << label;
    EXPECT_EQ(t.wait, c.wait) << label;
    EXPECT_EQ(t.workers, c.workers) << label;
    EXPECT_EQ(t.global_text, c.level) << label;
    EXPECT_EQ(t.got, c.positionals) << label;
  }
}

TEST(CommandTest, ChangedMarkerAndLookupOrder) {
  Tree t;
  std::ostringstream out, err;
  ASSERT_EQ(t.root.Execute({"exact", "--verbose", "a", "b"}, out, err).outcome, Outcome::kRan);
  // The mark tells a flag given on the command line from one that only has its default, so the
  // execution above has to come first.
  EXPECT_TRUE(t.exact.LookupFlag("verbose")->changed);
  EXPECT_FALSE(t.exact.LookupFlag("dir")->changed);
  // Pointers are compared: the lookup from a subcommand has to reach the very flag object of the
  // root or of the global set.
  EXPECT_EQ(t.exact.LookupFlag("dir"), t.root.PersistentFlags().Lookup("dir"));
  EXPECT_EQ(t.exact.LookupFlag("log.level"), t.global.Lookup("log.level"));
  // Lookup goes up to the parents, not down or sideways, so the group does not see a flag of
  // exact.
  EXPECT_EQ(t.group.LookupFlag("verbose"), nullptr);
  // Three flags of its own (verbose, wait, workers), dir from the root and log.level from the
  // global set.
  EXPECT_EQ(t.exact.AllFlags().size(), 5u);
}

TEST(CommandTest, HelpListsCommandsAndFlagsWithDefaults) {
  Tree t;
  t.exact.Flags().Var(&t.global_text, "secret", std::string(), "not shown");
  // An Error counts as true when it holds an error, so ASSERT_FALSE means that marking worked. An
  // unknown name is reported.
  ASSERT_FALSE(t.exact.Flags().MarkHidden("secret"));
  EXPECT_TRUE(t.exact.Flags().MarkHidden("nope"));
  std::string root_help = t.root.HelpString();
  // The commands appear by name, not in the order group, exact, fail in which they were added. In
  // each list the longest entry sets the column where the descriptions start.
  EXPECT_EQ(root_help,
            "Tool\n\n"
            "Usage:\n"
            "  tool [command]\n\n"
            "Available Commands:\n"
            "  exact   Exactly two\n"
            "  fail    Fails\n"
            "  group   A group\n\n"
            "Flags:\n"
            "      --dir string   a directory (default \"/d\")\n"
            "  -h, --help         help for tool\n\n"
            "Global Flags:\n"
            "      --log.level string   level (default \"info\")\n\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  // The usage text leaves out the short description. dir is listed among the root's own flags
  // above but under the global flags here, because exact inherits it. The false default of verbose
  // is not shown.
  std::string exact_help = t.exact.UsageString();
  EXPECT_EQ(exact_help,
            "Usage:\n"
            "  tool exact <a> <b> [flags]\n\n"
            "Flags:\n"
            "  -h, --help            help for exact\n"
            "      --verbose         talk more\n"
            "      --wait duration   how long (default 5m0s)\n"
            "      --workers uint    worker count (default 4)\n\n"
            "Global Flags:\n"
            "      --dir string         a directory (default \"/d\")\n"
            "      --log.level string   level (default \"info\")\n");
}

// A long help takes the short one's place in the command's help; the list of commands keeps
// the short one.
TEST(CommandTest, LongHelpReplacesTheShortOne) {
  Tree t;
  t.exact.long_help = "Takes exactly two arguments.\n\nIn two paragraphs.\n";
  std::string help = t.exact.HelpString();
  // The long text ends in a newline of its own, yet just one blank line separates it from the
  // usage.
  EXPECT_TRUE(help.starts_with("Takes exactly two arguments.\n\nIn two paragraphs.\n\nUsage:\n"))
      << help;
  EXPECT_NE(t.root.HelpString().find("  exact   Exactly two\n"), std::string::npos);
}

// Only a default equal to its type's zero value is hidden: "0" is shown for text.
TEST(CommandTest, ZeroDefaultsDependOnTheType) {
  Command c("c", "C");
  std::string text;
  unsigned count = 0;
  c.Flags().Var(&text, "version", std::string("0"), "a version");
  c.Flags().Var(&count, "count", 0u, "a count");
  std::string help = c.UsageString();
  EXPECT_NE(help.find("a version (default \"0\")\n"), std::string::npos) << help;
  // The newline directly after the description shows that no default was printed.
  EXPECT_NE(help.find("a count\n"), std::string::npos) << help;
}

TEST(ValueTest, Parsers) {
  // The prefix selects the base: 017 is octal, 1 * 8 + 7 = 15, and 08 fails because 8 is no octal
  // digit. 2147483648 is one more than 32 signed bits can hold, while its negative just fits. v is
  // compared only when ok is true.
  struct IntCase {
    const char* text;
    int bits;
    bool ok;
    int64_t v;
  } ints[] = {{"42", 64, true, 42},
              {"-42", 64, true, -42},
              {"0x1F", 64, true, 31},
              {"017", 64, true, 15},
              {"0b101", 64, true, 5},
              {"0", 64, true, 0},
              {"2147483648", 32, false, 0},
              {"-2147483648", 32, true, -2147483648LL},
              {"9223372036854775808", 64, false, 0},
              {"1.5", 64, false, 0},
              {"", 64, false, 0},
              {"08", 64, false, 0},
              {"0x", 64, false, 0}};
  for (const auto& c : ints) {
    auto got = ParseInt(c.text, c.bits);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.v) << c.text;
    }
  }
  // The largest 64-bit value is accepted and the next one refused, so overflow is an error and
  // does not wrap to 0. The same holds for 4294967296, which is 2 to the power 32, with 32 bits.
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_FALSE(ParseUint("18446744073709551616").has_value());
  EXPECT_FALSE(ParseUint("-1").has_value());
  EXPECT_FALSE(ParseUint("4294967296", 32).has_value());
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value());
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(ParseBool(t).value());
  // Mixed case such as tRUE is refused: just the spellings in the two lists above are accepted.
  for (const char* t : {"yes", "tRUE", "", "2"}) EXPECT_FALSE(ParseBool(t).has_value()) << t;
  EXPECT_EQ(ParseFloat("1.5e3").value(), 1500.0);
  EXPECT_FALSE(ParseFloat("1.5x").has_value());

  // The first Set replaces the default and later ones append, so "default" disappears while "c"
  // joins "a" and "b". A comma separates elements within one Set.
  std::vector<std::string> list = {"default"};
  auto v = NewValue(&list);
  ASSERT_FALSE(v->Set("a,b"));
  ASSERT_FALSE(v->Set("c"));
  EXPECT_EQ(v->String(), "[a,b,c]");
}

}  // namespace
}  // namespace moxel::flags
