// End-to-end tests of the identity binary, run as a user runs it: a temporary HOME and working
// directory, real files, a real child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using moxel::testing::ReadFile;
using moxel::testing::RunProgram;
using moxel::testing::TempDir;
using moxel::testing::WriteFile;
using Result = moxel::testing::Outcome;

// Each test runs the identity binary as a child process and judges it by exit status, stdout and
// stderr. SetUp must succeed first, because Run needs binary_ and the home directory it prepares.
// A test then places files with WriteConfig, starts the program with Run, and searches the
// captured text with Has. All runs of one test share dir_, so a file written for one run is still
// there for the next, while gtest builds a new fixture, with its own TempDir, for the next test.
class CLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("MOXEL_BINARY_DIR");
    // Building a path from a null pointer is undefined, so a missing variable has to end the test
    // here, before the next line.
    ASSERT_NE(bin, nullptr);
    // Run starts the child with dir_ as its working directory, where a relative MOXEL_BINARY_DIR
    // would no longer lead to the binary.
    binary_ = fs::absolute(fs::path(bin) / "identity");
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    fs::create_directories(dir_ / "home");
  }

  // Mirrors the default directory the program derives from the HOME that Run passes. It only
  // computes the path: nothing below home exists until a test or the program creates it.
  fs::path AppDir() { return dir_ / "home" / ".local" / "share" / "moxel" / "identity"; }

  void WriteConfig(const fs::path& conf_dir, const std::string& yaml) {
    fs::create_directories(conf_dir);
    WriteFile(conf_dir / "config.yaml", yaml);
  }

  // Runs the binary in the test's directory with a HOME there; `env` adds to or replaces the
  // small environment, "<unset>" leaves a variable out.
  Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Starting from three fixed entries instead of the test's own environment keeps a MOXEL_*
    // variable of the developer's shell from changing a result. A map makes an override replace
    // its entry rather than add a second one.
    std::map<std::string, std::string> full = {
        {"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    for (auto& [k, v] : env) full[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : full) {
      // Dropped only after merging, so "<unset>" can remove a default too: {"HOME", "<unset>"}
      // leaves PATH and TZ. An empty value is different and is passed on as "HOME=".
      if (v != "<unset>") env_text.push_back(k + "=" + v);
    }
    // The program's own path goes first, as argv[0]. args is a copy, so callers can keep their
    // vector and append flags for the next run.
    args.insert(args.begin(), binary_.string());
    return RunProgram(args, env_text, dir_.path());
  }

  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  fs::path binary_;
  TempDir dir_{"cli"};
};

TEST_F(CLITest, HelpListsCommandsAndFlags) {
  Result root = Run({"--help"});
  EXPECT_EQ(root.status, 0);
  for (const char* cmd : {"authorize", "batch-generate", "certificate-authority", "create", "id",
                          "revocations", "version"}) {
    // The newline, the indent and the trailing space pin a whole name at the start of a listing
    // line; a bare "id" would also be found inside "--identity-dir".
    EXPECT_TRUE(Has(root.out, "\n  " + std::string(cmd) + " ")) << cmd << "\n" << root.out;
  }
  EXPECT_TRUE(Has(root.out, "--identity-dir string"));
  EXPECT_TRUE(Has(root.out, "(default \"" + AppDir().string() + "\")")) << root.out;

  Result ca = Run({"certificate-authority"});
  EXPECT_EQ(ca.status, 0);
  EXPECT_EQ(ca.err, "");
  for (const char* cmd : {"create", "extensions", "id", "revoke", "revoke-peer"}) {
    EXPECT_TRUE(Has(ca.out, "\n  " + std::string(cmd) + " ")) << cmd;
  }
  // Naming the group without a subcommand is not an error: it prints the same text as --help, to
  // stdout.
  EXPECT_EQ(Run({"certificate-authority", "--help"}).out, ca.out);

  Result create = Run({"create", "--help"});
  EXPECT_EQ(create.status, 0);
  for (const char* line :
       {"--difficulty uint64 ", "minimum difficulty for identity generation (default 30)",
        "--concurrency uint ", "--signer.tls.use-peer-ca-whitelist ",
        "--version.request-timeout duration ", "Request timeout for version checks (default 1m0s)",
        "Interval to check the version (default 15m0s)", "--log.level level ",
        "--defaults string"}) {
    // The space ending some entries closes the type name: "--concurrency uint " does not match a
    // flag listed as uint64.
    EXPECT_TRUE(Has(create.out, line)) << line << "\n" << create.out;
  }
  EXPECT_TRUE(Has(create.out, "(default \"kvfile://" + AppDir().string() + "/revocations.db\")"));
}

// Status 2 is for command lines that cannot be accepted; a command that starts and then fails
// gives 1, as in HandlerFailureLogsOneFatalEntry. Messages running from "Error:" to "Usage:\n"
// also check that the usage follows the error directly.
TEST_F(CLITest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"create"}, "Error: accepts 1 arg(s), received 0\nUsage:\n"},
      {{"create", "a", "b"}, "Error: accepts 1 arg(s), received 2\nUsage:\n"},
      {{"authorize", "a"}, "Error: accepts 2 arg(s), received 1\nUsage:\n"},
      {{"certificate-authority", "extensions", "a", "b"}, "accepts at most 1 arg(s)"},
      {{"certificate-authority", "revoke-peer", "a", "b", "c"}, "accepts at most 2 arg(s)"},
      {{"id", "extensions", "a", "b"}, "accepts at most 1 arg(s)"},
      {{"revocations", "a", "b"}, "accepts at most 1 arg(s)"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \""},
      {{"create", "--bogus", "x"}, "Error: unknown flag: --bogus\nUsage:\n"},
      {{"create", "x", "--difficulty=many"}, "invalid argument \"many\" for \"--difficulty\""},
      {{"certificate-authority", "create", "--ca.overwrite"}, "unknown flag: --ca.overwrite"},
      {{"id", "create", "--identity.overwrite"}, "unknown flag: --identity.overwrite"},
  };
  for (const auto& c : cases) {
    Result r = Run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << label << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << label << "\n" << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  EXPECT_TRUE(Has(Run({"bogus"}).err, " --help' for usage.\n"));
}

TEST_F(CLITest, HandlerFailureLogsOneFatalEntry) {
  Result r =
      Run({"certificate-authority", "id", "--ca.cert-path", "missing.cert", "--log.encoding=json"},
          {{"MOXEL_LOG_NOTIME", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, R"({"L":"FATAL",)")) << r.err;
  EXPECT_TRUE(Has(r.err, R"("M":"file or directory not found error: )")) << r.err;
  EXPECT_FALSE(Has(r.err, R"("T":)"));
  // The first and last occurrence coincide only when there is exactly one. Both would also be npos
  // with none at all, which the check for the FATAL entry above rules out.
  EXPECT_EQ(r.err.find("FATAL"), r.err.rfind("FATAL"));

  // The counterpart without MOXEL_LOG_NOTIME: the "T" member is there, so its absence above comes
  // from the variable.
  Result timed =
      Run({"id", "extensions", "--identity.cert-path", "missing.cert", "--log.encoding=json"});
  EXPECT_EQ(timed.status, 1);
  EXPECT_TRUE(Has(timed.err, R"("T":")")) << timed.err;
}

TEST_F(CLITest, FatalErrorStack) {
  // args grows through the test: the JSON run adds the encoding, and the release run keeps it and
  // adds --defaults=release.
  std::vector<std::string> args = {"certificate-authority", "id", "--ca.cert-path", "missing.cert"};
  // Development defaults: the stack names the functions, demangled, with their source lines,
  // from the runner that logs the error out to the entry point, and none of the logger's own
  // frames nor the C library's start-up.
  // Source lines come from debug information, which a Release-type build leaves out.
  Result dev = Run(args);
  EXPECT_EQ(dev.status, 1);
  std::vector<std::string> parts = {
      "\nmoxel::process::ExecArgs(moxel::flags::Command&, ",
      "\nmoxel::flags::Command::Execute(std::vector<std::string> const&, "};
  if (MOXEL_TEST_DEBUG_INFO) {
    parts.insert(parts.end(), {"src/process/exec.cpp:", "src/flags/command.cpp:"});
  }
  for (const std::string& part : parts) {
    EXPECT_TRUE(Has(dev.err, part)) << part << "\n" << dev.err;
  }
  // "(+0x" is how a frame without a symbol name looks, with an offset only.
  for (const char* part : {"moxel::log::", "logger.cpp", "__libc_start", "(+0x"}) {
    EXPECT_FALSE(Has(dev.err, part)) << part << "\n" << dev.err;
  }
  // In JSON the stack is the "S" member, the same text.
  args.push_back("--log.encoding=json");
  Result json = Run(args);
  EXPECT_TRUE(Has(json.err, R"("S":")")) << json.err;
  // The doubled backslash matches the two characters \n, since a newline inside a JSON string is
  // escaped.
  EXPECT_TRUE(Has(json.err, "\\nmoxel::process::ExecArgs(moxel::flags::Command&, ")) << json.err;

  // Release defaults: one line, no stack.
  args.push_back("--defaults=release");
  Result release = Run(args);
  EXPECT_EQ(release.status, 1);
  EXPECT_EQ(std::count(release.err.begin(), release.err.end(), '\n'), 1) << release.err;
}

TEST_F(CLITest, ConfigurationFile) {
  // Not YAML: the runner fails before the command runs.
  WriteConfig(AppDir(), "log: [level\n");
  Result bad = Run({"version"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Has(bad.err, "Error: While parsing config:")) << bad.err;
  EXPECT_EQ(bad.out, "");

  // An unknown key is logged and the command still runs; --config-dir moves the file.
  fs::path conf = dir_ / "conf";
  // The broken file is still in AppDir(), so status 0 here also shows that it is not read once
  // --config-dir names another directory.
  WriteConfig(conf, "bogus-key: 1\nlog:\n  level: info\n");
  Result unknown = Run({"version", "--config-dir", conf.string()});
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "Development build\n");
  EXPECT_TRUE(Has(unknown.err, "Invalid configuration file key: bogus-key")) << unknown.err;
  EXPECT_TRUE(Has(unknown.err, "Configuration loaded from: " + (conf / "config.yaml").string()));

  // The inherited log.level: file < environment < flag, seen through an info entry.
  WriteConfig(conf, "log:\n  level: warn\n");
  std::vector<std::string> args = {"version", "--config-dir=" + conf.string()};
  // The entry is at info level, so the file's warn hides it. The environment's info then brings it
  // back, and with the environment still set, the flag's error hides it again.
  EXPECT_FALSE(Has(Run(args).err, "Configuration loaded from"));
  EXPECT_TRUE(Has(Run(args, {{"MOXEL_LOG_LEVEL", "info"}}).err, "Configuration loaded from"));
  args.push_back("--log.level=error");
  EXPECT_FALSE(Has(Run(args, {{"MOXEL_LOG_LEVEL", "info"}}).err, "Configuration loaded from"));
}

TEST_F(CLITest, DirectoryDefaults) {
  // Returns the default that the help shows for --ca.cert-path. The directory flags under test
  // come before the command words.
  auto cert_default = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"certificate-authority", "id", "--help"});
    Result r = Run(args);
    size_t at = r.out.find("--ca.cert-path string");
    // A marker instead of a failure here lets the caller's EXPECT_EQ print it beside the expected
    // path.
    if (at == std::string::npos) return std::string("<no flag>");
    size_t d = r.out.find("(default \"", at);
    size_t end = r.out.find("\")", d);
    // 10 is the length of the opening (default " so for (default "/d/x/ca.cert") the result is
    // /d/x/ca.cert.
    return r.out.substr(d + 10, end - d - 10);
  };
  EXPECT_EQ(cert_default({}), (AppDir() / "ca.cert").string());
  EXPECT_EQ(cert_default({"--identity-dir=/d/x"}), "/d/x/ca.cert");
  EXPECT_EQ(cert_default({"--identity-dir", "/d/y/"}), "/d/y/ca.cert");
  // When the flag is repeated, the first value decides the default.
  EXPECT_EQ(cert_default({"--identity-dir", "/d/1", "--identity-dir", "/d/2"}), "/d/1/ca.cert");
  // As the last word the early scan ignores it (and the parser wants its value).
  Result last = Run({"certificate-authority", "id", "--identity-dir"});
  EXPECT_EQ(last.status, 2);

  Result peer = Run({"certificate-authority", "revoke-peer", "--help"});
  // The newline straight after the type means that no default is shown for this flag.
  EXPECT_TRUE(Has(peer.out, "--revocation-dburl string\n")) << peer.out;
  EXPECT_TRUE(Has(peer.out, "--peer-ca.cert-path string"));
  Result revs = Run({"revocations", "--help", "--config-dir=/c"});
  // --config-dir moves the revocation database as well, and it counts even after --help. The three
  // slashes are the scheme's two plus the one that starts /c.
  EXPECT_TRUE(Has(revs.out, "(default \"kvfile:///c/revocations.db\")")) << revs.out;
}

TEST_F(CLITest, DefaultsChoice) {
  // A value that names no set is a bad flag value like any other, wherever it stands.
  for (std::vector<std::string> args : {std::vector<std::string>{"--defaults", "foo", "version"},
                                        {"version", "--defaults=foo"},
                                        {"create", "keeper", "--defaults", "foo"},
                                        {"--defaults", "dev", "--defaults", "foo", "version"}}) {
    // The last case has a valid value first: a bad one after it is still refused.
    Result foo = Run(args);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(foo.status, 2) << label << "\n" << foo.err;
    EXPECT_TRUE(Has(foo.err,
                    "Error: invalid argument \"foo\" for \"--defaults\" flag: "
                    "unsupported defaults value \"foo\"\nUsage:\n"))
        << label << "\n"
        << foo.err;
    EXPECT_EQ(foo.out, "") << label;
  }
  // The create case was refused before it made anything for "keeper".
  EXPECT_FALSE(fs::exists(AppDir() / "keeper"));

  Result release = Run({"create", "--help", "--defaults=release"});
  Result dev = Run({"create", "--help", "--defaults", "DEV"});
  std::string whitelist = "if true, uses peer ca whitelist checking";
  EXPECT_TRUE(Has(release.out, whitelist + " (default true)\n")) << release.out;
  // A false default is not printed, so the line ends right after the description. The upper-case
  // DEV is accepted like dev.
  EXPECT_TRUE(Has(dev.out, whitelist + "\n"));
  EXPECT_TRUE(Has(release.out, "the minimum log level to log (default info)"));
  EXPECT_TRUE(Has(dev.out, "the minimum log level to log (default debug)"));
  EXPECT_TRUE(Has(release.out, "(default \"collector.moxel.example:9000\")"));
  // Release defaults serve no debug endpoint: it shows every local user the command line.
  std::string debug_addr = "address to listen on for debug endpoints";
  EXPECT_TRUE(Has(dev.out, debug_addr + " (default \"127.0.0.1:0\")\n")) << dev.out;
  EXPECT_TRUE(Has(release.out, debug_addr + "\n")) << release.out;
}

TEST_F(CLITest, Version) {
  Result r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  // Compared whole, because stdout must carry the version line alone; log entries go to stderr.
  EXPECT_EQ(r.out, "Development build\n");
}

}  // namespace
