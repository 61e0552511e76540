// The runner in a child process per case: it owns process-wide state (flags, logger, signal
// handling) and may end the process, so every run gets a fresh copy of the test binary's state.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/bind.h"
#include "process/exec.h"
#include "process/settings.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::process {
namespace {

namespace fs = std::filesystem;

// A group of settings. visit hands the visitor a name, the storage and a tag text for its field.
// Inside Record's CA the field is reached as ca.cert-path in the file, --ca.cert-path on the
// command line and MOXEL_CA_CERT_PATH in the environment. $IDENTITYDIR in the default is replaced
// by the directory given to Bind: "/id" makes it "/id/ca.cert".
struct Files {
  std::string CertPath;
  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath, R"(default:"$IDENTITYDIR/ca.cert" help:"cert")");
  }
};

// The settings bound to the "show" command. The tests use Count to see a default survive and
// Overwrite to see a value taken from the file.
struct Record {
  Files CA;
  unsigned Count = 0;
  bool Overwrite = false;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
    v("Count", Count, R"(default:"4" help:"count")");
    v("Overwrite", Overwrite, R"(default:"false" setup:"true")");
  }
};

// What one run left behind. The child shares no memory with the test after the fork, so everything
// but the status travels through files. An empty result is how the tests see that the handler
// never ran.
struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
  std::string log;
  std::string result;
  std::string tags;  // the items of --tags, one per line
};

class RunnerTest : public ::testing::Test {
 protected:
  // This directory is the default of --config-dir in the tree that Exec builds.
  void SetUp() override { fs::create_directories(dir_ / "conf"); }

  // Replaces the whole file; an empty text leaves an empty file, not an absent one.
  void WriteConfig(const std::string& yaml) {
    std::ofstream(dir_ / "conf" / "config.yaml") << yaml;
  }

  // Runs `args` on a small tree in a child with the environment `env`. The "show" handler
  // writes the resolved settings to the result file; `body` may add behaviour to it.
  Outcome Exec(const flags::Args& args, const std::map<std::string, std::string>& env = {},
               std::function<Error(flags::Command&)> body = nullptr) {
    fs::path out = dir_ / "stdout", err = dir_ / "stderr", result = dir_ / "result";
    fs::remove(result);
    fs::remove(dir_ / "tags");
    Outcome r;
    r.status = testing::InChild([&] {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::setenv("MOXEL_LOG_NOTIME", "1", 1);
      ::setenv("MOXEL_LOG_CALLER", "false", 1);
      ::setenv("MOXEL_LOG_STACK", "false", 1);
      ::setenv("MOXEL_LOG_OUTPUT", (dir_ / "log").c_str(), 1);
      static flags::Command root("tool", "Tool");
      static flags::Command show("show", "Show", flags::AnyArgs());
      static std::string conf_dir;
      static std::vector<std::string> tags;
      static Record rec;
      show.annotations["type"] = "setup";
      root.AddCommand(show);
      root.PersistentFlags().Var(&conf_dir, "config-dir", (dir_ / "conf").string(), "conf");
      root.PersistentFlags().Var(&tags, "tags", std::vector<std::string>{}, "tags");
      Bind(show, rec, {config::DevDefaults(true), config::IdentityDir("/id")});
      show.run = [&](flags::Command& cmd, const flags::Args&) -> Error {
        std::ofstream(result) << rec.CA.CertPath << "|" << rec.Count << "|" << rec.Overwrite << "|"
                              << log::LevelText(Settings().log_level.level);
        std::ofstream t(dir_ / "tags");
        for (const std::string& tag : tags) t << tag << "\n";
        return body ? body(cmd) : Error();
      };
      std::ofstream o(out), e(err);
      int rc = ExecArgs(root, args, o, e);
      o.close();
      e.close();
      return rc;
    });
    r.out = testing::ReadFile(out);
    r.err = testing::ReadFile(err);
    r.result = testing::ReadFile(result);
    r.tags = testing::ReadFile(dir_ / "tags");
    if (fs::exists(dir_ / "log")) r.log = testing::ReadFile(dir_ / "log");
    return r;
  }

  // The same file that Exec names in MOXEL_LOG_OUTPUT, given as a flag.
  std::string LogFlag() { return "--log.output=" + (dir_ / "log").string(); }

  testing::TempDir dir_{"runner"};
};

TEST_F(RunnerTest, ResolutionOrderFileEnvFlag) {
  // Each source supplies its own value, so the outcome names the winner: the flag beats the
  // environment, which beats the file, which beats the default.
  struct Case {
    bool file, env, flag;
    std::string cert, level;
  } cases[] = {
      {false, false, false, "/id/ca.cert", "debug"}, {true, false, false, "/file/ca.cert", "warn"},
      {true, true, false, "/env/ca.cert", "error"},  {true, true, true, "/flag/ca.cert", "info"},
      {false, true, false, "/env/ca.cert", "error"}, {true, false, true, "/flag/ca.cert", "info"},
  };
  for (const auto& c : cases) {
    // Drops the file of the row before; removing a file that does not exist is no error.
    fs::remove(dir_ / "conf" / "config.yaml");
    if (c.file) WriteConfig("ca:\n  cert-path: /file/ca.cert\nlog:\n  level: warn\n");
    std::map<std::string, std::string> env;
    // The variable name is the key in capitals after MOXEL_, with dots and dashes turned into
    // underscores: log.level becomes MOXEL_LOG_LEVEL.
    if (c.env) env = {{"MOXEL_CA_CERT_PATH", "/env/ca.cert"}, {"MOXEL_LOG_LEVEL", "error"}};
    flags::Args args = {"show"};
    // Covers both spellings of a flag, the value as the next argument and after "=".
    if (c.flag) args.insert(args.end(), {"--ca.cert-path", "/flag/ca.cert", "--log.level=info"});
    Outcome r = Exec(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // No source sets Count or Overwrite, so the middle stays "4|0" in every row.
    EXPECT_EQ(r.result, c.cert + "|4|0|" + c.level) << c.file << c.env << c.flag;
  }
}

// A list flag outside the records keeps the command line's items as given, and takes a list from
// the file item by item (an item may hold a comma) or a text from the environment as the
// command line would.
TEST_F(RunnerTest, ListFlagOutsideTheRecordsKeepsItsItems) {
  // The rows differ in how a comma is read: "a,b" on the command line makes two items, "x,y" in
  // the file stays one. Where two sources give a list, the stronger one replaces the other and
  // nothing is merged: f is gone from the results.
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    flags::Args args;
    std::string want;
  } cases[] = {
      {"command line", "", {}, {"--tags", "a,b", "--tags=c"}, "a\nb\nc\n"},
      {"file", "tags: [\"x,y\", z]\n", {}, {}, "x,y\nz\n"},
      {"environment", "tags: [f]\n", {{"MOXEL_TAGS", "e1,e2"}}, {}, "e1\ne2\n"},
      {"command line over file", "tags: [f]\n", {}, {"--tags=a"}, "a\n"},
      {"default", "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    WriteConfig(c.yaml);
    flags::Args args = {"show"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(args, c.env);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.tags, c.want) << c.name;
  }
}

// config.yaml is read whole, so it has an upper size.
TEST_F(RunnerTest, OversizedConfigFileIsRefused) {
  // The text is valid YAML, one known key followed by comment lines, so its size is the only
  // ground for refusal. The loop ends just past 5 MiB, above the 4194304 bytes that the error
  // names.
  std::string yaml = "count: 7\n";
  while (yaml.size() <= (5u << 20)) yaml += "# " + std::string(1000, 'x') + "\n";
  WriteConfig(yaml);
  Outcome r = Exec({"show"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the text
  // begins with this.
  EXPECT_EQ(r.err.rfind("Error: read " + (dir_ / "conf" / "config.yaml").string() +
                            ": file is larger than 4194304 bytes\n",
                        0),
            0u)
      << r.err.substr(0, 200);
  EXPECT_EQ(r.result, "");
}

TEST_F(RunnerTest, FileKeysUnknownBrokenLegacyAndSetupOnly) {
  // A value that does not convert stops the command, naming the key and the file.
  WriteConfig("count: lots\n");
  Outcome r = Exec({"show", LogFlag()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid value \"lots\" of key \"count\" of "), std::string::npos) << r.err;
  EXPECT_EQ(r.result, "");

  WriteConfig("overwrite: yes\nnot-a-key: 1\ncoordinator-addr: x:1\nCA:\n  Cert-Path: /p\n");
  fs::remove(dir_ / "log");
  r = Exec({"show", LogFlag()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.result, "/p|4|1|debug");
  std::string conf = fs::canonical(dir_ / "conf" / "config.yaml").string();
  EXPECT_NE(r.log.find("INFO\tConfiguration loaded from: " + conf + "\n"), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("Invalid configuration file key: not-a-key\n"), std::string::npos);
  EXPECT_NE(r.log.find("Invalid configuration file key: client.coordinator-addr\n"),
            std::string::npos);
  EXPECT_EQ(r.log.find("coordinator-addr\n"), r.log.find("client.coordinator-addr\n") + 7);

  // A key that is not text is reported as it is written.
  WriteConfig("? [a, b]\n: c\n");
  fs::remove(dir_ / "log");
  r = Exec({"show", LogFlag()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.log.find("Invalid configuration file key: [a, b]\n"), std::string::npos) << r.log;

  // An empty or comment-only file has no keys to report.
  for (const char* empty : {"", "# nothing yet\n"}) {
    WriteConfig(empty);
    fs::remove(dir_ / "log");
    r = Exec({"show", LogFlag()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.log.find("Invalid configuration file"), std::string::npos) << r.log;
  }
}

TEST_F(RunnerTest, PreparationFailuresExitOne) {
  WriteConfig("ca: [unclosed\n");
  Outcome bad_yaml = Exec({"show"});
  EXPECT_EQ(bad_yaml.status, 1);
  EXPECT_EQ(bad_yaml.err.rfind("Error: While parsing config:", 0), 0u) << bad_yaml.err;
  EXPECT_NE(bad_yaml.err.find("Usage:"), std::string::npos);
  EXPECT_EQ(bad_yaml.result, "");

  WriteConfig("- a list\n");
  EXPECT_EQ(Exec({"show"}).status, 1);

  // An alias of itself nests without end, and aliases of aliases grow without bound: both are
  // refused, not followed.
  for (const char* yaml :
       {"ca: &x\n  cert-path: *x\n", "a: &x [*x]\n",
        "a: &a [1,1,1,1,1,1,1,1,1,1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
        "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
        "e: [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"}) {
    WriteConfig(yaml);
    Outcome looped = Exec({"show"});
    EXPECT_EQ(looped.status, 1) << yaml;
    EXPECT_NE(looped.err.find("nested too deeply or too large"), std::string::npos)
        << yaml << looped.err;
  }

  // A config.yaml that cannot be read (here a directory) is an error, not a crash.
  fs::remove(dir_ / "conf" / "config.yaml");
  fs::create_directory(dir_ / "conf" / "config.yaml");
  Outcome unreadable = Exec({"show"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err.rfind("Error: read " + (dir_ / "conf").string(), 0), 0u)
      << unreadable.err;
  EXPECT_NE(unreadable.err.find("config.yaml: Is a directory"), std::string::npos)
      << unreadable.err;
  EXPECT_EQ(unreadable.result, "");

  fs::remove(dir_ / "conf" / "config.yaml");
  // A log that cannot be made fails the preparation; an encoding that is none of the words the
  // setting takes is a usage error already.
  Outcome bad_log = Exec({"show", "--log.output", (dir_ / "no" / "such" / "log.txt").string()});
  EXPECT_EQ(bad_log.status, 1) << bad_log.err;
  EXPECT_EQ(bad_log.result, "");
  Outcome bad_encoding = Exec({"show", "--log.encoding=xml"});
  EXPECT_EQ(bad_encoding.status, 2);
  EXPECT_NE(bad_encoding.err.find("Error: invalid value \"xml\" of --log.encoding: one of "
                                  "console, json"),
            std::string::npos)
      << bad_encoding.err;

  Outcome bad_trace =
      Exec({"show", "--debug.trace-out", (dir_ / "no" / "such" / "t.svg").string()});
  EXPECT_EQ(bad_trace.status, 1);
  EXPECT_EQ(bad_trace.result, "");
}

TEST_F(RunnerTest, HandlerErrorLogsOneFatalEntryAndExitsOne) {
  Outcome r = Exec({"show", LogFlag(), "--log.encoding=json", "--log.stack=false"}, {},
                   [](flags::Command&) { return Error::Msg("it broke"); });
  EXPECT_EQ(r.status, 1);
  // A handler's error goes to the log alone; stderr gets neither the message nor a usage text.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.log.find(R"({"L":"FATAL",)"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(R"("M":"it broke"})"), std::string::npos) << r.log;
  // The first and the last match are the same one, so there is a single fatal entry.
  EXPECT_EQ(r.log.find("FATAL"), r.log.rfind("FATAL"));
}

TEST_F(RunnerTest, TraceFileIsWritten) {
  fs::path trace = dir_ / "trace.svg";
  Outcome r = Exec({"show", "--debug.trace-out=" + trace.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string svg = testing::ReadFile(trace);
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("root"), std::string::npos);

  // Set from the environment or the file, the trace covers the whole run just the same.
  fs::remove(trace);
  // The file was removed, so finding it again shows that this run wrote it. The variable exists in
  // this child only and does not reach the next run.
  r = Exec({"show"}, {{"MOXEL_DEBUG_TRACE_OUT", trace.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testing::ReadFile(trace).find("root"), std::string::npos);
  fs::remove(trace);
  WriteConfig("debug:\n  trace-out: " + trace.string() + "\n");
  r = Exec({"show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testing::ReadFile(trace).find("root"), std::string::npos);
}

TEST_F(RunnerTest, FirstSignalCancelsSecondEndsProcess) {
  // The handler signals its own process and then waits for its context to be cancelled. The ten
  // seconds are an upper bound, not the expected time.
  auto once = [](flags::Command& cmd) -> Error {
    Context ctx = Ctx(cmd);
    ::kill(::getpid(), SIGINT);
    ctx.Wait(std::chrono::seconds(10));
    return ctx.Err();  // "context canceled" becomes the fatal entry
  };
  Outcome r = Exec({"show", LogFlag()}, {}, once);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("INFO\tGot a signal from the OS: \"interrupt\"\n"), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("FATAL\tcontext canceled"), std::string::npos) << r.log;

  auto twice = [](flags::Command& cmd) -> Error {
    Context ctx = Ctx(cmd);
    ::kill(::getpid(), SIGTERM);
    // The second signal may go out only after the first was handled: two pending signals of the
    // same kind merge into one, and the process would see a single SIGTERM.
    ctx.Wait(std::chrono::seconds(10));
    ::kill(::getpid(), SIGTERM);
    ::sleep(10);
    // Reached only if the second signal did not end the process; the run then exits instead of
    // dying by the signal, and the status check fails.
    return Error::Msg("still running");
  };
  Outcome killed = Exec({"show", LogFlag()}, {}, twice);
  // Negative, so the process died from the signal itself and did not exit with a code of its own.
  EXPECT_EQ(killed.status, -SIGTERM);
  EXPECT_NE(killed.log.find("Got a signal from the OS: \"terminated\""), std::string::npos);
}

TEST_F(RunnerTest, UsageErrorsExitTwoHelpExitsZero) {
  // The last row has no arguments at all: the bare root command prints its help and counts as
  // success.
  struct Case {
    flags::Args args;
    int status;
  } cases[] = {{{"show", "--bogus"}, 2}, {{"nope"}, 2},       {{"show", "--count=x"}, 2},
               {{"--help"}, 0},          {{"show", "-h"}, 0}, {{}, 0}};
  for (const auto& c : cases) {
    Outcome r = Exec(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    // A usage error is reported on stderr, while requested help goes to stdout.
    if (c.status == 2) {
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    } else {
      EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace moxel::process
