// What scripts read from identity, run as a user would: --output json of the read commands
// checked against their text for the same files, `--version`, and the /metrics page of a running
// command read by Prometheus' own Python parser (python3-prometheus-client).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::Outcome;
using moxel::testing::ReadFile;
using moxel::testing::RunProgram;
using moxel::testing::ShellQuote;
using moxel::testing::TempDir;

// Takes two digits per byte, so "0aff" gives {10, 255}. The bound i + 1 < size drops an odd last
// digit and gives an empty vector for an empty string. A pair that doesn't begin with a number
// makes std::stoi throw, which fails the test.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. The exact line counts asserted
// below rest on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of a report line: the text after ": ", or else after the last tab.
std::string Field(const std::string& line) {
  // The first ": " wins, so a value that itself contains ": " comes back whole, and the colons
  // inside a time such as 01:25:35 don't split it. A line with neither separator gives an empty
  // string.
  size_t colon = line.find(": ");
  if (colon != std::string::npos) return line.substr(colon + 2);
  size_t tab = line.rfind('\t');
  return tab == std::string::npos ? "" : line.substr(tab + 1);
}

class MachineOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    // TZ=UTC lets the revocation timestamps in text and JSON be compared character by character.
    env_ = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin", "TZ=UTC"};
  }

  // The arguments are taken by value, so putting the binary's path in front leaves the caller's
  // list reusable.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), IDENTITY_BINARY);
    return RunProgram(args, env_, dir_.path());
  }
  // Runs a read command quietly; it must succeed.
  std::string Report(std::vector<std::string> args) {
    // The log level is raised to keep ordinary log lines out of the way. A non-zero status is
    // recorded as a failure, but the output is still returned and the test goes on.
    args.insert(args.end(), {"--log.level", "error"});
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }
  // The command's JSON report, which an independent parser must accept too.
  nlohmann::json Json(std::vector<std::string> args) {
    // Works on its own copy of the arguments, so a test can pass one list to Report for the text
    // and then here for the JSON.
    args.insert(args.end(), {"--output", "json"});
    std::string out = Report(args);
    moxel::testing::WriteFile(dir_ / "report.json", out);
    EXPECT_EQ(moxel::testing::RunShell("/usr/bin/python3 -m json.tool " +
                                       ShellQuote((dir_ / "report.json").string()) + " >/dev/null"),
              0)
        << out;
    // With exceptions turned off, malformed output gives a discarded value instead of throwing
    // here; the json.tool check above has the raw output in its failure message.
    return nlohmann::json::parse(out, nullptr, false);
  }
  // Identity and configuration directories are the same, so a service's certificates, keys and
  // revocations.db all lie in id_dir_/<name>. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void CreateService(const std::string& name) {
    Outcome o = Run({"create", name, "--difficulty", "0", "--concurrency", "1", "--identity-dir",
                     id_dir_, "--config-dir", id_dir_, "--log.level", "error"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  TempDir dir_{"machine-output"};
  std::vector<std::string> env_;
  // Must stay below dir_: members are initialized in declaration order and this one reads dir_.
  std::string id_dir_ = (dir_ / "id").string();
};

TEST_F(MachineOutputTest, JsonReportsSayWhatTheTextSays) {
  CreateService("svc");
  CreateService("peer");
  std::string ca_cert = id_dir_ + "/svc/ca.cert";
  std::string peer_ca = id_dir_ + "/peer/ca.cert";
  // Puts the first entry into svc's revocation database, filed under the peer's CA; the
  // revocations block further down expects it.
  Outcome revoke = Run({"certificate-authority", "revoke-peer", "svc", peer_ca, "--identity-dir",
                        id_dir_, "--config-dir", id_dir_, "--log.level", "error"});
  ASSERT_EQ(revoke.status, 0) << revoke.err;

  // certificate-authority id
  for (const std::string& cert : {ca_cert, peer_ca}) {
    std::vector<std::string> args = {"certificate-authority", "id", "--ca.cert-path", cert};
    std::string text = Report(args);
    EXPECT_EQ(Report({"certificate-authority", "id", "--ca.cert-path", cert, "--output", "text"}),
              text);
    auto lines = Lines(text);
    // The first, second and fourth lines are compared with JSON members; the third is held only by
    // this count.
    ASSERT_EQ(lines.size(), 4u) << text;
    nlohmann::json j = Json(args);
    EXPECT_EQ(j["node_id"], Field(lines[0]));
    EXPECT_EQ(j["node_id_hex"], Field(lines[1]));
    EXPECT_EQ(std::to_string(j["difficulty"].get<int>()), Field(lines[3]));
  }

  // Both extension listings.
  const std::vector<std::vector<std::string>> listings = {
      {"certificate-authority", "extensions", "svc", "--identity-dir", id_dir_},
      {"id", "extensions", "svc", "--identity-dir", id_dir_},
  };
  for (const auto& args : listings) {
    std::string text = Report(args);
    auto lines = Lines(text);
    nlohmann::json j = Json(args);
    // Also guards the subtraction below: with fewer than two lines, the unsigned lines.size() - 2
    // would wrap round.
    ASSERT_GE(lines.size(), 2u) << text;
    // JSON carries bytes as hex while the text shows base64, so the hex is decoded and encoded
    // again before comparing.
    EXPECT_EQ("Cert hash: \"" + moxel::testing::Base64(FromHex(j["cert_hash"])) + "\"", lines[0]);
    EXPECT_EQ(lines[1], "Extensions:");
    // Two heading lines come before one line per extension, so five lines of text must mean three
    // extensions, and extension i stands on line i + 2.
    ASSERT_EQ(j["extensions"].size(), lines.size() - 2) << text;
    for (size_t i = 0; i < j["extensions"].size(); i++) {
      const auto& e = j["extensions"][i];
      EXPECT_EQ(lines[i + 2], "\t" + e["id"].get<std::string>() + ": \"" +
                                  moxel::testing::Base64(FromHex(e["value"])) + "\"");
      EXPECT_TRUE(e["critical"].is_boolean());
    }
  }

  // revocations: the peer's CA, named by its node ID, and a revoked leaf of svc's own, filed
  // under svc's CA as a peer would file it (put with kvfile), whose key hash names no CA.
  {
    // Must run before the listing below: the leaf that replaces the revoked one carries the
    // revocation as an extension, and its value is what gets stored.
    Outcome leaf =
        Run({"id", "revoke", "--ca.cert-path", ca_cert, "--ca.key-path", id_dir_ + "/svc/ca.key",
             "--identity.cert-path", id_dir_ + "/svc/identity.cert", "--identity.key-path",
             id_dir_ + "/svc/identity.key", "--log.level", "error"});
    ASSERT_EQ(leaf.status, 0) << leaf.err;
    std::string ext_value;
    nlohmann::json leaf_exts = Json({"id", "extensions", "svc", "--identity-dir", id_dir_});
    for (const auto& e : leaf_exts["extensions"]) {
      if (e.contains("revocation")) ext_value = e["value"];
    }
    ASSERT_FALSE(ext_value.empty());
    std::string own_id =
        Json({"certificate-authority", "id", "--ca.cert-path", ca_cert})["node_id_hex"];
    // With --hex the bucket, key and value are all given in hex, which is how the JSON reports
    // already supply own_id and ext_value.
    Outcome put = RunProgram({KVFILE_BINARY, "--hex", "put", id_dir_ + "/svc/revocations.db",
                              "7265766f636174696f6e73" /* "revocations" */, own_id, ext_value},
                             env_, dir_.path());
    ASSERT_EQ(put.status, 0) << put.err;

    std::vector<std::string> args = {"revocations", "svc", "--config-dir", id_dir_};
    auto lines = Lines(Report(args));
    nlohmann::json j = Json(args);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    ASSERT_EQ(lines.size(), 6u);
    std::set<std::string> named;
    for (size_t i = 0; i < j.size(); i++) {
      const auto& e = j[i];
      EXPECT_EQ(lines[3 * i],
                "certificate public key hash: " + moxel::testing::Base64(FromHex(e["key_hash"])));
      EXPECT_EQ(lines[3 * i + 2],
                "\tsignature: " + moxel::testing::Base64(FromHex(e["signature"])));
      // "2027-01-02 01:25:35 +0000 UTC" and "2027-01-02T01:25:35Z" under TZ=UTC.
      std::string when = Field(lines[3 * i + 1]);
      // Characters 0-9 are the date and 11-18 the time; joined by "T" and closed by "Z" they give
      // the JSON form.
      EXPECT_EQ(e["timestamp"], when.substr(0, 10) + "T" + when.substr(11, 8) + "Z") << when;
      // Collected in a set because the node IDs are new in each run, so which entry is listed
      // first isn't fixed. A missing ID is recorded as the word "null".
      named.insert(e["node_id"].is_null() ? "null" : e["node_id"].get<std::string>());
    }
    std::string peer_id =
        Json({"certificate-authority", "id", "--ca.cert-path", peer_ca})["node_id"];
    EXPECT_EQ(named, (std::set<std::string>{peer_id, "null"}));
  }

  // version, and --version as the same command.
  EXPECT_EQ(Report({"--version"}), Report({"version"}));
  nlohmann::json v = Json({"--version"});
  EXPECT_TRUE(v["release"].is_boolean());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // that line.
  EXPECT_EQ(Report({"version"}).rfind(v["release"] ? "Release build\n" : "Development build\n", 0),
            0u);
  for (const char* key : {"version", "build_timestamp", "commit_hash"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }

  // The batch summary counts what was saved.
  nlohmann::json summary =
      Json({"batch-generate", "--screen=false", "--min-difficulty", "1", "--concurrency", "1",
            "--count", "3", "--output-dir", dir_.File("batch")});
  EXPECT_EQ(summary["total"], 3);
  int counted = 0;
  // Rows may group several identities, so their counts are added up: one row of 3 or rows of 2 and
  // 1 both pass.
  for (const auto& row : summary["archives"]) counted += row["count"].get<int>();
  EXPECT_EQ(counted, 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "batch"), fs::directory_iterator()), 3);
}

TEST_F(MachineOutputTest, UnknownOutputFormatIsAUsageError) {
  CreateService("svc");
  // Each command is otherwise complete, so the format is the one thing left to refuse.
  const std::vector<std::vector<std::string>> commands = {
      {"certificate-authority", "id", "--ca.cert-path", id_dir_ + "/svc/ca.cert"},
      {"certificate-authority", "extensions", "svc", "--identity-dir", id_dir_},
      {"id", "extensions", "svc", "--identity-dir", id_dir_},
      {"revocations", "svc", "--config-dir", id_dir_},
      {"version"},
      {"batch-generate", "--screen=false", "--count", "1", "--output-dir", dir_.File("b")},
  };
  // Copies each list, since the originals are const and --output is appended.
  for (auto args : commands) {
    args.insert(args.end(), {"--output", "yaml"});
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << args[0] << "\n" << o.err;
    EXPECT_NE(o.err.find("Error: invalid argument \"yaml\" for \"--output\""), std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
  }
  // The format has to be refused before batch-generate creates its output directory.
  EXPECT_FALSE(fs::exists(dir_ / "b"));
}

// A command that runs until it is interrupted, its debug endpoint found through its log.
class RunningCommand {
 public:
  // RunProgram occupies the thread until the child ends, and hands out the process ID through pid_
  // meanwhile. The lambda copies the arguments because the caller's temporaries may be gone before
  // the thread reads them.
  RunningCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const fs::path& dir)
      : thread_([this, args, env, dir] { outcome_ = RunProgram(args, env, dir, {}, &pid_); }) {}
  // A failed ASSERT can leave the test before Stop is called; destroying a thread that is still
  // joinable would terminate the whole test program.
  ~RunningCommand() { Stop(); }
  // Stops it with an interrupt, as an operator would.
  Outcome Stop() {
    // Once joined, a further call skips to the stored outcome, so the destructor can follow an
    // explicit Stop.
    if (thread_.joinable()) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The thread may not have started the child yet, so wait for its ID before signalling.
      while (pid_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The check matters because kill treats 0 as the caller's own process group and -1 as every
      // process it may signal.
      if (pid_.load() > 0) ::kill(pid_.load(), SIGINT);
      thread_.join();
    }
    return outcome_;
  }

 private:
  std::atomic<pid_t> pid_{0};
  Outcome outcome_;
  // Declared last so that pid_ and outcome_ exist before the thread that writes them starts.
  std::thread thread_;
};

// Waits, up to a generous deadline, for a line of the log file that matches.
std::smatch WaitForLog(const fs::path& log, const std::regex& re, std::string& text) {
  std::smatch m;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    text = ReadFile(log);
    if (std::regex_search(text, m, re)) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return m;
}

TEST_F(MachineOutputTest, MetricsPageIsValidExpositionAndTheAddressAsked_ForIsLoggedAtInfo) {
  fs::path log = dir_ / "log.txt";
  // The difficulty keeps the search going until the interrupt. Port 0 lets the system pick a free
  // port, which is then learned from the log file while the command is still running.
  RunningCommand cmd({IDENTITY_BINARY, "batch-generate", "--screen=false", "--min-difficulty",
                      "255", "--concurrency", "1", "--output-dir", dir_.File("out"), "--debug.addr",
                      "127.0.0.1:0", "--log.level", "info", "--log.output", log.string()},
                     env_, dir_.path());
  std::string text;
  std::smatch m = WaitForLog(
      log, std::regex("INFO\\s.*debug server listening on 127\\.0\\.0\\.1:([0-9]+)"), text);
  ASSERT_FALSE(m.empty()) << text;
  std::string port = m[1];

  // The parser reads every family; each must carry its help and type, and every sample line
  // of the page must belong to one. It prints each family's name and type.
  const char* check = R"py(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
page = urllib.request.urlopen('http://127.0.0.1:%s/metrics' % sys.argv[1], timeout=60).read().decode()
families = list(text_string_to_metric_families(page))
assert families, 'no metrics'
samples = 0
for f in families:
    assert f.documentation, f.name
    assert f.type in ('gauge', 'counter'), (f.name, f.type)
    assert len(f.samples) == 1, f.name
    samples += 1
    print(f.name, f.type)
names = [f.name for f in families]
assert len(names) == len(set(names)), 'a name twice'
lines = [l for l in page.splitlines() if l and not l.startswith('#')]
assert len(lines) == samples, (len(lines), samples)
assert page.count('# HELP ') == samples and page.count('# TYPE ') == samples
assert any(n.startswith('process_root') for n in names), names
)py";
  moxel::testing::WriteFile(dir_ / "check.py", check);
  Outcome parsed = RunProgram({"/usr/bin/python3", (dir_ / "check.py").string(), port},
                              {"PATH=/usr/bin:/bin"}, dir_.path());
  EXPECT_EQ(parsed.status, 0) << parsed.err << parsed.out;
  // A task's runs only add up, while its running count and the build's numbers are readings;
  // the parser names a counter without its "_total".
  for (const char* family :
       {"process_root counter", "process_root_success counter", "process_root_errors counter",
        "process_root_current gauge", "process_root_duration_max gauge", "build_release gauge"}) {
    // The newlines on both sides force a whole-line match, so a longer name ending in the same
    // words doesn't count; the one put before the output lets its first line match too.
    EXPECT_NE(("\n" + parsed.out).find("\n" + std::string(family) + "\n"), std::string::npos)
        << family << " not in:\n"
        << parsed.out;
  }
  Outcome stopped = cmd.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;

  // Left at its default the endpoint still runs, but says where only at debug level.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Whether the address is expected at INFO: yes when a flag or the environment names one, no
    // when it is left at its default or set to empty.
    bool info;
  } cases[] = {
      {{"version", "--log.level", "info"}, {}, false},
      {{"version", "--log.level", "info", "--debug.addr", "127.0.0.1:0"}, {}, true},
      {{"version", "--log.level", "info"}, {"MOXEL_DEBUG_ADDR=127.0.0.1:0"}, true},
      {{"version", "--log.level", "info", "--debug.addr", ""}, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), IDENTITY_BINARY);
    std::vector<std::string> env = env_;
    env.insert(env.end(), c.env.begin(), c.env.end());
    Outcome o = RunProgram(args, env, dir_.path());
    EXPECT_EQ(o.status, 0) << o.err;
    // These cases give no --log.output, so the log is looked for on standard error.
    bool logged = std::regex_search(o.err, std::regex("INFO\\s.*debug server listening on "));
    EXPECT_EQ(logged, c.info) << c.args.back() << "\n" << o.err;
  }
}

}  // namespace
