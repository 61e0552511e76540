// A pool of connections to one Redis server.
//
// Connections are made on demand, up to a fixed number, and each new one is prepared with AUTH
// (when there is a password) and SELECT (when the database is above 0) before its first command.
// A caller takes a connection with Get and hands it back by destroying the Conn; a connection
// that saw an I/O or protocol error is dropped instead of reused. Idle connections are closed
// after IdleTimeout by a janitor thread that looks every IdleCheck. Nothing is retried. All
// members are safe to call from any thread. Error texts never carry the password.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace moxel::storage::redis {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
// An owned reply of the server.
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct PoolOptions {
  std::string host;
  int port = 6379;
  std::string password;
  int db = 0;
  int size = 10;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_write_timeout{3000};
  std::chrono::milliseconds pool_timeout{4000};
  std::chrono::milliseconds idle_timeout{5 * 60 * 1000};
  std::chrono::milliseconds idle_check{60 * 1000};
};

class Pool;

// One pooled connection, returned to the pool when destroyed.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // Sends one command and reads its reply. An error reply of the server is an error with the
  // server's text; a failed connection is an error naming the address, and the connection is
  // dropped.
  Result<Reply> Do(const std::vector<std::string_view>& args);
  // Sends all commands in one write, then reads every reply; fails with the first error.
  Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string_view>>& cmds);

 private:
  friend class Pool;
  Conn(Pool* pool, redisContext* c) : pool_(pool), c_(c) {}
  Error ConnError();
  Pool* pool_;
  redisContext* c_;
  bool broken_ = false;
};

class Pool {
 public:
  explicit Pool(PoolOptions opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection: an idle one, a new one while fewer than size are open, or the first one
  // handed back within pool_timeout ("redis: connection pool timeout"). After Close:
  // "redis: client is closed".
  Result<Conn> Get();

  // Closes idle connections and refuses further Get calls; connections in use are closed when
  // handed back. A second Close fails with "redis: client is closed".
  Error Close();

  // Connections open now (idle or in use), and of those the idle ones.
  int OpenCount();
  int IdleCount();

  const std::string& address() const { return address_; }
  // Removes the password from a text that came from the server or the library.
  std::string Scrub(std::string text) const;

 private:
  friend class Conn;
  struct Idle {
    redisContext* c;
    std::chrono::steady_clock::time_point since;
  };
  Result<redisContext*> Dial();
  void Release(redisContext* c, bool broken);
  void Janitor();

  const PoolOptions opts_;
  const std::string address_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::condition_variable janitor_cv_;
  std::thread janitor_;
};

}  // namespace moxel::storage::redis
