/*
 * Runs the Redis client and its connection pool against live Redis servers and checks results,
 * exact error texts and behaviour when the server goes away. Tests of the fixture share one server
 * for the whole suite, and each gets a new client on a database 0 that was just emptied. Tests
 * that need a password, IPv6, an outage or a small pool start a server of their own, so that
 * stopping or freezing it can't disturb the others. Where the client's own answer would prove too
 * little, such as which database a key landed in, redis-cli reads the server separately. The
 * refusal and string tests need no server at all.
 */
#include "storage/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/redact.h"
#include "storage/iteration_cases.h"
#include "storage/redis/redis_server.h"
#include "storage/redis/url.h"
#include "support/net.h"
#include "support/process.h"
#include "support/wait.h"

namespace moxel::storage::redis {
namespace {

using moxel::testing::RedisServer;
using std::chrono::steady_clock;

class RedisClientTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the tests share one server
  // process, and with it whatever they leave in databases other than 0.
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs before each test. A failed ASSERT here skips the test body but not TearDown, which may
  // then find client_ still null.
  void SetUp() override {
    ASSERT_TRUE(server_->running());
    auto c = NewClientFrom("redis://" + server_->address() + "?db=0");
    ASSERT_TRUE(c.has_value()) << c.error().String();
    client_ = std::move(*c);
    // Only database 0 is emptied. A test that uses another database has to flush it itself.
    ASSERT_FALSE(client_->FlushDB());
  }
  void TearDown() override {
    if (client_) client_->Close();
  }
  // Stores "v" plus the key under each key, so "a" holds "va". An ASSERT that fails in here
  // returns from this helper only; the calling test goes on.
  void PutAll(std::initializer_list<const char*> keys) {
    for (const char* k : keys) ASSERT_FALSE(client_->Put(ctx_, Key(k), Value(Format("v%s", k))));
  }
  static RedisServer* server_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};
RedisServer* RedisClientTest::server_ = nullptr;

// Asks the server through redis-cli, so a mistake the client makes both in writing and in reading
// still shows. args goes into the command line unquoted. Trailing line ends are cut so that the
// output compares directly: "100\n" becomes "100".
std::string Cli(int port, const std::string& args) {
  std::string out = moxel::testing::Shell(Format("redis-cli -p %d %s", port, args));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(NewClientFrom, RefusesBadUrlsWithoutShowingThePassword) {
  struct Case {
    std::string url;
    std::string want;
    // Whether the error must match ErrRedis. In this table only the wrong scheme does; errors in
    // the db number or in parsing the URL do not.
    bool redis_class;
  } cases[] = {
      {"redis://127.0.0.1:6378", "parsing db number \"\": invalid syntax", false},
      {"redis://127.0.0.1:6378?db=two", "parsing db number \"two\": invalid syntax", false},
      {"redis://127.0.0.1:6378?db=%2B-1", "parsing db number \"+-1\": invalid syntax", false},
      {"redis://127.0.0.1:6378?db=2147483648",
       "parsing db number \"2147483648\": value out of range", false},
      {"kvfile://127.0.0.1:6378?db=0", "redis error: not a redis:// formatted address", true},
      {"redis://h o?db=0&password=s3cret",
       "parse \"redis://h o?db=0&password=xxxxx\": invalid character \" \" in host name", false},
      {"redis://u:s3cret@h\x01?db=0",
       "parse \"redis://u:xxxxx@h\\x01?db=0\": invalid control character in URL", false},
      {"redis://h?db=0&password=%zz",
       "parse \"redis://h?db=0&password=xxxxx\": invalid URL escape \"%zz\"", false},
  };
  // The db value is percent-decoded before it is parsed, so "%2B-1" is reported as "+-1".
  // 2147483648 is one more than a signed 32-bit integer holds, hence "out of range" rather than
  // "invalid syntax". Parse errors quote the URL, so the password must be masked even in a URL
  // that does not parse, be it in the user part or in the query.
  for (const auto& c : cases) {
    auto got = NewClientFrom(c.url);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().String(), c.want);
    EXPECT_EQ(Is(got.error(), ErrRedis), c.redis_class);
    EXPECT_EQ(got.error().String().find("s3cret"), std::string::npos);
  }
}

// An IPv6 server is reached with its address in brackets or bare, by address and by URL alike.
TEST(NewClientFrom, IPv6LoopbackInBracketsAndBare) {
  if (!moxel::testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
  RedisServer server("", /*ipv6=*/true);
  ASSERT_TRUE(server.running());
  const std::string port = std::to_string(server.port());
  Context ctx = Context::Background();
  // The bare form has no brackets to end the host, so the port is what follows the last colon:
  // "::1:7000" means host ::1 and port 7000. Two spellings by two ways of opening give four
  // clients.
  for (const std::string& address : {"[::1]:" + port, "::1:" + port}) {
    for (bool url : {false, true}) {
      SCOPED_TRACE(address + (url ? " in a URL" : ""));
      auto c = url ? NewClientFrom("redis://" + address + "?db=0") : NewClient(address, "", 0);
      ASSERT_TRUE(c.has_value()) << c.error().String();
      EXPECT_FALSE((*c)->Put(ctx, Key("k"), Value(address)));
      auto got = (*c)->Get(ctx, Key("k"));
      ASSERT_TRUE(got.has_value()) << got.error().String();
      (*c)->Close();
    }
  }
}

// An address that cannot be one is refused as such, before any connection is tried.
TEST(NewClient, MalformedAddressesAreNotPingFailures) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"a:b:6379", "redis error: address a:b:6379: too many colons in address"},
      {"127.0.0.1:0", "redis error: address 127.0.0.1:0: invalid port"},
      {"127.0.0.1:65536", "redis error: address 127.0.0.1:65536: invalid port"},
      {"[::1", "redis error: address [::1: missing ']' in address"},
  };
  // "a:b:6379" is refused though "::1:port" is accepted above, since "a:b" is no IPv6 address.
  // Ports 0 and 65536 lie just outside the range 1 to 65535. None of the expected texts contains
  // "ping failed", which is how a failed connection would read.
  for (const auto& c : cases) {
    auto got = NewClient(c.address, "", 0);
    ASSERT_FALSE(got.has_value()) << c.address;
    EXPECT_EQ(got.error().String(), c.want);
    EXPECT_TRUE(Is(got.error(), ErrRedis));
  }
}

TEST(RedactUrl, MasksEveryPassword) {
  // The password in the user part and both password parameters are masked, while db and x keep
  // their values and places. The fragment "#f" is dropped from the result.
  EXPECT_EQ(RedactUrl("redis://u:pw@h:1?db=2&password=pw&x=1&password=q#f"),
            "redis://u:xxxxx@h:1?db=2&password=xxxxx&x=1&password=xxxxx");
  EXPECT_EQ(RedactUrl("redis://h:1?db=2"), "redis://h:1?db=2");
}

// The result is a glob pattern for keys that start with the given text: the text with its special
// bytes escaped, then a star. An empty prefix gives "*", which matches every key. Without the
// escapes, a prefix such as "a*" would also select keys like "ab".
TEST(EscapeMatch, EscapesGlobBytes) {
  EXPECT_EQ(escapeMatch(""), "*");
  EXPECT_EQ(escapeMatch("abc"), "abc*");
  EXPECT_EQ(escapeMatch("a*?[]\\b"), "a\\*\\?\\[\\]\\\\b*");
}

TEST_F(RedisClientTest, GetPutDelete) {
  EXPECT_TRUE(Is(client_->Put(ctx_, Key(), Value("x")), ErrEmptyKey));
  EXPECT_EQ(client_->Get(ctx_, Key()).error().String(), "empty key");
  EXPECT_TRUE(Is(client_->Delete(ctx_, Key()), ErrEmptyKey));

  auto missing = client_->Get(ctx_, Key("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().String(), "key not found: nope");
  // Absence is not a Redis failure, so a caller can tell a missing key from a server in trouble.
  EXPECT_FALSE(Is(missing.error(), ErrRedis));

  // The length is given because a string built from the literal alone would end at the zero byte.
  // CR and LF also end lines in the Redis protocol, so this key comes back only if keys travel by
  // length.
  std::string binary("k\0\xff\r\n", 5);
  ASSERT_FALSE(client_->Put(ctx_, Key(binary), Value(std::string("v\0v", 3))));
  auto got = client_->Get(ctx_, Key(binary));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes(), std::string("v\0v", 3));

  // An empty value is a stored value: Get succeeds and returns a zero Value, unlike the missing
  // key above.
  ASSERT_FALSE(client_->Put(ctx_, Key("empty"), Value("")));
  auto empty = client_->Get(ctx_, Key("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsZero());

  EXPECT_FALSE(client_->Delete(ctx_, Key(binary)));
  // Deleting a key that is already gone is no error.
  EXPECT_FALSE(client_->Delete(ctx_, Key(binary)));
  EXPECT_TRUE(Is(client_->Get(ctx_, Key(binary)).error(), ErrKeyNotFound));
}

TEST_F(RedisClientTest, PutWithTTLSetsExpiry) {
  client_->TTL = std::chrono::seconds(100);
  ASSERT_FALSE(client_->Put(ctx_, Key("ex"), Value("1")));
  // 100.5 seconds can't be given in whole seconds, so this expiry has to reach the server in
  // milliseconds.
  client_->TTL = std::chrono::milliseconds(100500);
  ASSERT_FALSE(client_->Put(ctx_, Key("px"), Value("1")));
  // A zero TTL stores the key without expiry, for which Redis answers -1 to TTL.
  client_->TTL = Duration::zero();
  ASSERT_FALSE(client_->Put(ctx_, Key("none"), Value("1")));
  int port = server_->port();
  EXPECT_EQ(Cli(port, "TTL ex"), "100");
  int px = std::stoi(Cli(port, "PTTL px"));
  // The lower bound leaves 1.5 seconds for the time between the put and this query. An expiry cut
  // to 100 seconds would still pass; one cut to 99 would not.
  EXPECT_GT(px, 99000);
  EXPECT_LE(px, 100500);
  EXPECT_EQ(Cli(port, "TTL none"), "-1");
}

TEST_F(RedisClientTest, GetAll) {
  // No keys gives an empty result rather than an error.
  auto none = client_->GetAll(ctx_, Keys{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  PutAll({"a"});
  ASSERT_FALSE(client_->Put(ctx_, Key("e"), Value("")));
  // Answers stand in the order of the keys asked for. A missing key keeps its place as an empty
  // optional, while the stored empty value is present and zero.
  auto got = client_->GetAll(ctx_, Keys{Key("a"), Key("missing"), Key("e")});
  ASSERT_TRUE(got.has_value()) << got.error().String();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0]->bytes(), "va");
  EXPECT_FALSE((*got)[1].has_value());
  ASSERT_TRUE((*got)[2].has_value());
  EXPECT_TRUE((*got)[2]->IsZero());

  Keys many;
  for (int i = 0; i < 1000; ++i) many.push_back(Key(Format("k%d", i)));
  // None of these keys exists, yet the result has 1000 places. A thousand keys is the most one
  // call takes: with 1001 the whole call is refused, not cut short.
  auto thousand = client_->GetAll(ctx_, many);
  ASSERT_TRUE(thousand.has_value());
  EXPECT_EQ(thousand->size(), 1000u);
  many.push_back(Key("one more"));
  auto over = client_->GetAll(ctx_, many);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().String(), "limit exceeded");
}

TEST_F(RedisClientTest, IterationOrderAndSelection) {
  for (const auto& c : storage::testing::IterationCases()) {
    // Each case lists exactly the keys it needs, so the keys of the case before must go first.
    ASSERT_FALSE(client_->FlushDB());
    for (const auto& k : c.keys) ASSERT_FALSE(client_->Put(ctx_, Key(k), Value("v" + k)));
    std::string got;
    ASSERT_FALSE(storage::testing::Render(*client_, c.opts, got));
    EXPECT_EQ(got, c.want) << storage::testing::Describe(c.opts);
  }
}

TEST_F(RedisClientTest, IterateCallbackMayWriteAndSeesSnapshot) {
  PutAll({"a", "b"});
  std::string seen;
  Error err =
      client_->Iterate(ctx_, {Key(), Key(), true, false}, [&](const Context& c, Iterator& it) {
        ListItem item;
        while (it.Next(c, item)) {
          seen += item.Key.String();
          // Writes "c" while the iteration is under way. It sorts after "a" and "b", so an
          // iteration that read the keys live could come to it; seen staying "ab" shows that it
          // does not.
          if (Error e = client_->Put(c, Key("c"), Value("new"))) return e;
        }
        return Error::Msg("from callback");
      });
  // The callback's error comes back as it was, without a "redis error" prefix, and the write made
  // before it stays.
  EXPECT_EQ(err.String(), "from callback");
  EXPECT_EQ(seen, "ab");
  EXPECT_TRUE(client_->Get(ctx_, Key("c")).has_value());
}

TEST_F(RedisClientTest, ListSortsAndLimits) {
  PutAll({"c", "a", "b"});
  auto two = client_->List(ctx_, Key(), 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Strings(), (std::vector<std::string>{"a", "b"}));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // The four threads take every fourth number, so together they write 0 to 1099 once each:
      // thread 1 writes 1, 5, 9 up to 1097. Padding to four digits makes byte order equal number
      // order.
      for (int i = t; i < 1100; i += 4) client_->Put(ctx_, Key(Format("n%04d", i)), Value("v"));
    });
  }
  for (auto& w : writers) w.join();
  // With limit 0 the list still ends at 1000 of the 1100 matching keys. They must be the lowest
  // thousand, n0000 to n0999, so the cut has to come after sorting.
  auto all = client_->List(ctx_, Key("n"), 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().String(), "n0000");
  EXPECT_EQ(all->back().String(), "n0999");
}

TEST_F(RedisClientTest, UpdateIsAtomicUnderContention) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Error err =
            client_->Update(ctx_, Key("counter"),
                            [](const std::optional<Value>& cur) -> Result<std::optional<Value>> {
                              // The first update finds no value and counts from 0. Had two threads
                              // read the same number and both stored its successor, the final
                              // count would fall below 8 * 25 = 200.
                              int n = cur ? std::stoi(cur->bytes()) : 0;
                              return std::optional<Value>(Value(Format("%d", n + 1)));
                            });
        // Only the thread that raises the count from 0 records its text. The main thread reads
        // first_failure after joining the writers.
        if (err && failures++ == 0) {
          std::lock_guard lock(mu);
          first_failure = err.String();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(client_->Get(ctx_, Key("counter"))->bytes(), Format("%d", kThreads * kEach));

  // Declining or failing leaves the key as it is.
  EXPECT_FALSE(client_->Update(ctx_, Key("counter"), [](const std::optional<Value>&) {
    // An empty optional means "store nothing" and is no error.
    return Result<std::optional<Value>>(std::nullopt);
  }));
  EXPECT_EQ(client_
                ->Update(ctx_, Key("counter"),
                         [](const std::optional<Value>&) {
                           return Result<std::optional<Value>>(Fail(Error::Msg("no")));
                         })
                .String(),
            "no");
  EXPECT_EQ(client_->Get(ctx_, Key("counter"))->bytes(), Format("%d", kThreads * kEach));
}

TEST_F(RedisClientTest, CloseTwiceAndUseAfterClose) {
  EXPECT_FALSE(client_->Close());
  // The second Close reports an error but does no harm. Other calls on a closed client give the
  // same text behind the name of their operation.
  EXPECT_EQ(client_->Close().String(), "redis: client is closed");
  EXPECT_EQ(client_->Get(ctx_, Key("a")).error().String(),
            "redis error: get error: redis: client is closed");
  EXPECT_EQ(client_->Put(ctx_, Key("a"), Value("1")).String(),
            "redis error: put error: redis: client is closed");
  // With client_ null, TearDown does not close it again.
  client_.reset();
}

TEST_F(RedisClientTest, SelectsTheDatabaseOnEveryConnection) {
  auto db3 = NewClientFrom("redis://" + server_->address() + "?db=3");
  ASSERT_TRUE(db3.has_value()) << db3.error().String();
  // SetUp empties database 0 only, so database 3 may hold keys from earlier tests.
  ASSERT_FALSE((*db3)->FlushDB());
  ASSERT_FALSE((*db3)->Put(ctx_, Key("only-in-3"), Value("x")));
  EXPECT_TRUE(Is(client_->Get(ctx_, Key("only-in-3")).error(), ErrKeyNotFound));
  // Enough concurrent readers that the pool opens many connections; each must be on db 3.
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (!(*db3)->Get(ctx_, Key("only-in-3")).has_value()) ++misses;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(Cli(server_->port(), "-n 3 GET only-in-3"), "x");
  (*db3)->Close();

  // 99 is a valid number in a URL, so it is the server that refuses it, while the client is being
  // opened.
  auto bad = NewClientFrom("redis://" + server_->address() + "?db=99");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "redis error: ping failed: ERR DB index is out of range");
}

// Each db number of a URL, the lowest ones included, reaches that database and no other, as
// redis-cli sees them.
TEST_F(RedisClientTest, EachDbNumberReachesItsDatabase) {
  const int dbs[] = {0, 1, 2, 15};
  for (int db : dbs) {
    auto c = NewClientFrom(Format("redis://%s?db=%d", server_->address(), db));
    ASSERT_TRUE(c.has_value()) << db << ": " << c.error().String();
    ASSERT_FALSE((*c)->FlushDB());
    ASSERT_FALSE((*c)->Put(ctx_, Key("written-with"), Value(Format("db=%d", db))));
    (*c)->Close();
  }
  // Reads only after all the writes, so a client that reached the wrong database shows up: had
  // db=1 written to database 0, that one would now hold "db=1" and database 1 would hold nothing.
  for (int db : dbs) {
    EXPECT_EQ(Cli(server_->port(), Format("-n %d GET written-with", db)), Format("db=%d", db));
  }
}

TEST(RedisAuth, WrongOrMissingPasswordFailsWithoutShowingIt) {
  RedisServer server("correct-horse");
  Context ctx = Context::Background();
  auto good = NewClientFrom("redis://" + server.address() + "?db=1&password=correct-horse");
  ASSERT_TRUE(good.has_value()) << good.error().String();
  EXPECT_FALSE((*good)->Put(ctx, Key("k"), Value("v")));
  (*good)->Close();

  auto wrong = NewClientFrom("redis://" + server.address() + "?db=1&password=battery-staple");
  ASSERT_FALSE(wrong.has_value());
  std::string text = wrong.error().String();
  // Only the start is compared, as the rest of the text is the server's own wording.
  EXPECT_TRUE(text.starts_with("redis error: ping failed: WRONGPASS")) << text;
  EXPECT_EQ(text.find("battery-staple"), std::string::npos);

  auto none = NewClient(server.address(), "", 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().String().starts_with("redis error: ping failed: NOAUTH"))
      << none.error().String();
}

TEST(RedisOutage, UnreachableServerFailsAtOpen) {
  int port;
  {
    // This server lives only to the end of the block. Its port then has no listener, so dialling
    // it is refused at once.
    RedisServer gone;
    port = gone.port();
  }
  auto c = NewClient(Format("127.0.0.1:%d", port), "", 0);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().String(),
            Format("redis error: ping failed: dial 127.0.0.1:%d: Connection refused", port));
}

TEST(RedisOutage, StoppedAndFrozenServerGiveClearErrorsWithoutHanging) {
  RedisServer server;
  Context ctx = Context::Background();
  auto c = NewClient(server.address(), "", 0);
  ASSERT_TRUE(c.has_value());
  Client& client = **c;
  // Leaves an open connection in the pool, which the stop below then breaks.
  ASSERT_FALSE(client.Put(ctx, Key("k"), Value("v")));

  server.Stop();
  // The pooled connection is dead and is not retried; the next one is refused.
  Error first = client.Put(ctx, Key("k"), Value("v"));
  ASSERT_TRUE(first);
  // This text has no "dial", as the failure came from the pooled connection. The Get below has to
  // open a new one, and its error says so.
  EXPECT_TRUE(first.String().starts_with("redis error: put error: " + server.address()))
      << first.String();
  auto get = client.Get(ctx, Key("k"));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().String(),
            "redis error: get error: dial " + server.address() + ": Connection refused");
  EXPECT_FALSE(client.List(ctx, Key(), 0).has_value());

  server.Start();
  // The same client works again once the server is back, without being reopened.
  ASSERT_FALSE(client.Put(ctx, Key("k"), Value("v2")));
  EXPECT_EQ(client.Get(ctx, Key("k"))->bytes(), "v2");

  // A server that accepts but never answers: the read time-out (3 s) ends the call.
  server.Pause();
  auto start = steady_clock::now();
  auto frozen = client.Get(ctx, Key("k"));
  auto took = steady_clock::now() - start;
  // Resumes before the first assertion, so that a failed ASSERT can't return from the test with
  // the server still frozen.
  server.Resume();
  ASSERT_FALSE(frozen.has_value());
  EXPECT_EQ(frozen.error().String(),
            "redis error: get error: " + server.address() + ": i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(8));  // bounded by the read limit, not a speed check
  EXPECT_EQ(client.Get(ctx, Key("k"))->bytes(), "v2");
  client.Close();
}

TEST(RedisOutage, WritesToClosedConnectionsFailInsteadOfEndingTheProcess) {
  RedisServer server;
  Context ctx = Context::Background();
  auto c = NewClient(server.address(), "", 0);
  ASSERT_TRUE(c.has_value());
  // Several pooled connections, all idle when the server goes.
  std::vector<std::thread> writers;
  // Eight writers at once, with values large enough to keep each connection busy for a while, make
  // the pool open several.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (*c)->Put(ctx, Key("k"), Value(std::string(100000, 'x')));
    });
  }
  for (auto& w : writers) w.join();
  server.Stop();
  // Each large write hits a closed socket, which may raise SIGPIPE (whether it does depends on
  // when the peer's reset arrives); then dialling fails.
  for (int i = 0; i < 10; ++i) {
    // SIGPIPE ends a process by default, and here that would be the test program itself, so
    // reaching the assertions is the main proof. Ten puts are more than the eight writers, enough
    // to get past the idle connections to dialling.
    Error err = (*c)->Put(ctx, Key("k"), Value(std::string(1000000, 'x')));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.String().starts_with("redis error: put error: ")) << err.String();
  }
  (*c)->Close();
}

TEST(RedisPool, WaitsForAFreeConnectionThenTimesOutAndClosesIdleOnes) {
  RedisServer server;
  PoolOptions opts;
  opts.host = "127.0.0.1";
  opts.port = server.port();
  // With a single connection, a second caller has to wait for the first.
  opts.size = 1;
  opts.pool_timeout = std::chrono::milliseconds(200);
  opts.idle_timeout = std::chrono::milliseconds(50);
  opts.idle_check = std::chrono::milliseconds(20);
  Pool pool(opts);
  {
    auto held = pool.Get();
    ASSERT_TRUE(held.has_value()) << held.error().String();
    // The connection is held until the end of this block, so this call waits the full 200 ms and
    // fails.
    auto second = pool.Get();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().String(), "redis: connection pool timeout");
  }
  {
    // Handed back while another caller waits: the waiter gets it.
    auto held = pool.Get();
    ASSERT_TRUE(held.has_value());
    std::thread waiter([&] { EXPECT_TRUE(pool.Get().has_value()); });
    // Gives the waiter time to block, well within its 200 ms limit. Moving the connection into the
    // short-lived variable below then hands it back. A waiter that starts late finds it idle and
    // passes too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    { auto released = std::move(*held); }
    waiter.join();
  }
  // The waiter has handed the connection back, and it stays open for reuse. This has to be read
  // before the 50 ms idle limit runs out.
  EXPECT_EQ(pool.OpenCount(), 1);
  // Idle connections are looked for every 20 ms and closed after 50 ms, so the count should reach
  // 0 after roughly 50 to 70 ms.
  moxel::testing::WaitUntil([&] { return pool.OpenCount() == 0; });
  EXPECT_EQ(pool.OpenCount(), 0);
  EXPECT_FALSE(pool.Close());
}

}  // namespace
}  // namespace moxel::storage::redis
