// The certificate signing client: presents a single-use authorization token to the signing
// service and receives the node's CA certificate signed by the service's authority.
//
// A Client owns one RPC connection, dialled by address through a transport: the service's
// chain must pass the TLS checks, no node ID is required of it. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "certificate.pb.h"
#include "rpc/client.h"
#include "signing/config.h"
#include "transport/transport.h"

namespace moxel::signing {

// The method path of the service's one method.
inline constexpr std::string_view kSignMethod = "/node.Certificates/Sign";

// The stub of the Certificates service over a connection.
class CertificatesClient {
 public:
  explicit CertificatesClient(rpc::ClientConn* conn) : conn_(conn) {}
  // Calls Sign; failures carry the service's status.
  Result<node::SigningResponse> Sign(const Context& ctx, const node::SigningRequest& req) const;

 private:
  rpc::ClientConn* conn_;
};

class Client {
 public:
  // Signs: sends the token and the current time, returns the chain as the service sent it (DER,
  // the signed CA first). An empty chain is returned as it is.
  Result<std::vector<std::vector<uint8_t>>> Sign(const Context& ctx, const std::string& token);
  // Closes the connection, if any, and returns the close error.
  Error Close();

 private:
  friend Result<std::unique_ptr<Client>> NewClient(const Context& ctx,
                                                   const std::shared_ptr<transport::Client>& tc,
                                                   const std::string& address);
  std::unique_ptr<rpc::ClientConn> conn;
  std::unique_ptr<CertificatesClient> client;
};

// Dials the service at address through the transport; the transport's error is returned
// unchanged.
Result<std::unique_ptr<Client>> NewClient(const Context& ctx,
                                          const std::shared_ptr<transport::Client>& tc,
                                          const std::string& address);

}  // namespace moxel::signing
