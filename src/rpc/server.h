// A small gRPC server: unary handlers by method path, over TLS (or plain text) and HTTP/2.
//
// Each accepted connection is served by a thread of its own, and each call by a thread of its
// own (both taken from a pool of reusable threads), so the calls of one connection run side by side
// (at most 100 at a time, the stream limit the server announces; a stream beyond it is refused
// alone with REFUSED_STREAM): handlers must be safe to call concurrently. A handler receives a Call
// whose context ends at the client's grpc-timeout (counted from the request's arrival), when the
// client resets the call, when the connection ends, or when the server stops.
//
// A handler's answer is handed to the connection only while the call is still wanted: its
// stream open and its deadline not passed; otherwise DEADLINE_EXCEEDED (or nothing, for a reset
// stream) goes out instead. A Reply may carry a commit step that makes the answer binding (a
// single-use token spent, say): it runs on the connection's thread at that very moment, and
// only if the answer is then sent.
//
// Resources: a connection holds its socket, a wake-up descriptor and one thread, plus one
// thread per running call. When the connection cap is reached, or descriptors run out, the
// connection that has waited longest without a call at work (one still in its handshake, or one
// with no handler running) is turned away to make room: idle ones get a GOAWAY, unfinished ones
// are closed. Only when every connection has a call at work is the newcomer closed at once.
// Whatever a connection cannot get (a thread, a descriptor) closes it before any request is read.
// A connection that fails its TLS handshake, speaks something other than HTTP/2, or has not sent
// the HTTP/2 preface within the handshake timeout is closed and logged at info level with its
// peer address and the reason, at a bounded rate (a flood of them costs a few lines a second).
//
// What one peer can make a connection hold is bounded: the decoded headers of a request
// (counted as HTTP/2 counts them, name + value + 32 a field; beyond kMaxHeaderListSize the
// stream is reset, and a connection that keeps doing it is ended with GOAWAY), a message (a
// length prefix beyond the message limit is refused as soon as it arrives), the time it may stay
// without a call (the idle timeout, GOAWAY) and the time an answer may wait for the peer to read
// it (the write timeout: the stream is reset and the connection ended).
//
// Stop is graceful: no more connections are accepted, idle ones get a GOAWAY, and calls in flight
// may finish and be answered within the stop timeout; whatever is left then is cancelled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "rpc/conn.h"
#include "rpc/credentials.h"
#include "rpc/status.h"
#include "rpc/workers.h"

namespace moxel::rpc {

struct Call {
  Context ctx;
  std::string method;
  std::string peer_addr;
  // What the handshake learned about the client; null over plain text.
  std::shared_ptr<const AuthInfo> auth;
};

// Returns the encoded response, or an error: a StatusError chooses the status, any other error
// is sent as Unknown with its text.
using UnaryHandler = std::function<Result<std::string>(const Call&, std::string_view request)>;

// An encoded response with the step that makes it binding (may be empty). An error from commit
// is sent in place of the response, as a handler's error would be.
struct Reply {
  std::string response;
  std::function<Error()> commit;
};
using ReplyHandler = std::function<Result<Reply>(const Call&, std::string_view request)>;

class Server {
 public:
  // The streams a connection may have open at once, as announced to clients.
  static constexpr size_t kMaxConcurrentStreams = 100;
  // The decoded header list a request may have, as announced to clients
  // (SETTINGS_MAX_HEADER_LIST_SIZE); a gRPC request needs well under 1 KiB.
  static constexpr size_t kMaxHeaderListSize = 16 << 10;
  // Requests with oversized header lists after which the connection is ended.
  static constexpr int kMaxHeaderListResets = 4;
  // The request bytes one connection may have arrived and not yet handed to a handler, over all
  // its streams: two messages of the largest size at once. A stream whose data would go beyond
  // it is refused (RESOURCE_EXHAUSTED), so that a hundred streams of large messages cannot make
  // one connection hold hundreds of megabytes.
  static constexpr size_t kMaxBufferedRequestBytes = 2 * ((4 << 20) + 5);

  // Null credentials serve plain text.
  explicit Server(std::shared_ptr<TransportCredentials> creds);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void RegisterUnary(std::string method, UnaryHandler handler);
  void RegisterReply(std::string method, ReplyHandler handler);

  // Limits the time from accepting a connection to its HTTP/2 preface, TLS handshake included
  // (120 seconds by default).
  void SetHandshakeTimeout(Context::Clock::duration d) { handshake_timeout_ = d; }
  // A connection with no call at work for this long is ended with GOAWAY (5 minutes by default).
  void SetIdleTimeout(Context::Clock::duration d) { idle_timeout_ = d; }
  // Bounds each write to a client, and the time an answer may take to be read by it (flow
  // control included): past it the stream is reset and the connection ended (20 seconds).
  void SetWriteTimeout(Context::Clock::duration d) { write_timeout_ = d; }
  // How long Stop lets calls in flight finish (10 seconds by default).
  void SetStopTimeout(Context::Clock::duration d) { stop_timeout_ = d; }
  // Connections served at once (500 by default); beyond it the oldest idle or unfinished one
  // makes room, or the newcomer is closed when there is none.
  void SetMaxConnections(size_t n) { max_connections_ = n; }
  // Where refused connections are reported; without one they are not.
  void SetLogger(log::Logger logger) { logger_ = std::move(logger); }

  // Serves connections of the listener on a background thread until Stop.
  void Start(std::unique_ptr<Listener> listener);
  // Stops accepting, lets calls in flight finish and be answered within the stop timeout, then
  // ends every connection and handler context, and waits for the threads. Idempotent.
  void Stop();
  // Blocks until Stop has been called.
  void Wait();

  struct ConnState;

 private:
  void AcceptLoop();
  // Serves one accepted connection on its own thread, from the handshake to its end.
  void ServeConn(std::shared_ptr<ConnState> st);
  // The steps of one connection's HTTP/2 session, with the state they share.
  struct ConnLoop;
  // Secures an accepted connection within the handshake timeout (plain text needs nothing);
  // a null conn when that fails, logged unless the server itself is ending it.
  Handshake Secure(ConnState& st, const std::string& peer);
  // Gives up a connection's place, and its socket, once its thread is done with it.
  void Release(ConnState& st);
  void Refused(const std::string& peer, std::string_view reason, const Error& err = {}) const;
  // Turns away the connection that has waited longest without a call at work; false when every
  // connection has one. Called with mu_ held.
  // Returns the address of the one turned away.
  std::optional<std::string> EvictOne();

  std::shared_ptr<TransportCredentials> creds_;
  std::map<std::string, ReplyHandler, std::less<>> handlers_;
  Context::Clock::duration handshake_timeout_ = std::chrono::seconds(120);
  Context::Clock::duration idle_timeout_ = std::chrono::minutes(5);
  Context::Clock::duration write_timeout_ = std::chrono::seconds(20);
  Context::Clock::duration stop_timeout_ = std::chrono::seconds(10);
  size_t max_connections_ = 500;
  std::optional<log::Logger> logger_;
  // Refusal lines: at most a few a second; the rest are counted and reported with the next one.
  mutable std::mutex log_mu_;
  mutable Context::Clock::time_point log_window_{};
  mutable int log_lines_ = 0;
  mutable size_t log_suppressed_ = 0;
  std::unique_ptr<Listener> listener_;
  std::thread accept_thread_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  // Set by Stop: connections send GOAWAY and end once their calls are answered.
  std::atomic<bool> draining_{false};

  // Live connections; Stop closes them and waits for the count to reach zero. A connection
  // gives its socket back the moment it ends, whatever the accept loop is doing.
  std::map<ConnState*, std::shared_ptr<ConnState>> conns_;
  size_t active_ = 0;
  size_t evicted_ = 0;  // connections of active_ that have been turned away and are ending
  std::condition_variable idle_cv_;
  // The threads of connections and calls, kept for reuse. The destructor has run Stop, which
  // waits for every connection and call to end, before this one waits for the idle threads.
  Workers workers_;
};

}  // namespace moxel::rpc
