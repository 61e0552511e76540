// gRPC client connections: unary calls over HTTP/2 over a secured Conn.
//
// DialContext connects at once and returns when the connection is ready (TLS done, HTTP/2
// settings exchanged) or the context ends. Temporary failures are retried with back-off until
// the context ends; with FailOnNonTempDialError a failure that is not temporary (a refused
// connection, a failed peer check) ends the dial at once. A ClientConn may be shared by
// threads; its calls run one at a time.
//
// What a server sends is bounded: the header list of an answer (names and values, 32 bytes
// more a field, as HTTP/2 counts them) to kMaxHeaderListSize, advertised in the settings; the
// message to wire::kMaxReceiveMessage; with WithCallTimeout, the time of a whole call. The
// status text of a failed call is shown escaped and cut to kMaxStatusText bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/conn.h"
#include "rpc/credentials.h"
#include "rpc/status.h"

namespace moxel::rpc {

// Opens the byte stream to an address; DialTCP by default.
using Dialer = std::function<Result<std::unique_ptr<Conn>>(const Context&, const std::string&)>;

struct DialOptions {
  std::shared_ptr<TransportCredentials> creds;
  bool fail_on_non_temp_dial_error = false;
  Dialer dialer;
  std::chrono::nanoseconds call_timeout{0};
};

using DialOption = std::function<void(DialOptions&)>;

DialOption WithTransportCredentials(std::shared_ptr<TransportCredentials> creds);
DialOption FailOnNonTempDialError(bool on);
DialOption WithContextDialer(Dialer dialer);
// Every call on the connection ends within d (from the request to the end of the answer),
// whatever its context allows: a server that answers slowly, byte by byte, cannot hold it.
DialOption WithCallTimeout(std::chrono::nanoseconds d);

class ClientConn {
 public:
  static constexpr size_t kMaxHeaderListSize = 16 << 10;
  static constexpr size_t kMaxStatusText = 300;

  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Calls a unary method ("/pkg.Service/Method") with an encoded request and returns the
  // encoded response. ctx (and the call timeout, if set) bounds the call, reads and writes
  // alike, and is sent as grpc-timeout; a cancelled call resets its stream and returns ctx's
  // error, one that outlives the call timeout fails with DeadlineExceeded "no answer within
  // <timeout>". Failures carry their status code.
  Result<std::string> Invoke(const Context& ctx, std::string_view method, std::string_view request);

  // What the handshake learned about the server.
  std::shared_ptr<const AuthInfo> PeerAuth() const { return auth_; }
  const std::string& Target() const { return target_; }

  // Ends the connection; later calls fail with Unavailable. Idempotent.
  Error Close();

  struct Session;

 private:
  friend Result<std::unique_ptr<ClientConn>> DialContext(const Context&, const std::string&,
                                                         const std::vector<DialOption>&);
  ClientConn() = default;
  std::string target_;
  std::chrono::nanoseconds call_timeout_{0};
  std::shared_ptr<const AuthInfo> auth_;
  std::mutex mu_;
  std::unique_ptr<Session> session_;
};

// Connects to target ("host:port"). Without credentials the connection is plain text.
Result<std::unique_ptr<ClientConn>> DialContext(const Context& ctx, const std::string& target,
                                                const std::vector<DialOption>& options);

}  // namespace moxel::rpc
