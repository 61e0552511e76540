/*
 * Lends out a bounded number of hiredis connections. Pool::Get reuses an idle connection or
 * reserves a slot and dials, Conn runs commands on it, and the Conn's destructor gives it back
 * through Release, which keeps or frees it. mu_ guards idle_, open_ and closed_; open_ counts idle
 * connections, those in use and those still being dialled. Dialling and freeing happen outside the
 * lock, so a slow server does not hold up other callers.
 */
#include "storage/redis/pool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace moxel::storage::redis {
namespace {

// 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The library reports a socket time-out as the text of EAGAIN.
std::string ContextErrorText(const redisContext* c) {
  std::string text = c->errstr;
  if (c->err == REDIS_ERR_IO &&
      (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK) ||
       text == std::strerror(ETIMEDOUT))) {
    return "i/o timeout";
  }
  if (text.empty()) text = "connection error";
  return text;
}

// Writing to a connection that the server has closed raises SIGPIPE, whose default action ends
// the process. While a command is written, the signal is blocked in the writing thread, and one
// that the write raised is taken off the pending set, so that the write fails with EPIPE
// instead. Signals that other code left pending stay pending.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // The raised signal has to be consumed before the old mask returns, or it would be delivered at
  // that moment. The zero time-out makes the wait a poll, repeated only when interrupted.
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

const Error& ClosedError() {
  static const Error err = Error::Msg("redis: client is closed");
  return err;
}

}  // namespace

Conn::Conn(Conn&& other) noexcept : pool_(other.pool_), c_(other.c_), broken_(other.broken_) {
  other.c_ = nullptr;
}

Conn::~Conn() {
  if (c_ != nullptr) pool_->Release(c_, broken_);
}

Error Conn::ConnError() {
  broken_ = true;
  return Error::New("%s: %s", pool_->address(), pool_->Scrub(ContextErrorText(c_)));
}

Result<Reply> Conn::Do(const std::vector<std::string_view>& args) {
  auto replies = Pipeline({args});
  if (!replies.has_value()) return Fail(replies.error());
  return std::move(replies->front());
}

// Appending only fills hiredis's output buffer; the first redisGetReply sends it, so the guard is
// needed from there on. Sizes are passed along with the pointers, so arguments may hold zero
// bytes.
Result<std::vector<Reply>> Conn::Pipeline(const std::vector<std::vector<std::string_view>>& cmds) {
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (const auto& cmd : cmds) {
    argv.clear();
    argvlen.clear();
    for (std::string_view a : cmd) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), argvlen.data()) !=
        REDIS_OK) {
      // Marks the connection broken, so commands already buffered cannot go out with the next
      // user's.
      return Fail(ConnError());
    }
  }
  SigpipeGuard guard;
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  Error first;
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) return Fail(ConnError());
    Reply reply(static_cast<redisReply*>(raw));
    // An error reply does not stop the loop: the remaining replies must be read, or the next
    // command would receive them. If the second of three commands fails, all three replies are
    // read and only its error is returned.
    if (reply->type == REDIS_REPLY_ERROR && !first) {
      first = Error::Msg(pool_->Scrub(std::string(reply->str, reply->len)));
    }
    replies.push_back(std::move(reply));
  }
  if (first) return Fail(first);
  return replies;
}

Pool::Pool(PoolOptions opts)
    : opts_(std::move(opts)),
      address_(Format(opts_.host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d", opts_.host,
                      opts_.port)) {
  // Started in the body, when every member the thread uses has been constructed.
  janitor_ = std::thread([this] { Janitor(); });
}

Pool::~Pool() {
  Close();
  // Connections still in use would point at a destroyed pool; the client outlives its calls.
}

std::string Pool::Scrub(std::string text) const {
  if (opts_.password.empty()) return text;
  // The search goes on behind the five-letter mask. Otherwise a password such as "x" would be
  // found in its own mask and the loop would never end.
  for (size_t at = text.find(opts_.password); at != std::string::npos;
       at = text.find(opts_.password, at + 5)) {
    text.replace(at, opts_.password.size(), "xxxxx");
  }
  return text;
}

Result<redisContext*> Pool::Dial() {
  redisContext* c =
      redisConnectWithTimeout(opts_.host.c_str(), opts_.port, ToTimeval(opts_.dial_timeout));
  if (c == nullptr) return Fail(Error::New("dial %s: out of memory", address_));
  if (c->err != 0) {
    Error err = Error::New("dial %s: %s", address_, Scrub(ContextErrorText(c)));
    redisFree(c);
    return Fail(err);
  }
  if (redisSetTimeout(c, ToTimeval(opts_.read_write_timeout)) != REDIS_OK) {
    Error err = Error::New("%s: %s", address_, Scrub(ContextErrorText(c)));
    redisFree(c);
    return Fail(err);
  }
  std::vector<std::vector<std::string_view>> prep;
  // A named local, because prep holds only views and the text must last until Pipeline has run.
  std::string db = Format("%d", opts_.db);
  if (!opts_.password.empty()) prep.push_back({"AUTH", opts_.password});
  if (opts_.db > 0) prep.push_back({"SELECT", db});
  if (!prep.empty()) {
    // A temporary Conn that does not return to the pool: it is released by hand below.
    Conn conn(this, c);
    auto replies = conn.Pipeline(prep);
    // Must happen before any return: the destructor would otherwise call Release, and the
    // connection would be freed and its slot given back twice after a failure.
    conn.c_ = nullptr;
    if (!replies.has_value()) {
      redisFree(c);
      return Fail(replies.error());
    }
  }
  return c;
}

Result<Conn> Pool::Get() {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + opts_.pool_timeout;
  while (true) {
    if (closed_) return Fail(ClosedError());
    if (!idle_.empty()) {
      // Taking the newest lets surplus connections age at the front, where the janitor looks.
      redisContext* c = idle_.back().c;
      idle_.pop_back();
      return Conn(this, c);
    }
    if (open_ < opts_.size) break;
    // The deadline is fixed before the loop, so early wake-ups do not extend it. After a time-out
    // the state is tested again, so a connection handed back just then is still used.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= opts_.size && !closed_) {
      return Fail(Error::Msg("redis: connection pool timeout"));
    }
  }
  // The slot is reserved before unlocking. With size 10 and nine open, a second caller then sees
  // ten and waits instead of dialling an eleventh.
  ++open_;
  lock.unlock();
  auto c = Dial();
  if (!c.has_value()) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return Fail(c.error());
  }
  return Conn(this, *c);
}

// A kept connection stays counted in open_; a dropped one frees its slot. Either way one waiter
// can go on.
void Pool::Release(redisContext* c, bool broken) {
  std::unique_lock lock(mu_);
  if (broken || closed_ || c->err != 0) {
    --open_;
    lock.unlock();
    redisFree(c);
  } else {
    idle_.push_back({c, std::chrono::steady_clock::now()});
    lock.unlock();
  }
  cv_.notify_one();
}

// The join must run without the lock, since the janitor needs it to see closed_ and leave. With 3
// idle and 2 in use, open_ falls from 5 to 2, and Release takes off the rest.
Error Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  janitor_cv_.notify_all();
  if (janitor_.joinable()) janitor_.join();
  for (const Idle& i : idle) redisFree(i.c);
  return Error();
}

int Pool::OpenCount() {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

void Pool::Janitor() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    // An early wake-up merely causes an early scan. With the default times, an idle connection is
    // closed about 5 to 6 minutes after its last use.
    janitor_cv_.wait_for(lock, opts_.idle_check);
    if (closed_) break;
    auto cutoff = std::chrono::steady_clock::now() - opts_.idle_timeout;
    std::vector<redisContext*> stale;
    // The oldest idle connections are at the front: Release pushes at the back.
    while (!idle_.empty() && idle_.front().since < cutoff) {
      stale.push_back(idle_.front().c);
      idle_.pop_front();
      --open_;
    }
    if (stale.empty()) continue;
    lock.unlock();
    for (redisContext* c : stale) redisFree(c);
    cv_.notify_all();
    // Locked again before the loop reads closed_, so a Close during the freeing is noticed without
    // another wait.
    lock.lock();
  }
}

}  // namespace moxel::storage::redis
