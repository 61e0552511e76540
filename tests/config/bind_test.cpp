/*
 * Checks how configuration records turn into command-line flags and how settings are read back
 * into them. A record's visit template hands each field's name, reference and tags to a visitor;
 * TryBind uses this to register flags and store expanded defaults, and Decode uses it to place
 * settings by key. Bound flags write straight into the record, so the record has to stay alive
 * while its flags are used. The name and default helpers are tested first, then binding, the early
 * look at the arguments, variable expansion and decoding.
 */
#include "config/bind.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/decode.h"
#include "config/early.h"
#include "config/expand.h"
#include "identity/config.h"
#include "signing/config.h"

namespace moxel::config {
namespace {

using namespace std::chrono_literals;

// A run of capitals stays one word, except that its last capital starts the next word when a small
// letter follows: HTTPServer gives http_server. A digit starts no word, so Version2Number becomes
// version2number.
TEST(SnakeCaseTest, FlagWords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CertPath", "cert_path"},
      {"RevocationDBURL", "revocation_dburl"},
      {"PeerCAWhitelistPath", "peer_ca_whitelist_path"},
      {"PeerIDVersions", "peer_id_versions"},
      {"CA", "ca"},
      {"TLS", "tls"},
      {"MinDifficulty", "min_difficulty"},
      {"X", "x"},
      {"", ""},
      {"HTTPServer", "http_server"},
      {"Version2Number", "version2number"},
      {"already_snake", "already_snake"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnakeCase(c.in), c.out) << c.in;
}

// devDefault and releaseDefault must come as a pair and without default. Half a pair is an error
// even in the mode whose half is present, and the mode decides the wording. Having none of the
// three is no error and gives an empty text.
TEST(GetDefaultTest, DevReleaseAndFallback) {
  struct Case {
    const char* tags;
    bool dev;
    const char* want;  // nullptr: error
    const char* err;
  } cases[] = {
      {R"(default:"5")", true, "5", ""},
      {R"(default:"5")", false, "5", ""},
      {R"(help:"x")", true, "", ""},
      {R"(devDefault:"a" releaseDefault:"b")", true, "a", ""},
      {R"(devDefault:"a" releaseDefault:"b")", false, "b", ""},
      {R"(devDefault:"a" releaseDefault:"b" default:"c")", true, nullptr,
       R"("devDefault" defined along with "default" fallback for f)"},
      {R"(devDefault:"a")", true, nullptr,
       R"("devDefault" defined but "releaseDefault" missing for f)"},
      {R"(devDefault:"a")", false, nullptr,
       R"("releaseDefault" missing but "devDefault" defined for f)"},
      {R"(releaseDefault:"b" default:"c")", true, nullptr,
       R"("devDefault" missing but "releaseDefault" defined for f)"},
  };
  for (const auto& c : cases) {
    auto got = GetDefault(Tags(c.tags), c.dev, "f");
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.tags << ": " << got.error().String();
      EXPECT_EQ(*got, c.want) << c.tags;
    } else {
      ASSERT_FALSE(got.has_value()) << c.tags;
      EXPECT_EQ(got.error().String(), c.err);
    }
  }
}

// A leaf of a type the binder does not know by itself: Set, String and Type are what let it serve
// as a flag value.
struct Level {
  std::string v = "info";
  // The check comes before the assignment, so a refused text leaves the old level in place.
  Error Set(std::string_view s) {
    if (s != "info" && s != "debug") return Error::New("bad level %q", s);
    v = s;
    return {};
  }
  std::string String() const { return v; }
  std::string Type() const { return "level"; }
};

// Used as a nested record, so its flags carry the outer field's name, as in sub.path. On has
// different dev and release defaults, which makes the chosen mode visible.
struct Inner {
  std::string Path;
  bool On = false;
  template <typename V>
  void visit(V& v) {
    v("Path", Path, R"(default:"$IDENTITYDIR/x" help:"a path")");
    v("On", On, R"(devDefault:"true" releaseDefault:"false")");
  }
};

struct Embedded {
  int64_t Big = 0;
  template <typename V>
  void visit(V& v) {
    // The hexadecimal default shows up as 16 in the flag, and the embedded tag on the outer field
    // drops the prefix, leaving plain "big".
    v("Big", Big, R"(default:"0x10")");
  }
};

// One record that mixes the leaf types with the tags that change a flag's name, visibility or
// presence.
struct Everything {
  bool Flag = false;
  int Count = 0;
  unsigned Workers = 0;
  uint64_t Difficulty = 0;
  double Ratio = 0;
  Duration Wait{};
  std::string DBURL;
  std::vector<std::string> Names;
  Level LogLevel;
  Inner Sub;
  Embedded Emb;
  std::string Top;
  std::string Skipped;
  bool Overwrite = false;
  Inner SetupSub;
  std::string Secret;
  std::string Who;
  // Twelve elements, so the indexes reach two digits and the zero padding can be seen: many.00 up
  // to many.11.
  std::array<Inner, 12> Many;

  template <typename V>
  void visit(V& v) {
    v("Flag", Flag, R"(default:"true" help:"a flag")");
    v("Count", Count, R"(default:"-3")");
    v("Workers", Workers, R"(default:"4")");
    v("Difficulty", Difficulty, R"(default:"30")");
    v("Ratio", Ratio, R"(default:"1.5")");
    v("Wait", Wait, R"(default:"0h15m0s")");
    // Mixes both variable spellings: the directory variable is filled in, while $HOME becomes
    // empty although the test sets it in the environment.
    v("DBURL", DBURL, R"(default:"kvfile://${CONFDIR}/r.db?h=$HOME")");
    // A list takes no default from its tag: the flag starts as [].
    v("Names", Names, R"(default:"ignored")");
    v("LogLevel", LogLevel, R"(default:"debug")");
    v("Sub", Sub, "");
    v("Emb", Emb, R"(embedded:"true")");
    v("Top", Top, R"(noprefix:"true" default:"t")");
    v("Skipped", Skipped, R"(internal:"true")");
    v("Overwrite", Overwrite, R"(default:"false" setup:"true")");
    v("SetupSub", SetupSub, R"(setup:"true")");
    v("Secret", Secret, R"(hidden:"true")");
    v("Who", Who, R"(user:"true")");
    v("Many", Many, "");
  }
};

TEST(BindTest, NamesDefaultsAndAnnotations) {
  ::setenv("HOME", "/home/someone", 1);
  flags::FlagSet fs;
  Everything e;
  // The directories are given untidy on purpose: "/id//dir/" has to come out as /id/dir and
  // "/conf/." as /conf.
  ASSERT_FALSE(TryBind(fs, e, {DevDefaults(true), IdentityDir("/id//dir/"), ConfDir("/conf/.")}));
  struct Case {
    const char* name;
    const char* def;
  } cases[] = {
      {"flag", "true"},
      {"count", "-3"},
      {"workers", "4"},
      {"difficulty", "30"},
      {"ratio", "1.5"},
      {"wait", "15m0s"},
      {"dburl", "kvfile:///conf/r.db?h="},
      {"names", "[]"},
      {"log-level", "debug"},
      {"sub.path", "/id/dir/x"},
      {"sub.on", "true"},
      {"big", "16"},
      {"top", "t"},
      {"secret", ""},
      {"who", ""},
  };
  // The default is kept in the form the value prints, not as written in the tag: 0h15m0s becomes
  // 15m0s.
  for (const auto& c : cases) {
    flags::Flag* f = fs.Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def) << c.name;
    EXPECT_EQ(f->value->String(), c.def) << c.name;
  }
  // Skipped is internal, and the overwrite, setup-sub and many flags need setup mode. Embedding
  // takes the prefix off big, and top belongs to the outer record.
  for (const char* absent :
       {"skipped", "overwrite", "setup-sub.path", "emb.big", "sub.top", "many.00.path"}) {
    EXPECT_EQ(fs.Lookup(absent), nullptr) << absent;
  }
  // Equal counts mean that no flag exists beyond those in the table.
  EXPECT_EQ(fs.All().size(), std::size(cases));
  // Defaults are stored into the record at once.
  EXPECT_EQ(e.Workers, 4u);
  EXPECT_EQ(e.Wait, 15min);
  EXPECT_EQ(e.Sub.Path, "/id/dir/x");
  EXPECT_EQ(e.LogLevel.v, "debug");
  EXPECT_TRUE(fs.Lookup("secret")->hidden);
  EXPECT_EQ(fs.Lookup("who")->annotations.at("user"), std::vector<std::string>{"true"});
  EXPECT_EQ(fs.Lookup("help"), nullptr);
  // Flags write straight into the record.
  ASSERT_FALSE(fs.Set("sub.path", "/elsewhere"));
  EXPECT_EQ(e.Sub.Path, "/elsewhere");

  // Release defaults and setup mode.
  flags::FlagSet fs2;
  Everything e2;
  // Options apply in order, so the last DevDefaults wins and release defaults are used.
  ASSERT_FALSE(TryBind(fs2, e2, {DevDefaults(true), SetupMode(true), DevDefaults(false)}));
  EXPECT_EQ(fs2.Lookup("sub.on")->def_value, "false");
  // No identity directory was given, so the variable expands to nothing and "/x" remains.
  EXPECT_EQ(fs2.Lookup("sub.path")->def_value, "/x");
  ASSERT_NE(fs2.Lookup("overwrite"), nullptr);
  EXPECT_EQ(fs2.Lookup("overwrite")->annotations.at("setup"), std::vector<std::string>{"true"});
  ASSERT_NE(fs2.Lookup("setup-sub.path"), nullptr);
  // The setup mark on the outer field passes down to the fields inside it.
  EXPECT_TRUE(fs2.Lookup("setup-sub.on")->annotations.contains("setup"));
  // Array elements are named with zero-padded indexes and are setup-only.
  ASSERT_NE(fs2.Lookup("many.00.path"), nullptr);
  ASSERT_NE(fs2.Lookup("many.11.on"), nullptr);
  EXPECT_EQ(fs2.Lookup("many.11.on")->annotations.at("setup"), std::vector<std::string>{"true"});
  EXPECT_EQ(fs2.Lookup("many.12.on"), nullptr);
}

// A record with one field of a chosen type, whose flag and setting key are both "f". It holds the
// tag text by pointer, so that text must outlive the binding.
template <typename T>
struct One {
  T F{};
  const char* tags;
  template <typename V>
  void visit(V& v) {
    v("F", F, tags);
  }
};

// Returns the message of a failed binding, or an empty string when the binding succeeds.
template <typename T>
std::string BindError(const char* tags) {
  flags::FlagSet fs;
  One<T> r{T{}, tags};
  return TryBind(fs, r, {DevDefaults(true)}).String();
}

// A missing default fails for a number, but not for a string or a list, as the last two checks
// show.
TEST(BindTest, TagFaults) {
  EXPECT_EQ(BindError<unsigned>(R"(default:"-1")"), R"(invalid default value for f: "-1")");
  EXPECT_EQ(BindError<int>(""), R"(invalid default value for f: "")");
  EXPECT_EQ(BindError<bool>(R"(default:"yes")"), R"(invalid default value for f: "yes")");
  EXPECT_EQ(BindError<Duration>(R"(default:"5 min")"), R"(invalid default value for f: "5 min")");
  // 2^32 does not fit a 32-bit int and has to be refused, not wrapped round to 0.
  EXPECT_EQ(BindError<int>(R"(default:"4294967296")"),
            R"(invalid default value for f: "4294967296")");
  // When the type has its own Set, the message that Set returns is added after the general one.
  EXPECT_EQ(BindError<Level>(R"(default:"loud")"),
            R"(invalid default value for f: "loud", bad level "loud")");
  EXPECT_EQ(BindError<std::string>(R"(devDefault:"a" releaseDefault:"b" default:"c")"),
            R"("devDefault" defined along with "default" fallback for f)");
  EXPECT_EQ(BindError<std::string>(""), "");
  EXPECT_EQ(BindError<std::vector<std::string>>(""), "");
}

// A leaf reads one text alike as a default, as a flag value and as a configuration value.
template <typename T>
void ExpectReadAlike(const std::string& text, const T& want, const char* shown, const char* type) {
  SCOPED_TRACE(text);
  flags::FlagSet fs;
  One<T> bound{T{}, nullptr};
  // The text goes between the quotes unescaped, so a sample must not contain a double quote.
  std::string tags = "default:\"" + text + "\"";
  // The record keeps this pointer, so tags has to stay in scope until binding is done.
  bound.tags = tags.c_str();
  ASSERT_FALSE(TryBind(fs, bound, {DevDefaults(true)}));
  EXPECT_EQ(bound.F, want);
  flags::Flag* f = fs.Lookup("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->value->String(), shown);
  EXPECT_EQ(f->value->Type(), type);
  T set{};
  // Second route: a flag value wrapped directly round a variable, with no record or tags involved.
  ASSERT_FALSE(flags::NewValue(&set)->Set(text));
  EXPECT_EQ(set, want);
  One<T> decoded{T{}, ""};
  // Third route: the text comes from a setting, so the record is given empty tags and no default.
  auto report = Decode(decoded, Settings{{"f", Setting{text}}});
  EXPECT_EQ(report.used, std::set<std::string>{"f"});
  EXPECT_EQ(decoded.F, want);
}

// Most samples are written differently from the way they print, such as 0o17 for 15, so parsing
// and printing are both tested. The uint64 sample is the largest value the type holds, and the
// comma in "a,b" must not split a string.
TEST(BindTest, EveryLeafTypeReadsOneTextAlike) {
  ExpectReadAlike<bool>("T", true, "true", "bool");
  ExpectReadAlike<int>("-0x10", -16, "-16", "int");
  ExpectReadAlike<int64_t>("0b101", 5, "5", "int64");
  ExpectReadAlike<unsigned>("0o17", 15u, "15", "uint");
  ExpectReadAlike<uint64_t>("18446744073709551615", UINT64_MAX, "18446744073709551615", "uint64");
  ExpectReadAlike<double>("2.5e3", 2500.0, "2500", "float64");
  ExpectReadAlike<Duration>("1m30s", 90s, "1m30s", "duration");
  ExpectReadAlike<std::string>("a,b", std::string("a,b"), "a,b", "string");
}

struct ToolCfg {
  uint64_t Difficulty = 0;
  signing::CertClientConfig Signer;
  identity::CASetupConfig CA;
  template <typename V>
  void visit(V& v) {
    v("Difficulty", Difficulty, R"(default:"30")");
    v("Signer", Signer, "");
    v("CA", CA, "");
  }
};

// The comparison covers order as well as names and defaults: flags come out in the order in which
// visit presents the fields, with nested records expanded in place.
TEST(BindTest, ToolRecordsGiveTheToolsFlags) {
  ToolCfg cfg;
  flags::FlagSet fs;
  ASSERT_FALSE(TryBind(fs, cfg, {DevDefaults(false), ConfDir("/c"), IdentityDir("/i")}));
  std::vector<std::string> names;
  for (const auto& f : fs.All()) names.push_back(f->name + "=" + f->def_value);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "difficulty=30",
                       "signer.address=",
                       "signer.tls.revocation-dburl=kvfile:///c/revocations.db",
                       "signer.tls.peer-ca-whitelist-path=",
                       "signer.tls.use-peer-ca-whitelist=true",
                       "signer.tls.peer-id-versions=latest",
                       "signer.tls.extensions.revocation=true",
                       "signer.tls.extensions.whitelist-signed-leaf=false",
                       "ca.version-number=0",
                       "ca.parent-cert-path=",
                       "ca.parent-key-path=",
                       "ca.cert-path=/i/ca.cert",
                       "ca.key-path=/i/ca.key",
                       "ca.difficulty=30",
                       "ca.timeout=5m",
                       "ca.concurrency=4",
                   }));
}

// The first match wins, and a flag at the end with no value gives an empty string. A single dash
// or a longer name does not match, and the first argument is searched like the others.
TEST(EarlyTest, FindFlagEarly) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"identity", "--identity-dir=/a", "create"}, "/a"},
      {{"identity", "--identity-dir", "/b", "create"}, "/b"},
      {{"identity", "create", "--identity-dir"}, ""},
      {{"identity", "-identity-dir", "/c"}, ""},
      {{"identity", "--identity-dir=/1", "--identity-dir=/2"}, "/1"},
      {{"identity", "--identity-dir="}, ""},
      {{"identity", "--identity-directory=/x"}, ""},
      {{"--identity-dir=/prog"}, "/prog"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindFlagEarly("identity-dir", c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// A given text overrides the build kind, and an empty one falls back to it. Case is ignored when
// choosing.
TEST(EarlyTest, DefaultsChoice) {
  struct Case {
    const char* early;
    bool release;
    const char* type;
    int dev;  // 1 dev, 0 release, -1 error
  } cases[] = {
      {"", false, "dev", 1},     {"", true, "release", 0},
      {"DEV", true, "dev", 1},   {"Release", false, "release", 0},
      {"foo", false, "foo", -1}, {"FOO", true, "foo", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultsTypeFor(c.early, c.release), c.type) << c.early;
    auto opt = DefaultsOption(c.early, c.release);
    if (c.dev < 0) {
      ASSERT_FALSE(opt.has_value());
      // The message quotes the text as the user typed it: FOO stays in capitals although the type
      // is reported as foo.
      EXPECT_EQ(opt.error().String(), Format("unsupported defaults value %q", c.early));
    } else {
      ASSERT_TRUE(opt.has_value()) << c.early;
      EXPECT_EQ(*opt->is_dev, c.dev == 1);
    }
  }
}

TEST(ExpandTest, VariablesAndDirectories) {
  // Knows just D and answers empty for other names, which is why $HOME/x becomes /x whatever the
  // environment holds.
  auto lookup = [](std::string_view n) { return n == "D" ? std::string("/d") : std::string(); };
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"$D/x", "/d/x"}, {"${D}/x", "/d/x"}, {"$HOME/x", "/x"},
               {"a$", "a$"},     {"$-x", "$-x"},     {"${}x", "x"},
               {"${D", ""},      {"$D$D", "/d/d"},   {"no vars", "no vars"}};
  // A dollar sign with no name after it stays as it is, whereas an unclosed brace drops the text
  // from the dollar sign on.
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in, lookup), c.out) << c.in;
  ::setenv("MOXEL_TEST_DIR", "/t", 1);
  flags::FlagSet fs;
  One<std::string> r{"", R"(default:"$IDENTITYDIR/ca.cert")"};
  // The environment variable is expanded before the path is tidied: /t/../u/ becomes /u, and the
  // tag's default then gives /u/ca.cert.
  ASSERT_FALSE(TryBind(fs, r, {IdentityDir("$MOXEL_TEST_DIR/../u/")}));
  EXPECT_EQ(r.F, "/u/ca.cert");
}

TEST(DecodeTest, PlacesKeysLeniently) {
  Everything e;
  flags::FlagSet fs;
  // Binding first fills in the defaults, so a field that Decode leaves alone can be told from one
  // it sets to zero.
  ASSERT_FALSE(TryBind(fs, e, {DevDefaults(true)}));
  Settings s = {
      {"flag", {"false", {}}},     {"count", {"0x20", {}}},
      {"workers", {"", {}}},       {"wait", {"90s", {}}},
      {"ratio", {"2", {}}},        {"names", {"", std::vector<std::string>{"a", "b"}}},
      {"sub.path", {"/p", {}}},    {"sub.on", {"nope", {}}},
      {"big", {"7", {}}},          {"overwrite", {"true", {}}},
      {"log-level", {"info", {}}}, {"Setup-Sub.PATH", {"/s", {}}},
      {"difficulty", {"-1", {}}},  {"log.level", {"debug", {}}},
      {"sub", {"x", {}}},          {"sub.path.deeper", {"x", {}}},
  };
  DecodeReport r = Decode(e, s);
  // Keys match without regard to case but are reported as spelled in the settings, hence
  // Setup-Sub.PATH.
  EXPECT_EQ(r.used,
            (std::set<std::string>{"flag", "count", "workers", "wait", "ratio", "names", "sub.path",
                                   "big", "overwrite", "log-level", "Setup-Sub.PATH"}));
  // These keys name real fields, but their text cannot be read as the field's type.
  EXPECT_EQ(r.broken, (std::set<std::string>{"sub.on", "difficulty"}));
  // No leaf answers to these: one has a dot where the name has a dash, one names a whole record
  // and one goes below a leaf.
  EXPECT_EQ(r.missing, (std::set<std::string>{"log.level", "sub", "sub.path.deeper"}));
  EXPECT_FALSE(e.Flag);
  EXPECT_EQ(e.Count, 32);
  // The default was 4, so the empty setting was read as zero, although an int with an empty
  // default fails to bind.
  EXPECT_EQ(e.Workers, 0u);
  EXPECT_EQ(e.Wait, 90s);
  EXPECT_EQ(e.Ratio, 2.0);
  EXPECT_EQ(e.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.Sub.Path, "/p");
  EXPECT_TRUE(e.Sub.On);  // broken: kept
  // The embedded field is reached by its bare key here too, without "emb" in front.
  EXPECT_EQ(e.Emb.Big, 7);
  EXPECT_TRUE(e.Overwrite);  // no flag, still reachable
  EXPECT_EQ(e.LogLevel.v, "info");
  EXPECT_EQ(e.SetupSub.Path, "/s");
  // The setting was -1, which an unsigned field refuses, so the bound default stays.
  EXPECT_EQ(e.Difficulty, 30u);
}

}  // namespace
}  // namespace moxel::config
