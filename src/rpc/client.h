// gRPC client connections: unary calls over HTTP/2 over a secured Conn.
//
// DialContext connects at once and returns when the connection is ready (TLS done, HTTP/2
// settings exchanged) or the context ends. Temporary failures are retried with back-off until
// the context ends; with FailOnNonTempDialError a failure that is not temporary (a refused
// connection, a failed peer check) ends the dial at once. A ClientConn may be shared by
// threads; its calls run one at a time.
#pragma once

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
};

using DialOption = std::function<void(DialOptions&)>;

DialOption WithTransportCredentials(std::shared_ptr<TransportCredentials> creds);
DialOption FailOnNonTempDialError(bool on);
DialOption WithContextDialer(Dialer dialer);

class ClientConn {
 public:
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Calls a unary method ("/pkg.Service/Method") with an encoded request and returns the
  // encoded response. ctx bounds the call and is sent as grpc-timeout; a cancelled call resets
  // its stream and returns ctx's error. Failures carry their status code.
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
  std::shared_ptr<const AuthInfo> auth_;
  std::mutex mu_;
  std::unique_ptr<Session> session_;
};

// Connects to target ("host:port"). Without credentials the connection is plain text.
Result<std::unique_ptr<ClientConn>> DialContext(const Context& ctx, const std::string& target,
                                                const std::vector<DialOption>& options);

}  // namespace moxel::rpc
