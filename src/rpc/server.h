// A small gRPC server: unary handlers by method path, over TLS (or plain text) and HTTP/2.
//
// Each accepted connection is served by a thread of its own, and each call by a thread of its
// own, so the calls of one connection run side by side (at most 100 at a time, the stream limit
// the server announces): handlers must be safe to call concurrently. A handler receives a Call
// whose context ends at the client's grpc-timeout (counted from the request's arrival), when the
// client resets the call, when the connection ends, or when the server stops; an answer made
// after the deadline is replaced by DEADLINE_EXCEEDED. Register handlers before Start.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/conn.h"
#include "rpc/credentials.h"
#include "rpc/status.h"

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

class Server {
 public:
  // Null credentials serve plain text.
  explicit Server(std::shared_ptr<TransportCredentials> creds);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void RegisterUnary(std::string method, UnaryHandler handler);

  // Serves connections of the listener on a background thread until Stop.
  void Start(std::unique_ptr<Listener> listener);
  // Stops accepting, ends every connection and handler context, and waits for the threads.
  // Idempotent.
  void Stop();
  // Blocks until Stop has been called.
  void Wait();

  // Limits the TLS handshake of an accepted connection (120 seconds by default).
  void SetHandshakeTimeout(Context::Clock::duration d) { handshake_timeout_ = d; }

  struct ConnState;

 private:
  void AcceptLoop();
  void ServeConn(std::shared_ptr<ConnState> st);

  std::shared_ptr<TransportCredentials> creds_;
  std::map<std::string, UnaryHandler, std::less<>> handlers_;
  Context::Clock::duration handshake_timeout_ = std::chrono::seconds(120);
  std::unique_ptr<Listener> listener_;
  std::thread accept_thread_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  // Joins the threads of connections that have ended.
  void Reap();

  // Live connections; Stop closes them and waits for the count to reach zero. Ended ones wait
  // in finished_ to have their threads joined, so that no thread outlives the server.
  std::map<ConnState*, std::shared_ptr<ConnState>> conns_;
  std::vector<std::shared_ptr<ConnState>> finished_;
  int active_ = 0;
  std::condition_variable idle_cv_;
};

}  // namespace moxel::rpc
