// The creation and extension commands run as a user would: the built binary in a temporary
// directory with a temporary HOME; results checked with the openssl tool and Python.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "identity/config.h"
#include "identity/records.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

using moxel::testing::EnvironmentWith;
using moxel::testing::Outcome;
using moxel::testing::ReadFile;
using moxel::testing::RunCapturing;
using moxel::testing::ShellQuote;
using moxel::testing::StartProgram;
using moxel::testing::Stream;
using moxel::testing::WaitProgram;
using moxel::testing::WaitUntil;

class CreateTest : public ::testing::Test {
 protected:
  // conf starts out empty, so the built-in defaults hold until a test writes conf/config.yaml.
  void SetUp() override {
    fs::create_directories(dir_ + "/home");
    fs::create_directories(dir_ + "/conf");
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the binary with the arguments (given to the shell as they stand) in the directory,
  // with the environment variables `env` ("NAME=value ..." as the shell reads them) added.
  Outcome Run(const std::string& args, const std::string& env = "") {
    return RunCapturing(dir_, "env -u XDG_DATA_HOME HOME=" + ShellQuote(dir_ + "/home") +
                                  " MOXEL_LOG_NOTIME=1 " + env + " " + ShellQuote(IDENTITY_BINARY) +
                                  " " + args + " --config-dir " + ShellQuote(dir_ + "/conf"));
  }

  // The same with a terminal as standard output; what the terminal showed is the outcome's out.
  Outcome RunOnTerminal(const std::string& args) {
    return Run(args, "python3 -c " + ShellQuote(kOnTerminal) + " ");
  }

  // Runs its arguments with a new terminal (raw: no newline translation) as standard output,
  // standard error left as it is, and prints what the terminal received.
  static constexpr const char* kOnTerminal =
      "import os, pty, subprocess, sys, tty\n"
      "m, s = pty.openpty()\n"
      "tty.setraw(s)\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=s)\n"
      "os.close(s)\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(m, 65536)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk:\n"
      "        break\n"
      "    out += chunk\n"
      "sys.stdout.buffer.write(out)\n"
      "sys.exit(p.wait())\n";

  // The captured text keeps its final newline; callers that compare it with other output strip it
  // first.
  int Sh(const std::string& script, std::string* out = nullptr) {
    Outcome o = RunCapturing(dir_, script);
    if (out != nullptr) *out = o.out;
    return o.status;
  }

  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // path that cannot be read by stat gives 0, which matches none of the modes the tests expect, so
  // a missing file fails the comparison.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  moxel::testing::TempDir tmp_{"identity-create"};
  // Initialised from tmp_, so it must stay declared after it: members are built in order of
  // declaration.
  std::string dir_ = tmp_.path().string();
};

// Difficulty of the node ID of a CA certificate, computed from the openssl tool's digests.
std::string DifficultyOf(const std::string& cert) {
  return "openssl x509 -in " + cert +
         " -pubkey -noout | openssl pkey -pubin -outform DER | "
         "openssl dgst -sha256 -binary | openssl dgst -sha256 -binary | python3 -c \"import sys\n"
         "h = sys.stdin.buffer.read()[:31]\n"
         "n = int.from_bytes(h, 'big')\n"
         "print(8 + ((n & -n).bit_length() - 1))\"";
}
const std::string kDifficulty = DifficultyOf("ids/keeper/ca.cert");

// The status lines in a search's progress, in order: the count, and the best difficulty.
std::vector<std::pair<uint64_t, int>> StatusLines(const std::string& text) {
  static const std::regex status("Generated ([0-9]+) keys; best difficulty so far: ([0-9]+)");
  std::vector<std::pair<uint64_t, int>> out;
  for (std::sregex_iterator it(text.begin(), text.end(), status), end; it != end; ++it) {
    out.emplace_back(std::stoull((*it)[1]), std::stoi((*it)[2]));
  }
  return out;
}

TEST_F(CreateTest, CreateServiceWritesAFullIdentityOnce) {
  Outcome o = Run("create keeper --identity-dir ids --difficulty 12 --concurrency 2");
  ASSERT_EQ(o.status, 0) << o.err;
  // Not on a terminal: standard output holds the results alone, the progress goes to standard
  // error as whole lines.
  EXPECT_EQ(o.out,
            "Unsigned identity is located in \"ids/keeper\"\n"
            "Please *move* CA key to secure storage - it is only needed for identity management!\n"
            "\tids/keeper/ca.key\n");
  // The log shares standard error; the progress lines are whole among its lines.
  const size_t head = o.err.find("Generating key with a minimum a difficulty of 12...\n");
  EXPECT_TRUE(head != std::string::npos && (head == 0 || o.err[head - 1] == '\n')) << o.err;
  const std::regex last(
      "\nGenerated [0-9]+ keys; best difficulty so far: ([0-9]+)\n"
      "Found a key with difficulty ([0-9]+)!\n");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(o.err, found, last)) << o.err;
  EXPECT_EQ(found.size() > 2 ? found[1].str() : "", found.size() > 2 ? found[2].str() : "x");
  EXPECT_EQ(o.err.find('\r'), std::string::npos) << o.err;

  EXPECT_EQ(Mode(Path("ids/keeper")), 0700u);  // it holds the keys
  EXPECT_EQ(Mode(Path("ids/keeper/ca.cert")), 0644u);
  EXPECT_EQ(Mode(Path("ids/keeper/identity.cert")), 0644u);
  EXPECT_EQ(Mode(Path("ids/keeper/ca.key")), 0600u);
  EXPECT_EQ(Mode(Path("ids/keeper/identity.key")), 0600u);

  std::string difficulty;
  ASSERT_EQ(Sh(kDifficulty, &difficulty), 0);
  EXPECT_GE(std::stoi(difficulty), 12);
  EXPECT_EQ(found.size() > 2 ? found[2].str() + "\n" : "", difficulty);

  // identity.cert holds the leaf, then the CA that issued it; the keys match the certificates.
  EXPECT_EQ(Sh("python3 -c \"from cryptography import x509\n"
               "from cryptography.hazmat.primitives import serialization as s\n"
               "c = x509.load_pem_x509_certificates(open('ids/keeper/identity.cert','rb').read())\n"
               "ca = x509.load_pem_x509_certificate(open('ids/keeper/ca.cert','rb').read())\n"
               "assert len(c) == 2 and c[1] == ca\n"
               "c[0].verify_directly_issued_by(ca)\n"
               "ca.verify_directly_issued_by(ca)\n"
               "pub = lambda k: k.public_key().public_bytes(s.Encoding.DER, "
               "s.PublicFormat.SubjectPublicKeyInfo)\n"
               "key = lambda p: s.load_pem_private_key(open(p,'rb').read(), None)\n"
               "assert pub(key('ids/keeper/identity.key')) == pub(c[0])\n"
               "assert pub(key('ids/keeper/ca.key')) == pub(ca)\""),
            0)
      << ReadFile(Path("sh.err"));

  // A second run refuses and changes nothing.
  std::string before =
      ReadFile(Path("ids/keeper/ca.cert")) + ReadFile(Path("ids/keeper/identity.key"));
  o = Run("create keeper --identity-dir ids --difficulty 12");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("CA certificate and/or key already exists, NOT overwriting!"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(ReadFile(Path("ids/keeper/ca.cert")) + ReadFile(Path("ids/keeper/identity.key")),
            before);
}

// Service paths are joined and cleaned: a trailing slash leaves no doubled separator, and an
// empty identity directory leaves the service relative to the working directory.
TEST_F(CreateTest, ServicePathsAreJoinedAndCleaned) {
  // Difficulty 8 is the lowest value an ID can have, so the first key tried will do. Tests that
  // merely need an identity use it to stay fast.
  Outcome o = Run("create keeper --identity-dir ids/ --difficulty 8 --concurrency 1");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Unsigned identity is located in \"ids/keeper\"\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\tids/keeper/ca.key\n"), std::string::npos) << o.out;

  // The quotes are for the shell, which turns them into an empty argument. Without them the flag
  // would take the next word, --difficulty, as its value.
  o = Run("create here --identity-dir '' --difficulty 8 --concurrency 1");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Unsigned identity is located in \"here\"\n"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::exists(Path("here/identity.cert")));
}

TEST_F(CreateTest, CreateServiceRefusesAnExistingIdentityKey) {
  fs::create_directories(Path("ids/keeper"));
  moxel::testing::WriteFile(Path("ids/keeper/identity.key"), "old");
  Outcome o = Run("create keeper --identity-dir ids --difficulty 8");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Identity certificate and/or key already exists, NOT overwriting!"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(Path("ids/keeper/ca.cert")));
  EXPECT_EQ(ReadFile(Path("ids/keeper/identity.key")), "old");

  o = Run("create keeper --identity-dir other --difficulty 8 --identity-version 1");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("node ID version error: unknown version"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Path("other/keeper/ca.cert")));
}

// Ctrl-C ends the search at once, whether or not a timeout also bounds it, and no file is left.
TEST_F(CreateTest, InterruptStopsTheSearchAndLeavesNoFile) {
  const std::vector<std::vector<std::string>> commands = {
      {"create", "keeper", "--identity-dir", "ids", "--difficulty", "60"},
      {"certificate-authority", "create", "--ca.difficulty", "60", "--ca.timeout", "1h",
       "--ca.cert-path", "ids/keeper/ca.cert", "--ca.key-path", "ids/keeper/ca.key"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    fs::remove(Path("out.txt"));
    fs::remove(Path("err.txt"));
    std::vector<std::string> argv = {IDENTITY_BINARY};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"--config-dir", "conf"});
    pid_t pid =
        StartProgram(argv, EnvironmentWith({"HOME=" + dir_ + "/home", "MOXEL_LOG_NOTIME=1"}), dir_,
                     Stream::File(Path("out.txt")), Stream::File(Path("err.txt")));
    ASSERT_GT(pid, 0);
    // Interrupt once the search is under way: after its first status line, which comes as a
    // whole line after a few seconds when the output is a file.
    WaitUntil([&] { return ReadFile(Path("err.txt")).find("Generated") != std::string::npos; },
              std::chrono::seconds(60));
    EXPECT_TRUE(
        std::regex_search(ReadFile(Path("err.txt")),
                          std::regex("\nGenerated [0-9]+ keys; best difficulty so far: [0-9]+\n")))
        << ReadFile(Path("err.txt"));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(WaitProgram(pid), 1);
    std::string err = ReadFile(Path("err.txt"));
    EXPECT_NE(err.find("node ID error: context canceled"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(Path("ids/keeper/ca.cert")));
    EXPECT_FALSE(fs::exists(Path("ids/keeper/ca.key")));
  }
}

// A revoke killed at any moment leaves every identity file whole, the old version or the new.
TEST_F(CreateTest, KilledRevokeLeavesWholeFiles) {
  ASSERT_EQ(Run("create keeper --identity-dir ids --difficulty 8 --concurrency 1").status, 0);
  const std::string d = Path("ids/keeper");
  std::mt19937 rng(7);
  for (int round = 0; round < 150; round++) {
    // A CA with a revocation of its own can be revoked again; the leaf always can.
    const char* cmd = round % 2 == 0 ? "id" : "certificate-authority";
    pid_t pid =
        StartProgram({IDENTITY_BINARY, cmd, "revoke", "--ca.cert-path", d + "/ca.cert",
                      "--ca.key-path", d + "/ca.key", "--identity.cert-path", d + "/identity.cert",
                      "--identity.key-path", d + "/identity.key", "--config-dir", "conf"},
                     EnvironmentWith({"HOME=" + dir_ + "/home"}), dir_);
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(rng() % 20000));
    ::kill(pid, SIGKILL);
    EXPECT_NE(WaitProgram(pid), -2);  // ended, by the kill or by itself
    auto ca = moxel::identity::FullCAConfig{d + "/ca.cert", d + "/ca.key"}.Load();
    ASSERT_TRUE(ca) << "round " << round << ": " << ca.error().String();
    auto id = moxel::identity::Config{d + "/identity.cert", d + "/identity.key"}.Load();
    ASSERT_TRUE(id) << "round " << round << ": " << id.error().String();
  }
}

// A worker count no machine can run, and a difficulty no node ID reaches, are usage errors found
// before the search starts, and nothing is written: the command neither crashes nor searches
// forever.
TEST_F(CreateTest, ImpossibleRequestsAreRefused) {
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {"--difficulty 8 --concurrency 4294967295",
       "invalid value \"4294967295\" of --concurrency: must be at most 4096"},
      {"--difficulty 256 --concurrency 1",
       "invalid value \"256\" of --difficulty: must be at most 255"},
      {"--difficulty 65535 --concurrency 1", "invalid value \"65535\" of --difficulty"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(std::string("create keeper --identity-dir ids ") + c.args);
    EXPECT_EQ(o.status, 2) << c.args << ": " << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << c.args << ": " << o.err;
    EXPECT_FALSE(fs::exists(Path("ids/keeper"))) << c.args;
  }
}

// On a terminal the status lines overwrite each other, and over many searches on many workers
// neither number in them ever goes back; the last shows the difficulty found.
TEST_F(CreateTest, ProgressOnATerminalNeverGoesBack) {
  for (int run = 0; run < 25; run++) {
    const std::string dir = "t" + std::to_string(run);
    Outcome o = RunOnTerminal(
        "certificate-authority create --ca.difficulty 22 "
        "--ca.concurrency 15 --ca.cert-path " +
        dir + "/ca.cert --ca.key-path " + dir + "/ca.key");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string head = "Generating key with a minimum a difficulty of 22...\n\rGenerated ";
    ASSERT_TRUE(o.out.starts_with(head)) << o.out;
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(o.out, found, std::regex("\nFound a key with difficulty ([0-9]+)!\n$")))
        << o.out;
    auto lines = StatusLines(o.out);
    ASSERT_FALSE(lines.empty());
    for (size_t i = 1; i < lines.size(); i++) {
      ASSERT_GE(lines[i].first, lines[i - 1].first) << o.out;
      ASSERT_GE(lines[i].second, lines[i - 1].second) << o.out;
    }
    EXPECT_EQ(lines.back().second, std::stoi(found[1]));
    for (size_t at = 0; (at = o.out.find("Generated", at + 1)) != std::string::npos;) {
      ASSERT_EQ(o.out[at - 1], '\r') << o.out;
    }
  }
}

// MOXEL_SEARCH_PATH forces each path this CPU runs, and each finds a good key; a name that is no
// path, or one this CPU lacks, is refused as a bad setting before anything is written.
TEST_F(CreateTest, TheSearchPathSettingIsHonouredOrRefused) {
  const std::string cpu = ReadFile("/proc/cpuinfo");
  auto has = [&](const std::string& flag) {
    return std::regex_search(cpu, std::regex("\\b" + flag + "\\b"));
  };
  struct Case {
    std::string path;
    bool available;
  } cases[] = {{"ifma", has("avx512ifma")},
               {"avx512", has("avx512f") && has("avx512bw")},
               {"sha", has("sha_ni") && has("sse4_1") && has("ssse3")},
               {"portable", true}};
  for (const Case& c : cases) {
    const std::string dir = "p-" + c.path;
    Outcome o =
        Run("certificate-authority create --ca.difficulty 14 --ca.concurrency 2 "
            "--ca.cert-path " +
                dir + "/ca.cert --ca.key-path " + dir + "/ca.key",
            "MOXEL_SEARCH_PATH=" + c.path);
    if (!c.available) {
      EXPECT_EQ(o.status, 2) << c.path << ": " << o.err;
      EXPECT_NE(o.err.find("MOXEL_SEARCH_PATH=" + c.path + ": this CPU lacks"), std::string::npos)
          << o.err;
      EXPECT_FALSE(fs::exists(Path(dir))) << c.path;
      continue;
    }
    ASSERT_EQ(o.status, 0) << c.path << ": " << o.err;
    std::string difficulty;
    ASSERT_EQ(Sh(DifficultyOf(dir + "/ca.cert"), &difficulty), 0) << c.path;
    EXPECT_GE(std::stoi(difficulty), 14) << c.path;
    EXPECT_NE(
        o.err.find("Found a key with difficulty " + difficulty.substr(0, difficulty.size() - 1)),
        std::string::npos)
        << c.path << ": " << o.err;
  }
  for (const char* bad : {"fast", "IFMA"}) {
    Outcome o = Run("create keeper --identity-dir ids --difficulty 10",
                    std::string("MOXEL_SEARCH_PATH=") + bad);
    EXPECT_EQ(o.status, 2) << bad << ": " << o.err;
    EXPECT_NE(o.err.find(std::string("MOXEL_SEARCH_PATH=\"") + bad +
                         "\" names no search path (ifma, avx512, sha or portable)"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(Path("ids/keeper"))) << bad;
  }
}

TEST_F(CreateTest, CertificateAuthorityCreateRefusesAndHonoursItsTimeout) {
  const std::string paths = "--ca.cert-path ca/ca.cert --ca.key-path ca/ca.key";
  Outcome o = Run("certificate-authority create --ca.difficulty 10 " + paths);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Generating key with a minimum a difficulty of 10...\n"), std::string::npos)
      << o.err;
  EXPECT_TRUE(o.err.ends_with("!\n")) << o.err;
  EXPECT_TRUE(fs::exists(Path("ca/ca.key")));

  o = Run("certificate-authority create --ca.difficulty 10 " + paths);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("CA certificate and/or key already exists, NOT overwriting!"),
            std::string::npos);

  o =
      Run("certificate-authority create --ca.difficulty 60 --ca.timeout 300ms "
          "--ca.cert-path t/ca.cert --ca.key-path t/ca.key");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("node ID error: context deadline exceeded"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Path("t")));

  o = Run("certificate-authority create --ca.timeout soon --ca.cert-path t/ca.cert");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("invalid value \"soon\" of --ca.timeout: must be a duration"),
            std::string::npos)
      << o.err;
}

TEST_F(CreateTest, IdCreateRefusesExistingFilesUnlessOverwriteIsConfigured) {
  ASSERT_EQ(Run("create keeper --identity-dir ids --difficulty 8").status, 0);
  const std::string flags = "--identity-dir ids/keeper";
  Outcome o = Run("id create " + flags);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("setup error: identity file(s) exist: certificate and key"),
            std::string::npos)
      << o.err;

  fs::rename(Path("ids/keeper/identity.cert"), Path("leaf.cert"));
  o = Run("id create " + flags);
  EXPECT_NE(o.err.find("setup error: identity file(s) exist: key"), std::string::npos) << o.err;
  fs::rename(Path("leaf.cert"), Path("ids/keeper/identity.cert"));

  std::string before = ReadFile(Path("ids/keeper/identity.cert"));
  moxel::testing::WriteFile(Path("conf/config.yaml"), "identity:\n  overwrite: true\n");
  o = Run("id create " + flags);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(ReadFile(Path("ids/keeper/identity.cert")), before);
  EXPECT_EQ(Sh("python3 -c \"from cryptography import x509\n"
               "c = x509.load_pem_x509_certificates(open('ids/keeper/identity.cert','rb').read())\n"
               "c[0].verify_directly_issued_by(c[1])\""),
            0);
}

TEST_F(CreateTest, ExtensionReports) {
  ASSERT_EQ(Run("create keeper --identity-dir ids --difficulty 8").status, 0);
  std::string hash;
  ASSERT_EQ(Sh("openssl x509 -in ids/keeper/ca.cert -outform DER | openssl dgst -sha256 -binary "
               "| base64",
               &hash),
            0);
  hash.pop_back();
  // The service argument wins over --ca.cert-path.
  Outcome o = Run("certificate-authority extensions keeper --identity-dir ids --ca.cert-path x");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Cert hash: \"" + hash +
                       "\"\nExtensions:\n"
                       "\t2.5.29.15: \"AwICBA==\"\n"
                       "\t2.5.29.37: \"MAoGCCsGAQUFBwMB\"\n"
                       "\t2.5.29.19: \"MAMBAf8=\"\n"
                       "\t2.999.2.1: \"AA==\"\n");

  o = Run("id extensions --identity.cert-path ids/keeper/identity.cert");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\t2.5.29.19: \"MAA=\"\n"), std::string::npos) << o.out;

  // The CA report reads the certificate only: the key may be in safe storage.
  fs::rename(Path("ids/keeper/ca.key"), Path("ca.key"));
  o = Run("certificate-authority extensions keeper --identity-dir ids");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\t2.999.2.1: \"AA==\"\n"), std::string::npos) << o.out;
  fs::rename(Path("ca.key"), Path("ids/keeper/ca.key"));

  // A revoked CA shows its revocation as indented JSON.
  auto ca =
      moxel::identity::FullCAConfig{Path("ids/keeper/ca.cert"), Path("ids/keeper/ca.key")}.Load();
  ASSERT_TRUE(ca.has_value());
  ASSERT_TRUE(ca->Revoke().ok());
  moxel::identity::FullCAConfig revoked{Path("rev/ca.cert"), Path("rev/ca.key")};
  ASSERT_TRUE(revoked.Save(*ca).ok());
  o = Run("certificate-authority extensions --ca.cert-path rev/ca.cert --ca.key-path rev/ca.key");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string want_start = "Extensions:\n\t2.999.1.2: {\n  \"Timestamp\": ";
  EXPECT_NE(o.out.find(want_start), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(",\n  \"KeyHash\": \""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\",\n  \"Signature\": \""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"\n}\n\t2.5.29.15: "), std::string::npos) << o.out;

  // A certificate without extensions prints the two header lines only.
  ASSERT_EQ(Sh("python3 -c \"import datetime as d\n"
               "from cryptography import x509\n"
               "from cryptography.hazmat.primitives import hashes, serialization as s\n"
               "from cryptography.hazmat.primitives.asymmetric import ec\n"
               "k = ec.generate_private_key(ec.SECP256R1())\n"
               "n = x509.Name([x509.NameAttribute(x509.oid.NameOID.ORGANIZATION_NAME, 'Moxel')])\n"
               "t = d.datetime(2020, 1, 1)\n"
               "c = x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key("
               "k.public_key()).serial_number(1).not_valid_before(t).not_valid_after(t).sign(k, "
               "hashes.SHA256())\n"
               "open('bare.cert', 'wb').write(c.public_bytes(s.Encoding.PEM))\n"
               "open('bare.key', 'wb').write(k.private_bytes(s.Encoding.PEM, "
               "s.PrivateFormat.PKCS8, s.NoEncryption()))\""),
            0)
      << ReadFile(Path("sh.err"));
  o = Run("certificate-authority extensions --ca.cert-path bare.cert --ca.key-path bare.key");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Cert hash: \"")) << o.out;
  EXPECT_TRUE(o.out.ends_with("\"\nExtensions:\n")) << o.out;
}

}  // namespace
