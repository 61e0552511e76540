/*
 * Carries out the store operations as Redis commands over pooled connections. An operation holds
 * its connection in a local Conn, which goes back to the pool when the scope ends, also on an
 * early return. The public Get, Put, Delete, GetAll, Iterate and List only add timing around their
 * lower-case counterparts, while Update, Ping and FlushDB run untimed. Iterate collects and sorts
 * the matching items first and then hands the callback a fixed list. TTL is a plain field read
 * without a lock by put and Update, so it must be set before threads share the client.
 */
#include "storage/redis/client.h"

#include <charconv>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "base/address.h"
#include "metrics/timed.h"
#include "storage/redis/url.h"

namespace moxel::storage::redis {
namespace {

// How often Update starts again after another client changed the key under its WATCH.
constexpr int kUpdateAttempts = 100;

const char* ReplyTypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "status";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

// The error of a GET whose key has vanished.
Error NilError() { return Error::Msg("redis: nil"); }

// The view points into the reply, so the reply must outlive it. Taking the length from len keeps
// values with zero bytes whole.
std::string_view ReplyBytes(const redisReply* r) { return std::string_view(r->str, r->len); }

// hardware_concurrency may return 0 when the count is unknown, which is taken as one processor; 8
// processors give 80 connections.
int DefaultPoolSize() {
  unsigned n = std::thread::hardware_concurrency();
  return 10 * static_cast<int>(n == 0 ? 1 : n);
}

// Accepts an optional sign and decimal digits within the range of int. The sign is taken off by
// hand because from_chars accepts no "+" and, for an unsigned type, no "-" either.
Result<int> ParseDB(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The end check refuses trailing text such as "12x". On overflow from_chars still moves past all
  // the digits, so "99999999999" gets through here and is reported as out of range below.
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return Fail(Error::New("parsing db number %q: invalid syntax", text));
  }
  // The negative side reaches one further than the positive one, so "-2147483648" passes and
  // "2147483648" fails.
  if (ec == std::errc::result_out_of_range || magnitude > (negative ? 2147483648u : 2147483647u)) {
    return Fail(Error::New("parsing db number %q: value out of range", text));
  }
  // The negation is done in long long because 2147483648 does not fit an int before its sign is
  // changed.
  return negative ? static_cast<int>(-static_cast<long long>(magnitude))
                  : static_cast<int>(magnitude);
}

// The host and port of "host:port", "[v6]:port" or a bare host; the port defaults to Redis's
// 6379 and the host to localhost. Port 0 cannot be dialled.
Result<std::pair<std::string, int>> SplitAddress(std::string_view address) {
  auto hp = SplitHostPort(address, "6379");
  if (!hp) return Fail(hp.error());
  auto port = PortNumber(address, hp->port);
  if (!port || *port == 0) return Fail(Error::New("address %s: invalid port", address));
  return std::pair<std::string, int>(hp->host.empty() ? "localhost" : hp->host, *port);
}

}  // namespace

// The escapes make SCAN take the prefix literally: "a*b" becomes "a\*b*", where only the last star
// is a wildcard.
std::string escapeMatch(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('*');
  return out;
}

Result<std::unique_ptr<Client>> NewClient(std::string_view address, std::string password, int db) {
  auto hp = SplitAddress(address);
  if (!hp.has_value()) return Fail(ErrRedis.Wrap(hp.error()));
  PoolOptions opts;
  opts.host = hp->first;
  opts.port = hp->second;
  opts.password = std::move(password);
  opts.db = db;
  opts.size = DefaultPoolSize();
  auto client = std::make_unique<Client>(std::move(opts));
  // Creating the pool does not connect. The ping dials the first connection, with its AUTH and
  // SELECT, so a bad address, password or database number shows here and not at the first
  // operation.
  if (Error err = client->Ping()) {
    client->Close();
    return Fail(ErrRedis.New("ping failed: %v", err));
  }
  return client;
}

Result<std::unique_ptr<Client>> NewClientFrom(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed.has_value()) return Fail(parsed.error());
  if (parsed->scheme != "redis") return Fail(ErrRedis.Msg("not a redis:// formatted address"));
  auto db_text = QueryValue(parsed->query, "db");
  if (!db_text.has_value()) return Fail(db_text.error());
  // A missing db parameter ends as a parse error, because ParseDB refuses a text without digits.
  auto db = ParseDB(db_text->value_or(""));
  if (!db.has_value()) return Fail(db.error());
  auto password = QueryValue(parsed->query, "password");
  if (!password.has_value()) return Fail(password.error());
  return NewClient(parsed->host, password->value_or(""), *db);
}

Client::Client(PoolOptions opts)
    : pool_(std::move(opts)), mon_(metrics::Default().Scope("redis")) {}

// Errors come back without the ErrRedis class; NewClient adds it to them.
Error Client::Ping() {
  auto conn = pool_.Get();
  if (!conn.has_value()) return conn.error();
  auto reply = conn->Do({"PING"});
  return reply.has_value() ? Error() : reply.error();
}

Error Client::Close() { return pool_.Close(); }

Result<Value> Client::get(const Context&, const Key& key) {
  if (key.IsZero()) return Fail(ErrEmptyKey.Msg(""));
  auto conn = pool_.Get();
  if (!conn.has_value()) return Fail(ErrRedis.New("get error: %v", conn.error()));
  auto reply = conn->Do({"GET", key.view()});
  if (!reply.has_value()) return Fail(ErrRedis.New("get error: %v", reply.error()));
  // Nil is Redis's answer for a missing key. A key holding an empty string answers with a string
  // of length 0 and is returned as a value.
  if ((*reply)->type == REDIS_REPLY_NIL) return Fail(ErrKeyNotFound.Msg(key.String()));
  if ((*reply)->type != REDIS_REPLY_STRING) {
    return Fail(ErrRedis.New("get error: invalid result type %s", ReplyTypeName((*reply)->type)));
  }
  return Value(ReplyBytes(reply->get()));
}

namespace {

// SET arguments with the expiry of ttl: EX in whole seconds, else PX in milliseconds.
std::vector<std::string_view> SetArgs(const Key& key, const Value& value, Duration ttl,
                                      std::string& expiry) {
  // The arguments are views into key, value and expiry, so all three must stay alive and unchanged
  // until the command has been handed to the connection. That is why the caller owns the expiry
  // string.
  std::vector<std::string_view> args{"SET", key.view(), value.view()};
  if (ttl > Duration::zero()) {
    // A ttl of 90 s becomes EX 90, and one of 1500 ms becomes PX 1500, since EX takes whole
    // seconds only.
    if (ttl % std::chrono::seconds(1) == Duration::zero()) {
      expiry = Format("%d", std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
      args.push_back("EX");
    } else {
      expiry = Format("%d", std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
      args.push_back("PX");
    }
    args.push_back(expiry);
  }
  return args;
}

}  // namespace

// With TTL at 0 the SET carries no expiry, and Redis then also drops an expiry that the key had
// before.
Error Client::put(const Context&, const Key& key, const Value& value) {
  if (key.IsZero()) return ErrEmptyKey.Msg("");
  auto conn = pool_.Get();
  if (!conn.has_value()) return ErrRedis.New("put error: %v", conn.error());
  std::string expiry;
  auto reply = conn->Do(SetArgs(key, value, TTL, expiry));
  if (!reply.has_value()) return ErrRedis.New("put error: %v", reply.error());
  return Error();
}

// The number of deleted keys in the reply is not looked at, so deleting a missing key succeeds.
Error Client::del(const Context&, const Key& key) {
  if (key.IsZero()) return ErrEmptyKey.Msg("");
  auto conn = pool_.Get();
  if (!conn.has_value()) return ErrRedis.New("delete error: %v", conn.error());
  auto reply = conn->Do({"DEL", key.view()});
  if (!reply.has_value()) return ErrRedis.New("delete error: %v", reply.error());
  return Error();
}

Result<Values> Client::getAll(const Context&, const Keys& keys) {
  if (keys.size() > static_cast<size_t>(LookupLimit)) return Fail(LimitExceeded());
  // MGET without keys is an error in Redis, so an empty request is answered without a connection.
  if (keys.empty()) return Values{};
  auto conn = pool_.Get();
  if (!conn.has_value()) return Fail(conn.error());
  std::vector<std::string_view> args{"MGET"};
  for (const Key& k : keys) args.push_back(k.view());
  auto reply = conn->Do(args);
  if (!reply.has_value()) return Fail(reply.error());
  const redisReply* r = reply->get();
  if (r->type != REDIS_REPLY_ARRAY) {
    return Fail(ErrRedis.New("invalid result type %s", ReplyTypeName(r->type)));
  }
  Values out;
  out.reserve(r->elements);
  // MGET answers in the order of its arguments, one element per key, so out[i] belongs to keys[i]
  // and a repeated key gets an entry for each mention.
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    // MGET also answers nil for a key that holds something other than a string, so such a key
    // reads as missing here.
    if (e->type == REDIS_REPLY_NIL) {
      out.emplace_back(std::nullopt);
    } else if (e->type == REDIS_REPLY_STRING) {
      out.emplace_back(Value(ReplyBytes(e)));
    } else {
      return Fail(ErrRedis.New("invalid result type %s", ReplyTypeName(e->type)));
    }
  }
  return out;
}

// Uses one connection for the whole scan and gives it back on return, before iterate runs the
// callback. Both bounds are inclusive.
Result<Items> Client::allPrefixedItems(const Key& prefix, const Key& lower, const Key& upper) {
  auto conn = pool_.Get();
  if (!conn.has_value()) return Fail(conn.error());
  std::string pattern = escapeMatch(prefix.view());
  std::set<std::string, std::less<>> seen;
  Items items;
  std::string cursor = "0";
  // A page may come back empty while the scan is still going on, so only the returned cursor "0"
  // ends the loop, not the lack of keys.
  do {
    auto page = conn->Do({"SCAN", cursor, "MATCH", pattern});
    if (!page.has_value()) return Fail(page.error());
    const redisReply* r = page->get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING || r->element[1]->type != REDIS_REPLY_ARRAY) {
      return Fail(ErrRedis.New("invalid result type %s", ReplyTypeName(r->type)));
    }
    cursor = std::string(ReplyBytes(r->element[0]));
    const redisReply* keys = r->element[1];
    for (size_t i = 0; i < keys->elements; ++i) {
      if (keys->element[i]->type != REDIS_REPLY_STRING) continue;
      std::string_view key = ReplyBytes(keys->element[i]);
      if (!lower.IsZero() && Key::Compare(key, lower.view()) < 0) continue;
      if (!upper.IsZero() && Key::Compare(key, upper.view()) > 0) continue;
      // SCAN may return the same key more than once; without this set the list would hold
      // duplicates. Keys outside the bounds are dropped earlier and cost no GET.
      if (!seen.emplace(key).second) continue;
      auto value = conn->Do({"GET", key});
      if (!value.has_value()) return Fail(value.error());
      // A key deleted or expired since its SCAN page answers nil, which ends the whole listing
      // with an error.
      if ((*value)->type != REDIS_REPLY_STRING) return Fail(NilError());
      items.push_back({Key(key), Value(ReplyBytes(value->get())), false});
    }
  } while (cursor != "0");
  // SCAN returns keys in no useful order, so the sort is what gives callers their key order.
  std::sort(items.begin(), items.end(),
            [](const ListItem& a, const ListItem& b) { return a.Key.Less(b.Key); });
  return items;
}

Error Client::iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn) {
  // First is where the walk starts: the lowest key going forward, but the highest one in reverse.
  auto items = opts.Reverse ? allPrefixedItems(opts.Prefix, Key(), opts.First)
                            : allPrefixedItems(opts.Prefix, opts.First, Key());
  if (!items.has_value()) return items.error();
  if (!opts.Recurse) SortAndCollapse(*items, opts.Prefix);
  // Reversal comes last because the collapse step works on the ascending list.
  if (opts.Reverse) ReverseItems(*items);
  StaticIterator it(std::move(*items));
  return fn(ctx, it);
}

Result<Keys> Client::list(const Context& ctx, const Key& first, int limit) {
  return ListKeys(ctx, *this, first, limit);
}

// fn can run up to kUpdateAttempts times, each time with a freshly read value, so it must tolerate
// being repeated. The watch belongs to the connection, so one attempt has to stay on one Conn from
// WATCH to EXEC.
Error Client::Update(const Context&, const Key& key, const UpdateFunc& fn) {
  if (key.IsZero()) return ErrEmptyKey.Msg("");
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    auto conn = pool_.Get();
    if (!conn.has_value()) return ErrRedis.New("update error: %v", conn.error());
    auto read = conn->Pipeline({{"WATCH", key.view()}, {"GET", key.view()}});
    if (!read.has_value()) {
      // WATCH may have taken effect even though GET failed, for example on a key of another type.
      // The watch must not stay on a connection that goes back to the pool. On a broken connection
      // this call fails too, and its result is ignored.
      conn->Do({"UNWATCH"});
      return ErrRedis.New("update error: %v", read.error());
    }
    const redisReply* got = (*read)[1].get();
    std::optional<Value> current;
    // A nil reply leaves current without a value, so fn can tell a missing key from one holding an
    // empty string.
    if (got->type == REDIS_REPLY_STRING) current = Value(ReplyBytes(got));
    auto next = fn(current);
    // When fn fails or decides to write nothing, no EXEC follows to clear the watch, so it is
    // lifted by hand. An error of fn takes precedence over one of UNWATCH and is passed on as it
    // is.
    if (!next.has_value() || !next->has_value()) {
      auto unwatch = conn->Do({"UNWATCH"});
      if (!next.has_value()) return next.error();
      return unwatch.has_value() ? Error() : ErrRedis.New("update error: %v", unwatch.error());
    }
    std::string expiry;
    auto set = SetArgs(key, **next, TTL, expiry);
    // MULTI and SET are only acknowledged; the write happens at EXEC, and only if the key is
    // unchanged since WATCH. EXEC clears the watch either way.
    auto exec = conn->Pipeline({{"MULTI"}, set, {"EXEC"}});
    if (!exec.has_value()) return ErrRedis.New("update error: %v", exec.error());
    // A nil EXEC reply means the watched key changed: read it again, after a short random
    // pause so that contending writers spread out.
    if ((*exec)[2]->type == REDIS_REPLY_ARRAY) return Error();
    thread_local std::minstd_rand jitter(std::random_device{}());
    // The upper bound of the pause grows with each attempt: 0 to 99 microseconds after the first,
    // 0 to 199 after the second.
    std::this_thread::sleep_for(std::chrono::microseconds(jitter() % (100 * (attempt + 1))));
  }
  return ErrRedis.New("update error: key %q kept changing during %d attempts", key.String(),
                      kUpdateAttempts);
}

Result<Value> Client::Get(const Context& ctx, const Key& key) {
  return metrics::Timed(mon_, "Get", [&] { return get(ctx, key); });
}

Error Client::Put(const Context& ctx, const Key& key, const Value& value) {
  return metrics::Timed(mon_, "Put", [&] { return put(ctx, key, value); });
}

Error Client::Delete(const Context& ctx, const Key& key) {
  return metrics::Timed(mon_, "Delete", [&] { return del(ctx, key); });
}

Result<Values> Client::GetAll(const Context& ctx, const Keys& keys) {
  return metrics::Timed(mon_, "GetAll", [&] { return getAll(ctx, keys); });
}

Error Client::Iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn) {
  return metrics::Timed(mon_, "Iterate", [&] { return iterate(ctx, opts, fn); });
}

Result<Keys> Client::List(const Context& ctx, const Key& first, int limit) {
  return metrics::Timed(mon_, "List", [&] { return list(ctx, first, limit); });
}

// Removes all keys of the selected database, including those that other programs put there. Errors
// come back without the ErrRedis class.
Error Client::FlushDB() {
  auto conn = pool_.Get();
  if (!conn.has_value()) return conn.error();
  auto reply = conn->Do({"FLUSHDB"});
  return reply.has_value() ? Error() : reply.error();
}

}  // namespace moxel::storage::redis
