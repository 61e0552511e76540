// The command line as an operator types it: argument counts, service names, settings from every
// source, key modes, the kinds of file read and the messages given. Each case runs the built
// binary as a process in a scratch directory and compares the whole file tree before and after
// where nothing may be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::Outcome;
using moxel::testing::ReadFile;
using moxel::testing::RunProgram;
using moxel::testing::TempDir;
using moxel::testing::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

unsigned Mode(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Path("home"));
    Outcome o = Run({"create", "keeper", "--difficulty", "1", "--concurrency", "1"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  fs::path Path(const std::string& rel) const { return dir_.path() / rel; }
  fs::path Keeper(const std::string& file) const { return Path("ids/keeper/" + file); }
  void Put(const std::string& rel, std::string_view text) const {
    fs::create_directories(Path(rel).parent_path());
    WriteFile(Path(rel), text);
  }

  // Runs the binary in the scratch directory, with identities below ids/ and settings in conf/
  // unless the arguments say otherwise; `env` adds variables to a small environment.
  Outcome Run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
              std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(IDENTITY_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--identity-dir=ids");
    argv.push_back("--config-dir=conf");
    std::vector<std::string> env_text = {"HOME=" + Path("home").string(), "PATH=/usr/bin:/bin",
                                         "TZ=UTC"};
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    return RunProgram(argv, env_text, dir_.path());
  }

  // Every entry below the scratch directory: kind, mode and, for a regular file, a digest of its
  // bytes.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string rel = fs::relative(e.path(), dir_.path()).string();
      auto st = e.symlink_status();
      std::string entry =
          std::to_string(static_cast<int>(st.type())) + " " + std::to_string(Mode(e.path())) + " ";
      if (st.type() == fs::file_type::regular) {
        entry += std::to_string(std::hash<std::string>{}(ReadFile(e.path())));
      }
      out[rel] = entry;
    }
    return out;
  }

  TempDir dir_{"surface"};
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string config;  // config.yaml's text in conf/, when not empty
  std::vector<std::string> want;
};

// Usage errors: status 2, said on standard error, before anything is read, searched or written.
TEST_F(SurfaceTest, UsageErrorsChangeNothing) {
  const std::vector<std::string> quick = {"--difficulty", "1", "--concurrency", "1"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      // Positional arguments.
      {"ca create with a service",
       {"certificate-authority", "create", "keeper", "--ca.difficulty", "1"},
       {},
       "",
       {"no service name", "--ca.cert-path and --ca.key-path"}},
      {"batch-generate with a word",
       {"batch-generate", "extra", "--count", "1", "--min-difficulty", "0", "--screen=false"},
       {},
       "",
       {"--output-dir"}},
      {"id revoke with a service",
       {"id", "revoke", "keeper"},
       {},
       "",
       {"--ca.cert-path, --ca.key-path, --identity.cert-path and --identity.key-path"}},
      {"ca id with a service",
       {"certificate-authority", "id", "keeper"},
       {},
       "",
       {"--ca.cert-path"}},
      {"version with a word", {"version", "extra"}, {}, "", {"accepts"}},
      {"mistyped ca subcommand",
       {"certificate-authority", "revok"},
       {},
       "",
       {"unknown command \"revok\""}},
      {"mistyped id subcommand", {"id", "creat"}, {}, "", {"unknown command \"creat\""}},
      {"id extensions with two", {"id", "extensions", "keeper", "more"}, {}, "", {"at most 1"}},
      {"revoke-peer without the peer path",
       {"certificate-authority", "revoke-peer", "keeper"},
       {},
       "",
       {"revoked CA certificate"}},
      {"revoke-peer with no peer at all",
       {"certificate-authority", "revoke-peer", "--revocation-dburl", "kvfile://r.db"},
       {},
       "",
       {"--peer-ca.cert-path"}},
      // Service names.
      {"service above the identity dir",
       with({"create", "../escape"}, quick),
       {},
       "",
       {"invalid service name \"../escape\""}},
      {"empty service", with({"create", ""}, quick), {}, "", {"invalid service name \"\""}},
      {"dot service", with({"create", "."}, quick), {}, "", {"invalid service name"}},
      {"dot-dot service", with({"create", ".."}, quick), {}, "", {"invalid service name"}},
      {"nested service", with({"create", "a/b"}, quick), {}, "", {"invalid service name"}},
      {"control character",
       with({"create", "a\nb"}, quick),
       {},
       "",
       {"invalid service name \"a\\nb\""}},
      {"revocations of a path", {"revocations", "../conf"}, {}, "", {"invalid service name"}},
      {"ca extensions of a path",
       {"certificate-authority", "extensions", "/etc"},
       {},
       "",
       {"invalid service name"}},
      {"authorize a path", {"authorize", "../keeper", "token"}, {}, "", {"invalid service name"}},
      // Settings from the file and the environment.
      {"file value that is no number",
       with({"create", "other"}, {"--concurrency", "1"}),
       {},
       "difficulty: abc\n",
       {"invalid value \"abc\" of key \"difficulty\"", "config.yaml"}},
      {"variable that is no number",
       with({"create", "other"}, {"--concurrency", "1"}),
       {{"MOXEL_DIFFICULTY", "abc"}},
       "",
       {"invalid value \"abc\" of MOXEL_DIFFICULTY: not a valid uint64"}},
      {"negative variable",
       with({"create", "other"}, {"--concurrency", "1"}),
       {{"MOXEL_DIFFICULTY", "-5"}},
       "",
       {"invalid value \"-5\" of MOXEL_DIFFICULTY"}},
      {"defaults variable",
       {"version"},
       {{"MOXEL_DEFAULTS", "bogus"}},
       "",
       {"invalid value \"bogus\" of MOXEL_DEFAULTS: unsupported defaults value"}},
      // Settings that take one of a few words take no other.
      {"log encoding on the command line",
       {"version", "--log.encoding", "bogus"},
       {},
       "",
       {"invalid value \"bogus\" of --log.encoding: one of console, json"}},
      {"log level variable",
       {"version"},
       {{"MOXEL_LOG_LEVEL", "loud"}},
       "",
       {"invalid value \"loud\" of MOXEL_LOG_LEVEL"}},
      {"log encoding in the file",
       {"version"},
       {},
       "log:\n  encoding: yaml\n",
       {"invalid value \"yaml\" of key \"log.encoding\"", "one of console, json"}},
      {"file concurrency out of range",
       {"certificate-authority", "create", "--ca.difficulty", "1"},
       {},
       "ca:\n  concurrency: 100000\n",
       {"invalid value \"100000\" of key \"ca.concurrency\""}},
      // Ranges.
      {"difficulty above 255",
       with({"create", "other"}, {"--difficulty", "300"}),
       {},
       "",
       {"--difficulty"}},
      {"too many workers",
       with({"create", "other"}, {"--concurrency", "100000"}),
       {},
       "",
       {"--concurrency"}},
      {"no batch worker",
       {"batch-generate", "--concurrency", "0", "--count", "1", "--screen=false"},
       {},
       "",
       {"--concurrency"}},
      {"negative batch workers",
       {"batch-generate", "--concurrency", "-1", "--count", "1", "--screen=false"},
       {},
       "",
       {"--concurrency"}},
      {"negative CA timeout",
       {"certificate-authority", "create", "--ca.timeout=-1s", "--ca.difficulty", "1"},
       {},
       "",
       {"--ca.timeout"}},
      {"overflowing duration",
       {"batch-generate", "--duration", "9999999999999h", "--count", "1", "--screen=false"},
       {},
       "",
       {"--duration"}},
      // Found before the version check, which would otherwise wait for a server that is not there.
      {"range before the version check",
       {"create", "other", "--difficulty", "300", "--defaults", "release",
        "--version.server-address", "https://127.0.0.1:1/"},
       {},
       "",
       {"--difficulty"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(Path("conf"));
    if (!c.config.empty()) Put("conf/config.yaml", c.config);
    auto before = Tree();
    Outcome o = Run(c.args, c.env);
    EXPECT_EQ(o.status, 2) << c.name << "\n" << o.out << o.err;
    EXPECT_TRUE(Has(o.err, "Error: ")) << c.name << "\n" << o.err;
    for (const std::string& w : c.want)
      EXPECT_TRUE(Has(o.err, w)) << c.name << ": " << w << "\n" << o.err;
    EXPECT_FALSE(Has(o.err, "FATAL")) << c.name << "\n" << o.err;
    EXPECT_FALSE(Has(o.err, "periodic version check")) << c.name << "\n" << o.err;
    EXPECT_EQ(Tree(), before) << c.name;
  }
}

// Commands that must refuse after looking at the files: status 1, the reason, no file changed.
TEST_F(SurfaceTest, RefusalsWriteNothing) {
  // A CA signed by a parent (this one by keeper's CA) cannot be revoked.
  Outcome o =
      Run({"certificate-authority", "create", "--ca.difficulty", "1", "--ca.concurrency", "1",
           "--ca.cert-path", "child/ca.cert", "--ca.key-path", "child/ca.key",
           "--ca.parent-cert-path", Keeper("ca.cert"), "--ca.parent-key-path", Keeper("ca.key")});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(::mkfifo(Keeper("fifo").c_str(), 0600), 0);
  Put("ids/keeper/big.cert", std::string(5 << 20, 'x'));

  const std::vector<Case> cases = {
      {"own CA as peer",
       {"certificate-authority", "revoke-peer", "keeper", Keeper("ca.cert")},
       {},
       "",
       {"the local CA's own key"}},
      {"own CA as peer through the flag",
       {"certificate-authority", "revoke-peer", "--ca.cert-path", Keeper("ca.cert"),
        "--ca.key-path", Keeper("ca.key"), "--peer-ca.cert-path", Keeper("ca.cert"),
        "--revocation-dburl", "kvfile://conf/r.db"},
       {},
       "",
       {"the local CA's own key"}},
      {"revoke of a CA with a parent",
       {"certificate-authority", "revoke", "--ca.cert-path", "child/ca.cert", "--ca.key-path",
        "child/ca.key"},
       {},
       "",
       {"parent certificate's private key"}},
      {"FIFO as the identity key",
       {"id", "revoke", "--ca.cert-path", Keeper("ca.cert"), "--ca.key-path", Keeper("ca.key"),
        "--identity.cert-path", Keeper("identity.cert"), "--identity.key-path", Keeper("fifo")},
       {},
       "",
       {"not a regular file"}},
      {"FIFO as the CA certificate",
       {"certificate-authority", "id", "--ca.cert-path", Keeper("fifo")},
       {},
       "",
       {"not a regular file"}},
      {"IPv6 address of a Redis server",
       {"revocations", "--revocation-dburl", "redis://[::1]:1?db=0"},
       {},
       "",
       {"dial [::1]:1: "}},
      {"file above the size limit",
       {"certificate-authority", "id", "--ca.cert-path", Keeper("big.cert")},
       {},
       "",
       {"file is larger than"}},
  };
  for (const Case& c : cases) {
    auto before = Tree();
    // A read that blocks is ended by the timeout (status 124, or 137 when it had to be killed).
    Outcome out = Run(c.args, c.env, {"/usr/bin/timeout", "-k", "10", "60"});
    EXPECT_EQ(out.status, 1) << c.name << "\n" << out.err;
    for (const std::string& w : c.want)
      EXPECT_TRUE(Has(out.err, w)) << c.name << ": " << w << "\n" << out.err;
    EXPECT_FALSE(Has(out.err, "not found")) << c.name << "\n" << out.err;
    EXPECT_EQ(Tree(), before) << c.name;
  }

  // A FIFO as config.yaml is refused as well, at once.
  fs::create_directories(Path("conf"));
  ASSERT_EQ(::mkfifo(Path("conf/config.yaml").c_str(), 0600), 0);
  o = Run({"certificate-authority", "id", "--ca.cert-path", Keeper("ca.cert")}, {},
          {"/usr/bin/timeout", "-k", "10", "60"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(Has(o.err, "not a regular file")) << o.err;
}

// Private keys are 0600 and their directories 0700 however they come to be written.
TEST_F(SurfaceTest, KeysArePrivateWheneverWritten) {
  EXPECT_EQ(Mode(Path("ids/keeper")), 0700u);
  EXPECT_EQ(Mode(Keeper("ca.cert")), 0644u);
  fs::permissions(Keeper("identity.key"), fs::perms(0644));
  fs::permissions(Keeper("identity.cert"), fs::perms(0664));
  Outcome o = Run({"id", "revoke", "--ca.cert-path", Keeper("ca.cert"), "--ca.key-path",
                   Keeper("ca.key"), "--identity.cert-path", Keeper("identity.cert"),
                   "--identity.key-path", Keeper("identity.key")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Mode(Keeper("identity.key")), 0600u);
  EXPECT_EQ(Mode(Keeper("identity.cert")), 0664u);

  o = Run({"certificate-authority", "create", "--ca.difficulty", "1", "--ca.concurrency", "1",
           "--ca.cert-path", "fresh/ca.cert", "--ca.key-path", "fresh/ca.key"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Mode(Path("fresh")), 0700u);
}

// Commands that read certificates only run without the private keys.
TEST_F(SurfaceTest, ExtensionsNeedNoKey) {
  fs::rename(Keeper("ca.key"), Path("ca.key.safe"));
  fs::rename(Keeper("identity.key"), Path("identity.key.safe"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"certificate-authority", "extensions", "keeper"},
           {"certificate-authority", "extensions", "--ca.cert-path", Keeper("ca.cert")},
           {"id", "extensions", "keeper"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0) << args[0] << " " << args[1] << "\n" << o.err;
    EXPECT_TRUE(o.out.starts_with("Cert hash: ")) << o.out;
  }
}

// An empty value in the file is no value: the default applies, not zero; other commands' keys
// in the file are no error.
TEST_F(SurfaceTest, EmptySettingsAreUnset) {
  Put("conf/config.yaml", "ca:\n  difficulty: ~\n  concurrency:\nsigner:\n  address: x\n");
  Outcome o = Run({"certificate-authority", "create", "--ca.cert-path", "d/ca.cert",
                   "--ca.key-path", "d/ca.key"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Off a terminal the progress, this line among it, goes to standard error.
  EXPECT_TRUE(Has(o.err, "minimum a difficulty of 30")) << o.err;
  o = Run({"certificate-authority", "id", "--ca.cert-path", "d/ca.cert"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto at = o.out.find("difficulty:\t\t");
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_GE(std::stoi(o.out.substr(at + 13)), 30) << o.out;
}

// Where a file is to be created, anything already at the path stops the command before the
// search: a symbolic link to nowhere too.
TEST_F(SurfaceTest, DanglingLinkIsAnExistingFile) {
  fs::create_directories(Path("ids/other"));
  fs::create_symlink("nowhere", Path("ids/other/identity.key"));
  auto before = Tree();
  Outcome o = Run({"create", "other", "--difficulty", "1", "--concurrency", "1"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(Has(o.err, "Identity certificate and/or key already exists")) << o.err;
  EXPECT_FALSE(Has(o.out, "Generated")) << o.out;
  EXPECT_EQ(Tree(), before);
}

// A legal file name near the 255-byte limit leaves no room for a longer temporary name.
TEST_F(SurfaceTest, LongFileNamesAreWritten) {
  const std::string name(250, 'n');
  Outcome o =
      Run({"certificate-authority", "create", "--ca.difficulty", "1", "--ca.concurrency", "1",
           "--ca.cert-path", "long/" + name, "--ca.key-path", "long/" + name.substr(0, 249)});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_regular_file(Path("long/" + name)));
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("long")), fs::directory_iterator()), 2);
}

// Without /proc (a chroot, a sandbox) the command line is still the one given.
TEST_F(SurfaceTest, RunsWithoutProc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime reads its options and threads from /proc";
#endif
  if (::geteuid() != 0 || moxel::testing::RunShell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs a mount namespace of its own";
  }
  const std::vector<std::string> no_proc = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"", "sh"};
  Outcome o = Run({"create", "sandboxed", "--difficulty", "1", "--concurrency", "1"}, {}, no_proc);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(fs::is_regular_file(Path("ids/sandboxed/identity.key"))) << o.out << o.err;
  o = Run({"version", "extra"}, {}, no_proc);
  EXPECT_EQ(o.status, 2) << o.out << o.err;
}

}  // namespace
