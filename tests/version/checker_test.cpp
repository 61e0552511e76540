// The version check against a real HTTP server on loopback.
#include "version/checker.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "log/logger.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "version/debug_handler.h"
#include "version/report.h"

namespace moxel::version {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A version server whose answer a test sets.
class VersionServer {
 public:
  VersionServer() {
    // The catch-all pattern sends every GET path here, so a changed URL path in the checker still
    // reaches the server and is counted. A test sets an answer before its first request, because
    // calling an empty std::function throws.
    server_.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
      requests_++;
      Handler h;
      {
        // The handler is copied out under the lock and called after it is released. A handler that
        // sleeps in Hang therefore does not block a test that calls Answer meanwhile.
        std::lock_guard lock(mu_);
        h = handler_;
      }
      h(req, res);
    });
    // Binding before the thread starts gives port_ its value early, so Url() is right as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be lost.
    testing::WaitUntil([this] { return server_.is_running(); }, 60s, 1ms);
  }
  ~VersionServer() {
    // Stopping makes listen_after_bind return, which lets the join below finish. A std::thread
    // destroyed while still joinable would end the program.
    server_.stop();
    thread_.join();
  }
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void Answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    // Captures by value, since body and type are gone by the time a request runs the handler on a
    // server thread.
    handler_ = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
  }
  void Hang(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    handler_ = [d](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(d);
      res.set_content("{}", "application/json");
    };
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/versions"; }
  int Requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_;
  // Atomic because the server's threads increment it while the test thread reads it.
  std::atomic<int> requests_{0};
};

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = tmp_ / "checker.log";
    log::Options opts;
    opts.level = log::Level::Debug;
    opts.output = log_path_.string();
    // Swaps the process-wide logger for one that writes to a file the test can read. The old one
    // is kept because TearDown has to put it back for later tests.
    previous_ = log::SetGlobal(*log::New(opts));
    config_.ServerAddress = server_.Url();
    config_.RequestTimeout = 5s;
    // Far longer than a test runs, so repeats come from an explicit trigger and not from the
    // clock.
    config_.CheckInterval = 15min;
    // The minimums in the tests are chosen around this v0.15.4: 0.15.4 just passes and 0.15.5 just
    // fails.
    release_.Version = SemVer{0, 15, 4};
    release_.Release = true;
    release_.CommitHash = "0123456789abcdef0123456789abcdef01234567";
    release_.Timestamp = Info::Time(std::chrono::seconds(1564085696));
  }
  void TearDown() override {
    log::SetGlobal(previous_);
    fs::remove(log_path_);
  }
  // The log written since the last call.
  std::string TakeLog() {
    // Flushes what the logger still holds, so the file read next contains the lines just logged.
    log::L().Sync();
    std::string all = testing::ReadFile(log_path_);
    // With seen_ at 120 and a file of 150 bytes this yields the last 30. The min keeps substr from
    // throwing if the file is ever shorter than seen_; the result is then empty.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  // Minimum("Identity", 0, 16, 0) gives {"Identity":{"major":0,"minor":16,"patch":0}}. The key
  // goes in unescaped, so it must not contain quotes or backslashes.
  static std::string Minimum(std::string key, int major, int minor, int patch) {
    return "{\"" + key + "\":{\"major\":" + std::to_string(major) +
           ",\"minor\":" + std::to_string(minor) + ",\"patch\":" + std::to_string(patch) + "}}";
  }

  VersionServer server_;
  Config config_;
  Info release_;
  testing::TempDir tmp_{"checker"};
  fs::path log_path_;
  // Byte offset in the log file up to which TakeLog has already returned text.
  size_t seen_ = 0;
  log::Logger previous_;
};

// Versions compare by major, then minor, then patch: 0.14.99 passes because minor 14 is below 15
// whatever the patch, and 1.0.0 fails on major alone. A minimum for another service, such as
// Keeper, leaves Identity without one, and the process may run.
TEST_F(CheckerTest, ReleaseBuildAgainstMinimums) {
  const std::string outdated = "outdated software version (v0.15.4), please update";
  struct Case {
    std::string answer;
    std::string want_err;
    // An empty string asks nothing of the log, since find then matches at position 0.
    std::string want_log;
  } cases[] = {
      {Minimum("identity", 0, 16, 0), outdated, "running on not allowed/outdated version v0.15.4"},
      {Minimum("Identity", 0, 15, 4), "", "running on version v0.15.4"},
      {Minimum("IDENTITY", 0, 14, 99), "", "running on version v0.15.4"},
      {Minimum("Identity", 0, 15, 5), outdated,
       "allowed minimum version from control server is: v0.15.5"},
      {Minimum("Identity", 1, 0, 0), outdated, "running on not allowed/outdated version v0.15.4"},
      {Minimum("Keeper", 9, 0, 0), "", "no version from control server, accepting to run"},
      {"{\"Identity\":{\"MAJOR\":0,\"Minor\":16},\"Unknown\":[1,2]}", outdated, ""},
      {"null", "", "no version from control server, accepting to run"},
  };
  for (const Case& c : cases) {
    server_.Answer(200, c.answer);
    Error err = CheckProcessVersion(Context::Background(), config_, release_, "Identity");
    EXPECT_EQ(err.String(), c.want_err) << c.answer;
    // Being outdated is reported as an error that does not match ErrVersion.
    EXPECT_FALSE(Is(err, ErrVersion));
    // Taking the log on each pass keeps a line from an earlier case from satisfying this one.
    EXPECT_NE(TakeLog().find(c.want_log), std::string::npos) << c.answer;
  }
}

TEST_F(CheckerTest, FailuresToLearnTheMinimumAllow) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string want_log;
  } cases[] = {
      {404, "<html><body>404 page not found</body></html>", "text/html",
       "Failed to do periodic version check: "},
      {200, "{\"Identity\":{\"major\":\"1\"}}", "application/json",
       "Failed to do periodic version check: json: cannot unmarshal string into field "
       "Identity.major of type int64"},
      {200, "{\"Identity\":{\"major\":1.5}}", "application/json", "cannot unmarshal number 1.5"},
      {200, "[1]", "application/json", "cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    server_.Answer(c.status, c.body, c.type);
    // An Error converts to true when it holds an error, so false here means the process may run.
    EXPECT_FALSE(CheckProcessVersion(Context::Background(), config_, release_, "Identity"));
    std::string logged = TakeLog();
    EXPECT_NE(logged.find(c.want_log), std::string::npos) << c.body << "\n" << logged;
  }
  // A status 500 with valid JSON counts like a 200.
  server_.Answer(500, Minimum("Identity", 0, 16, 0));
  // The minimum 0.16.0 is above 0.15.4, so the error proves that the body was used despite the
  // status.
  EXPECT_TRUE(CheckProcessVersion(Context::Background(), config_, release_, "Identity"));

  // Nothing listens: the connection fails.
  Config nowhere = config_;
  nowhere.ServerAddress = "http://127.0.0.1:1/";
  EXPECT_FALSE(CheckProcessVersion(Context::Background(), nowhere, release_, "Identity"));
  EXPECT_NE(TakeLog().find("Failed to do periodic version check: Get \"http://127.0.0.1:1/\": "),
            std::string::npos);
}

// A check that cannot learn the minimum says so once, as a warning: the command goes on, and
// an error line on every command would teach users to ignore error lines.
TEST_F(CheckerTest, AServerThatCannotBeReachedIsOneWarning) {
  server_.Answer(404, "<html><body>404 page not found</body></html>", "text/html");
  // These fail at different stages: a refused connection, an answer that is not JSON, and a URL
  // whose IPv6 bracket is never closed.
  const std::string cases[] = {"http://127.0.0.1:1/", server_.Url(), "http://[::1/"};
  for (const auto& url : cases) {
    Config nowhere = config_;
    nowhere.ServerAddress = url;
    EXPECT_FALSE(CheckProcessVersion(Context::Background(), nowhere, release_, "Identity"));
    std::string logged = TakeLog();
    // Each log entry ends in a newline, so counting newlines counts entries.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << url << "\n" << logged;
    // The tabs tie the match to the level column and not to a word within the message.
    EXPECT_NE(logged.find("\tWARN\t"), std::string::npos) << url << "\n" << logged;
    EXPECT_NE(logged.find("Failed to do periodic version check: "), std::string::npos) << logged;
  }
}

// An empty address turns the check off: nothing is asked, nothing is logged.
TEST_F(CheckerTest, AnEmptyAddressTurnsTheCheckOff) {
  // A minimum of 99.0.0 would reject this release, so a run without an error shows that the answer
  // was not used.
  server_.Answer(200, Minimum("Identity", 99, 0, 0));
  Config off = config_;
  off.ServerAddress = "";
  EXPECT_FALSE(CheckProcessVersion(Context::Background(), off, release_, "Identity"));
  EXPECT_EQ(TakeLog(), "");
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(CheckerTest, SlowServerIsCutByTheRequestTimeoutOrTheContext) {
  // One second outlasts both the 200ms timeout and the 100ms cancel below, so each call is cut
  // before the answer arrives.
  server_.Hang(1s);
  Config quick = config_;
  quick.RequestTimeout = 200ms;
  EXPECT_FALSE(CheckProcessVersion(Context::Background(), quick, release_, "Identity"));
  EXPECT_NE(TakeLog().find("Failed to do periodic version check: Get "), std::string::npos);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture makes a copy because C++17 lambdas cannot capture a structured binding
  // directly.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // The timeout is still 5s here, so the cancel comes first. The return value alone would not show
  // that, as the late answer {} is also allowed; the log line does.
  EXPECT_FALSE(CheckProcessVersion(ctx, config_, release_, "Identity"));
  canceller.join();
  EXPECT_NE(TakeLog().find("Failed to do periodic version check: context canceled"),
            std::string::npos);
}

TEST_F(CheckerTest, BuildsThatAreNotReleasesSendNothing) {
  server_.Answer(200, Minimum("Identity", 99, 0, 0));
  Info dev;  // the zero Info of a development build
  EXPECT_FALSE(CheckProcessVersion(Context::Background(), config_, dev, "Identity"));
  Info unflagged = release_;
  // Version and commit stay those of the release, so the flag alone decides.
  unflagged.Release = false;
  EXPECT_FALSE(CheckProcessVersion(Context::Background(), config_, unflagged, "Identity"));
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(CheckerTest, ServiceRepeatsTheCheck) {
  server_.Answer(200, Minimum("Identity", 0, 15, 0));
  Service s(config_, release_, "Identity");
  // Run blocks until the loop is stopped and so needs its own thread. It must return no error even
  // though the second check finds the build outdated.
  std::thread runner([&] { EXPECT_FALSE(s.Run(Context::Background())); });
  // Nothing waits for the runner's first check before this call, so IsAllowed has to answer true
  // even when that check is still under way.
  EXPECT_TRUE(s.IsAllowed());
  server_.Answer(200, Minimum("Identity", 0, 16, 0));
  // Returns only once the triggered check is done, which is what lets the next line read the new
  // result.
  s.Loop.TriggerWait();
  EXPECT_FALSE(s.IsAllowed());  // a later check only updates the result
  s.Loop.Stop();
  runner.join();

  // Outdated from the first check: Run returns that error at once.
  Service outdated(config_, release_, "Identity");
  // The server still demands 0.16.0, so the first check fails and Run returns on this thread
  // without a Stop.
  EXPECT_EQ(outdated.Run(Context::Background()).String(),
            "outdated software version (v0.15.4), please update");
  EXPECT_FALSE(outdated.IsAllowed());
}

TEST(AllowedVersions, DecodesMembersWithoutCase) {
  auto v = ParseAllowedVersions(
      R"({"beacon":{"major":1},"COORDINATOR":{"minor":2},"Keeper":{"patch":3},)"
      R"("client":null,"bridge":{"major":-1,"extra":true},"identity":{"major":0,"minor":16,"patch":0},)"
      R"("other":"ignored"})");
  ASSERT_TRUE(v) << v.error().String();
  // Members missing from the JSON stay 0.
  EXPECT_EQ(v->Beacon, (SemVer{1, 0, 0}));
  EXPECT_EQ(v->Coordinator, (SemVer{0, 2, 0}));
  EXPECT_EQ(v->Keeper, (SemVer{0, 0, 3}));
  EXPECT_EQ(v->Client, (SemVer{}));
  // Negative numbers are accepted and unknown members are skipped.
  EXPECT_EQ(v->Bridge, (SemVer{-1, 0, 0}));
  EXPECT_EQ(getFieldString(*v, "Identity"), (SemVer{0, 16, 0}));
  EXPECT_EQ(getFieldString(*v, "identity"), (SemVer{}));  // the service name matches exactly
  EXPECT_EQ(getFieldString(*v, "Storage"), (SemVer{}));
  // Numbers must be plain int64 literals: 1e2 is refused although it equals 100, and
  // 9223372036854775808 is one above the int64 maximum. Text after the closing brace is an error
  // too.
  for (const char* bad : {"", "<html>", "{\"Identity\":1}", "{\"Identity\":{\"major\":1e2}}",
                          "{\"Identity\":{\"major\":9223372036854775808}}", "\"text\"",
                          "{\"Identity\":{\"major\":1}} trailing"}) {
    EXPECT_FALSE(ParseAllowedVersions(bad)) << bad;
  }
}

TEST(Report, StatsAndProto) {
  Info info;
  info.Version = SemVer{0, 15, 4};
  // The standard check input for CRC-32, whose known result 0xCBF43926 is the commit value
  // expected below.
  info.CommitHash = "123456789";
  info.Release = true;
  info.Timestamp = Info::Time(std::chrono::seconds(1564085696));
  // The second round shows that a repeated call reports the same values in the same order.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::string, double>> got;
    Stats(info, [&](std::string_view name, double v) { got.emplace_back(name, v); });
    EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"release", 1},
                                                                {"timestamp", 1564085696},
                                                                {"commit", 0xCBF43926},
                                                                {"major", 0},
                                                                {"minor", 15},
                                                                {"patch", 4}}));
  }
  auto pb = Proto(info);
  ASSERT_TRUE(pb);
  node::NodeVersion back;
  // Goes through the serialized bytes, so the fields are checked as a receiver would decode them.
  ASSERT_TRUE(back.ParseFromString(pb->SerializeAsString()));
  EXPECT_EQ(back.version(), "v0.15.4");
  EXPECT_EQ(back.commit_hash(), "123456789");
  EXPECT_EQ(back.timestamp().seconds(), 1564085696);
  EXPECT_TRUE(back.release());
  EXPECT_EQ(Proto(Info{})->timestamp().seconds(), -62135596800);  // 0001-01-01T00:00:00Z
  // Stats reports a development build's zero time the same way.
  double stamp = 0;
  // stamp starts at 0, so the check below also fails if no timestamp is reported.
  Stats(Info{}, [&](std::string_view name, double v) {
    if (name == "timestamp") stamp = v;
  });
  EXPECT_EQ(stamp, -62135596800.0);
}

TEST(DebugHandler, ServesBuildAsJson) {
  httplib::Server server;
  // The group needs a slash after version, so a bare /version does not match this route.
  server.Get("/version(/.*)",
             [](const httplib::Request& req, httplib::Response& res) { DebugHandler(req, res); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  EXPECT_TRUE(testing::WaitUntil([&] { return server.is_running(); }, 60s, 1ms));
  httplib::Client c("127.0.0.1", port);
  for (const char* path : {"/version/", "/version/any/path"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // The expected body comes from the running binary's own build info, so the test holds for
    // development and release builds alike. The handler adds the final newline.
    EXPECT_EQ(res->body, *Build().Marshal() + "\n");
  }
  server.stop();
  t.join();
}

}  // namespace
}  // namespace moxel::version
