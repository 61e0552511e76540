// The identity-writing commands run as a user would, at a pace a user can reach: two commands
// on one identity at once, commands in quick succession, signals at random moments, and keys
// that do not belong to their certificates. Every check of the files afterwards uses Python's
// cryptography or the openssl tool, not our code.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::Outcome;
using moxel::testing::ReadFile;
using moxel::testing::RunCapturing;
using moxel::testing::ShellQuote;

constexpr char kLocked[] = "another command is working on the identity files in";

// Checks that a service directory holds one whole identity: each key belongs to its
// certificate, the leaf is signed by ca.cert and identity.cert carries ca.cert as its CA.
// Prints what is wrong and exits 1 otherwise.
const char kConsistent[] = R"(python3 -c "
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization as s
d = sys.argv[1]
pub = lambda k: k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
key = lambda p: s.load_pem_private_key(open(d + '/' + p, 'rb').read(), None)
chain = x509.load_pem_x509_certificates(open(d + '/identity.cert', 'rb').read())
ca = x509.load_pem_x509_certificates(open(d + '/ca.cert', 'rb').read())[0]
assert chain[1] == ca, 'identity.cert does not carry ca.cert'
chain[0].verify_directly_issued_by(ca)
assert pub(key('identity.key')) == pub(chain[0]), 'identity.key is not the leaf key'
assert pub(key('ca.key')) == pub(ca), 'ca.key is not the CA key'
")";

class IdentityFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path().string();
    fs::create_directories(dir_ + "/home");
    fs::create_directories(dir_ + "/conf");
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The command line that runs the binary with args in the test directory.
  std::string Command(const std::string& args) const {
    return "env -u XDG_DATA_HOME HOME=" + ShellQuote(dir_ + "/home") + " MOXEL_LOG_NOTIME=1 " +
           ShellQuote(IDENTITY_BINARY) + " " + args + " --config-dir " + ShellQuote(dir_ + "/conf");
  }

  Outcome Run(const std::string& args) { return RunCapturing(dir_, Command(args)); }

  // Starts the binary with args, its output going to <name>.out and <name>.err; the pid is
  // the binary's own.
  pid_t Start(const std::string& args, const std::string& name) {
    pid_t pid = moxel::testing::StartProgram({"/bin/sh", "-c", "exec " + Command(args)},
                                             moxel::testing::EnvironmentWith({}), dir_,
                                             moxel::testing::Stream::File(Path(name + ".out")),
                                             moxel::testing::Stream::File(Path(name + ".err")));
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Waits for a started binary; its exit status, or -1 when a signal ended it (-2: it was still
  // running after five minutes, and is killed).
  static int Wait(pid_t pid) { return moxel::testing::WaitProgram(pid, std::chrono::minutes(5)); }

  int Sh(const std::string& script) {
    return moxel::testing::RunShell("cd " + ShellQuote(dir_) + " && (" + script +
                                    ") >sh.out 2>sh.err");
  }

  // The names and contents of the files of a directory.
  static std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> m;
    if (!fs::exists(dir)) return m;
    for (const auto& e : fs::directory_iterator(dir)) m[e.path().filename()] = ReadFile(e.path());
    return m;
  }

  // The hidden files a command may leave: temporary files and lock files.
  static std::vector<std::string> Hidden(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& [name, text] : Files(dir)) {
      if (name.starts_with(".")) names.push_back(name);
    }
    return names;
  }

  // A fresh identity in ids/<service> at a low difficulty.
  void MakeIdentity(const std::string& service = "keeper") {
    Outcome o = Run("create " + service + " --identity-dir ids --difficulty 9 --concurrency 1");
    ASSERT_EQ(o.status, 0) << o.err;
  }

  moxel::testing::TempDir tmp_{"identity-files"};
  std::string dir_;
};

// While one command works on a directory (here a CA search that runs until stopped), every
// other command that would write identity files there refuses at once and writes nothing; the
// stopped search leaves nothing behind either.
TEST_F(IdentityFilesTest, OneWriterPerIdentityDirectory) {
  MakeIdentity();
  const std::string keeper = Path("ids/keeper");
  auto before = Files(keeper);
  pid_t holder = Start(
      "certificate-authority create --ca.cert-path ids/keeper/spare.cert --ca.key-path "
      "ids/keeper/spare.key --ca.difficulty 60 --ca.concurrency 1",
      "holder");
  // The search prints its first line (to standard error, off a terminal) once it holds the
  // directory.
  const std::string started = "Generating key with a minimum a difficulty of 60...";
  moxel::testing::WaitUntil(
      [&] { return ReadFile(Path("holder.err")).find(started) != std::string::npos; },
      std::chrono::seconds(60));
  ASSERT_NE(ReadFile(Path("holder.err")).find(started), std::string::npos)
      << ReadFile(Path("holder.err"));

  const std::string ca = " --ca.cert-path ids/keeper/ca.cert --ca.key-path ids/keeper/ca.key";
  const std::string id =
      " --identity.cert-path ids/keeper/identity.cert --identity.key-path ids/keeper/identity.key";
  struct Case {
    std::string name, args;
  } cases[] = {
      {"create", "create keeper --identity-dir ids --difficulty 8"},
      {"certificate-authority create",
       "certificate-authority create --ca.cert-path ids/keeper/b.cert --ca.key-path "
       "ids/keeper/b.key --ca.difficulty 8"},
      {"id create",
       "id create --identity.cert-path ids/keeper/leaf.cert --identity.key-path "
       "ids/keeper/leaf.key" +
           ca},
      {"certificate-authority revoke", "certificate-authority revoke" + ca},
      {"id revoke", "id revoke" + ca + id},
      {"authorize", "authorize keeper token --identity-dir ids --signer.address 127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(kLocked), std::string::npos) << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find("transport error"), std::string::npos) << c.name << ": " << o.err;
  }
  kill(holder, SIGINT);
  EXPECT_EQ(Wait(holder), 1);
  EXPECT_NE(ReadFile(Path("holder.err")).find("context canceled"), std::string::npos);
  EXPECT_EQ(Files(keeper), before) << "files were written, or a lock or temporary file is left";
}

// Two commands on one identity started together: one of them does the work, the other either
// refuses because the first holds the files, or runs after it; the files always form one whole
// identity. MOXEL_RACE_ROUNDS sets the rounds (a dozen or more for a manual check).
TEST_F(IdentityFilesTest, TwoCommandsAtOnce) {
  const char* env = std::getenv("MOXEL_RACE_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 3;
  struct Case {
    std::string name, args;
    bool both_may_succeed;  // when the second starts after the first has finished
  } cases[] = {
      {"create", "create keeper --identity-dir ids --difficulty 12 --concurrency 1", false},
      {"id revoke",
       "id revoke --ca.cert-path ids/keeper/ca.cert --ca.key-path ids/keeper/ca.key "
       "--identity.cert-path ids/keeper/identity.cert --identity.key-path "
       "ids/keeper/identity.key",
       true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      fs::remove_all(Path("ids"));
      if (c.name != "create") MakeIdentity();
      std::string old_key = ReadFile(Path("ids/keeper/identity.key"));
      pid_t a = Start(c.args, "a"), b = Start(c.args, "b");
      int sa = Wait(a), sb = Wait(b);
      std::string errs = ReadFile(Path("a.err")) + ReadFile(Path("b.err"));
      if (!(c.both_may_succeed && sa == 0 && sb == 0)) {
        EXPECT_EQ(std::min(sa, sb), 0) << errs;
        EXPECT_EQ(std::max(sa, sb), 1) << errs;
        EXPECT_TRUE(errs.find(kLocked) != std::string::npos ||
                    errs.find("already exists, NOT overwriting!") != std::string::npos)
            << errs;
      }
      EXPECT_EQ(Sh(std::string(kConsistent) + " ids/keeper"), 0) << ReadFile(Path("sh.err"));
      EXPECT_EQ(Hidden(Path("ids/keeper")), std::vector<std::string>{});
      if (!old_key.empty()) {
        bool kept = false;
        for (const auto& [name, text] : Files(Path("ids/keeper"))) kept = kept || text == old_key;
        EXPECT_TRUE(kept) << "the original identity key is in no file";
      }
    }
  }
}

// Revocations in quick succession: every earlier identity key and CA certificate stays in some
// file, and the CA certificate carries one revocation extension, the newest.
TEST_F(IdentityFilesTest, RepeatedRevocationsKeepEveryEarlierState) {
  MakeIdentity();
  const std::string ca = " --ca.cert-path ids/keeper/ca.cert --ca.key-path ids/keeper/ca.key";
  const std::string id =
      " --identity.cert-path ids/keeper/identity.cert --identity.key-path ids/keeper/identity.key";
  struct Case {
    std::string args, file;
  } cases[] = {
      {"id revoke" + ca + id, "identity.key"},
      {"certificate-authority revoke" + ca, "ca.cert"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> earlier;
    for (int i = 0; i < 3; i++) {
      earlier.push_back(ReadFile(Path("ids/keeper/" + c.file)));
      Outcome o = Run(c.args);
      ASSERT_EQ(o.status, 0) << c.args << ": " << o.err;
    }
    std::set<std::string> contents;
    for (const auto& [name, text] : Files(Path("ids/keeper"))) contents.insert(text);
    for (size_t i = 0; i < earlier.size(); i++) {
      EXPECT_TRUE(contents.contains(earlier[i])) << c.file << " before revocation " << i + 1;
    }
  }
  EXPECT_EQ(Sh(std::string("python3 -c \"\n"
                           "from cryptography import x509\n"
                           "c = x509.load_pem_x509_certificates(open('ids/keeper/ca.cert', "
                           "'rb').read())[0]\n"
                           "r = [e for e in c.extensions if e.oid.dotted_string == '2.999.1.2']\n"
                           "assert len(r) == 1, len(r)\n"
                           "print(r[0].value.value.hex())\" > newest.txt && "
                           "openssl x509 -in ids/keeper/ca.cert -noout -ext basicConstraints | "
                           "grep -q CA:TRUE")),
            0)
      << ReadFile(Path("sh.err"));
  // The newest revocation is the one the last command added: no earlier certificate has it.
  std::string newest = ReadFile(Path("newest.txt"));
  ASSERT_GT(newest.size(), 10u);
  for (const auto& [name, text] : Files(Path("ids/keeper"))) {
    if (!name.starts_with("ca.") || !name.ends_with(".cert") || name == "ca.cert") continue;
    std::string path = Path("ids/keeper/" + name);
    EXPECT_EQ(Sh("openssl x509 -in " + ShellQuote(path) +
                 " -noout -text | tr -d ' :\\n' | "
                 "grep -qi " +
                 newest.substr(0, newest.size() - 1)),
              1)
        << name << " already held the newest revocation";
  }
}

// SIGINT or SIGTERM at a random moment early in a command's run: the identity is the old one
// or the new one, whole, and no temporary file remains. MOXEL_SIGNAL_ROUNDS sets the rounds.
TEST_F(IdentityFilesTest, SignalsLeaveAWholeIdentity) {
  const char* env = std::getenv("MOXEL_SIGNAL_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 6;
  const std::string ca = " --ca.cert-path ids/keeper/ca.cert --ca.key-path ids/keeper/ca.key";
  const std::string id =
      " --identity.cert-path ids/keeper/identity.cert --identity.key-path ids/keeper/identity.key";
  struct Case {
    std::string name, args;
    bool fresh;  // the command makes the identity files anew
  } cases[] = {
      {"id revoke", "id revoke" + ca + id, false},
      {"id create", "id create" + ca + id, true},
  };
  std::mt19937 rng(std::random_device{}());
  MakeIdentity();
  const std::string keeper = Path("ids/keeper");
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(c.name + " signal " + std::to_string(sig) + " round " + std::to_string(round));
        if (c.fresh) {
          fs::remove(keeper + "/identity.cert");
          fs::remove(keeper + "/identity.key");
        }
        for (const auto& [name, text] : Files(keeper)) {
          if (name != "ca.cert" && name != "ca.key" && name != "identity.cert" &&
              name != "identity.key") {
            fs::remove(keeper + "/" + name);
          }
        }
        auto before = Files(keeper);
        pid_t pid = Start(c.args, "run");
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
        kill(pid, sig);
        Wait(pid);
        auto after = Files(keeper);
        EXPECT_EQ(Hidden(keeper), std::vector<std::string>{});
        bool old_state = after.contains("identity.key") == before.contains("identity.key") &&
                         after["identity.key"] == before["identity.key"] &&
                         after["identity.cert"] == before["identity.cert"];
        if (c.fresh && !before.contains("identity.key") && !after.contains("identity.key")) {
          EXPECT_FALSE(after.contains("identity.cert")) << "a certificate without its key";
          continue;
        }
        if (!old_state) {
          EXPECT_EQ(Sh(std::string(kConsistent) + " ids/keeper"), 0) << ReadFile(Path("sh.err"));
        }
      }
    }
  }
}

// A key that is not the one of its certificate is refused before anything is signed or
// written, with both files named.
TEST_F(IdentityFilesTest, ForeignKeysAreRefused) {
  MakeIdentity();
  MakeIdentity("other");
  const std::string keeper = Path("ids/keeper");
  auto before = Files(keeper);
  const std::string foreign_ca =
      " --ca.cert-path ids/keeper/ca.cert --ca.key-path ids/other/ca.key";
  const std::string id =
      " --identity.cert-path ids/keeper/identity.cert --identity.key-path ids/keeper/identity.key";
  struct Case {
    std::string name, args, key, cert;
  } cases[] = {
      {"certificate-authority revoke", "certificate-authority revoke" + foreign_ca,
       "ids/other/ca.key", "ids/keeper/ca.cert"},
      {"id create",
       "id create" + foreign_ca +
           " --identity.cert-path ids/keeper/new.cert --identity.key-path ids/keeper/new.key",
       "ids/other/ca.key", "ids/keeper/ca.cert"},
      {"id revoke", "id revoke" + foreign_ca + id, "ids/other/ca.key", "ids/keeper/ca.cert"},
      // A whole, consistent CA that did not issue the identity.
      {"id revoke with another whole CA",
       "id revoke --ca.cert-path ids/other/ca.cert --ca.key-path ids/other/ca.key" + id,
       "ids/other/ca.key", "ids/keeper/identity.cert"},
      {"id revoke with another leaf key",
       "id revoke --ca.cert-path ids/keeper/ca.cert --ca.key-path ids/keeper/ca.key "
       "--identity.cert-path ids/keeper/identity.cert --identity.key-path ids/other/identity.key",
       "ids/other/identity.key", "ids/keeper/identity.cert"},
      {"create with another parent key",
       "create child --identity-dir ids --difficulty 8 --parent-cert-path ids/keeper/ca.cert "
       "--parent-key-path ids/other/ca.key",
       "ids/other/ca.key", "ids/keeper/ca.cert"},
      {"certificate-authority create with another parent key",
       "certificate-authority create --ca.cert-path ids/keeper/child.cert --ca.key-path "
       "ids/keeper/child.key --ca.difficulty 8 --ca.parent-cert-path ids/keeper/ca.cert "
       "--ca.parent-key-path ids/other/ca.key",
       "ids/other/ca.key", "ids/keeper/ca.cert"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find("the key in \"" + c.key + "\" does not belong to the certificate in \"" +
                         c.cert + "\""),
              std::string::npos)
        << c.name << ": " << o.err;
    EXPECT_EQ(Files(keeper), before) << c.name;
    EXPECT_FALSE(fs::exists(Path("ids/child"))) << c.name;
  }
}

// What a crash of the machine may undo, traced in the system calls of a writing command: every
// file is synced before it gets its name, and every name given is followed by a sync of its
// directory before the next one, so that the order of placements is the order a crash shows.
TEST_F(IdentityFilesTest, EveryPlacementIsSyncedWithItsDirectory) {
  MakeIdentity();
  const std::string trace = Path("trace");
  // LeakSanitizer cannot run under a tracer; the sanitizer build's leak checks run elsewhere.
  Outcome o = RunCapturing(
      dir_, "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -y -qq -o " +
                ShellQuote(trace) + " -e trace=rename,renameat,renameat2,linkat,fsync,fdatasync " +
                Command("id revoke --ca.cert-path ids/keeper/ca.cert --ca.key-path "
                        "ids/keeper/ca.key --identity.cert-path ids/keeper/identity.cert "
                        "--identity.key-path ids/keeper/identity.key"));
  ASSERT_EQ(o.status, 0) << o.err;
  // rename("from", "to") = 0, renameat2(AT_FDCWD<dir>, "from", AT_FDCWD<dir>, "to", ...) = 0
  const std::regex placed(
      R"re((?:rename|renameat2?)\(.*"([^"]+)", (?:AT_FDCWD<[^>]*>, )?"([^"]+)".*\) = 0)re");
  const std::regex synced(R"re(f(?:data)?sync\(\d+<([^>]+)>\) = 0)re");
  std::set<std::string> synced_files;
  std::string pending;  // the directory whose sync is owed
  int placements = 0;
  std::istringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, synced)) {
      synced_files.insert(m[1]);
      if (m[1] == pending) pending.clear();
    } else if (std::regex_search(line, m, placed)) {
      EXPECT_EQ(pending, "") << "no directory sync before: " << line;
      const fs::path from = fs::absolute(fs::path(dir_) / std::string(m[1]));
      const fs::path to = fs::absolute(fs::path(dir_) / std::string(m[2]));
      EXPECT_TRUE(synced_files.count(from.lexically_normal().string())) << "unsynced: " << line;
      pending = to.lexically_normal().parent_path().string();
      placements++;
    }
  }
  EXPECT_EQ(pending, "") << "the last placement's directory was not synced";
  EXPECT_EQ(placements, 4) << "two backups and two new files";
}

// Temporary files that killed commands left are removed by the next command that writes the
// same file; those of a process that still runs stay.
TEST_F(IdentityFilesTest, LeftoverTemporaryFilesAreRemoved) {
  MakeIdentity();
  const std::string keeper = Path("ids/keeper");
  // A process that has ended: its pid is free, at least for the moment of this test.
  pid_t gone = Start("version", "gone");
  Wait(gone);
  const std::string mine = std::to_string(getpid());
  const std::string dead = std::to_string(gone);
  std::vector<std::string> stale = {".identity.cert." + dead + ".0.tmp",
                                    ".identity.key." + dead + ".3.tmp"};
  std::vector<std::string> live = {".identity.cert." + mine + ".1.tmp", ".identity.cert.x.tmp"};
  for (const auto& n : stale) moxel::testing::Shell("touch " + ShellQuote(keeper + "/" + n));
  for (const auto& n : live) moxel::testing::Shell("touch " + ShellQuote(keeper + "/" + n));
  Outcome o = Run(
      "id revoke --ca.cert-path ids/keeper/ca.cert --ca.key-path ids/keeper/ca.key "
      "--identity.cert-path ids/keeper/identity.cert --identity.key-path ids/keeper/identity.key");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(keeper + "/" + n)) << n;
  for (const auto& n : live) EXPECT_TRUE(fs::exists(keeper + "/" + n)) << n;
}

// Impossible requests are refused before anything starts, as usage errors.
TEST_F(IdentityFilesTest, ImpossibleDifficultiesAreRefused) {
  for (const char* d : {"256", "65546", "4294967306"}) {
    Outcome o = Run(std::string("create keeper --identity-dir ids --difficulty ") + d);
    EXPECT_EQ(o.status, 2) << d << ": " << o.err;
    EXPECT_NE(o.err.find("of --difficulty: must be at most 255"), std::string::npos)
        << d << ": " << o.err;
    EXPECT_FALSE(fs::exists(Path("ids/keeper"))) << d;
  }
}

}  // namespace
