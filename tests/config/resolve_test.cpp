#include "config/resolve.h"

#include <gtest/gtest.h>

#include <map>

#include "config/bind.h"
#include "config/file.h"

namespace moxel::config {
namespace {

struct Rec {
  std::string CertPath;
  unsigned Count = 0;
  double Ratio = 0;
  std::vector<std::string> Items;
  std::string Secret;
  template <typename V>
  void visit(V& v) {
    v("CertPath", CertPath, R"(default:"/def" help:"cert")");
    v("Count", Count, R"(default:"4" help:"count")");
    v("Ratio", Ratio, R"(default:"0.5" help:"ratio")");
    v("Items", Items, R"(help:"items")");
    v("Secret", Secret, R"(internal:"true")");
  }
};

// A command's flags: those of a bound record, and others outside it (as the process-wide ones
// are), one of which shares its name with the record's internal field.
class Cmd {
 public:
  Cmd() {
    EXPECT_FALSE(TryBind(fs_, rec_));
    fs_.Var(&addr_, "addr", std::string("127.0.0.1:0"), "addr");
    fs_.Var(&tags_, "tags", std::vector<std::string>{}, "tags");
    fs_.Var(&secret_, "secret", std::string("held by a flag"), "secret");
  }

  static Settings File(const std::string& yaml) {
    auto s = ParseYAML(yaml, "test");
    EXPECT_TRUE(s.has_value()) << s.error().String();
    return s.value_or(Settings{});
  }

  Resolution ResolveWith(const Settings& file, std::map<std::string, std::string> env = {}) {
    std::vector<flags::Flag*> all;
    for (const auto& f : fs_.All()) all.push_back(f.get());
    return Resolve(all, file, [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  Applied ApplyWith(const Resolution& r, bool with_record = true) {
    std::vector<Decoder> decoders;
    if (with_record) decoders.push_back([this](const Settings& s) { return Decode(rec_, s); });
    return Apply(r, decoders);
  }

  flags::FlagSet fs_;
  Rec rec_;
  std::string addr_;
  std::vector<std::string> tags_;
  std::string secret_;
};

class ResolveTest : public ::testing::Test, protected Cmd {};

TEST_F(ResolveTest, CommandLineThenEnvironmentThenFileThenDefault) {
  struct Case {
    bool flag, env, file;
    std::string want;
  } cases[] = {
      {false, false, false, "/def"}, {false, false, true, "/file"}, {false, true, true, "/env"},
      {true, true, true, "/flag"},   {false, true, false, "/env"},  {true, false, true, "/flag"},
  };
  for (const auto& c : cases) {
    Cmd cmd;
    if (c.flag) {
      ASSERT_FALSE(cmd.fs_.Set("cert-path", "/flag"));
    }
    std::map<std::string, std::string> env;
    if (c.env) env["MOXEL_CERT_PATH"] = "/env";
    Resolution r = cmd.ResolveWith(c.file ? File("cert-path: /file\n") : Settings{}, env);
    Applied a = cmd.ApplyWith(r);
    EXPECT_EQ(cmd.rec_.CertPath, c.want) << c.flag << c.env << c.file;
    EXPECT_TRUE(a.unknown.empty());
    EXPECT_TRUE(a.broken.empty());
    // The command line's value and the default stay the flag's own: no text is made of them.
    const Setting& s = r.settings.at("cert-path");
    bool from_flag = c.want == "/flag" || c.want == "/def";
    EXPECT_EQ(s.flag, from_flag ? cmd.fs_.Lookup("cert-path") : nullptr) << c.want;
  }
}

TEST_F(ResolveTest, EmptyEnvironmentVariableCountsAsUnset) {
  Resolution r = ResolveWith(File("count: 9\n"), {{"MOXEL_COUNT", ""}, {"MOXEL_ADDR", ""}});
  ApplyWith(r);
  EXPECT_EQ(rec_.Count, 9u);
  EXPECT_EQ(addr_, "127.0.0.1:0");
}

TEST_F(ResolveTest, FlagValuesAreTakenAsTheyAre) {
  // A text form would shorten the number ("%g") and split or repeat the items.
  ASSERT_FALSE(fs_.Set("ratio", "0.1234567890123"));
  ASSERT_FALSE(fs_.Set("items", "a,b"));
  ASSERT_FALSE(fs_.Set("tags", "t1"));
  ASSERT_FALSE(fs_.Set("tags", "t2"));
  Applied a = ApplyWith(ResolveWith(Settings{}));
  EXPECT_EQ(rec_.Ratio, 0.1234567890123);
  EXPECT_EQ(rec_.Items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tags_, (std::vector<std::string>{"t1", "t2"}));
  // A field without a flag of its own takes the value of the flag of its name as it is.
  EXPECT_EQ(rec_.Secret, "held by a flag");
  EXPECT_TRUE(a.broken.empty());
  // The marks of the command line stay as they were.
  EXPECT_TRUE(fs_.Lookup("ratio")->changed);
  EXPECT_FALSE(fs_.Lookup("addr")->changed);
}

TEST_F(ResolveTest, FileValuesReachRecordsAndFlags) {
  Resolution r = ResolveWith(File("tags: [\"x,y\", z]\n"
                                  "items: [\"i,j\"]\n"
                                  "secret: s3\n"
                                  "count: lots\n"
                                  "ratio: 2.5\n"
                                  "nope: 1\n"
                                  "coordinator-addr: c:1\n"
                                  "api-key: k\n"
                                  "client:\n  api-key: newer\n"),
                             {{"MOXEL_ADDR", "[::1]:7"}});
  Applied a = ApplyWith(r);
  EXPECT_EQ(tags_, (std::vector<std::string>{"x,y", "z"}));
  EXPECT_EQ(rec_.Items, (std::vector<std::string>{"i,j"}));
  EXPECT_EQ(rec_.Secret, "s3");
  EXPECT_EQ(rec_.Count, 4u);
  EXPECT_EQ(rec_.Ratio, 2.5);
  EXPECT_EQ(addr_, "[::1]:7");
  EXPECT_EQ(a.broken, (std::set<std::string>{"count"}));
  // A key of an older file moves under "client." unless the newer key is there.
  EXPECT_EQ(a.unknown,
            (std::vector<std::string>{"client.api-key", "client.coordinator-addr", "nope"}));
  EXPECT_EQ(r.settings.at("client.api-key").text, "newer");
  EXPECT_FALSE(r.settings.contains("api-key"));
  EXPECT_FALSE(fs_.Lookup("tags")->changed);
}

TEST_F(ResolveTest, ValuesThatFlagsCannotTake) {
  Resolution r = ResolveWith(File("addr: [a, b]\ntags: one\n"));
  Applied a = ApplyWith(r);
  // A list where one value is expected is refused; a text for a list is one item.
  EXPECT_EQ(a.broken, (std::set<std::string>{"addr"}));
  EXPECT_EQ(addr_, "127.0.0.1:0");
  EXPECT_EQ(tags_, (std::vector<std::string>{"one"}));
}

TEST_F(ResolveTest, WithoutRecordsEveryKeyGoesToTheFlags) {
  Applied a = ApplyWith(ResolveWith(File("cert-path: /f\naddr: h:1\nnope: 1\n")), false);
  EXPECT_EQ(rec_.CertPath, "/f");
  EXPECT_EQ(addr_, "h:1");
  EXPECT_EQ(a.unknown, (std::vector<std::string>{"nope"}));
}

TEST(EnvNameTest, UpperCaseWithUnderscores) {
  EXPECT_EQ(EnvName("ca.cert-path"), "MOXEL_CA_CERT_PATH");
  EXPECT_EQ(EnvName("log.level"), "MOXEL_LOG_LEVEL");
  EXPECT_EQ(EnvName("db.max_idle_conns"), "MOXEL_DB_MAX_IDLE_CONNS");
}

}  // namespace
}  // namespace moxel::config
